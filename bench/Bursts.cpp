// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Bursts of text with a presence check at their end, 8 KiB and 1 MiB: until
// "$OK", writing and reading at once. The floor, the device path, the
// --virtual line and the same with --record take turns, one burst each, and
// each ratio is the median of the ratios within a turn.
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

    for (auto [size, reps, name] : {std::tuple{qsizetype(8 * 1024), plan.smallBursts, "8 KiB"},
                                    std::tuple{qsizetype(1024 * 1024), plan.bigBursts, "1 MiB"}}) {
        const QByteArray burst = makeBurst(size);
        const auto trip = [&](Responder &r) { return burstTrip(r, burst); };
        const bool big = size >= 65536;
        // Every responder one burst in turn, so that each ratio compares
        // bursts made under the same load.
        enum { Floor, Device, Virtual, Recorded };
        std::vector<Responder *> turns{&l.floor, &l.device, &l.virtualLine};
        if (recording)
            turns.push_back(&recorded);
        const int recordedAt = recording ? int(Recorded) : -1;
        const qint64 transcriptBefore = QFileInfo(transcript).size();
        const auto us = rounds<Responder>(turns, reps, trip);
        const auto median = [&](int k) { return stats(answered(us[std::size_t(k)])).median; };
        const auto compared = [&](int k, int ref, const QString &what, const QString &refName, const QString &goal) {
            row(QString("%1: %2 text + $NOP to $OK, median").arg(what, name), median(k), refName, median(ref), "µs",
                goal, pairedRatio(us[std::size_t(k)], us[std::size_t(ref)]));
        };
        const QString withinFloor = big ? "≤ 2" : "≤ 2, < 16 ms";
        compared(Device, Floor, l.device.label(), "floor", withinFloor);
        compared(Virtual, Floor, l.virtualLine.label(), "floor", withinFloor);
        compared(Virtual, Device, l.virtualLine.label(), "device path", "≤ 1");
        if (recordedAt >= 0) {
            compared(recordedAt, Virtual, recorded.label(), "without --record",
                     big ? "≤ 1.05" : "(cost of the transcript)");
            const auto made = qsizetype(answered(us[std::size_t(recordedAt)]).size());
            const double perBurst =
                made ? double(QFileInfo(transcript).size() - transcriptBefore) / double(made) / 1024.0 : 0;
            row(QString("%1: transcript written per %2 burst").arg(recorded.label(), name), perBurst, "burst",
                double(burst.size()) / 1024.0, "KiB", "(reference)");
        }
        // Not among the turns: the plain build sets its field's text per byte
        // and works on after its "$OK", which slowed the turn after it twofold.
        // Seconds for a mebibyte: once is enough.
        const auto p = interleaved<Responder>({&l.plain}, big ? 1 : reps, trip);
        row(QString("plain Qt: %1 text + $NOP to $OK, median").arg(name), stats(p[0]).median, "floor", median(Floor),
            "µs", "(reference)");
    }
}

} // namespace bench
