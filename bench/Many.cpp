// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// A hundred simulators on one machine, each on its own virtual line with its
// own control socket, all started at once, with their windows unseen (the
// offscreen platform) and with none (--headless): the time until every one
// answers "$NOP" on its line and "state" on its socket, the memory each
// holds, and what all of them cost together while idle with the lamps
// steady; beside as many plain Qt programs on pseudo-terminals.
#include "Groups.h"

#include "Herd.h"
#include "RawClient.h"

#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <memory>

namespace bench {

namespace {

struct Fleet {
    double readyMs = -1; // from the first start to the last answer
    int ready = 0;
    double rssKiB = 0, pssKiB = 0; // medians per instance
    double cpuPercent = 0, switchesPerSecond = 0;
};

// What the fleet holds and costs once up, lamps steady.
void measureIdle(Fleet &fleet, const std::vector<const SimProcess *> &processes, double seconds)
{
    std::vector<double> rss, pss;
    for (const SimProcess *p : processes) {
        rss.push_back(double(procKiB(p->pid(), "status", "VmRSS:")));
        pss.push_back(double(procKiB(p->pid(), "smaps_rollup", "Pss:")));
    }
    fleet.rssKiB = stats(rss).median;
    fleet.pssKiB = stats(pss).median;
    qint64 cpu0 = 0, sw0 = 0, cpu1 = 0, sw1 = 0;
    for (const SimProcess *p : processes) {
        cpu0 += p->cpuNs();
        sw0 += p->voluntarySwitches();
    }
    QThread::msleep(ulong(seconds * 1000));
    for (const SimProcess *p : processes) {
        cpu1 += p->cpuNs();
        sw1 += p->voluntarySwitches();
    }
    fleet.cpuPercent = double(cpu1 - cpu0) / (seconds * 1e9) * 100.0;
    fleet.switchesPerSecond = double(sw1 - sw0) / seconds;
}

bool answers(LineEnd &host)
{
    host.send("$NOP");
    return host.receiveUntil("$OK", 10000);
}

Fleet simulators(int n, double idleSeconds, const QStringList &mode)
{
    QTemporaryDir dir;
    struct One {
        std::unique_ptr<SimProcess> process;
        std::unique_ptr<HostEnd> host;
        std::unique_ptr<RawClient> control;
        QString socket;
    };
    std::vector<One> fleet(static_cast<std::size_t>(n));
    Fleet f;
    const qint64 t0 = nowNs();
    for (int i = 0; i < n; ++i) {
        One &one = fleet[std::size_t(i)];
        one.socket = dir.filePath(QString("sim-%1.sock").arg(i));
        one.process = std::make_unique<SimProcess>(mode + QStringList{"--virtual", "--control", one.socket});
    }
    // Each prints its line's path once its socket listens.
    for (One &one : fleet) {
        const QString path = one.process->firstLine();
        if (path.isEmpty())
            continue;
        one.host = std::make_unique<HostEnd>(path);
        one.control = std::make_unique<RawClient>(one.socket);
        if (!one.host->isOpen() || !one.control->connected() || !answers(*one.host)
            || !one.control->request(R"({"cmd":"state"})") || !one.control->line().contains(R"("ok":true)"))
            continue;
        ++f.ready;
    }
    f.readyMs = double(nowNs() - t0) / 1e6;
    QThread::msleep(500); // settled
    std::vector<const SimProcess *> processes;
    for (const One &one : fleet)
        processes.push_back(one.process.get());
    measureIdle(f, processes, idleSeconds);
    return f;
}

Fleet plainQt(int n, double idleSeconds)
{
    std::vector<std::unique_ptr<Responder>> fleet;
    Fleet f;
    const qint64 t0 = nowNs();
    for (int i = 0; i < n; ++i) {
        fleet.push_back(std::make_unique<Responder>("plain Qt", PLAIN_QT_BINARY, QStringList{}, Responder::Device));
        fleet.back()->start(nullptr, false);
    }
    for (auto &r : fleet)
        f.ready += answers(r->host()) ? 1 : 0;
    f.readyMs = double(nowNs() - t0) / 1e6;
    QThread::msleep(500);
    std::vector<const SimProcess *> processes;
    for (const auto &r : fleet)
        processes.push_back(&r->process());
    measureIdle(f, processes, idleSeconds);
    return f;
}

// memoryGoal: the headless fleet is held to the plain program's memory; the
// windowed one shows what the window costs.
void fleetRows(int n, const QString &many, const Fleet &sim, const Fleet &plain, const QString &memoryGoal)
{
    row(many + ": started together until all answer $NOP and state", sim.readyMs, QString("%1 × plain Qt, $NOP").arg(n),
        plain.readyMs, "ms", "");
    row(many + ": resident memory per instance, median", sim.rssKiB, "plain Qt", plain.rssKiB, "KiB", memoryGoal);
    row(many + ": proportional memory per instance, median", sim.pssKiB, "plain Qt", plain.pssKiB, "KiB", memoryGoal);
    row(many + ": idle CPU of all together, lamps steady", sim.cpuPercent, "plain Qt", plain.cpuPercent, "% of a core",
        "< 1 %");
    row(many + ": idle wake-ups of all together, lamps steady", sim.switchesPerSecond, "plain Qt",
        plain.switchesPerSecond, "/s", "tick and toolkit only");
}

} // namespace

void manyRows(const Plan &plan)
{
    const int n = plan.fleet;
    const Fleet plain = plainQt(n, plan.idleSeconds);
    const QStringList modes[] = {{}, {"--headless"}};
    for (const QStringList &mode : modes) {
        const Fleet sim = simulators(n, plan.idleSeconds, mode);
        if (sim.ready != n || plain.ready != n)
            std::fprintf(stderr, "keypad-bench: of %d, %d simulators (%s) and %d plain Qt programs answered\n", n,
                         sim.ready, mode.isEmpty() ? "window" : "headless", plain.ready);
        const QString args = mode.isEmpty() ? QString() : mode.join(' ') + ' ';
        fleetRows(n, QString("%1 × keypad-sim %2--virtual --control").arg(n).arg(args), sim, plain,
                  mode.isEmpty() ? QStringLiteral("(the window's cost)") : QStringLiteral("≤ 1"));
    }
}

} // namespace bench
