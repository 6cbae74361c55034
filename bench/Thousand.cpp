// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// A thousand simulators on one machine under a line host's polling: each
// keypad-simd (the program without a window, as a fleet runs it) on its own
// line with its own control socket (a virtual line, or an RFC 2217 port),
// started together beside as many floors on the same kind of line; the time
// until all answer, the memory of all together, their idle CPU, and the round
// trips while bench/poll_load asks every one "$NOP" every 100 ms, the floors
// and the simulators taking turns of a second, twice. On the virtual line, a thousand
// keypad-sim --headless too, for what the GUI libraries cost at this count.
#include "Groups.h"
#include "Herd.h"

#include "SimProcess.h"

#include <QFile>
#include <QThread>

#include <cstdio>

namespace bench {

namespace {

struct Kind {
    QString name;     // how the rows name the simulators
    QString floorArg; // floor.c's mode on the same kind of line
    QStringList simArgs;
    bool besideWindowProgram = false; // also a thousand keypad-sim --headless
};

double pssMiB(const std::vector<pid_t> &pids)
{
    double kib = 0;
    for (pid_t p : pids)
        kib += double(std::max<qint64>(0, procKiB(p, "smaps_rollup", "Pss:")));
    return kib / 1024.0;
}

qint64 cpuOfAll(const std::vector<pid_t> &pids)
{
    qint64 ns = 0;
    for (pid_t p : pids)
        ns += SimProcess::cpuNsOf(p);
    return ns;
}

// Starts n of program together; the time in ms until all of them answer, or
// -1 where some did not (said on standard error, with their own words).
double startAll(Herd &herd, const QString &program, const QStringList &args, int n, const QString &what)
{
    const qint64 t0 = nowNs();
    const int ready = herd.start(program, args, n);
    const double ms = double(nowNs() - t0) / 1e6;
    if (ready == n)
        return ms;
    std::fprintf(stderr, "keypad-bench: of %d %s, %d answered; they said: %s\n", n, qPrintable(what), ready,
                 qPrintable(herd.errors()));
    return -1;
}

int readInt(const char *path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toInt() : -1;
}

// Each simulator on a virtual line watches its line's node with an inotify
// instance of its own, and a user may hold only so many: past them a
// simulator still answers, but cannot tell whether a host holds its line.
void warnOfInotify(int wanted)
{
    const int max = readInt("/proc/sys/fs/inotify/max_user_instances");
    if (max >= 0 && wanted > max)
        std::fprintf(stderr,
                     "keypad-bench: %d inotify instances wanted, at most %d a user "
                     "(/proc/sys/fs/inotify/max_user_instances): the simulators past them say host_open null\n",
                     wanted, max);
}

// The same thousand as keypad-sim --headless, the program that loads the GUI
// libraries and leaves the window unmade: its start and memory beside
// keypad-simd's. The floors go first, so that the machine holds no more
// pseudo-terminals than for the rows above.
void windowProgramRows(const QStringList &lineArgs, int n, const QString &simd, double simdMs, double simdPss,
                       Herd &floors)
{
    floors.stop();
    const QString many = QString("%1 × keypad-sim --headless %2 --control").arg(n).arg(lineArgs.join(' '));
    Herd headless;
    const double ms = startAll(headless, KEYPAD_SIM_BINARY,
                               QStringList{"--headless"} + lineArgs + QStringList{"--control", "%socket"}, n, many);
    if (ms < 0)
        return;
    QThread::msleep(500); // settled, as above
    row(many + ": started together until all answer $NOP and state", ms, simd, simdMs, "ms", "(the GUI libraries)");
    row(many + ": proportional memory of all together", pssMiB(headless.pids()), simd, simdPss, "MiB",
        "(the GUI libraries)");
}

void kindRows(const Kind &kind, const Plan &plan)
{
    const int n = plan.thousand;
    const QString floorName = QString("%1 × floor %2").arg(n).arg(kind.floorArg);
    const QString many = QString("%1 × keypad-simd %2 --control").arg(n).arg(kind.simArgs.join(' '));
    if (kind.floorArg == "--virtual") {
        const int max = readInt("/proc/sys/kernel/pty/max"), used = readInt("/proc/sys/kernel/pty/nr");
        if (max >= 0 && used + 2 * n > max)
            std::fprintf(stderr,
                         "keypad-bench: %d pseudo-terminals wanted, %d of at most %d in use already "
                         "(/proc/sys/kernel/pty/max)\n",
                         2 * n, used, max);
        // The keypad-sim --headless thousand comes up beside keypad-simd's.
        warnOfInotify(2 * n);
    }
    Herd floors, sims;
    const double floorMs = startAll(floors, FLOOR_BINARY, {kind.floorArg}, n, floorName);
    const QStringList simArgs = kind.simArgs + QStringList{"--control", "%socket"};
    const double simMs = startAll(sims, KEYPAD_SIMD_BINARY, simArgs, n, many);
    if (floorMs < 0 || simMs < 0)
        return;
    row(many + ": started together until all answer $NOP and state", simMs, floorName + ", $NOP", floorMs, "ms",
        "≤ 1000 ms");
    QThread::msleep(500); // settled
    const std::vector<pid_t> simPids = sims.pids(), floorPids = floors.pids();
    const double simPss = pssMiB(simPids);
    row(many + ": proportional memory of all together", simPss, floorName, pssMiB(floorPids), "MiB", "≤ 1024 MiB");
    const qint64 sim0 = cpuOfAll(simPids), floor0 = cpuOfAll(floorPids);
    QThread::msleep(ulong(plan.idleSeconds * 1000));
    const double simIdle = double(cpuOfAll(simPids) - sim0) / (plan.idleSeconds * 1e9) * 100.0;
    const double floorIdle = double(cpuOfAll(floorPids) - floor0) / (plan.idleSeconds * 1e9) * 100.0;
    row(many + ": idle CPU of all together, lamps steady", simIdle, floorName, floorIdle, "% of a core", "< 1 %");

    for (int round = 1; round <= plan.loadRounds; ++round) {
        // Each side's CPU over the round is its own turns': out of them it idles.
        const qint64 simCpu0 = cpuOfAll(simPids), floorCpu0 = cpuOfAll(floorPids);
        const std::vector<Load> loads = pollInTurns({&floors.members(), &sims.members()}, plan.loadSeconds);
        const qint64 simCpu = cpuOfAll(simPids) - simCpu0, floorCpu = cpuOfAll(floorPids) - floorCpu0;
        const Load &floorLoad = loads[0], &simLoad = loads[1];
        if (!floorLoad.ran || !simLoad.ran) {
            std::fprintf(stderr, "keypad-bench: poll_load did not finish\n");
            return;
        }
        const QString under =
            QString("%1, $NOP every 100 ms to each for %2 s, round %3: ").arg(many).arg(plan.loadSeconds).arg(round);
        row(under + "$NOP to $OK, median", simLoad.medianUs, floorName, floorLoad.medianUs, "µs", "≤ 1.10");
        row(under + "$NOP to $OK, 99th percentile", simLoad.p99Us, floorName, floorLoad.p99Us, "µs", "≤ 1.20");
        row(under + QString("unanswered of %1").arg(simLoad.sent), double(simLoad.unanswered), floorName,
            double(floorLoad.unanswered), "", "none");
        if (simLoad.sent > 0 && floorLoad.sent > 0)
            row(under + "CPU of a request, theirs all told", double(simCpu) / 1e3 / double(simLoad.sent), floorName,
                double(floorCpu) / 1e3 / double(floorLoad.sent), "µs", "(what the round trips pay for)");
        row(under + "poll_load's own CPU (kept out of the ratios)", simLoad.cpuPercent, "with the floors",
            floorLoad.cpuPercent, "% of a core", "(the load's cost)");
    }
    if (kind.besideWindowProgram)
        windowProgramRows(kind.simArgs, n, many, simMs, simPss, floors);
}

} // namespace

void thousandRows(const Plan &plan)
{
    const Kind kinds[] = {
        {"virtual", "--virtual", {"--virtual"}, true},
        {"rfc2217", "--tcp", {"--rfc2217", "0"}},
    };
    for (const Kind &kind : kinds)
        kindRows(kind, plan);
}

} // namespace bench
