// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// An answer's JSON object written straight to its bytes, byte for byte as
// QJsonDocument's compact form of the same object: members sorted by key,
// strings escaped as Qt escapes them. Building a QJsonObject and serialising
// it cost several times what the kernel takes to carry the answer; this is
// for the answers a host's tests ask for all the time (state, press, waits).
//
//   JsonMembers m; m.add("ok", true); m.add("seq", qint64(3)); m.object() -> {"ok":true,"seq":3}
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QLatin1StringView>
#include <QString>
#include <QVarLengthArray>

#include "link/Event.h"
#include "link/JsonText.h"

#include <optional>

namespace keypad {

class JsonMembers {
public:
    JsonMembers() = default;

    // key: ASCII, and alive until object() (a literal).
    void add(QLatin1StringView key, bool value);
    void add(QLatin1StringView key, qint64 value);
    void add(QLatin1StringView key, const QString &text);
    void add(QLatin1StringView key, QLatin1StringView text);
    void add(QLatin1StringView key, const QJsonValue &value);
    void addNull(QLatin1StringView key);
    // Bytes as a string of their hex digits, as hexBytes writes them.
    void addHex(QLatin1StringView key, QByteArrayView bytes);
    // An object or a value already written as JSON.
    void addRaw(QLatin1StringView key, QByteArrayView json);

    // The object, "{...}"; a later member of the same key replaces an earlier
    // one, as QJsonObject::insert does.
    QByteArray object() const;
    void appendObject(QByteArray &out) const;

private:
    struct Member {
        QLatin1StringView key;
        qsizetype at, size; // in m_values
    };
    void start(QLatin1StringView key);
    void end();

    // An answer's members on the stack: the answers asked all the time take
    // no heap but their bytes.
    QVarLengthArray<Member, 16> m_members;
    QVarLengthArray<char, 256> m_values;
};

// An event as watchers get it, the one writer of it: {"event": name,
// ...fields, "bytes": hex, "seq": seq}, compact, no newline; with "t_us"
// besides where one is given, as the transcript has it.
QByteArray eventJson(const Event &event, quint64 seq, std::optional<qint64> tUs = std::nullopt);
void appendEventJson(QByteArray &out, const Event &event, quint64 seq, std::optional<qint64> tUs = std::nullopt);

} // namespace keypad
