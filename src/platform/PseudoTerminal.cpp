// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "PseudoTerminal.h"

#include "ApdErrors.h"
#include "TerminalSettings.h"
#include "link/LineSettings.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace keypad {

PseudoTerminalPair::PseudoTerminalPair(QObject *parent) : QObject(parent)
{
    static_assert(*kTerminalLine.baud == 2400, "the pair is made at B2400");
    termios raw{};
    ::cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_lflag |= EXTPROC; // every change a host makes to its settings then shows at the master
    ::cfsetspeed(&raw, B2400);
    char name[256] = {};
    if (::openpty(&m_master, &m_slave, name, &raw, nullptr) != 0)
        throw EAPDException(
            QStringLiteral("Cannot create a pseudo-terminal: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    const int packet = 1;
    ::ioctl(m_master, TIOCPKT, &packet);
    m_hostPath = QString::fromLocal8Bit(name);
    m_status.kind = QStringLiteral("virtual");

    // inotify instances and watches are counted per user, and a simulator
    // takes one of each: a thousand of them may meet the limit.
    const auto refused = [this](const char *limit) {
        const int error = errno;
        m_unwatchedBecause = QStringLiteral("inotify: %1").arg(QString::fromLocal8Bit(std::strerror(error)));
        if (error == EMFILE || error == ENOSPC)
            m_unwatchedBecause += QStringLiteral(" (raise /proc/sys/fs/inotify/%1)").arg(QLatin1StringView(limit));
    };
    m_watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_watch < 0)
        refused("max_user_instances");
    else if (::inotify_add_watch(m_watch, name, IN_OPEN | IN_CLOSE) < 0)
        refused("max_user_watches");
    if (m_unwatchedBecause.isEmpty()) {
        m_watchNotifier = new QSocketNotifier(m_watch, QSocketNotifier::Read, this);
        connect(m_watchNotifier, &QSocketNotifier::activated, this, &PseudoTerminalPair::watchWoke);
        // The node stays while the master is open, and the settings with it.
        ::close(m_slave);
        m_slave = -1;
    } else if (m_watch >= 0) {
        ::close(m_watch);
        m_watch = -1;
    }
    refresh();
}

PseudoTerminalPair::~PseudoTerminalPair()
{
    delete m_watchNotifier;
    if (m_watch >= 0)
        ::close(m_watch);
    ::close(m_master);
    if (m_slave >= 0)
        ::close(m_slave);
}

bool PseudoTerminalPair::masterHungUp() const
{
    pollfd p{m_master, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
}

void PseudoTerminalPair::watchWoke() { refresh(); }

void PseudoTerminalPair::refresh()
{
    // The events only say that something happened; what the line is now, the
    // master says.
    bool woke = false;
    if (m_watch >= 0) {
        alignas(inotify_event) char events[4096];
        while (::read(m_watch, events, sizeof events) > 0)
            woke = true;
    }
    LineStatus now = m_status;
    now.hostOpen = m_slave < 0 ? std::optional<bool>(!masterHungUp()) : std::nullopt;
    // With nobody there, there are no host's settings: the terminal keeps the last host's.
    bool reports = false;
    now.hostSettings = now.hostOpen == false ? std::nullopt : pseudoTerminalSettings(m_master, &reports);
    m_changesReported = reports && now.hostOpen == true;
    // Whoever drained the events tells of them: a host that opened between
    // a read that found the line hung up and this look would otherwise never
    // be read from.
    if (woke)
        emit openedOrClosed();
    if (now == m_status)
        return;
    const bool left = m_status.hostOpen == true && now.hostOpen == false;
    m_status = now;
    if (left) {
        discardTowardHost();
        emit hostsLeft();
    }
    emit statusChanged();
}

void PseudoTerminalPair::refreshIfChanged()
{
    if (m_changesReported && !changeWaiting())
        return;
    refresh();
}

bool PseudoTerminalPair::changeWaiting() const
{
    // Anything but a clear no (a failed call too) is looked into.
    pollfd p{m_master, POLLPRI, 0};
    return ::poll(&p, 1, 0) != 0;
}

[[gnu::hot]] bool PseudoTerminalPair::noHost()
{
    if (m_status.hostOpen != false)
        return false; // a host that has gone meanwhile is told by the master, and its bytes thrown away then
    refresh();
    return m_status.hostOpen == false;
}

qint64 PseudoTerminalPair::unreadByHost() const
{
    // The slave's input queue, through a brief descriptor of our own where
    // we hold none; with no host there, nobody is left to read it.
    if (m_slave < 0 && masterHungUp())
        return 0;
    const int slave =
        m_slave >= 0 ? m_slave : ::ioctl(m_master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0)
        return 0;
    // What was just written to the master reaches the slave's queue only
    // once the kernel's worker has pushed it there, and FIONREAD does not
    // wait for that: right after a write it nearly always reads 0. A poll of
    // the slave waits for the push.
    pollfd ready{slave, POLLIN, 0};
    ::poll(&ready, 1, 0);
    int unread = 0;
    if (::ioctl(slave, FIONREAD, &unread) != 0)
        unread = 0;
    if (slave != m_slave)
        ::close(slave);
    return unread;
}

void PseudoTerminalPair::discardTowardHost()
{
    // Only a descriptor of the slave reaches its input queue: a brief one of
    // our own where we hold none (its open and close wake us for nothing; a
    // host that made the line exclusive keeps us out).
    ::tcflush(m_master, TCOFLUSH); // what the kernel has not yet handed to the slave's queue
    int slave = m_slave;
    if (slave < 0)
        slave = ::ioctl(m_master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0)
        return;
    ::tcflush(slave, TCIFLUSH);
    if (slave != m_slave)
        ::close(slave);
}

} // namespace keypad
