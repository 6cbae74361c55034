// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// One thing that happened on the terminal or its line. The control channel's
// watchers, --trace and --record all see the same events under the same
// names, with the same fields:
//
//   received    bytes (hex)           the host's bytes, as they are handed to the panel
//   sent        bytes (hex)           the panel's bytes, per write
//   press       key                   a key pressed (by a click or the control channel)
//   display     text                  the display field's text changed
//   lamp        lamp, lit, flashing   a lamp changed
//   command     text                  four bytes beginning with "$" completed
//   error_box   text, detail          an error box was shown; what it could not say, or null
//   dismissed                         the error box closed (its OK, a client's dismiss, a reset)
//   reset                             the panel returned to its start state
//   line        kind, host_open, ...  the line's state changed
//   line_error  direction, bytes, reason   bytes lost to mismatched settings
//   dropped     direction, bytes, reason   bytes nobody could receive
//   refused     peer, reason          the network line closed a second host's connection
//   fault       kind, index, direction, byte, offset, bit, ms   a planned fault was taken
//               (bit for corrupt, ms for reply_delay, freeze, unplug; bounce has press, not offset)
#pragma once

#include <QByteArray>
#include <QJsonObject>

#include <array>
#include <optional>
#include <string_view>

namespace keypad {

struct Event {
    const char *name;   // one of the names above; a string literal
    QJsonObject fields; // the event's own fields
    // The bytes of received, sent and dropped as they are, the field "bytes"
    // wherever the event is shown (in hex): a burst is turned into text only
    // by a listener that shows it, never on the way to one.
    std::optional<QByteArray> bytes = std::nullopt;
};

inline constexpr char kBytesField[] = "bytes";

// Every name above, for a client that picks events by name.
inline constexpr std::array<std::string_view, 13> kEventNames{"received", "sent",      "press", "display", "lamp",
                                                              "command",  "error_box", "reset", "line",    "line_error",
                                                              "dropped",  "refused",   "fault"};

} // namespace keypad
