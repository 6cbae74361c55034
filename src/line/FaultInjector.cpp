// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "FaultInjector.h"

namespace keypad {

FaultInjector::FaultInjector(quint32 seed, QObject *parent) : QObject(parent), m_plan(seed)
{
    for (FaultKind kind : {FaultKind::Freeze, FaultKind::Unplug}) {
        QTimer &timer = outageTimer(kind);
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        connect(&timer, &QTimer::timeout, this, [this, kind] { end(kind); });
    }
}

QString FaultInjector::add(const Fault &fault)
{
    const bool wasActive = active();
    const AddResult added = m_plan.add(fault);
    if (!added.error.isEmpty())
        return added.error;
    settle(added.events, added.outages);
    if (active() != wasActive)
        emit activityChanged();
    return {};
}

void FaultInjector::clear()
{
    const bool wasActive = active();
    m_plan.clear();
    for (FaultKind kind : {FaultKind::Freeze, FaultKind::Unplug}) {
        if (outageTimer(kind).isActive())
            end(kind);
    }
    if (active() != wasActive)
        emit activityChanged();
}

PressVerdict FaultInjector::judgePress(std::uint8_t code)
{
    PressVerdict verdict = m_plan.judgePress(code);
    for (const Event &event : std::as_const(verdict.events))
        emit reported(event);
    return verdict;
}

ByteVerdict FaultInjector::settled(ByteVerdict verdict)
{
    if (!verdict.events.isEmpty())
        settle(verdict.events, verdict.outages);
    return verdict;
}

void FaultInjector::settle(const QList<Event> &events, const QList<Outage> &outages)
{
    // The event first: a watcher learns of the outage before its effects.
    for (const Event &event : events)
        emit reported(event);
    for (const Outage &outage : outages)
        begin(outage);
}

void FaultInjector::begin(const Outage &outage)
{
    QTimer &timer = outageTimer(outage.kind);
    // Two of a kind overlap into one, lasting until the later end.
    if (timer.isActive() && timer.remainingTime() >= outage.ms)
        return;
    const bool wasActive = active();
    timer.start(outage.ms);
    emit outageBegan(outage.kind);
    if (!wasActive)
        emit activityChanged();
}

void FaultInjector::end(FaultKind kind)
{
    outageTimer(kind).stop();
    emit outageEnded(kind);
    if (!active())
        emit activityChanged();
}

} // namespace keypad
