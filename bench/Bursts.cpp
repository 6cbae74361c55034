// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Bursts of text with a presence check at their end, 8 KiB and 1 MiB: until
// "$OK", writing and reading at once. The floor, the device path and the
// --virtual line take turns, one burst each, and each ratio is the median of
// the ratios within a turn. --record is measured against a twin without it,
// the two started together, in a few pairs made anew: two identical
// processes differ by up to a sixth from where they land on the machine,
// more than the transcript costs, and fresh pairs spread that over both.
#include "Groups.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <tuple>

namespace bench {

namespace {

constexpr const char *kRecordedLabel = "keypad-sim --virtual --record";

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

constexpr int kRecordPairs = 12;

// The bursts of --record and of its twin, turn by turn over all the pairs,
// and the transcripts' growth over them.
struct Recorded {
    std::vector<double> recorded, twin;
    qint64 transcriptBytes = 0;
    bool started = false;
};

Recorded recordedTrips(const QByteArray &burst, int reps, const QString &dir)
{
    Recorded r;
    const int pairs = std::min(reps, kRecordPairs);
    for (int p = 0; p < pairs; ++p) {
        const QString transcript = QString("%1/burst-%2-%3.jsonl").arg(dir).arg(burst.size()).arg(p);
        Responder recorded(kRecordedLabel, KEYPAD_SIM_BINARY, {"--virtual", "--record", transcript},
                           Responder::Virtual);
        Responder twin("keypad-sim --virtual", KEYPAD_SIM_BINARY, {"--virtual"}, Responder::Virtual);
        if (!recorded.start() || !twin.start()) {
            std::fprintf(stderr, "keypad-bench: %s or its twin did not start\n", kRecordedLabel);
            continue;
        }
        r.started = true;
        // Uncounted: a process's first burst grows its buffers.
        burstTrip(twin, burst);
        burstTrip(recorded, burst);
        const qint64 before = QFileInfo(transcript).size();
        // The remainder goes to the first pairs, so that every burst asked for is made.
        const int turns = reps / pairs + (p < reps % pairs ? 1 : 0);
        // Which goes first in a turn changes from pair to pair.
        const bool twinFirst = p % 2 == 1;
        const std::vector<Responder *> order =
            twinFirst ? std::vector<Responder *>{&twin, &recorded} : std::vector<Responder *>{&recorded, &twin};
        const auto us = rounds<Responder>(order, turns, [&](Responder &x) { return burstTrip(x, burst); });
        recorded.stop(); // the transcript complete
        r.transcriptBytes += QFileInfo(transcript).size() - before;
        const auto &ofRecorded = us[twinFirst ? 1 : 0], &ofTwin = us[twinFirst ? 0 : 1];
        r.recorded.insert(r.recorded.end(), ofRecorded.begin(), ofRecorded.end());
        r.twin.insert(r.twin.end(), ofTwin.begin(), ofTwin.end());
    }
    return r;
}

} // namespace

void burstRows(Lineup &l, const Plan &plan)
{
    QTemporaryDir dir;
    for (auto [size, reps, name] : {std::tuple{qsizetype(8 * 1024), plan.smallBursts, "8 KiB"},
                                    std::tuple{qsizetype(1024 * 1024), plan.bigBursts, "1 MiB"}}) {
        const QByteArray burst = makeBurst(size);
        const auto trip = [&](Responder &r) { return burstTrip(r, burst); };
        const bool big = size >= 65536;
        // Every responder one burst in turn, so that each ratio compares
        // bursts made under the same load.
        enum { Floor, Device, Virtual };
        const std::vector<Responder *> turns{&l.floor, &l.device, &l.virtualLine};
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
        if (const Recorded rec = recordedTrips(burst, reps, dir.path()); rec.started) {
            const double recMedian = stats(answered(rec.recorded)).median;
            row(QString("%1: %2 text + $NOP to $OK, median").arg(kRecordedLabel, name), recMedian,
                "without --record, its twin", stats(answered(rec.twin)).median, "µs",
                big ? "≤ 1.05" : "(cost of the transcript)", pairedRatio(rec.recorded, rec.twin));
            const auto made = qsizetype(answered(rec.recorded).size());
            const double perBurst = made ? double(rec.transcriptBytes) / double(made) / 1024.0 : 0;
            row(QString("%1: transcript written per %2 burst").arg(kRecordedLabel, name), perBurst, "burst",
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
