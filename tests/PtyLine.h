// A real pseudo-terminal pair as the serial line. The simulator opens the
// device path (the slave side); the test plays the host on the master side.
// Reads pump the Qt event loop, since the simulator may run in this process.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QString>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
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
        // A simulator started as a child must not hold the host's end open:
        // closing it here would then not hang the line up.
        ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
        ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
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

    // The device side's settings, as whoever opens it last left them.
    termios deviceSettings() const
    {
        termios tio {};
        ::tcgetattr(m_slave, &tio);
        return tio;
    }
    // Bytes the host end sent that nobody has read at the device side yet.
    int unreadAtDevice() const
    {
        int n = -1;
        ::ioctl(m_slave, FIONREAD, &n);
        return n;
    }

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

// A terminal that belongs to somebody else: what its owner would notice if
// another program opened it. Made once the terminal is there; touched() then
// says what changed, or nothing.
class StrangerTerminal {
public:
    explicit StrangerTerminal(PtyLine &line) : m_line(line), m_settings(line.deviceSettings())
    {
        (void)!::write(line.hostFd(), kTyped, sizeof kTyped - 1);
        // The kernel carries it across on its own time.
        QDeadlineTimer deadline(10000);
        while (line.unreadAtDevice() != int(sizeof kTyped - 1) && !deadline.hasExpired())
            ::usleep(1000);
    }

    QString touched()
    {
        QString what;
        const termios now = m_line.deviceSettings();
        if (now.c_iflag != m_settings.c_iflag || now.c_oflag != m_settings.c_oflag
            || now.c_cflag != m_settings.c_cflag || now.c_lflag != m_settings.c_lflag
            || ::cfgetispeed(&now) != ::cfgetispeed(&m_settings) || ::cfgetospeed(&now) != ::cfgetospeed(&m_settings)
            || std::memcmp(now.c_cc, m_settings.c_cc, sizeof now.c_cc) != 0)
            what += QStringLiteral("its settings changed; ");
        if (m_line.unreadAtDevice() != int(sizeof kTyped - 1))
            what += QStringLiteral("what its owner typed was read; ");
        if (!m_line.receiveFor(100).isEmpty())
            what += QStringLiteral("something was written to it; ");
        if (!m_line.deviceIsFree())
            what += QStringLiteral("it is held; ");
        return what;
    }

private:
    static constexpr char kTyped[] = "typed by its owner";
    PtyLine &m_line;
    termios m_settings;
};
