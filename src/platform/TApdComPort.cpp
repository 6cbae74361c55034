#include "TApdComPort.h"

#include <QFile>
#include <QMetaObject>
#include <QRegularExpression>

#include <cerrno>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keypad {

EAccessDenied::EAccessDenied(const QString &device, const QString &group)
    : EAPDException(QStringLiteral("Permission denied - cannot open %1; add your user to its group %2 "
                                   "(sudo usermod -aG %2 $USER) and log in again")
                        .arg(device, group))
{
}

namespace {

QString groupOf(const struct stat &st)
{
    if (const group *g = ::getgrgid(st.st_gid))
        return QString::fromLocal8Bit(g->gr_name);
    return QString::number(st.st_gid);
}

} // namespace

QString resolvePortName(const QString &name)
{
    static const QRegularExpression com(QStringLiteral("^COM([1-9][0-9]*)$"),
                                        QRegularExpression::CaseInsensitiveOption);
    if (const auto m = com.match(name); m.hasMatch())
        return QStringLiteral("/dev/ttyS%1").arg(m.captured(1).toInt() - 1);
    if (name.startsWith(u'/'))
        return name;
    return QStringLiteral("/dev/") + name;
}

TApdComPort::TApdComPort(QObject *parent) : QObject(parent)
{
    m_port.setReadBufferSize(kMaxCount);
    connect(&m_port, &QSerialPort::readyRead, this, &TApdComPort::trigger);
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
    const QString path = devicePath();
    const QByteArray native = QFile::encodeName(path);

    // QSerialPort folds "missing", "busy" and "not allowed" into two codes;
    // ask the system first so that each gets its own answer.
    struct stat st {};
    if (m_comNumber < 1 && m_deviceName.isEmpty())
        throw EBadId();
    if (::stat(native.constData(), &st) != 0 || !S_ISCHR(st.st_mode))
        throw EBadId();
    if (::access(native.constData(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM))
        throw EAccessDenied(path, groupOf(st));

    m_port.setPortName(path);
    m_port.setBaudRate(m_baud);
    m_port.setDataBits(QSerialPort::Data8);
    m_port.setParity(QSerialPort::NoParity);
    m_port.setStopBits(QSerialPort::OneStop);
    m_port.setFlowControl(QSerialPort::NoFlowControl);
    if (!m_port.open(QIODevice::ReadWrite)) {
        const auto error = m_port.error();
        m_port.clearError();
        switch (error) {
        case QSerialPort::PermissionError: // the lock file, or TIOCEXCL's EBUSY
        case QSerialPort::OpenError:
            throw EAlreadyOpen();
        default: // not found, or a port with no hardware behind it (EIO)
            throw EBadId();
        }
    }
    // The exclusive-mode ioctl does not hold against root; a lock on the open
    // file does, and also against programs that take the same lock.
    if (::flock(int(m_port.handle()), LOCK_EX | LOCK_NB) != 0) {
        m_port.close();
        throw EAlreadyOpen();
    }
    // A pseudo-terminal has no modem lines: not an error, the line works.
    m_port.setDataTerminalReady(true);
    m_port.setRequestToSend(true);
    m_port.clearError();
}

void TApdComPort::closeDevice()
{
    if (!m_port.isOpen())
        return;
    m_closing = true;
    m_port.clear(); // pending bytes are thrown away, not waited for
    m_port.close();
    m_closing = false;
}

std::uint8_t TApdComPort::readByte()
{
    char c;
    if (!m_port.getChar(&c))
        throw EBufferIsEmpty();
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
    if (m_port.bytesToWrite() + qint64(size) > kOutSize)
        throw EOutputBufferTooSmall();
    m_port.write(reinterpret_cast<const char *>(data), qint64(size));
    m_port.flush(); // to the device now, not on the next pass of the event loop
}

void TApdComPort::trigger()
{
    if (m_inTrigger) { // a handler that spun the event loop: announce afterwards
        m_triggerQueued = true;
        return;
    }
    const qint64 unread = m_port.bytesAvailable();
    if (unread <= 0 || !Open())
        return;
    m_inTrigger = true;
    emit OnTriggerAvail(quint16(std::min<qint64>(unread, kMaxCount)));
    m_inTrigger = false;
    if (m_triggerQueued || (Open() && m_port.bytesAvailable() > 0)) {
        m_triggerQueued = false;
        scheduleTrigger();
    }
}

void TApdComPort::scheduleTrigger()
{
    QMetaObject::invokeMethod(this, &TApdComPort::trigger, Qt::QueuedConnection);
}

} // namespace keypad
