// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// A request line read without a JSON document, for the requests a host's
// tests send all the time ({"cmd":"press","key":"1","id":7}): parsing them
// into a QJsonObject cost more than all the rest of a press but its system
// calls. Only a flat object of a few plain members is read here: keys and
// texts of printable ASCII without escapes, numbers that are integers from 0
// to 10^15 - 1 written without a sign, fraction, exponent or leading zero.
// Anything else (nesting, escapes, other values, a key given twice, a fault
// in the JSON) is not read, and the full parser reads the line instead, so
// what is read here is always what that parser reads.
//
//   line -> PlainRequest::read -> members, or nothing: QJsonDocument::fromJson
#pragma once

#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>

#include <array>
#include <optional>

namespace keypad {

class PlainRequest {
public:
    static constexpr int kMaxMembers = 4;

    struct Member {
        QByteArrayView key;  // without its quotes, alive as long as the line
        QByteArrayView text; // a text's characters without quotes; empty for a number
        qint64 number = -1;  // a number's value; -1 for a text

        bool isText() const { return number < 0; }
        // As the full parser gives it.
        QJsonValue value() const;
    };

    // The line's members, or nothing where the full parser is to read it.
    static std::optional<PlainRequest> read(QByteArrayView line);

    // The member of that key, or null.
    const Member *find(QByteArrayView key) const;
    int size() const { return m_count; }

private:
    std::array<Member, kMaxMembers> m_members{};
    int m_count = 0;
};

} // namespace keypad
