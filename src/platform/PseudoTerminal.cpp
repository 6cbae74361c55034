#include "PseudoTerminal.h"

#include "ApdErrors.h"
#include "link/LineSettings.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace keypad {

PseudoTerminalPair::PseudoTerminalPair(QObject *parent) : QObject(parent)
{
    static_assert(*kTerminalLine.baud == 2400, "the pair is made at B2400");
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
}

PseudoTerminalPair::~PseudoTerminalPair()
{
    ::close(m_master);
    ::close(m_slave);
}

} // namespace keypad
