// A real pseudo-terminal pair as the serial line. The simulator opens the
// device path (the slave side); the test plays the host on the master side.
// Reads pump the Qt event loop, since the simulator may run in this process.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QString>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

class PtyLine {
public:
    PtyLine()
    {
        char name[128] = {};
        if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
            qFatal("openpty failed");
        // Raw from the start, so nothing the host sends before the simulator
        // opens the device is echoed or translated.
        termios tio {};
        ::tcgetattr(m_slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(m_slave, TCSANOW, &tio);
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        m_path = QString::fromLocal8Bit(name);
    }
    ~PtyLine()
    {
        closeHost();
        if (m_slave >= 0)
            ::close(m_slave);
    }
    PtyLine(const PtyLine &) = delete;
    PtyLine &operator=(const PtyLine &) = delete;

    QString devicePath() const { return m_path; }

    // Whether another program could take the device exclusively right now,
    // as the simulator does (a lock on the open device).
    bool deviceIsFree() const
    {
        const int fd = ::open(m_path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
        if (fd < 0)
            return false;
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }
    int hostFd() const { return m_master; }

    // The host end gone for good, as when an adapter is pulled. The slave side
    // this object held open goes too, so the simulator's descriptor is the last.
    void closeHost()
    {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }
    void releaseDeviceSide()
    {
        if (m_slave >= 0)
            ::close(m_slave);
        m_slave = -1;
    }

    // Writes everything, pumping events while the line is full.
    void send(const QByteArray &bytes, int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        qsizetype done = 0;
        while (done < bytes.size() && !deadline.hasExpired()) {
            const ssize_t n = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0)
                done += n;
            else
                pump(5);
        }
    }

    // Reads until `count` bytes have come or the deadline passes.
    QByteArray receive(qsizetype count, int timeoutMs = 10000)
    {
        QByteArray got;
        QDeadlineTimer deadline(timeoutMs);
        while (got.size() < count && !deadline.hasExpired()) {
            char buf[4096];
            const ssize_t n = ::read(m_master, buf, sizeof buf < size_t(count - got.size()) ? sizeof buf : size_t(count - got.size()));
            if (n > 0)
                got.append(buf, n);
            else
                pump(5);
        }
        return got;
    }

    // Whatever arrives within the time given; for checking that nothing does.
    QByteArray receiveFor(int ms)
    {
        QByteArray got;
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            char buf[4096];
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n > 0)
                got.append(buf, n);
            else
                pump(5);
        }
        return got;
    }

    static void pump(int ms)
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents, ms);
        ::usleep(useconds_t(ms) * 200);
    }

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_path;
};
