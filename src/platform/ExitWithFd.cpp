// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "ExitWithFd.h"

#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace keypad {

QString ExitWithFd::check(int fd)
{
    if (::fcntl(fd, F_GETFD) < 0)
        return QStringLiteral("%1 is not an open file descriptor").arg(fd);
    return {};
}

ExitWithFd::ExitWithFd(int fd, QObject *parent) : QObject(parent), m_fd(fd)
{
    // Not handed on, and never a read that blocks the event loop.
    ::fcntl(m_fd, F_SETFD, ::fcntl(m_fd, F_GETFD) | FD_CLOEXEC);
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ExitWithFd::readable);
}

void ExitWithFd::readable()
{
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // The end of file, or a descriptor that can no longer tell: the
        // starter cannot be watched any more, which is taken as gone.
        m_notifier->setEnabled(false);
        emit ended();
        return;
    }
}

} // namespace keypad
