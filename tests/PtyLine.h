// A real pseudo-terminal pair as the serial line. The simulator opens the
// device path (the slave side); the test plays the host on the master side,
// which is this object's LineEnd. By default its waits run the event loop,
// since the simulator may live in this process.
#pragma once

#include "LineEnd.h"

#include <QString>

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

class PtyLine : public LineEnd {
public:
    explicit PtyLine(Waiting waiting = Waiting::RunEvents)
        : LineEnd(-1, waiting)
    {
        int master = -1;
        char name[128] = {};
        if (::openpty(&master, &m_slave, name, nullptr, nullptr) != 0)
            qFatal("openpty failed");
        // Raw from the start, so nothing the host sends before the simulator
        // opens the device is echoed or translated.
        termios tio {};
        ::tcgetattr(m_slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(m_slave, TCSANOW, &tio);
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
