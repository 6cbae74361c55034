// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Bursts of text with a presence check at their end, 8 KiB and 1 MiB: until
// "$OK", writing and reading at once. The 1 MiB burst is also measured with
// --record, taking turns with the same --virtual line without it.
#include "Groups.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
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
    QTemporaryDir dir;
    const QString transcript = dir.filePath("burst.jsonl");
    Responder recorded("keypad-sim --virtual --record", KEYPAD_SIM_BINARY, {"--virtual", "--record", transcript},
                       Responder::Virtual);
    const bool recording = recorded.start();
    if (!recording)
        std::fprintf(stderr, "keypad-bench: %s did not start\n", qPrintable(recorded.label()));
    const qint64 transcriptBefore = QFileInfo(transcript).size();

    for (auto [size, reps, name] : {std::tuple{qsizetype(8 * 1024), plan.smallBursts, "8 KiB"},
                                    std::tuple{qsizetype(1024 * 1024), plan.bigBursts, "1 MiB"}}) {
        const QByteArray burst = makeBurst(size);
        const auto trip = [&](Responder &r) { return burstTrip(r, burst); };
        const bool big = size >= 65536;
        std::vector<Responder *> turns{&l.floor, &l.device, &l.virtualLine};
        if (big && recording)
            turns.push_back(&recorded);
        const auto us = interleaved<Responder>(turns, reps, trip);
        const Stats f = stats(us[0]);
        for (std::size_t k : {1, 2}) {
            row(QString("%1: %2 text + $NOP to $OK, median")
                    .arg(k == 1 ? l.device.label() : l.virtualLine.label(), name),
                stats(us[k]).median, "floor", f.median, "µs", big ? "≤ 2" : "≤ 2, < 16 ms");
        }
        if (big && recording) {
            row(QString("%1: %2 text + $NOP to $OK, median").arg(recorded.label(), name), stats(us[3]).median,
                "without --record", stats(us[2]).median, "µs", "(cost of the transcript)");
            const double perBurst =
                us[3].empty() ? 0
                              : double(QFileInfo(transcript).size() - transcriptBefore) / double(us[3].size()) / 1024.0;
            row(QString("%1: transcript written per %2 burst").arg(recorded.label(), name), perBurst, "burst",
                double(burst.size()) / 1024.0, "KiB", "(reference)");
        }
        // The plain build sets its field's text per byte: seconds for a mebibyte, once is enough.
        const auto p = interleaved<Responder>({&l.plain}, big ? 1 : reps, trip);
        row(QString("plain Qt: %1 text + $NOP to $OK, median").arg(name), stats(p[0]).median, "floor", f.median, "µs",
            "(reference)");
    }
}

} // namespace bench
