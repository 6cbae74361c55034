// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// From starting the program to its first "$OK", and the memory it then holds,
// beside plain Qt's: with its window (unseen) and with none (--headless); and
// keypad-simd, the program without the GUI libraries, beside --headless. The
// programs take turns, one start each.
#include "Groups.h"

#include <QThread>

#include <optional>
#include <utility>
#include <vector>

namespace bench {

namespace {

struct Program {
    QString label, path;
    QStringList args;
};

struct Startup {
    double ms = 0;
    qint64 peakKiB = 0;
};

// One start: ms until the first "$OK" and the peak resident memory then, or
// nothing where it did not answer.
std::optional<std::pair<double, double>> startOnce(const Program &p)
{
    Responder r(p.label, p.path, p.args, Responder::Device);
    qint64 t0 = 0;
    if (!r.start(&t0, false))
        return std::nullopt;
    // Asked at once: the question waits in the line until the program reads it.
    bool answered = false;
    for (int tries = 0; tries < 2000 && !answered; ++tries) {
        r.host().send("$NOP");
        answered = r.host().receiveUntil("$OK", 5);
    }
    if (!answered)
        return std::nullopt;
    const double ms = double(nowNs() - t0) / 1e6;
    QThread::msleep(200);
    return std::pair{ms, double(r.process().peakRssKiB())};
}

// n starts of each, the programs taking turns, so that what the machine does
// meanwhile falls on all of them alike: the medians, in their order.
std::vector<Startup> startups(const std::vector<Program> &programs, int n)
{
    std::vector<std::vector<double>> ms(programs.size()), kib(programs.size());
    for (int i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < programs.size(); ++k) {
            if (const auto once = startOnce(programs[k])) {
                ms[k].push_back(once->first);
                kib[k].push_back(once->second);
            }
        }
    }
    std::vector<Startup> medians;
    for (std::size_t k = 0; k < programs.size(); ++k)
        medians.push_back({stats(ms[k]).median, qint64(stats(kib[k]).median)});
    return medians;
}

} // namespace

void startupRows(const Plan &plan)
{
    const std::vector<Startup> s = startups({{"plain Qt", PLAIN_QT_BINARY, {}},
                                             {"keypad-sim", KEYPAD_SIM_BINARY, {}},
                                             {"keypad-sim --headless", KEYPAD_SIM_BINARY, {"--headless"}},
                                             {"keypad-simd", KEYPAD_SIMD_BINARY, {}}},
                                            plan.startups);
    const Startup &plain = s[0], &sim = s[1], &headless = s[2], &simd = s[3];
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
