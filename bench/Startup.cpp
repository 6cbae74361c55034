// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// From starting the program to its first "$OK", and the memory it then holds,
// beside plain Qt's: with its window (unseen) and with none (--headless); and
// keypad-simd, the program without the GUI libraries, beside --headless.
#include "Groups.h"

#include <QThread>

namespace bench {

namespace {

struct Startup {
    double ms = 0;
    qint64 peakKiB = 0;
};

Startup startup(const QString &label, const QString &program, const QStringList &args, int n)
{
    std::vector<double> ms;
    std::vector<double> kib;
    for (int i = 0; i < n; ++i) {
        Responder r(label, program, args, Responder::Device);
        qint64 t0 = 0;
        if (!r.start(&t0, false))
            continue;
        // Asked at once: the question waits in the line until the program reads it.
        bool answered = false;
        for (int tries = 0; tries < 2000 && !answered; ++tries) {
            r.host().send("$NOP");
            answered = r.host().receiveUntil("$OK", 5);
        }
        if (!answered)
            continue;
        ms.push_back(double(nowNs() - t0) / 1e6);
        QThread::msleep(200);
        kib.push_back(double(r.process().peakRssKiB()));
    }
    return {stats(ms).median, qint64(stats(kib).median)};
}

} // namespace

void startupRows(const Plan &plan)
{
    const Startup plain = startup("plain Qt", PLAIN_QT_BINARY, {}, plan.startups);
    const Startup sim = startup("keypad-sim", KEYPAD_SIM_BINARY, {}, plan.startups);
    const Startup headless = startup("keypad-sim --headless", KEYPAD_SIM_BINARY, {"--headless"}, plan.startups);
    const Startup simd = startup("keypad-simd", KEYPAD_SIMD_BINARY, {}, plan.startups);
    row("start-up to first $OK, median", sim.ms, "plain Qt", plain.ms, "ms", "≤ 1.2");
    row("peak resident memory", double(sim.peakKiB), "plain Qt", double(plain.peakKiB), "KiB", "≤ 1.2");
    row("--headless: start-up to first $OK, median", headless.ms, "plain Qt", plain.ms, "ms", "≤ 1.2");
    row("--headless: peak resident memory", double(headless.peakKiB), "plain Qt", double(plain.peakKiB), "KiB",
        "≤ 1.2");
    row("keypad-simd: start-up to first $OK, median", simd.ms, "keypad-sim --headless", headless.ms, "ms", "< 1");
    row("keypad-simd: peak resident memory", double(simd.peakKiB), "keypad-sim --headless", double(headless.peakKiB),
        "KiB", "< 1");
}

} // namespace bench
