// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Bytes as hexadecimal text, upper case: the one way the program writes bytes.
// Every JSON a client or a transcript gets has them without a separator
// ("244E4F50"); text for people (the trace) puts a space between them
// ("24 4E 4F 50").
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace keypad {

QString hexBytes(QByteArrayView bytes, char separator = 0);
// The same digits, no separator, appended to out as ASCII.
void appendHexBytes(QByteArray &out, QByteArrayView bytes);
// The same digits written at out, which has room for 2 * bytes.size().
void writeHexBytes(char *out, QByteArrayView bytes);

} // namespace keypad
