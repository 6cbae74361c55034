// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// A client of the control socket on a plain AF_UNIX descriptor, as a C or
// Python client has one: it can half-close, stop reading, or read in bulk.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Binds a socket at path and closes it unanswered, as a killed run leaves one.
inline bool makeDeadSocket(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    qstrncpy(addr.sun_path, path.toLocal8Bit().constData(), sizeof addr.sun_path);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

class RawClient {
public:
    explicit RawClient(const QString &path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray native = path.toLocal8Bit();
        std::memcpy(addr.sun_path, native.constData(),
                    std::min<size_t>(size_t(native.size()), sizeof addr.sun_path - 1));
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawClient() { close(); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connected() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    void shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }

    // Writes all of it, unless the server takes nothing for stallMs.
    bool send(const QByteArray &bytes, int stallMs = 10000)
    {
        qsizetype done = 0;
        QDeadlineTimer deadline(stallMs);
        while (done < bytes.size() && !deadline.hasExpired()) {
            pollfd p{m_fd, POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n =
                ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (n > 0) {
                done += n;
                deadline.setRemainingTime(stallMs);
            }
        }
        return done == bytes.size();
    }
    bool request(const QByteArray &line) { return send(line + '\n'); }

    // The next line without its newline; empty at the end or after the timeout.
    QByteArray line(int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!m_buffer.contains('\n') && !m_eof && !deadline.hasExpired())
            fill(50);
        const qsizetype end = m_buffer.indexOf('\n');
        if (end < 0)
            return {};
        const QByteArray l = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        return l;
    }
    QJsonObject next(int timeoutMs = 10000) { return QJsonDocument::fromJson(line(timeoutMs)).object(); }

    // Everything up to the server's close; eof tells whether it came.
    QByteArray readToEnd(int timeoutMs, bool *eof)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!m_eof && !deadline.hasExpired())
            fill(50);
        *eof = m_eof;
        QByteArray all;
        all.swap(m_buffer);
        return all;
    }

private:
    void fill(int pollMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, pollMs) <= 0)
            return;
        char chunk[65536];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0)
            m_buffer.append(chunk, n);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            m_eof = true;
    }

    int m_fd = -1;
    QByteArray m_buffer;
    bool m_eof = false;
};
