// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// A key click in the real window, in this process, to the byte at the host's
// end; beside one byte written on a pseudo-terminal's device side and read at
// the host's, the least that any program could do.
#include "Groups.h"

#include "app/TForm1.h"
#include "widgets/TButton.h"

#include <QCoreApplication>

namespace bench {

namespace {

std::vector<double> keyClicks(int n)
{
    PtyLine pty(LineEnd::Waiting::PollOnly);
    std::vector<double> us;
    keypad::TForm1 form(pty.devicePath());
    form.show();
    QCoreApplication::processEvents();
    for (int i = 0; i < n; ++i) {
        const qint64 t0 = nowNs();
        form.Button(5)->click();
        if (!pty.receiveUntil(QByteArray(1, '\x05'), 20000))
            break;
        us.push_back(double(nowNs() - t0) / 1000.0);
        QCoreApplication::processEvents();
    }
    return us;
}

std::vector<double> oneByteFloor(int n)
{
    PtyLine pty(LineEnd::Waiting::PollOnly);
    std::vector<double> us;
    for (int i = 0; i < n; ++i) {
        const qint64 t0 = nowNs();
        if (::write(pty.deviceFd(), "\x05", 1) != 1) // blocking: the pair's device side
            break;
        if (!pty.receiveUntil(QByteArray(1, '\x05'), 20000))
            break;
        us.push_back(double(nowNs() - t0) / 1000.0);
    }
    return us;
}

} // namespace

void keyClickRows(const Plan &plan)
{
    const Stats click = stats(keyClicks(plan.trips));
    const Stats oneByte = stats(oneByteFloor(plan.trips));
    row("key click to byte at host, median", click.median, "floor write-to-read", oneByte.median, "µs", "≤ 1.25");
}

} // namespace bench
