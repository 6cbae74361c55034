// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// A single JSON value written as QJsonDocument's compact form writes it, for
// texts that quote a value (error messages, the trace, answers built as bytes).
#pragma once

#include <QByteArray>
#include <QJsonValue>

namespace keypad {

QByteArray jsonValue(const QJsonValue &value);

} // namespace keypad
