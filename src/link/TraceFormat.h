// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Events and bytes as lines of text for people: the simulator's --trace, and
// the demo host's transcript of what it sends and receives.
//
//   1523 received 24 4E 4F 50 |$NOP|
//   1544 sent 24 4F 4B |$OK|
//   1560 lamp flashing=false lamp="upper" lit=true
//   1602 line host_open=true host_settings={...} kind="virtual" settings_match=false -- host at 9600 ??1, ...
//
// A line is the time in microseconds since start, the event's name, then its
// fields as name=value with JSON values; the bytes of "received", "sent" and
// "dropped" are shown as hex and as text instead. A "line" event ends with a
// sentence on the host's settings against the terminal's.
#pragma once

#include "Event.h"

#include <QByteArrayView>
#include <QString>

namespace keypad {

// "24 4E 4F 50 |$NOP|": hex, then the printable characters, "." for the others.
QString traceBytes(QByteArrayView bytes);

QString traceLine(const Event &event, qint64 tUs);

} // namespace keypad
