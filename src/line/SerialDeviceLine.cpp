// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "SerialDeviceLine.h"

#include "SerialFraming.h"
#include "platform/ApdErrors.h"
#include "platform/DeviceUsers.h"
#include "platform/OpenDiagnosis.h"
#include "platform/PseudoTerminal.h"

#include <QFile>
#include <QMetaObject>
#include <QSignalBlocker>

#include <cerrno>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keypad {

namespace {

QString deviceNumber(dev_t device) { return QStringLiteral("%1:%2").arg(major(device)).arg(minor(device)); }

QString anotherDevice(const QString &path, dev_t now, dev_t lost)
{
    return cannotOpen(path, QStringLiteral("it names device %1 now; the line lost was device %2")
                                .arg(deviceNumber(now), deviceNumber(lost)));
}

} // namespace

std::unique_ptr<Line> openDeviceByPath(const LineRequest &request, HoldersLookAhead *ahead)
{
    return std::make_unique<SerialDeviceLine>(request, ahead);
}

SerialDeviceLine::SerialDeviceLine(const LineRequest &request, HoldersLookAhead *ahead, QObject *parent)
    : Line(parent), m_stage(request.limits.receiveCapacity), m_out(request.limits.outSize), m_request(request),
      m_ahead(ahead)
{
    m_port.setReadBufferSize(request.limits.receiveCapacity);
    connect(&m_port, &QSerialPort::readyRead, this, [this] { readyRead(); });
    connect(&m_port, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError e) {
        if (e != QSerialPort::NoError)
            checkForHangup();
    });
}

void SerialDeviceLine::checkForHangup()
{
    // QSerialPort does not notice a hangup by itself: it reports read errors
    // (with a stale message) over and over and keeps the port open. Its codes
    // do not tell a hangup from a full queue either; the descriptor does.
    if (m_lost || !m_port.isOpen())
        return;
    pollfd p{int(m_port.handle()), POLLIN, 0};
    const bool gone = ::poll(&p, 1, 0) >= 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
    if (!gone) {
        m_port.clearError();
        return;
    }
    m_lost = true;
    // Not from inside QSerialPort's own notification: close once it returned.
    QMetaObject::invokeMethod(
        this,
        [this] {
            close();
            emit lineLost(name());
        },
        Qt::QueuedConnection);
}

SerialDeviceLine::~SerialDeviceLine() { close(); }

bool SerialDeviceLine::canReturnAfterLoss() const { return m_device && !isPseudoTerminalSlave(*m_device); }

