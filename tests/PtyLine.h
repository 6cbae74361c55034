// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// A real pseudo-terminal pair as the serial line. The simulator opens the
// device path (the slave side); the test plays the host on the master side,
// which is this object's LineEnd. By default its waits run the event loop,
// since the simulator may live in this process.
#pragma once

#include "LineEnd.h"

#include <QString>

#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

class PtyLine : public LineEnd {
public:
    explicit PtyLine(Waiting waiting = Waiting::RunEvents) : LineEnd(-1, waiting)
    {
        int master = -1;
        char name[128] = {};
        if (::openpty(&master, &m_slave, name, nullptr, nullptr) != 0)
            qFatal("openpty failed");
        // Raw from the start, so nothing the host sends before the simulator
        // opens the device is echoed or translated.
        termios tio{};
        ::tcgetattr(m_slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(m_slave, TCSANOW, &tio);
        // A simulator started as a child must not hold the host's end open:
        // closing it here would then not hang the line up.
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
        adopt(master);
        m_path = QString::fromLocal8Bit(name);
    }
    ~PtyLine()
    {
        closeHost();
        releaseDeviceSide();
    }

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
    int hostFd() const { return fd(); }
    // The device side this object holds open (blocking), as a device's own end.
    int deviceFd() const { return m_slave; }

    // The device side's settings, as whoever opens it last left them.
    termios deviceSettings() const
    {
        termios tio{};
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

    // The host end gone for good, as when an adapter is pulled. With the
    // device side this object holds released too, the simulator's descriptor
    // is the last.
    void closeHost() { close(); }
    void releaseDeviceSide()
    {
        if (m_slave >= 0)
            ::close(m_slave);
        m_slave = -1;
    }

private:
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
        if (now.c_iflag != m_settings.c_iflag || now.c_oflag != m_settings.c_oflag || now.c_cflag != m_settings.c_cflag
            || now.c_lflag != m_settings.c_lflag || ::cfgetispeed(&now) != ::cfgetispeed(&m_settings)
            || ::cfgetospeed(&now) != ::cfgetospeed(&m_settings)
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
