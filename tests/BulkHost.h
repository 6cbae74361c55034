// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The host on a virtual line for bulk traffic: a HostEnd that can also write
// everything while keeping all that comes back, as a host with a reader thread
// does (one that only wrote would fill the line's other direction).
#pragma once

#include "SimProcess.h"

#include <QByteArray>
#include <QDeadlineTimer>

#include <poll.h>
#include <unistd.h>

class BulkHost : public HostEnd {
public:
    using HostEnd::HostEnd;

    // Sends out; returns what came back once expected bytes have, or the time is up.
    QByteArray exchangeAll(const QByteArray &out, qsizetype expected, int timeoutMs = 30000)
    {
        QByteArray in;
        qsizetype done = 0;
        const QDeadlineTimer deadline(timeoutMs);
        while ((done < out.size() || in.size() < expected) && !deadline.hasExpired()) {
            pollfd p{fd(), short(POLLIN | (done < out.size() ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            if (p.revents & POLLIN) {
                char buf[65536];
                const ssize_t n = ::read(fd(), buf, sizeof buf);
                if (n > 0)
                    in.append(buf, n);
            }
            if ((p.revents & POLLOUT) && done < out.size()) {
                const ssize_t n =
                    ::write(fd(), out.constData() + done, size_t(std::min<qsizetype>(out.size() - done, 4096)));
                if (n > 0)
                    done += n;
            }
        }
        return in;
    }
};
