// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "FaultLine.h"

#include "FaultInjector.h"
#include "link/LineLoss.h"
#include "link/LineSettings.h"
#include "platform/ApdErrors.h"

#include <QMetaObject>

#include <algorithm>

namespace keypad {

FaultLine::FaultLine(std::unique_ptr<Line> inner, FaultInjector &faults, const LineLimits &limits, QObject *parent)
    : LineWrapper(std::move(inner), parent), m_faults(faults), m_limits(limits), m_in(limits.receiveCapacity)
{
    m_clock.start();
    m_releaseTimer.setSingleShot(true);
    m_releaseTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_releaseTimer, &QTimer::timeout, this, &FaultLine::release);
    connect(&faults, &FaultInjector::activityChanged, this, &FaultLine::settle);
    connect(&faults, &FaultInjector::outageBegan, this, &FaultLine::outageBegan);
    // What an outage's end brings (bytes to read, a line back) is announced
    // from the event loop, never inside whatever ended it (a reset, say).
    connect(&faults, &FaultInjector::outageEnded, this, [this](FaultKind kind) {
        QMetaObject::invokeMethod(
            this, [this, kind] { outageEnded(kind); }, Qt::QueuedConnection);
    });
    settle();
}

void FaultLine::settle() { m_engaged = m_faults.active() || m_in.size() > 0 || !m_held.empty(); }

void FaultLine::open()
{
    if (m_faults.unplugged()) {
        // The cable is out already: the far end sees so, open or not before.
        inner().unplug();
        m_pulled = m_innerAway = true;
        return;
    }
    inner().open();
}

void FaultLine::close()
{
    m_pulled = m_innerAway = false;
    inner().close();
    m_in.clear();
    m_held.clear();
    m_releaseTimer.stop();
    m_full = false;
    settle();
}

void FaultLine::discardQueued()
{
    if (!m_innerAway)
        inner().discardQueued();
    m_in.clear();
    m_held.clear();
    m_releaseTimer.stop();
    m_full = false;
    settle();
}

[[gnu::hot]] void FaultLine::innerReadyRead()
{
    if (!m_engaged || pull())
        readyRead();
}

void FaultLine::takeWaiting()
{
    inner().takeWaiting();
    if (m_engaged)
        pull();
}

// Judges what the line below holds, byte by byte, until a freeze or an unplug
// that one of them begins; true when there is more to read.
bool FaultLine::pull()
{
    const qint64 before = m_in.size();
    // Looked at a block at a time, and taken from below only as far as judged.
    char block[512];
    bool more = true;
    // Two places for each byte: a doubled one takes both.
    while (more && m_in.room() >= 2 && !m_faults.frozen() && !m_pulled) {
        const qint64 seen = inner().peek(block, std::min<qint64>(sizeof block, m_in.room() / 2));
        qint64 judged = 0;
        while (judged < seen && !m_faults.frozen() && !m_pulled) {
            const auto byte = std::uint8_t(block[judged++]);
            const ByteVerdict verdict = m_faults.judgeHostByte(byte);
            const char arrived = char(verdict.arriving(byte));
            for (int i = 0; i < verdict.copies(); ++i)
                m_in.push(&arrived, 1);
        }
        more = seen > 0 && inner().read(block, judged) == seen;
    }
    m_full = m_in.room() < 2;
    settle();
    return m_in.size() > before;
}

void FaultLine::pullAndAnnounce()
{
    m_pullQueued = false;
    if (m_engaged && isOpen() && pull())
        readyRead();
}

[[gnu::hot]] qint64 FaultLine::read(char *data, qint64 max)
{
    if (!m_engaged) {
        const qint64 got = inner().read(data, max);
        m_faults.passHostBytes(got);
        return got;
    }
    const qint64 got = m_in.pop(data, max);
    if (got == 0)
        return 0;
    if (m_in.size() == 0)
        settle();
    // Room again for what waits below, which says nothing new of itself:
    // judged on the event loop's next pass, not in the middle of a read.
    if (m_full && !m_pullQueued && m_in.room() >= m_in.capacity() / 2) {
        m_full = false;
        m_pullQueued = true;
        QMetaObject::invokeMethod(this, &FaultLine::pullAndAnnounce, Qt::QueuedConnection);
    }
    return got;
}

[[gnu::hot]] void FaultLine::write(const char *data, qint64 size)
{
    if (!m_engaged) {
        m_faults.passPanelBytes(size, 0);
        inner().write(data, size);
        return;
    }
    QByteArray lost;
    for (qint64 i = 0; i < size; ++i)
        judgeAndSend(std::uint8_t(data[i]), lost);
    sent(lost);
}

