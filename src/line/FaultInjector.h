// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The run's fault plan, and the clock of the outages it begins. It lives for
// the whole run, outside the line stack: every FaultLine the port builds (one
// per open) works through this one, so that a reopened line carries on with
// the same plan, seed, counts and outages. The decisions are the plan's
// alone; this adds what needs time (how long a freeze or an unplug lasts)
// and publishes every fault taken.
//
//   control channel / --fault ─▶ add, clear ─▶ FaultPlan
//   FaultLine ─▶ judge* ─▶ FaultPlan ─▶ verdict ─▶ FaultLine applies it
//                              └─▶ reported (fault events), outageBegan/Ended
#pragma once

#include "link/FaultPlan.h"

#include <QObject>
#include <QTimer>

#include <array>

namespace keypad {

class FaultInjector final : public QObject {
    Q_OBJECT
public:
    explicit FaultInjector(quint32 seed, QObject *parent = nullptr);

    const FaultPlan &plan() const { return m_plan; }

    // Adds the fault after the others; a freeze or unplug without `after`
    // begins now. Returns the error and changes nothing when refused.
    QString add(const Fault &fault);
    // Nothing acts any more: every fault removed, and an outage under way
    // over now. The seed and the counts stay: they tell what happened.
    void clear();

    // Whether a line has anything to ask or to hold back for: faults
    // planned, or an outage under way. A line asks nothing otherwise.
    bool active() const { return m_plan.size() > 0 || m_outageTimers[0].isActive() || m_outageTimers[1].isActive(); }
    bool frozen() const { return outageTimer(FaultKind::Freeze).isActive(); }
    bool unplugged() const { return outageTimer(FaultKind::Unplug).isActive(); }

    // The plan's verdicts (FaultPlan.h); the faults taken are reported and
    // the outages they begin are under way before these return.
    ByteVerdict judgeHostByte(std::uint8_t byte) { return settled(m_plan.judgeHostByte(byte)); }
    ByteVerdict judgePanelByte(std::uint8_t byte) { return settled(m_plan.judgePanelByte(byte)); }
    PressVerdict judgePress(std::uint8_t code);
    void passHostBytes(qint64 n) { m_plan.passHostBytes(n); }
    void passPanelBytes(qint64 bytes, qint64 presses) { m_plan.passPanelBytes(bytes, presses); }

signals:
    // One "fault" event per fault taken.
    void reported(const keypad::Event &event);
    // A freeze or unplug began (or one under way was made longer: only the
    // end moves then), or is over.
    void outageBegan(keypad::FaultKind kind);
    void outageEnded(keypad::FaultKind kind);
    // active() may have changed.
    void activityChanged();

private:
    ByteVerdict settled(ByteVerdict verdict);
    void settle(const QList<Event> &events, const QList<Outage> &outages);
    void begin(const Outage &outage);
    void end(FaultKind kind);
    QTimer &outageTimer(FaultKind kind) { return m_outageTimers[kind == FaultKind::Freeze ? 0 : 1]; }
    const QTimer &outageTimer(FaultKind kind) const { return m_outageTimers[kind == FaultKind::Freeze ? 0 : 1]; }

    FaultPlan m_plan;
    std::array<QTimer, 2> m_outageTimers; // freeze, unplug: running while under way
};

} // namespace keypad
