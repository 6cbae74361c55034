// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "TApdComPort.h"

#include "SerialDeviceLine.h"

#include <QElapsedTimer>
#include <QMetaMethod>
#include <QMetaObject>
#include <QRegularExpression>

#include <algorithm>

namespace keypad {

QString resolvePortName(const QString &name)
{
    static const QRegularExpression com(QStringLiteral("^COM([1-9][0-9]*)$"),
                                        QRegularExpression::CaseInsensitiveOption);
    if (const auto m = com.match(name); m.hasMatch()) {
        bool ok = false;
        const int number = m.captured(1).toInt(&ok);
        return ok ? QStringLiteral("/dev/ttyS%1").arg(number - 1) : QString();
    }
    if (name.isEmpty())
        return {};
    if (name.startsWith(u'/'))
        return name;
    return QStringLiteral("/dev/") + name;
}

TApdComPort::TApdComPort(LineFactory factory, QObject *parent)
    : QObject(parent),
      m_factory(factory ? std::move(factory) : LineFactory([](const LineRequest &r) { return openDeviceByPath(r); }))
{
    m_retry.setInterval(kRetryMs);
    connect(&m_retry, &QTimer::timeout, this, &TApdComPort::retryOpen);
}

TApdComPort::~TApdComPort() { closeLine(); }

QString TApdComPort::devicePath() const
{
    if (!m_deviceName.isEmpty())
        return m_deviceName;
    if (m_comNumber < 1)
        return {};
    return QStringLiteral("/dev/ttyS%1").arg(m_comNumber - 1);
}

void TApdComPort::attach(Line *line)
{
    // A retired line's news is nobody's, as it would be unconnected.
    line->onReadyRead([this, line] {
        if (line == m_line.get())
            trigger();
    });
    connect(line, &Line::lineLost, this, &TApdComPort::lineLost);
    connect(line, &Line::statusChanged, this, &TApdComPort::updateStatus);
    connect(line, &Line::reported, this, &TApdComPort::lineReported);
    updateStatus();
}

void TApdComPort::updateStatus()
{
    if (m_opening)
        return; // said once the open is over
    const LineStatus now = m_line ? m_line->status() : LineStatus{};
    if (now == m_status)
        return;
    m_status = now;
    emit lineStatusChanged();
}

void TApdComPort::lineLost(const QString &device)
{
    // Asked of the line, which knows what it opened: a pseudo-terminal never
    // comes back, whatever path named it, since once its far end is gone that
    // number soon names somebody else's new terminal. Anything else may, but
    // only the same device: the path may name another one by then.
    forgetReceived(); // the line has thrown its own away already
    m_lost = true;
    m_lostName = device;
    if (!m_lostDevice)
        m_lostDevice = m_line->deviceNumber();
    if (m_line->canReturnAfterLoss())
        m_retry.start();
    else
        m_lostForGood = true;
    emit OnLineLost(device);
}

void TApdComPort::retryOpen()
{
    if (Open()) {
        m_retry.stop();
        return;
    }
    try {
        openLine();
    } catch (const EAPDException &) {
        return; // not back yet: quietly try again later
    }
    if (unread() > 0)
        scheduleTrigger();
}

void TApdComPort::setOpen(bool open)
{
    if (open == Open())
        return;
    if (open)
        openLine();
    else
        closeLine();
}

void TApdComPort::openLine()
{
    if (m_lostForGood)
        throw ELineLost(m_lostName, false);
    // The old line is closed, so the new one may work the same descriptors;
    // it lives on until the next open, as this may run from its own signal.
    m_retired = std::move(m_line);
    if (m_retired)
        m_retired->disconnect(this);
    forgetReceived();
    LineRequest request{devicePath(), m_baud, kLineLimits, {}};
    if (m_lost)
        request.sameDeviceAs = m_lostDevice;
    // A fresh stack each time, with the settings in force now. What the line
    // learns of itself while it opens is one change, not several.
    m_line = m_factory(request);
    m_opening = true;
    attach(m_line.get());
    try {
        m_line->open();
    } catch (const EAPDException &) {
        m_opening = false;
        updateStatus();
        throw;
    }
    m_opening = false;
    updateStatus();
    m_tracedEnd = readSoFar();
    m_retry.stop();
}

void TApdComPort::closeLine()
{
    m_retry.stop();
    if (!Open())
        return;
    m_closing = true;
    m_line->close();
    forgetReceived();
    m_closing = false;
}

void TApdComPort::forgetReceived()
{
    m_rx.clear();
    m_announcedBelow = 0;
}

void TApdComPort::discardQueued()
{
    m_flushPending = false;
    forgetReceived();
    m_tracedEnd = readSoFar();
    if (Open())
        m_line->discardQueued();
}

[[gnu::hot]] std::uint8_t TApdComPort::readByte()
{
    // A reply goes out before the next received byte is handled; replies
    // written together go out together.
    sendWritten();
    char c;
    if (!m_rx.pop(&c)) {
        if (!m_line)
            throw EBufferIsEmpty();
        // The rest of what was announced in one go; a byte nobody was told
        // of yet, alone.
        m_rx.clear(); // empty: the block starts at the front
        qint64 room = 0;
        char *dst = m_rx.back(&room);
        const qint64 n = m_line->read(dst, std::clamp<qint64>(m_announcedBelow, 1, room));
        m_rx.grow(n);
        m_taken += n;
        m_announcedBelow = std::max<qint64>(0, m_announcedBelow - n);
        if (!m_rx.pop(&c))
            throw EBufferIsEmpty();
    }
    return std::uint8_t(c);
}

[[gnu::hot]] void TApdComPort::write(const std::uint8_t *data, std::size_t size)
{
    if (!readyToWrite(data, size))
        return;
    m_line->write(reinterpret_cast<const char *>(data), qint64(size));
    handOver();
}

void TApdComPort::writePress(std::uint8_t code)
{
    if (!readyToWrite(&code, 1))
        return;
    m_line->writePress(char(code));
    handOver();
}

// Whether the bytes may go on the line now: false while it closes; throws
// what opening throws, or for want of room.
[[gnu::hot]] bool TApdComPort::readyToWrite(const std::uint8_t *data, std::size_t size)
{
    if (m_closing)
        return false;
    if (!Open()) {
        if (!m_autoOpen)
            throw EBadId();
        openLine();
    }
    if (const qint64 waiting = m_line->bytesToWrite(); waiting + qint64(size) > kLineLimits.outSize) {
        throw EOutputBufferTooSmall(QStringLiteral("%1: the output buffer holds %2 of its %3 bytes, which the host "
                                                   "has not taken yet, and has no room for %4 more")
                                        .arg(portName())
                                        .arg(waiting)
                                        .arg(kLineLimits.outSize)
                                        .arg(size));
    }
    if (tracing())
        emit traffic(Direction::Sent, QByteArrayView(data, qsizetype(size)));
    return true;
}

[[gnu::hot]] void TApdComPort::handOver()
{
    if (m_handlers > 0 || m_holds > 0)
        m_flushPending = true;
    else
        m_line->flush();
}

[[gnu::hot]] void TApdComPort::sendWritten()
{
    if (m_holds > 0 || !std::exchange(m_flushPending, false))
        return;
    if (Open())
        m_line->flush();
}

[[gnu::hot]] void TApdComPort::trigger()
{
    if (m_inTrigger) { // a handler that spun the event loop: announce afterwards
        m_triggerQueued = true;
        return;
    }
    // A burst is taken in as it comes, event after event, for up to a few
    // milliseconds before the event loop gets its turn again: the window
    // then redraws once for the burst instead of once per kernel chunk.
    QElapsedTimer spent; // from the second event on: a request alone needs no clock
    m_inTrigger = true;
    while (Open()) {
        qint64 waiting = unread();
        if (waiting <= 0) {
            m_line->takeWaiting();
            waiting = unread();
            if (waiting <= 0)
                break;
        }
        traceReceived();
        const qint64 count = std::min(waiting, kLineLimits.receiveCapacity);
        m_announcedBelow = count - std::min(count, m_rx.size());
        {
            const Handling handling(*this);
            if (m_onTriggerAvail)
                m_onTriggerAvail(quint16(count));
        }
        if (Open())
            m_announcedBelow = 0; // what the handler left stays in the line until announced again
        if (!Open() || unread() > 0 || count < kBurstBytes)
            break; // left unread (a failed handler), or a request
        if (!spent.isValid())
            spent.start();
        else if (spent.nsecsElapsed() > kBurstNs)
            break; // time for the rest of the program
    }
    m_inTrigger = false;
    if (m_triggerQueued || (Open() && unread() > 0)) {
        m_triggerQueued = false;
        scheduleTrigger();
    }
}

[[gnu::hot]] bool TApdComPort::tracing() const
{
    return m_traffic.listened([this] { return isSignalConnected(QMetaMethod::fromSignal(&TApdComPort::traffic)); });
}

void TApdComPort::connectNotify(const QMetaMethod &) { m_traffic.changed(); }

void TApdComPort::disconnectNotify(const QMetaMethod &) { m_traffic.changed(); }

[[gnu::hot]] void TApdComPort::traceReceived()
{
    if (!tracing())
        return;
    const qint64 waiting = unread();
    const qint64 traced = std::clamp<qint64>(m_tracedEnd - readSoFar(), 0, waiting);
    if (waiting <= traced)
        return;
    QByteArray bytes(waiting, Qt::Uninitialized);
    const qint64 taken = m_rx.peek(bytes.data(), waiting);
    m_line->peek(bytes.data() + taken, waiting - taken);
    emit traffic(Direction::Received, QByteArrayView(bytes).sliced(traced));
    m_tracedEnd = readSoFar() + waiting;
}

void TApdComPort::scheduleTrigger() { QMetaObject::invokeMethod(this, &TApdComPort::trigger, Qt::QueuedConnection); }

} // namespace keypad
