// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "LocalPeer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace keypad {
namespace {

// The address and port of one end, as the kernel's socket lookup takes them.
bool fill(const sockaddr_storage &a, __be16 *port, __be32 *address)
{
    if (a.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(a);
        *port = v4.sin_port;
        std::memcpy(address, &v4.sin_addr, sizeof v4.sin_addr);
        return true;
    }
    if (a.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(a);
        *port = v6.sin6_port;
        std::memcpy(address, &v6.sin6_addr, sizeof v6.sin6_addr);
        return true;
    }
    return false;
}

} // namespace

std::optional<qint64> localPeerWritten(int fd)
{
    sockaddr_storage self{};
    sockaddr_storage peer{};
    socklen_t length = sizeof self;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&self), &length) != 0)
        return std::nullopt;
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0 || peer.ss_family != self.ss_family)
        return std::nullopt;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = std::uint8_t(self.ss_family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = ~0u;
    ask.request.idiag_ext = 1 << (INET_DIAG_INFO - 1);
    // The peer's socket: its own end first.
    if (!fill(peer, &ask.request.id.idiag_sport, ask.request.id.idiag_src)
        || !fill(self, &ask.request.id.idiag_dport, ask.request.id.idiag_dst))
        return std::nullopt;
    ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0)
        return std::nullopt;
    std::optional<qint64> written;
    alignas(nlmsghdr) char answer[2048];
    if (::send(diag, &ask, sizeof ask, 0) == ssize_t(sizeof ask)) {
        const ssize_t n = ::recv(diag, answer, sizeof answer, 0);
        const auto *header = reinterpret_cast<const nlmsghdr *>(answer);
        // Not found (a host elsewhere) comes back as an error.
        if (n >= ssize_t(sizeof *header) && NLMSG_OK(header, std::size_t(n))
            && header->nlmsg_type == SOCK_DIAG_BY_FAMILY && header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
            // What it has put on the wire once, and what it holds still.
            auto attributesLeft = int(header->nlmsg_len - NLMSG_LENGTH(sizeof *found));
            for (auto *a = reinterpret_cast<const rtattr *>(found + 1); RTA_OK(a, attributesLeft);
                 a = RTA_NEXT(a, attributesLeft)) {
                constexpr std::size_t kNeeded = offsetof(tcp_info, tcpi_bytes_retrans) + sizeof(__u64);
                if (a->rta_type != INET_DIAG_INFO || RTA_PAYLOAD(a) < kNeeded)
                    continue;
                tcp_info info{};
                std::memcpy(&info, RTA_DATA(a), std::min<std::size_t>(RTA_PAYLOAD(a), sizeof info));
                written = qint64(info.tcpi_bytes_sent - info.tcpi_bytes_retrans) + qint64(info.tcpi_notsent_bytes);
            }
        }
    }
    ::close(diag);
    return written;
}

} // namespace keypad
