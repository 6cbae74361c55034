// Presence checks, "$NOP" to "$OK", taking turns with the floor and plain Qt;
// over TCP beside the floor on TCP.
#include "Groups.h"

namespace bench {

void roundTripRows(Lineup &l, const Plan &plan)
{
    const auto us = interleaved<Responder>({&l.floor, &l.device, &l.virtualLine, &l.plain, &l.tcpFloor, &l.tcp},
                                           plan.trips, [](Responder &r) { return r.roundTrip(); });
    const Stats floor = stats(us[0]);
    for (std::size_t k : {1, 2}) {
        const Stats st = stats(us[k]);
        const QString label = k == 1 ? l.device.label() : l.virtualLine.label();
        row(label + ": $NOP to $OK, median", st.median, "floor", floor.median, "µs", "≤ 1.25");
        row(label + ": $NOP to $OK, 99th percentile", st.p99, "floor", floor.p99, "µs", "");
    }
    row("plain Qt: $NOP to $OK, median", stats(us[3]).median, "floor", floor.median, "µs", "(reference)");
    const Stats tcpFloor = stats(us[4]), tcp = stats(us[5]);
    row(l.tcp.label() + ": $NOP to $OK, median", tcp.median, l.tcpFloor.label(), tcpFloor.median, "µs", "");
    row(l.tcp.label() + ": $NOP to $OK, 99th percentile", tcp.p99, l.tcpFloor.label(), tcpFloor.p99, "µs", "");
}

} // namespace bench
