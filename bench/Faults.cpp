// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// What a fault plan costs when it takes no faults: the simulator with a plan
// it consults for every byte each way but that never strikes, beside the same
// line with no plan at all (the fault wrapper idle in the stack). A presence
// check costs the same; a burst pays each fault's draw for every byte, tens
// of ns, far below a byte's time on the real line.
#include "Groups.h"

#include <cstdio>

namespace bench {

void faultRows(Lineup &l, const Plan &plan)
{
    Responder consulted("--fault that never strikes", KEYPAD_SIM_BINARY,
                        {"--virtual", "--fault", "drop:direction=both,probability=0", "--fault",
                         "corrupt:direction=both,probability=0", "--fault", "bounce:probability=0"},
                        Responder::Virtual);
    if (!consulted.start()) {
        std::fprintf(stderr, "keypad-bench: %s did not start\n", qPrintable(consulted.label()));
        return;
    }
    const auto trips =
        interleaved<Responder>({&l.virtualLine, &consulted}, plan.trips, [](Responder &r) { return r.roundTrip(); });
    row(consulted.label() + ": $NOP to $OK, median", stats(trips[1]).median, l.virtualLine.label(),
        stats(trips[0]).median, "µs", "1.00, within the noise");

    QByteArray burst(8 * 1024, 'x');
    for (qsizetype i = 0; i < burst.size(); ++i)
        burst[i] = char('A' + i % 26);
    burst += "$NOP";
    const auto bursts = interleaved<Responder>({&l.virtualLine, &consulted}, plan.smallBursts, [&](Responder &r) {
        const qint64 t0 = nowNs();
        return r.host().exchange(burst, "$OK", 20000) ? double(nowNs() - t0) / 1000.0 : -1.0;
    });
    row(consulted.label() + ": 8 KiB text + $NOP to $OK, median", stats(bursts[1]).median, l.virtualLine.label(),
        stats(bursts[0]).median, "µs", "< 16 ms");
}

} // namespace bench
