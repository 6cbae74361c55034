// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The host's end of a serial line: a non-blocking descriptor and the loops a
// host needs on it, shared by the tests and keypad-bench. Every wait polls the
// descriptor; where the simulator runs in this process, a wait also runs the
// event loop, or the simulator could never answer.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// How long one character takes on the real line, written out rather than
// taken from the simulator so that a wrong pace there fails a test: 2400
// baud, ten bits a character (start, eight data, stop).
inline constexpr qint64 kRealLineCharacterNs = 1'000'000'000LL * 10 / 2400;

class LineEnd {
public:
    enum class Waiting {
        PollOnly,  // the simulator is another process: waits cost nothing but the wait
        RunEvents, // the simulator lives in this process's event loop
    };

    // Takes over fd (closed with this object); -1 leaves it closed.
    explicit LineEnd(int fd = -1, Waiting waiting = Waiting::PollOnly) : m_waiting(waiting) { adopt(fd); }
    virtual ~LineEnd() { close(); } // held by its base where the kind of line varies
    LineEnd(const LineEnd &) = delete;
    LineEnd &operator=(const LineEnd &) = delete;

    int fd() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Writes all of bytes, waiting while the line is full; false when the
    // deadline passed first.
    bool send(const QByteArray &bytes, int timeoutMs = 10000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0)
                done += n;
            else if (!wait(POLLOUT, deadline))
                return false;
        }
        return true;
    }

    // Reads until count bytes have come or the deadline passes; never more
    // than count, so what follows stays for the next read.
    QByteArray receive(qsizetype count, int timeoutMs = 10000)
    {
        QByteArray got;
        const QDeadlineTimer deadline(timeoutMs);
        while (got.size() < count) {
            if (!readSome(got, count - got.size()) && !wait(POLLIN, deadline))
                break;
        }
        return got;
    }

    // Appends what comes first; false when nothing came in time.
    bool receiveSome(QByteArray &into, int timeoutMs = 10000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!readSome(into, kChunk)) {
            if (!wait(POLLIN, deadline))
                return false;
        }
        return true;
    }

    // Reads until what came ends with tail, keeping nothing; false on timeout.
    bool receiveUntil(const QByteArray &tail, int timeoutMs = 10000)
    {
        QByteArray got;
        const QDeadlineTimer deadline(timeoutMs);
        while (!got.endsWith(tail)) {
            if (!readSome(got, kChunk) && !wait(POLLIN, deadline))
                return false;
            if (got.size() > kChunk)
                got = got.right(tail.size());
        }
        return true;
    }

    // Writes all of bytes while reading until what came ends with tail, so
    // that a full queue in either direction cannot stall; false on timeout.
    bool exchange(const QByteArray &bytes, const QByteArray &tail, int timeoutMs = 20000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        qsizetype done = 0;
        QByteArray got;
        while (!got.endsWith(tail)) {
            if (done < bytes.size()) {
                const ssize_t n = ::write(m_fd, bytes.constData() + done, size_t(bytes.size() - done));
                if (n > 0)
                    done += n;
            }
            const bool moved = readSome(got, kChunk);
            if (got.size() > kChunk)
                got = got.right(tail.size());
            if (!moved && !wait(short(POLLIN | (done < bytes.size() ? POLLOUT : 0)), deadline))
                return false;
        }
        return true;
    }

    // Whatever arrives within ms; for checking that nothing does.
    QByteArray receiveFor(int ms)
    {
        QByteArray got;
        const QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            if (!readSome(got, kChunk))
                wait(POLLIN, deadline);
        }
        return got;
    }

    // Throws away what is waiting now.
    void drain()
    {
        QByteArray ignored;
        while (readSome(ignored, kChunk))
            ignored.clear();
    }

    // Runs the event loop for a moment, for a caller's own waiting loops.
    static void pump(int ms)
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents, ms);
        ::usleep(useconds_t(ms) * 200);
    }

protected:
    // Takes over fd, closing the one held before.
    void adopt(int fd)
    {
        close();
        m_fd = fd;
        if (m_fd >= 0)
            ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }

private:
    static constexpr qsizetype kChunk = 4096;

    bool readSome(QByteArray &into, qsizetype most)
    {
        char buf[kChunk];
        const ssize_t n = ::read(m_fd, buf, size_t(std::min(most, kChunk)));
        if (n <= 0)
            return false;
        into.append(buf, n);
        return true;
    }

    // Until the descriptor is ready for events or the deadline passes.
    bool wait(short events, const QDeadlineTimer &deadline)
    {
        if (deadline.hasExpired())
            return false;
        pollfd p{m_fd, events, 0};
        if (m_waiting == Waiting::RunEvents) {
            QCoreApplication::processEvents();
            ::poll(&p, 1, 1);
        } else {
            ::poll(&p, 1, int(std::min<qint64>(deadline.remainingTime(), 1000)));
        }
        // A hung-up or closed end is ready at once and stays so: no spinning on it.
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
            ::usleep(1000);
        return !deadline.hasExpired() || (p.revents & events);
    }

    int m_fd = -1;
    Waiting m_waiting;
};
