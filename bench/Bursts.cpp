// Bursts of text with a presence check at their end, 8 KiB and 1 MiB: until
// "$OK", writing and reading at once.
#include "Groups.h"

#include <tuple>

namespace bench {

namespace {

QByteArray makeBurst(qsizetype size)
{
    QByteArray burst(size, 'x');
    for (qsizetype i = 0; i < size; ++i)
        burst[i] = char('A' + i % 26);
    return burst + "$NOP";
}

// µs until "$OK", or negative.
double burstTrip(Responder &r, const QByteArray &burst)
{
    const qint64 t0 = nowNs();
    if (!r.host().exchange(burst, "$OK", 20000))
        return -1;
    return double(nowNs() - t0) / 1000.0;
}

} // namespace

void burstRows(Lineup &l, const Plan &plan)
{
    for (auto [size, reps, name] : {std::tuple{qsizetype(8 * 1024), plan.smallBursts, "8 KiB"},
                                    std::tuple{qsizetype(1024 * 1024), plan.bigBursts, "1 MiB"}}) {
        const QByteArray burst = makeBurst(size);
        const auto trip = [&](Responder &r) { return burstTrip(r, burst); };
        const auto us = interleaved<Responder>({&l.floor, &l.device, &l.virtualLine}, reps, trip);
        const Stats f = stats(us[0]);
        for (std::size_t k : {1, 2}) {
            row(QString("%1: %2 text + $NOP to $OK, median")
                    .arg(k == 1 ? l.device.label() : l.virtualLine.label(), name),
                stats(us[k]).median, "floor", f.median, "µs", size < 65536 ? "≤ 2, < 16 ms" : "≤ 2");
        }
        // The plain build sets its field's text per byte: seconds for a mebibyte, once is enough.
        const auto p = interleaved<Responder>({&l.plain}, size < 65536 ? reps : 1, trip);
        row(QString("plain Qt: %1 text + $NOP to $OK, median").arg(name), stats(p[0]).median, "floor", f.median, "µs",
            "(reference)");
    }
}

} // namespace bench