void FaultLine::writePress(char code)
{
    if (!m_engaged) {
        m_faults.passPanelBytes(1, 1);
        inner().write(&code, 1);
        return;
    }
    QByteArray lost;
    // A bouncing key sends its code twice.
    const int copies = m_faults.judgePress(std::uint8_t(code)).bounced ? 2 : 1;
    for (int n = 0; n < copies; ++n)
        judgeAndSend(std::uint8_t(code), lost);
    sent(lost);
}

void FaultLine::judgeAndSend(std::uint8_t byte, QByteArray &lost)
{
    const ByteVerdict verdict = m_faults.judgePanelByte(byte);
    for (int k = 0; k < verdict.copies(); ++k)
        send(char(verdict.arriving(byte)), verdict.delayMs, lost);
}

void FaultLine::sent(const QByteArray &lost)
{
    reportLost(lost);
    scheduleRelease();
    settle();
}

// One byte to the host, now or, behind a delayed one or for its own delay,
// held back; while unplugged, into nothing.
void FaultLine::send(char byte, int delayMs, QByteArray &lost)
{
    if (m_held.empty() && delayMs == 0 && !m_faults.frozen()) {
        if (m_pulled) {
            lost += byte;
            return;
        }
        if (inner().bytesToWrite() < m_limits.outSize) {
            inner().write(&byte, 1);
            return;
        }
    }
    // The line keeps its order: nothing overtakes a byte held back.
    const qint64 due = m_clock.nsecsElapsed() + qint64(delayMs) * 1'000'000;
    m_held.push_back({byte, m_held.empty() ? due : std::max(due, m_held.back().dueNs)});
}

[[gnu::hot]] void FaultLine::flush()
{
    if (m_engaged) {
        release();
        if (m_pulled)
            return;
    }
    inner().flush();
}

void FaultLine::release()
{
    if (m_faults.frozen())
        return; // all of it once the freeze is over
    const qint64 now = m_clock.nsecsElapsed();
    QByteArray lost;
    bool wrote = false;
    while (!m_held.empty() && m_held.front().dueNs <= now) {
        const char byte = m_held.front().byte;
        if (m_pulled) {
            lost += byte;
        } else if (inner().bytesToWrite() < m_limits.outSize) {
            inner().write(&byte, 1);
            wrote = true;
        } else {
            break; // the host is not reading: later, as the line below drains
        }
        m_held.pop_front();
    }
    if (wrote)
        inner().flush();
    reportLost(lost);
    scheduleRelease();
    settle();
}

void FaultLine::scheduleRelease()
{
    if (m_held.empty() || m_faults.frozen()) {
        m_releaseTimer.stop();
        return;
    }
    // A byte due and still here waits for room below: a character's time.
    const qint64 left = m_held.front().dueNs - m_clock.nsecsElapsed();
    const qint64 wait = left > 0 ? left : kCharacterNs;
    m_releaseTimer.start(int((wait + 999'999) / 1'000'000));
}

void FaultLine::reportLost(const QByteArray &lost)
{
    if (!lost.isEmpty())
        emit reported(droppedEvent(LineDirection::Tx, lost, kUnplugged));
}

void FaultLine::outageBegan(FaultKind kind)
{
    settle();
    if (kind != FaultKind::Unplug || m_pulled || !isOpen())
        return;
    m_pulled = true;
    // Not from inside the signal of the line below that brought the byte
    // which began it: that line closes itself here.
    QMetaObject::invokeMethod(this, &FaultLine::takeAway, Qt::QueuedConnection);
}

void FaultLine::takeAway()
{
    if (!m_pulled || m_innerAway)
        return;
    m_innerAway = true;
    inner().unplug();
}

void FaultLine::outageEnded(FaultKind kind)
{
    if (kind == FaultKind::Unplug) {
        if (!m_pulled || m_faults.unplugged()) // not this line's, or another began since
            return;
        takeAway(); // if it was not away yet
        m_pulled = m_innerAway = false;
        try {
            inner().plugIn();
        } catch (const EAPDException &) {
            // It did not come back: lost, as any line can be.
            m_in.clear();
            m_held.clear();
            m_releaseTimer.stop();
            settle();
            emit lineLost(name());
            return;
        }
        // What the host sent into the pulled cable never arrived.
        inner().discardQueued();
        emit statusChanged();
    }
    if (!isOpen())
        return;
    release();
    if (pull())
        readyRead();
}

} // namespace keypad
