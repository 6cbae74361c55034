// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// What the host at the far end of a pseudo-terminal has set on it, read from
// the kernel at the side the simulator holds. The kernel's pseudo-terminal
// keeps the speed, the stop bits, the flow control and the odd/mark/space
// parity flags the host sets, but forces 8 data bits and clears the parity
// flag on every change: the data bits are never known, and parity only when
// it is odd, mark or space (even and none look the same). What cannot be
// told is left empty.
#pragma once

#include "link/LineSettings.h"

#include <optional>

namespace keypad {

// Empty when the descriptor is no terminal. reportsChanges: whether the
// terminal has EXTPROC set, so that a master in packet mode is told of every
// change to its settings (false when it is no terminal).
std::optional<LineSettings> pseudoTerminalSettings(int fd, bool *reportsChanges = nullptr);

} // namespace keypad
