#include "PacedLine.h"

namespace keypad {

PacedLine::PacedLine(std::unique_ptr<LineBackend> inner, int sendCapacity, QObject *parent)
    : LineBackend(parent), m_inner(std::move(inner)), m_out(sendCapacity)
{
    m_clock.start();
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &PacedLine::pace);
    connect(m_inner.get(), &LineBackend::readyRead, this, &PacedLine::pace);
    connect(m_inner.get(), &LineBackend::lineLost, this, &LineBackend::lineLost);
}

void PacedLine::close()
{
    m_inner->close();
    m_out.clear();
    m_arrived = 0;
    m_inIdle = m_outIdle = true;
    m_timer.stop();
}

bool PacedLine::getChar(char *c)
{
    if (m_arrived == 0 || !m_inner->getChar(c))
        return false;
    --m_arrived;
    return true;
}

void PacedLine::pace()
{
    const qint64 now = m_clock.nsecsElapsed();
    // A byte arrives one byte time after it started; it starts when it is
    // there to send and the line is free. A line that was idle starts now; a
    // busy one keeps its own clock, so that a late timer costs no throughput.
    const qint64 before = m_arrived;
    if (m_arrived < m_inner->bytesAvailable()) {
        if (m_inIdle)
            m_inFree = now;
        while (m_arrived < m_inner->bytesAvailable() && m_inFree + kByteNs <= now) {
            m_inFree += kByteNs;
            ++m_arrived;
        }
    }
    m_inIdle = m_arrived == m_inner->bytesAvailable();

    if (m_out.size() > 0) {
        if (m_outIdle)
            m_outFree = now;
        while (m_out.size() > 0 && m_outFree + kByteNs <= now) {
            char c;
            m_out.pop(&c);
            m_inner->write(&c, 1);
            m_outFree += kByteNs;
        }
        m_inner->flush();
    }
    m_outIdle = m_out.size() == 0;

    qint64 next = -1;
    if (!m_inIdle)
        next = m_inFree + kByteNs;
    if (!m_outIdle && (next < 0 || m_outFree + kByteNs < next))
        next = m_outFree + kByteNs;
    if (next >= 0)
        m_timer.start(int((std::max<qint64>(0, next - now) + 999'999) / 1'000'000));
    if (m_arrived > before)
        emit readyRead();
}

} // namespace keypad
