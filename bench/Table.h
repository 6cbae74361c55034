// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// What every group of keypad-bench's rows shares: the run's sizes (full or
// --quick), the clock, medians and percentiles, taking turns between
// responders, and the one format of a row of the printed table.
#pragma once

#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

namespace bench {

// How much each group measures: the full run, or a --quick one that only
// shows that everything runs.
struct Plan {
    bool quick = false;
    int trips = 3000;      // presence checks per responder, and key clicks
    int smallBursts = 100; // 8 KiB bursts per responder
    int bigBursts = 25;    // 1 MiB bursts per responder: fewer leave the --record row to chance
    double idleSeconds = 10.0;
    int startups = 9;
    int pacedAsks = 240; // "$NOP"s through the paced line
    int pacedKeys = 480; // key presses through the paced line
    int fleet = 100;     // simulators started together
    int thousand = 1000; // simulators started together under a polling host
    double loadSeconds = 20;
    int loadRounds = 2;  // rounds of the floors and the simulators polled, taking turns of a second
    int beatWakes = 8;   // a flashing lamp's wakes, five half-periods each

    static Plan forRun(bool quick);
};

qint64 nowNs();

struct Stats {
    double median = 0, p99 = 0;
};
Stats stats(std::vector<double> v);

// One row: a figure of the simulator's beside its reference's, their ratio
// (sim / ref unless given) and the goal.
void row(const QString &what, double sim, const QString &refName, double ref, const QString &unit, const QString &goal,
         std::optional<double> ratio = std::nullopt);

// Thrown by row() once standard output is closed (a reader that stopped).
struct OutputClosed {};

// Runs `trip` n times on each responder in turn, one after the other, so that
// what the machine does meanwhile falls on all of them alike: per responder,
// the time of each round, negative where nothing came.
template <typename R, typename Trip>
std::vector<std::vector<double>> rounds(const std::vector<R *> &rs, int n, Trip trip)
{
    std::vector<std::vector<double>> us(rs.size());
    for (int i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < rs.size(); ++k)
            us[k].push_back(trip(*rs[k]));
    }
    return us;
}

// The times that came, of rounds() or any such list.
std::vector<double> answered(const std::vector<double> &us);

// The median of sim / ref over the rounds where both came: each ratio taken
// within one round, under the load of that moment, so that a machine busy
// with other work makes neither side look better.
double pairedRatio(const std::vector<double> &sim, const std::vector<double> &ref);

// rounds(), with the times that did not come left out.
template <typename R, typename Trip>
std::vector<std::vector<double>> interleaved(const std::vector<R *> &rs, int n, Trip trip)
{
    std::vector<std::vector<double>> us = rounds(rs, n, trip);
    for (std::vector<double> &r : us)
        r = answered(r);
    return us;
}

} // namespace bench
