// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "NetworkAddress.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

namespace keypad {
namespace {

bool parsePort(const QString &text, in_port_t *port)
{
    if (text.isEmpty() || text.size() > 5)
        return false;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return false;
    }
    const int value = text.toInt();
    if (value > 65535)
        return false;
    *port = htons(in_port_t(value));
    return true;
}

} // namespace

bool parseListenAddress(const QString &text, ListenAddress *out, QString *error)
{
    QString host = QStringLiteral("127.0.0.1");
    QString portText = text;
    bool bracketed = false;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(QStringLiteral("]:"));
        if (close < 0) {
            *error = QStringLiteral("%1: an IPv6 address goes in brackets before the port, as [::1]:PORT").arg(text);
            return false;
        }
        host = text.mid(1, close - 1);
        portText = text.mid(close + 2);
        bracketed = true;
    } else if (const qsizetype colon = text.lastIndexOf(u':'); colon >= 0) {
        host = text.left(colon);
        portText = text.mid(colon + 1);
        if (host.contains(u':')) {
            *error = QStringLiteral("%1: an IPv6 address goes in brackets, as [::1]:PORT").arg(text);
            return false;
        }
    }
    ListenAddress a;
    in_port_t port = 0;
    if (!parsePort(portText, &port)) {
        *error = QStringLiteral("%1: the port is a number from 0 to 65535 (0: a free one)").arg(text);
        return false;
    }
    if (host == QLatin1String("localhost") && !bracketed)
        host = QStringLiteral("127.0.0.1");
    const QByteArray native = host.toLatin1();
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (!bracketed && ::inet_pton(AF_INET, native.constData(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = port;
        a.length = sizeof v4;
        std::memcpy(&a.socket, &v4, sizeof v4);
        a.host = host;
        const quint32 ip = ntohl(v4.sin_addr.s_addr);
        a.loopback = (ip >> 24) == 127;
        if (ip == INADDR_BROADCAST || IN_MULTICAST(ip)) {
            *error = QStringLiteral("%1: %2 is a broadcast or multicast address, which no host can connect to")
                         .arg(text, host);
            return false;
        }
        a.clientHost = ip == INADDR_ANY ? QStringLiteral("127.0.0.1") : host;
    } else if (bracketed && ::inet_pton(AF_INET6, native.constData(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = port;
        a.length = sizeof v6;
        std::memcpy(&a.socket, &v6, sizeof v6);
        a.host = QStringLiteral("[%1]").arg(host);
        a.loopback = IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
            a.loopback = v6.sin6_addr.s6_addr[12] == 127;
        if (IN6_IS_ADDR_MULTICAST(&v6.sin6_addr)) {
            *error = QStringLiteral("%1: %2 is a multicast address, which no host can connect to").arg(text, host);
            return false;
        }
        a.clientHost = IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr) ? QStringLiteral("[::1]") : a.host;
    } else {
        *error = QStringLiteral("%1: %2 is not a numeric address (127.0.0.1, [::1], 0.0.0.0, ...)").arg(text, host);
        return false;
    }
    *out = a;
    return true;
}

int portOf(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
    return 0;
}

QString describePeer(const sockaddr_storage &peer)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(peer);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return QStringLiteral("%1:%2").arg(QLatin1String(text)).arg(ntohs(v4.sin_port));
    }
    if (peer.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(peer);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return QStringLiteral("[%1]:%2").arg(QLatin1String(text)).arg(ntohs(v6.sin6_port));
    }
    return {};
}

int listenAt(const ListenAddress &address, int backlog, int *port, QString *error)
{
    const QString where = address.host + u':' + QString::number(portOf(address.socket));
    const auto failed = [&](const QString &what, int fd) {
        *error = QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
        if (fd >= 0)
            ::close(fd);
        return -1;
    };
    const int fd = ::socket(address.socket.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return failed(QStringLiteral("cannot make a socket for %1").arg(where), -1);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (address.socket.ss_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_storage bound = address.socket;
    socklen_t length = address.length;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&bound), length) != 0 || ::listen(fd, backlog) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length) != 0)
        return failed(QStringLiteral("cannot listen on %1").arg(where), fd);
    *port = portOf(bound);
    return fd;
}

} // namespace keypad
