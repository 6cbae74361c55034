// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Table.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>

namespace bench {

Plan Plan::forRun(bool quick)
{
    Plan p;
    if (quick) {
        p.quick = true;
        p.trips = 100;
        p.smallBursts = 5;
        p.bigBursts = 1;
        p.idleSeconds = 1.0;
        p.startups = 2;
        p.pacedAsks = 30;
        p.pacedKeys = 60;
        p.fleet = 10;
        p.thousand = 10;
        p.loadSeconds = 1;
        p.loadRounds = 1;
        p.beatWakes = 2;
    }
    return p;
}

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Stats stats(std::vector<double> v)
{
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

namespace {

QString figure(double v) { return v >= 1000 ? QString::number(v, 'f', 0) : QString::number(v, 'g', 3); }

} // namespace

std::vector<double> answered(const std::vector<double> &us)
{
    std::vector<double> came;
    std::copy_if(us.begin(), us.end(), std::back_inserter(came), [](double t) { return t >= 0; });
    return came;
}

double pairedRatio(const std::vector<double> &sim, const std::vector<double> &ref)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(sim.size(), ref.size()); ++i) {
        if (sim[i] >= 0 && ref[i] > 0)
            ratios.push_back(sim[i] / ref[i]);
    }
    return stats(ratios).median;
}

void row(const QString &what, double sim, const QString &refName, double ref, const QString &unit, const QString &goal,
         std::optional<double> ratio)
{
    std::printf("| %s | %s %s | %s %s %s | %.2f | %s |\n", qPrintable(what), qPrintable(figure(sim)), qPrintable(unit),
                qPrintable(refName), qPrintable(figure(ref)), qPrintable(unit),
                ratio     ? *ratio
                : ref > 0 ? sim / ref
                          : 0.0,
                qPrintable(goal));
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        throw OutputClosed{};
}

} // namespace bench