void SerialDeviceLine::open()
{
    // Only the first open may take what was seen before it; a later one looks again.
    HoldersLookAhead *const ahead = std::exchange(m_ahead, nullptr);
    const QString &path = m_request.devicePath;
    if (path.isEmpty())
        throw EBadId(QStringLiteral("no port is named"));
    const QByteArray native = QFile::encodeName(path);

    // What the path names now, links followed. QSerialPort folds "missing",
    // "busy" and "not allowed" into two codes; ask the system first so that
    // each gets its own answer.
    struct stat st {};
    if (::stat(native.constData(), &st) != 0)
        throw EBadId(missingDevice(path, errno));
    if (!S_ISCHR(st.st_mode))
        throw EBadId(notADevice(path, st));
    // Before the device is touched: opening it would set its line.
    if (m_request.sameDeviceAs && st.st_rdev != *m_request.sameDeviceAs)
        throw ENotTheLostDevice(path, anotherDevice(path, st.st_rdev, *m_request.sameDeviceAs));
    if (::access(native.constData(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM))
        throw EAccessDenied(path, accessAdvice(st), accessDetail(path, errno, st));

    m_port.setPortName(path);
    setTerminalFraming(m_port, m_request.baud);
    if (!m_port.open(QIODevice::ReadWrite)) {
        const auto error = m_port.error();
        const QString reason = m_port.errorString();
        m_port.clearError();
        switch (error) {
        case QSerialPort::PermissionError: // the lock file, or TIOCEXCL's EBUSY
        case QSerialPort::OpenError: throw EAlreadyOpen(busyDevice(path, st, reason));
        default: // not found, or a port with no hardware behind it (EIO), or no terminal at all
            throw EBadId(unusableDevice(path, reason));
        }
    }
    // The device opened must be the one looked at: a link re-pointed in
    // between is let go at once.
    struct stat opened {};
    if (::fstat(int(m_port.handle()), &opened) != 0 || !S_ISCHR(opened.st_mode) || opened.st_rdev != st.st_rdev) {
        m_port.close();
        const QString changed = cannotOpen(path, QStringLiteral("it named another device while it was being opened"));
        if (m_request.sameDeviceAs)
            throw ENotTheLostDevice(path, changed);
        throw EBadId(changed);
    }
    // The exclusive-mode ioctl does not hold against root; a lock on the open
    // file does, and also against programs that take the same lock.
    if (::flock(int(m_port.handle()), LOCK_EX | LOCK_NB) != 0) {
        m_port.close();
        throw EAlreadyOpen(busyDevice(path, opened, QStringLiteral("another program holds a lock on it")));
    }
    // A pseudo-terminal has no modem lines: not an error, the line works.
    m_port.setDataTerminalReady(true);
    m_port.setRequestToSend(true);
    m_port.clearError();
    m_lost = false;
    m_device = opened.st_rdev;
    // Without a lock another program cannot be kept out; it can be seen, and
    // said. The look begun at the start is not waited for: the line serves
    // at once, and who else holds it is unknown (null) until the look is over.
    m_alsoOpenBy = std::nullopt;
    const quint64 open = ++m_opens;
    const auto found = [this, open](QList<ProcessRef> holders) {
        if (open != m_opens || !m_port.isOpen())
            return; // the line was opened again since: that open looked for itself
        m_alsoOpenBy = std::move(holders);
        if (m_statusTold)
            emit statusChanged();
    };
    m_statusTold = false;
    if (!ahead || !ahead->whenFound(opened.st_rdev, this, found))
        m_alsoOpenBy = otherProcessesHolding(opened.st_rdev);
    m_statusTold = true;
    emit statusChanged();
}

void SerialDeviceLine::plugIn()
{
    if (m_device)
        m_request.sameDeviceAs = m_device;
    open();
}

void SerialDeviceLine::close()
{
    if (!m_port.isOpen())
        return;
    // Whatever QSerialPort still had to say about this descriptor is moot.
    QSignalBlocker quiet(&m_port);
    m_port.clear(); // pending bytes are thrown away, not waited for
    m_port.close();
    m_stage.clear();
    m_out.clear();
}

void SerialDeviceLine::refill()
{
    qint64 room = 0;
    char *dst = m_stage.back(&room);
    const qint64 n = m_port.read(dst, room);
    if (n > 0)
        m_stage.grow(n);
}

qint64 SerialDeviceLine::peek(char *data, qint64 max) const
{
    const qint64 staged = m_stage.peek(data, max);
    if (staged == max)
        return staged;
    return staged + std::max<qint64>(0, const_cast<QSerialPort &>(m_port).peek(data + staged, max - staged));
}

void SerialDeviceLine::flush()
{
    if (!m_port.isOpen()) {
        m_out.clear();
        return;
    }
    while (m_out.size() > 0 && m_port.bytesToWrite() == 0) {
        qint64 n = 0;
        const char *src = m_out.front(&n);
        const ssize_t done = ::write(int(m_port.handle()), src, size_t(n));
        if (done <= 0)
            break; // full, or an error: QSerialPort takes the rest, and reports what it meets
        m_out.drop(done);
    }
    // In order, behind what QSerialPort already holds.
    while (m_out.size() > 0) {
        qint64 n = 0;
        const char *src = m_out.front(&n);
        m_port.write(src, n);
        m_out.drop(n);
    }
    if (m_port.bytesToWrite() > 0)
        m_port.flush();
}

void SerialDeviceLine::discardQueued()
{
    m_stage.clear();
    m_out.clear();
    if (m_port.isOpen())
        m_port.clear(); // ours and the kernel's, both directions
}

void SerialDeviceLine::takeWaiting()
{
    if (!m_port.isOpen() || m_lost || m_port.bytesAvailable() >= m_port.readBufferSize())
        return;
    // A zero wait reads what is there; the caller announces it, so
    // QSerialPort's own readyRead would only announce it twice.
    const QSignalBlocker quiet(&m_port);
    m_port.waitForReadyRead(0);
    m_port.clearError(); // the "timeout" of a zero wait is no error
}

} // namespace keypad
