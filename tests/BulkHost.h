// The host on a virtual line for bulk traffic: raw, non-blocking, and
// writing everything while reading what comes back, as a host with a reader
// thread does (a host that only writes would fill the line's other direction).
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

class BulkHost {
public:
    explicit BulkHost(const QString &path)
    {
        m_fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios tio {};
        ::tcgetattr(m_fd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(m_fd, TCSANOW, &tio);
    }
    ~BulkHost() { ::close(m_fd); }

    // Sends out, returns what came back once expected bytes have (or the time is up).
    QByteArray exchange(const QByteArray &out, qsizetype expected, int timeoutMs = 30000)
    {
        QByteArray in;
        qsizetype done = 0;
        QDeadlineTimer deadline(timeoutMs);
        while ((done < out.size() || in.size() < expected) && !deadline.hasExpired()) {
            pollfd p{m_fd, short(POLLIN | (done < out.size() ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            if (p.revents & POLLIN) {
                char buf[65536];
                const ssize_t n = ::read(m_fd, buf, sizeof buf);
                if (n > 0)
                    in.append(buf, n);
            }
            if ((p.revents & POLLOUT) && done < out.size()) {
                const ssize_t n = ::write(m_fd, out.constData() + done, size_t(std::min<qsizetype>(out.size() - done, 4096)));
                if (n > 0)
                    done += n;
            }
        }
        return in;
    }


    // Writes without reading back, for as long as the line takes it.
    qsizetype sendOnly(const QByteArray &out, int stallMs = 2000)
    {
        qsizetype done = 0;
        QDeadlineTimer deadline(stallMs);
        while (done < out.size() && !deadline.hasExpired()) {
            pollfd p{m_fd, POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::write(m_fd, out.constData() + done, size_t(std::min<qsizetype>(out.size() - done, 4096)));
            if (n > 0) {
                done += n;
                deadline.setRemainingTime(stallMs);
            }
        }
        return done;
    }

    // Whatever arrives within the time given; for checking that nothing does.
    QByteArray receiveFor(int ms)
    {
        QByteArray in;
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            char buf[65536];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n > 0)
                in.append(buf, n);
        }
        return in;
    }

private:
    int m_fd = -1;
};
