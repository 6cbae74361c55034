// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The responders left alone, lamps steady and then one flashing: CPU and
// voluntary wake-ups, beside plain Qt's. The virtual and the network line
// twice each: with the host attached but silent, and with no host at all.
#include "Groups.h"

#include <QThread>

#include <cstdio>

namespace bench {

namespace {

struct Idle {
    double cpuPercent = 0, switchesPerSecond = 0;
};

Idle idle(Responder &r, double seconds)
{
    const SimProcess &p = r.process();
    const qint64 cpu0 = p.cpuNs(), sw0 = p.voluntarySwitches();
    QThread::msleep(ulong(seconds * 1000));
    return {double(p.cpuNs() - cpu0) / (seconds * 1e9) * 100.0, double(p.voluntarySwitches() - sw0) / seconds};
}

} // namespace

void idleRows(Lineup &l, const Plan &plan)
{
    for (bool flashing : {false, true}) {
        for (Responder *r : {&l.device, &l.virtualLine, &l.tcp, &l.plain}) {
            r->host().send(flashing ? "$L2F" : "$L20");
            QThread::msleep(100);
        }
        const Idle p = idle(l.plain, plan.idleSeconds);
        const QString lamps = flashing ? "one lamp flashing" : "lamps steady";
        const auto rows = [&](const QString &label, const Idle &i) {
            row(QString("%1: idle CPU, %2").arg(label, lamps), i.cpuPercent, "plain Qt", p.cpuPercent, "% of a core",
                "< 0.1 %");
            row(QString("%1: idle wake-ups, %2").arg(label, lamps), i.switchesPerSecond, "plain Qt",
                p.switchesPerSecond, "/s", "tick and toolkit only");
        };
        rows(l.device.label(), idle(l.device, plan.idleSeconds));
        for (Responder *r : {&l.virtualLine, &l.tcp}) {
            rows(r->label() + ", host attached, silent", idle(*r, plan.idleSeconds));
            r->detachHost();
            QThread::msleep(100);
            rows(r->label() + ", no host", idle(*r, plan.idleSeconds));
            if (!r->attachHost())
                std::fprintf(stderr, "keypad-bench: could not reach %s again\n", qPrintable(r->label()));
        }
    }
}

} // namespace bench
