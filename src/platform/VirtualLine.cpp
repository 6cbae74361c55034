#include "VirtualLine.h"

#include "ApdErrors.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace keypad {

VirtualLine::VirtualLine(int receiveCapacity, int sendCapacity, QObject *parent)
    : LineBackend(parent), m_in(receiveCapacity), m_out(sendCapacity)
{
    termios raw {};
    ::cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    ::cfsetspeed(&raw, B2400);
    char name[256] = {};
    if (::openpty(&m_master, &m_slave, name, &raw, nullptr) != 0)
        throw EAPDException(QStringLiteral("Cannot create a pseudo-terminal: %1")
                                .arg(QString::fromLocal8Bit(std::strerror(errno))));
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    m_hostPath = QString::fromLocal8Bit(name);

    m_readNotifier = new QSocketNotifier(m_master, QSocketNotifier::Read, this);
    m_readNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, [this] { readFromDevice(true); });
    m_writeNotifier = new QSocketNotifier(m_master, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &VirtualLine::writeToDevice);
}

VirtualLine::~VirtualLine()
{
    close();
    delete m_readNotifier;
    delete m_writeNotifier;
    ::close(m_master);
    ::close(m_slave);
}

void VirtualLine::open()
{
    m_open = true;
    m_readPaused = false;
    m_readNotifier->setEnabled(true);
}

void VirtualLine::close()
{
    if (!m_open)
        return;
    m_open = false;
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    m_in.clear();
    m_out.clear();
    ::tcflush(m_slave, TCIOFLUSH); // what the host had not read yet goes too
}

bool VirtualLine::getChar(char *c)
{
    if (!m_in.pop(c))
        return false;
    // Room again: take what waited in the kernel's queue meanwhile.
    if (m_readPaused && m_open) {
        m_readPaused = false;
        m_readNotifier->setEnabled(true);
    }
    return true;
}

void VirtualLine::readFromDevice(bool announce)
{
    if (!m_open)
        return;
    qint64 room = 0;
    char *dst = m_in.back(&room);
    if (room == 0) {
        // Full: leave the rest in the kernel, which holds the host back.
        m_readPaused = true;
        m_readNotifier->setEnabled(false);
        return;
    }
    const ssize_t n = ::read(m_master, dst, size_t(room));
    if (n > 0) {
        m_in.grow(n);
        if (announce)
            emit readyRead();
    }
}

void VirtualLine::writeToDevice()
{
    while (m_out.size() > 0) {
        qint64 n = 0;
        const char *src = m_out.front(&n);
        const ssize_t done = ::write(m_master, src, size_t(n));
        if (done <= 0)
            break; // the kernel's queue is full: the host is not reading
        m_out.drop(done);
    }
    m_writeNotifier->setEnabled(m_open && m_out.size() > 0);
}

} // namespace keypad
