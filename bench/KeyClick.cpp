// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// A key click in the real window, in this process, to the byte at the host's
// end; beside one byte written on a pseudo-terminal's device side and read at
// the host's, the least that any program could do; the two take turns.
#include "Groups.h"

#include "app/TForm1.h"
#include "widgets/TButton.h"

#include <QCoreApplication>

namespace bench {

namespace {

// µs from a click of key 6 to its byte at the host, or negative.
double keyClick(keypad::TForm1 &form, PtyLine &pty)
{
    const qint64 t0 = nowNs();
    form.Button(5)->click();
    if (!pty.receiveUntil(QByteArray(1, '\x05'), 20000))
        return -1;
    const double us = double(nowNs() - t0) / 1000.0;
    QCoreApplication::processEvents();
    return us;
}

// µs from one byte written on the device side to its read at the host's, or negative.
double oneByte(PtyLine &pty)
{
    const qint64 t0 = nowNs();
    if (::write(pty.deviceFd(), "\x05", 1) != 1) // blocking: the pair's device side
        return -1;
    if (!pty.receiveUntil(QByteArray(1, '\x05'), 20000))
        return -1;
    return double(nowNs() - t0) / 1000.0;
}

} // namespace

void keyClickRows(const Plan &plan)
{
    PtyLine clicked(LineEnd::Waiting::PollOnly), floor(LineEnd::Waiting::PollOnly);
    keypad::TForm1 form(clicked.devicePath());
    form.show();
    QCoreApplication::processEvents();
    // A click and the floor's byte in turn, so that what the machine does
    // meanwhile falls on both alike.
    std::vector<double> clicks, bytes;
    for (int i = 0; i < plan.trips; ++i) {
        const double click = keyClick(form, clicked), byte = oneByte(floor);
        if (click < 0 || byte < 0)
            break;
        clicks.push_back(click);
        bytes.push_back(byte);
    }
    row("key click to byte at host, median", stats(clicks).median, "floor write-to-read", stats(bytes).median, "µs",
        "≤ 1.25");
}

} // namespace bench
