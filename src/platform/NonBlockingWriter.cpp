// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "NonBlockingWriter.h"

#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keypad {
namespace {

// A pipe that polls writable has a page free, and a terminal some room: a
// write this small then goes through whole or not at all.
constexpr qsizetype kPolledChunk = 256;

} // namespace

NonBlockingWriter::NonBlockingWriter(int fd, QString droppedNote, qsizetype backlog, QObject *parent)
    : QObject(parent), m_droppedNote(std::move(droppedNote)), m_backlog(backlog)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        m_ended = true; // nothing to write to
        return;
    }
    m_fd = fd;
    if (S_ISSOCK(st.st_mode)) {
        m_mode = Mode::Socket;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        // O_NONBLOCK on fd itself would also change it for every process that
        // shares the description: the shell whose terminal it is, say.
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
        const int own = ::open(self.constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own >= 0) {
            m_fd = own;
            m_ownFd = true;
            m_mode = Mode::Own;
        } else {
            m_mode = Mode::Polled;
        }
    }
    m_writable = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    m_writable->setEnabled(false);
    connect(m_writable, &QSocketNotifier::activated, this, &NonBlockingWriter::flush);
}

NonBlockingWriter::~NonBlockingWriter()
{
    if (!m_ended)
        flush();
    if (m_ownFd)
        ::close(m_fd);
}

void NonBlockingWriter::writeLine(QByteArrayView line)
{
    if (m_ended)
        return;
    if (m_dropped > 0) {
        // The note goes first, where the lines are missing, or not at all.
        const QByteArray note = m_droppedNote.arg(m_dropped).toUtf8();
        if (m_pending.size() + note.size() + line.size() + 2 <= m_backlog && append(note))
            m_dropped = 0;
    }
    if (m_dropped > 0 || !append(line)) {
        ++m_dropped;
        ++m_droppedTotal;
        return;
    }
    if (!m_writable->isEnabled()) // else flushed once the reader has made room
        flush();
}

bool NonBlockingWriter::append(QByteArrayView line)
{
    if (m_pending.size() + line.size() + 1 > m_backlog)
        return false;
    m_pending.append(line);
    m_pending.append('\n');
    return true;
}

void NonBlockingWriter::flush()
{
    while (!m_ended) {
        while (!m_pending.isEmpty()) {
            const qint64 n = writeSome(m_pending.constData(), m_pending.size());
            if (n > 0) {
                m_pending.remove(0, n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                m_writable->setEnabled(true);
                return;
            } else {
                end(); // the reader went away, or the descriptor broke
                return;
            }
        }
        m_writable->setEnabled(false);
        if (m_dropped == 0)
            return;
        // Room again, and nothing new to put the note before.
        append(m_droppedNote.arg(m_dropped).toUtf8());
        m_dropped = 0;
    }
}

qint64 NonBlockingWriter::writeSome(const char *data, qsizetype size)
{
    switch (m_mode) {
    case Mode::Socket: return ::send(m_fd, data, size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    case Mode::Polled: {
        pollfd p{m_fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) == 0) {
            errno = EAGAIN;
            return -1;
        }
        return ::write(m_fd, data, size_t(std::min(size, kPolledChunk))); // an error shows here
    }
    case Mode::Plain:
    case Mode::Own: break;
    }
    return ::write(m_fd, data, size_t(size));
}

void NonBlockingWriter::end()
{
    m_ended = true;
    m_pending.clear();
    if (m_writable)
        m_writable->setEnabled(false);
    emit ended();
}

} // namespace keypad
