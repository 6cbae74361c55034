// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// --http's cost to the line: "$NOP" to "$OK" with a hundred WebSocket
// watchers reading every event, beside the same run watched by none; and
// the run left alone, lamps steady, with a page's WebSocket open on it (the
// page holds nothing else), beside it without --http.
#include "Groups.h"

#include <QThread>
#include <QUrl>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

namespace {

// WebSocket clients on plain sockets, each having asked to watch, drained
// by a thread of their own as fast as the events come.
class Watchers {
public:
    Watchers(int port, int count)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = connectTo(port);
            if (fd < 0)
                break;
            m_fds.push_back(fd);
        }
        m_reader = std::thread([this] { drain(); });
    }
    ~Watchers()
    {
        m_stop = true;
        m_reader.join();
        for (int fd : m_fds)
            ::close(fd);
    }
    int count() const { return int(m_fds.size()); }

private:
    static int connectTo(int port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(quint16(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const QByteArray handshake = "GET /control HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
                                     + "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: "
                                       "13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0
            || ::send(fd, handshake.constData(), size_t(handshake.size()), 0) != handshake.size()) {
            ::close(fd);
            return -1;
        }
        QByteArray answer;
        char buffer[4096];
        while (!answer.contains("\r\n\r\n")) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(fd);
                return -1;
            }
            answer.append(buffer, n);
        }
        // {"cmd":"watch"} as a client's text frame: masked (with a zero mask).
        const QByteArray watch = R"({"cmd":"watch"})";
        QByteArray frame("\x81", 1);
        frame += char(0x80 | watch.size());
        frame += QByteArray(4, '\0');
        frame += watch;
        if (!answer.startsWith("HTTP/1.1 101")
            || ::send(fd, frame.constData(), size_t(frame.size()), 0) != frame.size()) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void drain()
    {
        std::vector<pollfd> ps;
        for (int fd : m_fds)
            ps.push_back({fd, POLLIN, 0});
        char buffer[65536];
        while (!m_stop) {
            if (::poll(ps.data(), ps.size(), 50) <= 0)
                continue;
            for (pollfd &p : ps) {
                if (p.revents & POLLIN) [[maybe_unused]]
                    const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            }
        }
    }

    std::vector<int> m_fds;
    std::atomic<bool> m_stop = false;
    std::thread m_reader;
};

int httpPort(Responder &r) { return QUrl(r.nextPrinted().section(u' ', 1)).port(); }

double cpuPercent(const Responder &r, double seconds)
{
    const qint64 cpu0 = r.process().cpuNs();
    QThread::msleep(ulong(seconds * 1000));
    return double(r.process().cpuNs() - cpu0) / (seconds * 1e9) * 100.0;
}

} // namespace

void webRows(const Plan &plan)
{
    constexpr int kWatchers = 100;
    Responder none("keypad-sim --virtual --http", KEYPAD_SIM_BINARY, {"--virtual", "--http", "0"}, Responder::Virtual);
    Responder watched("keypad-sim --virtual --http", KEYPAD_SIM_BINARY, {"--virtual", "--http", "0"},
                      Responder::Virtual);
    Responder bare("keypad-sim --virtual", KEYPAD_SIM_BINARY, {"--virtual"}, Responder::Virtual);
    if (!none.start(nullptr, false) || !watched.start(nullptr, false) || !bare.start()) {
        std::fprintf(stderr, "keypad-bench: the web responders did not start\n");
        return;
    }
    const int nonePort = httpPort(none), watchedPort = httpPort(watched);
    none.ready();
    watched.ready();
    {
        const Watchers watchers(watchedPort, kWatchers);
        if (watchers.count() != kWatchers)
            std::fprintf(stderr, "keypad-bench: %d of %d WebSocket watchers connected\n", watchers.count(), kWatchers);
        const auto us = rounds<Responder>({&none, &watched}, plan.trips, [](Responder &r) { return r.roundTrip(); });
        const Stats quiet = stats(us[0]), busy = stats(us[1]);
        row(QString("--http: $NOP to $OK, %1 WebSocket watchers, median").arg(kWatchers), busy.median, "no watcher",
            quiet.median, "µs", "≤ 1.05");
        row(QString("--http: $NOP to $OK, %1 WebSocket watchers, 99th percentile").arg(kWatchers), busy.p99,
            "no watcher", quiet.p99, "µs", "");
    }
    // A page holds one WebSocket, watching; with the lamps steady nothing
    // happens, and nothing should be spent.
    const Watchers page(nonePort, 1);
    for (Responder *r : {&none, &bare})
        r->host().send("$L21$L10");
    QThread::msleep(100);
    const double withPage = cpuPercent(none, plan.idleSeconds), without = cpuPercent(bare, plan.idleSeconds);
    row("--http with a page open: idle CPU, lamps steady", withPage, "without --http", without, "% of a core",
        "lamp events only");
}

} // namespace bench
