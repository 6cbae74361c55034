#include "TApdComPort.h"

#include "SerialDeviceLine.h"

#include <QElapsedTimer>
#include <QMetaMethod>
#include <QMetaObject>
#include <QRegularExpression>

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

TApdComPort::TApdComPort(QObject *parent) : QObject(parent)
{
    m_retry.setInterval(1000);
    connect(&m_retry, &QTimer::timeout, this, &TApdComPort::retryOpen);
}

void TApdComPort::attach(LineBackend *line)
{
    connect(line, &LineBackend::readyRead, this, &TApdComPort::trigger);
    connect(line, &LineBackend::lineLost, this, &TApdComPort::lineLost);
}

void TApdComPort::lineLost(const QString &device)
{
    // A device by a lasting name (/dev/ttyUSB0, a by-id link) can come back.
    // A pseudo-terminal by its number cannot: once its far end is gone that
    // number soon names somebody else's new terminal, which must not be
    // opened behind the user's back.
    if (!devicePath().startsWith(QLatin1String("/dev/pts/")))
        m_retry.start();
    emit OnLineLost(device);
}

void TApdComPort::retryOpen()
{
    if (Open()) {
        m_retry.stop();
        return;
    }
    try {
        openDevice();
    } catch (const EAPDException &) {
        return; // not back yet: quietly try again later
    }
    if (m_line->bytesAvailable() > 0)
        scheduleTrigger();
}

TApdComPort::~TApdComPort()
{
    closeDevice();
}

QString TApdComPort::devicePath() const
{
    if (!m_deviceName.isEmpty())
        return m_deviceName;
    return QStringLiteral("/dev/ttyS%1").arg(m_comNumber - 1);
}

void TApdComPort::setBackend(std::unique_ptr<LineBackend> backend)
{
    closeDevice();
    m_line = std::move(backend);
    m_ownBackend = false;
    attach(m_line.get());
}

void TApdComPort::setOpen(bool open)
{
    if (open == Open())
        return;
    if (open)
        openDevice();
    else
        closeDevice();
}

void TApdComPort::openDevice()
{
    if (!m_line || m_ownBackend) {
        if (m_comNumber < 1 && m_deviceName.isEmpty())
            throw EBadId();
        // A fresh device each time, with the settings in force now.
        m_line = std::make_unique<SerialDeviceLine>(devicePath(), m_baud, kMaxCount);
        m_ownBackend = true;
        attach(m_line.get());
    }
    m_line->open();
    m_traced = 0;
    m_retry.stop();
}

void TApdComPort::closeDevice()
{
    m_retry.stop();
    if (!Open())
        return;
    m_closing = true;
    m_line->close();
    m_closing = false;
}

std::uint8_t TApdComPort::readByte()
{
    // A reply goes out before the next received byte is handled; replies
    // written together go out together.
    if (m_flushPending)
        flushWrites();
    char c;
    if (!m_line || !m_line->getChar(&c))
        throw EBufferIsEmpty();
    if (m_traced > 0)
        --m_traced;
    return std::uint8_t(c);
}

void TApdComPort::write(const std::uint8_t *data, std::size_t size)
{
    if (m_closing)
        return;
    if (!Open()) {
        if (!m_autoOpen)
            throw EBadId();
        openDevice();
    }
    if (m_line->bytesToWrite() + qint64(size) > kOutSize)
        throw EOutputBufferTooSmall();
    if (tracing())
        emit traffic(Direction::Sent, QByteArrayView(data, qsizetype(size)));
    m_line->write(reinterpret_cast<const char *>(data), qint64(size));
    if (m_inTrigger)
        m_flushPending = true;
    else
        m_line->flush();
}

void TApdComPort::flushWrites()
{
    m_flushPending = false;
    if (Open())
        m_line->flush();
}

void TApdComPort::trigger()
{
    if (m_inTrigger) { // a handler that spun the event loop: announce afterwards
        m_triggerQueued = true;
        return;
    }
    // A burst is taken in as it comes, event after event, for up to a few
    // milliseconds before the event loop gets its turn again: the window
    // then redraws once for the burst instead of once per kernel chunk.
    QElapsedTimer spent;
    spent.start();
    m_inTrigger = true;
    while (Open()) {
        qint64 unread = m_line->bytesAvailable();
        if (unread <= 0) {
            m_line->pullNow();
            unread = m_line->bytesAvailable();
            if (unread <= 0)
                break;
        }
        traceReceived();
        emit OnTriggerAvail(quint16(std::min<qint64>(unread, kMaxCount)));
        if (m_flushPending)
            flushWrites();
        if (!Open() || m_line->bytesAvailable() > 0 || spent.nsecsElapsed() > kBurstNs)
            break; // left unread (a failed handler), or time for the rest of the program
    }
    m_inTrigger = false;
    if (m_triggerQueued || (Open() && m_line->bytesAvailable() > 0)) {
        m_triggerQueued = false;
        scheduleTrigger();
    }
}

bool TApdComPort::tracing() const
{
    static const QMetaMethod signal = QMetaMethod::fromSignal(&TApdComPort::traffic);
    return isSignalConnected(signal);
}

void TApdComPort::traceReceived()
{
    if (!tracing())
        return;
    const qint64 unread = m_line->bytesAvailable();
    if (unread <= m_traced)
        return;
    QByteArray bytes(unread, Qt::Uninitialized);
    m_line->peek(bytes.data(), unread);
    emit traffic(Direction::Received, QByteArrayView(bytes).sliced(m_traced));
    m_traced = unread;
}

void TApdComPort::scheduleTrigger()
{
    QMetaObject::invokeMethod(this, &TApdComPort::trigger, Qt::QueuedConnection);
}

} // namespace keypad
