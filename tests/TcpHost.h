// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// A host on the network line: a TCP connection to the URL the simulator
// prints (socket://ADDR:PORT, rfc2217://ADDR:PORT), made the way a host
// program makes one, with LineEnd's loops on it. A small receive buffer
// plays a host that reads slowly; shutdownWrite a host that is done sending.
#pragma once

#include "LineEnd.h"

#include <QRegularExpression>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

class TcpHost : public LineEnd {
public:
    // receiveBuffer: the socket's SO_RCVBUF before connecting; 0 for the system's.
    explicit TcpHost(const QString &url, Waiting waiting = Waiting::PollOnly, int receiveBuffer = 0)
        : LineEnd(-1, waiting)
    {
        static const QRegularExpression form(R"(^[a-z0-9]+://(?:\[([0-9a-fA-F:.]+)\]|([0-9.]+)):(\d+)$)");
        const auto m = form.match(url);
        if (!m.hasMatch())
            return;
        const bool v6 = !m.captured(1).isEmpty();
        const QByteArray host = (v6 ? m.captured(1) : m.captured(2)).toLatin1();
        const auto port = htons(in_port_t(m.captured(3).toInt()));
        sockaddr_storage addr{};
        socklen_t length = 0;
        if (v6) {
            auto &a = reinterpret_cast<sockaddr_in6 &>(addr);
            a.sin6_family = AF_INET6;
            a.sin6_port = port;
            ::inet_pton(AF_INET6, host.constData(), &a.sin6_addr);
            length = sizeof a;
        } else {
            auto &a = reinterpret_cast<sockaddr_in &>(addr);
            a.sin_family = AF_INET;
            a.sin_port = port;
            ::inet_pton(AF_INET, host.constData(), &a.sin_addr);
            length = sizeof a;
        }
        const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), length) != 0) {
            ::close(fd);
            return;
        }
        adopt(fd);
    }

    void shutdownWrite() { ::shutdown(fd(), SHUT_WR); }

    // Whether the simulator closed its end within the time: reading meets
    // the end (or a reset), after whatever came before it, which is kept.
    bool closedByPeer(int timeoutMs = 10000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            char buf[4096];
            const ssize_t n = ::recv(fd(), buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return true;
            if (n > 0) {
                m_beforeClose.append(buf, n);
                continue;
            }
            pump(5);
        }
        return false;
    }
    const QByteArray &beforeClose() const { return m_beforeClose; }

private:
    QByteArray m_beforeClose;
};
