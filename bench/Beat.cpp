// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// A flashing lamp's half-periods after Timer1 wakes, as the simulator's own
// --trace times its lamp events: the timer sleeps while no lamp flashes, and
// each "$L2F" after "$L20", "$L21" or a reset wakes it, at a moment off its
// beat. Also how far the first change after a wake falls from the beat the
// changes before the sleep kept.
#include "Groups.h"

#include "SimProcess.h"

#include <QLocalSocket>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

namespace bench {

namespace {

constexpr double kTickMs = 500;
constexpr int kChangesPerWake = 6;

// The upper lamp's events in the trace: when (ms), and whether it flashes.
struct LampEvent {
    double ms;
    bool flashing;
};

class TracedSim {
public:
    explicit TracedSim(const QString &sock) : m_sim({"--virtual", "--trace", "--control", sock}) {}

    bool start(const QString &sock)
    {
        const QString path = m_sim.firstLine();
        if (path.isEmpty())
            return false;
        m_host = std::make_unique<HostEnd>(path);
        m_control.connectToServer(sock);
        return m_host->isOpen() && m_control.waitForConnected(10000);
    }
    LineEnd &host() { return *m_host; }
    bool reset()
    {
        m_control.write("{\"cmd\":\"reset\"}\n");
        while (!m_control.canReadLine())
            if (!m_control.waitForReadyRead(10000))
                return false;
        m_control.readAll();
        return true;
    }
    // The upper lamp's events so far.
    std::vector<LampEvent> upperLamp()
    {
        static const QRegularExpression lamp(
            QStringLiteral(R"(^(\d+) lamp flashing=(true|false) lamp="upper" lit=(?:true|false)$)"));
        std::vector<LampEvent> events;
        for (const QByteArray &line : m_sim.stderrSoFar().split('\n')) {
            const QRegularExpressionMatch m = lamp.match(QString::fromUtf8(line));
            if (m.hasMatch())
                events.push_back({m.captured(1).toDouble() / 1000.0, m.captured(2) == QLatin1String("true")});
        }
        return events;
    }
    // Waits until the upper lamp has had count events, the last of them
    // one that ends its flashing where asked; false at the deadline.
    bool waitForUpperLamp(std::size_t count, bool stopped = false)
    {
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            const std::vector<LampEvent> events = upperLamp();
            if (events.size() >= count && (!stopped || !events.back().flashing))
                return true;
            m_sim.process().waitForReadyRead(50);
        }
        return false;
    }

private:
    SimProcess m_sim;
    std::unique_ptr<HostEnd> m_host;
    QLocalSocket m_control;
};

} // namespace

void beatRows(const Plan &plan)
{
    QTemporaryDir dir;
    const QString sock = dir.filePath("kp.sock");
    TracedSim sim(sock);
    std::vector<double> halves, offBeat;
    if (sim.start(sock)) {
        double lastChange = -1; // the last change before the sleep
        for (int wake = 0; wake < plan.beatWakes; ++wake) {
            // At a different moment of the beat each time.
            QThread::msleep(ulong(60 + (wake * 173) % 420));
            const std::size_t begin = sim.upperLamp().size();
            sim.host().send("$L2F");
            // The lamp set flashing, then its changes.
            if (!sim.waitForUpperLamp(begin + 1 + kChangesPerWake))
                break;
            const std::vector<LampEvent> events = sim.upperLamp();
            const double first = events[begin + 1].ms;
            if (lastChange >= 0) {
                const double phase = std::fmod(first - lastChange, kTickMs);
                offBeat.push_back(std::min(phase, kTickMs - phase));
            }
            for (std::size_t i = begin + 2; i <= begin + kChangesPerWake; ++i)
                halves.push_back(events[i].ms - events[i - 1].ms);
            // Stopped steady off, steady on, or by a reset, in turn.
            bool asked = true;
            switch (wake % 3) {
            case 0: sim.host().send("$L20"); break;
            case 1: sim.host().send("$L21"); break;
            default: asked = sim.reset(); break;
            }
            if (!asked || !sim.waitForUpperLamp(begin + 2 + kChangesPerWake, true))
                break;
            const std::vector<LampEvent> after = sim.upperLamp();
            lastChange = after[after.size() - 2].ms; // a change may have come before the stop
        }
    }
    if (halves.size() < std::size_t(plan.beatWakes * (kChangesPerWake - 1)))
        std::fprintf(stderr, "keypad-bench: the lamp changed %zu times of %d\n", halves.size(),
                     plan.beatWakes * (kChangesPerWake - 1));
    std::sort(halves.begin(), halves.end());
    std::sort(offBeat.begin(), offBeat.end());
    // In µs: the row's three figures would round half a millisecond away.
    const auto us = [](double ms) { return ms * 1000.0; };
    const QString over = QString("over %1 changes after wakes").arg(halves.size());
    for (const auto &[what, i] : {std::pair{"shortest", std::size_t(0)}, std::pair{"median", halves.size() / 2},
                                  std::pair{"longest", halves.size() - 1}}) {
        row(QString("flashing lamp after a wake: half-period, %1 %2").arg(what, over),
            halves.empty() ? 0.0 : us(halves[i]), "Timer1's interval", us(kTickMs), "µs", "500 ms ± 2 ms");
    }
    row(QString("flashing lamp after a wake: first change off the beat before the sleep, largest of %1")
            .arg(offBeat.size()),
        offBeat.empty() ? 0.0 : us(offBeat.back()), "Timer1's interval", us(kTickMs), "µs", "≤ 2 ms");
}

} // namespace bench
