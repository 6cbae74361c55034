// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Faults and seeds as a user writes them: the command line's
// KIND[:FIELD=VALUE,...] and --seed N, and the control channel's
// {"cmd":"fault","kind":...,...} and {"cmd":"fault","clear":true}.
//
// Strict, because a test that asks for a fault it does not get tests
// nothing: an unknown kind or field, a field given twice, a missing or
// wrong-typed value, a number out of range is an error that begins with the
// field's name and says what was expected. Both forms share one set of rules.
#pragma once

#include "Fault.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace keypad {

// A value, or the error that says why there is none and the field it is
// about (the one its text begins with), for answers that name it apart.
template <typename T>
struct Parsed {
    std::optional<T> value;
    QString error;
    QString field;
};

Parsed<Fault> parseFault(QStringView text);
// Every member but "cmd" is a field of the fault, "kind" included. Values
// keep their JSON types: "every": "3" is refused.
Parsed<Fault> faultFromJson(const QJsonObject &json);

// A fault to add, or clear: remove them all.
struct FaultCommand {
    bool clear = false;
    Fault fault;
};
Parsed<FaultCommand> parseFaultCommand(const QJsonObject &request);

inline constexpr quint32 kMaxSeed = 4294967295u;
Parsed<quint32> parseSeed(QStringView text);

} // namespace keypad
