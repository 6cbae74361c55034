// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "PacedLine.h"

#include "link/LineLoss.h"
#include "link/LineSettings.h"

namespace keypad {

PacedLine::PacedLine(std::unique_ptr<Line> inner, const LineLimits &limits, QObject *parent)
    : LineWrapper(std::move(inner), parent), m_out(limits.outSize)
{
    m_clock.start();
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &PacedLine::pace);
}

void PacedLine::forget()
{
    m_out.clear();
    m_arrived = 0;
    m_inIdle = m_outIdle = true;
    m_timer.stop();
}

void PacedLine::close()
{
    inner().close();
    forget();
}

void PacedLine::unplug()
{
    if (m_out.size() > 0) {
        QByteArray lost(m_out.size(), Qt::Uninitialized);
        m_out.peek(lost.data(), lost.size());
        emit reported(droppedEvent(LineDirection::Tx, lost, kUnplugged));
    }
    forget();
    inner().unplug();
}

void PacedLine::discardQueued()
{
    inner().discardQueued();
    forget();
}

qint64 PacedLine::read(char *data, qint64 max)
{
    if (m_arrived == 0)
        return 0;
    const qint64 got = inner().read(data, std::min(max, m_arrived));
    m_arrived -= got;
    return got;
}

void PacedLine::pace()
{
    const qint64 now = m_clock.nsecsElapsed();
    // A byte arrives one character time after it started; it starts when it
    // is there to send and the line is free. A line that was idle starts now;
    // a busy one keeps its own clock, so that a late timer costs no throughput.
    const qint64 before = m_arrived;
    if (m_arrived < inner().bytesAvailable()) {
        if (m_inIdle)
            m_inBusyUntil = now;
        while (m_arrived < inner().bytesAvailable() && m_inBusyUntil + kCharacterNs <= now) {
            m_inBusyUntil += kCharacterNs;
            ++m_arrived;
        }
    }
    m_inIdle = m_arrived == inner().bytesAvailable();

    if (m_out.size() > 0) {
        if (m_outIdle)
            m_outBusyUntil = now;
        while (m_out.size() > 0 && m_outBusyUntil + kCharacterNs <= now) {
            char c;
            m_out.pop(&c);
            inner().write(&c, 1);
            m_outBusyUntil += kCharacterNs;
        }
        inner().flush();
    }
    m_outIdle = m_out.size() == 0;

    qint64 next = -1;
    if (!m_inIdle)
        next = m_inBusyUntil + kCharacterNs;
    if (!m_outIdle && (next < 0 || m_outBusyUntil + kCharacterNs < next))
        next = m_outBusyUntil + kCharacterNs;
    if (next >= 0)
        m_timer.start(int((std::max<qint64>(0, next - now) + 999'999) / 1'000'000));
    if (m_arrived > before)
        readyRead();
}

} // namespace keypad
