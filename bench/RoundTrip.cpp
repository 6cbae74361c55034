// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Presence checks, "$NOP" to "$OK", taking turns with the floor and plain Qt,
// and over TCP beside the floor on TCP: spaced (one each in turn, each
// responder resting while the others answer) and back to back (a run of
// them, the next written the moment "$OK" is read, as a host polling in a
// loop does).
#include "Groups.h"

namespace bench {

namespace {

constexpr int kRun = 20; // presence checks back to back in one turn

void spacedRows(Lineup &l, const Plan &plan)
{
    const auto us = interleaved<Responder>({&l.floor, &l.device, &l.virtualLine, &l.plain, &l.tcpFloor, &l.tcp},
                                           plan.trips, [](Responder &r) { return r.roundTrip(); });
    const Stats floor = stats(us[0]);
    for (std::size_t k : {1, 2}) {
        const Stats st = stats(us[k]);
        const QString label = k == 1 ? l.device.label() : l.virtualLine.label();
        row(label + ": $NOP to $OK, median", st.median, "floor", floor.median, "µs", "≤ 1.15");
        row(label + ": $NOP to $OK, 99th percentile", st.p99, "floor", floor.p99, "µs", "");
    }
    row("plain Qt: $NOP to $OK, median", stats(us[3]).median, "floor", floor.median, "µs", "(reference)");
    const Stats tcpFloor = stats(us[4]), tcp = stats(us[5]);
    row(l.tcp.label() + ": $NOP to $OK, median", tcp.median, l.tcpFloor.label(), tcpFloor.median, "µs", "");
    row(l.tcp.label() + ": $NOP to $OK, 99th percentile", tcp.p99, l.tcpFloor.label(), tcpFloor.p99, "µs", "");
}

void backToBackRows(Lineup &l, const Plan &plan)
{
    const std::vector<Responder *> rs{&l.floor, &l.device, &l.virtualLine};
    std::vector<std::vector<double>> us(rs.size());
    for (int turn = 0; turn < plan.trips / kRun; ++turn) {
        for (std::size_t k = 0; k < rs.size(); ++k) {
            for (int i = 0; i < kRun; ++i) {
                const double t = rs[k]->roundTrip();
                if (t >= 0)
                    us[k].push_back(t);
            }
        }
    }
    const Stats floor = stats(us[0]);
    for (std::size_t k : {1, 2}) {
        row(rs[k]->label() + ": $NOP to $OK back to back, median", stats(us[k]).median, "floor", floor.median, "µs",
            "≤ 1.15");
    }
}

} // namespace

void roundTripRows(Lineup &l, const Plan &plan)
{
    spacedRows(l, plan);
    backToBackRows(l, plan);
}

} // namespace bench
