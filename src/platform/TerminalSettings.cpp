// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "TerminalSettings.h"

// The kernel's own termios2, which carries the speeds as numbers (any rate a
// host sets, not only the B constants); it cannot share a unit with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace keypad {

std::optional<LineSettings> pseudoTerminalSettings(int fd, bool *reportsChanges)
{
    termios2 tio{};
    if (reportsChanges)
        *reportsChanges = false;
    if (::ioctl(fd, TCGETS2, &tio) != 0)
        return std::nullopt;
    if (reportsChanges)
        *reportsChanges = (tio.c_lflag & EXTPROC) != 0;
    LineSettings s;
    // A host may set different speeds in and out; then no one speed is its own.
    if (tio.c_ispeed == 0 || tio.c_ispeed == tio.c_ospeed)
        s.baud = int(tio.c_ospeed);
    if ((tio.c_cflag & CMSPAR) && (tio.c_cflag & PARODD))
        s.parity = Parity::Mark;
    else if (tio.c_cflag & CMSPAR)
        s.parity = Parity::Space;
    else if (tio.c_cflag & PARODD)
        s.parity = Parity::Odd;
    s.stopBits = (tio.c_cflag & CSTOPB) ? 2 : 1;
    if (tio.c_cflag & CRTSCTS)
        s.flow = FlowControl::RtsCts;
    else if (tio.c_iflag & (IXON | IXOFF))
        s.flow = FlowControl::XonXoff;
    else
        s.flow = FlowControl::None;
    return s;
}

} // namespace keypad
