// A line with no hardware: a pseudo-terminal pair the simulator makes itself.
// The simulator works the master side; a host opens hostPath() (the slave
// side) as it would open /dev/ttyS0. The slave stays open here as well, so a
// host may close and reopen it any number of times without the line hanging
// up; with no host attached nothing wakes the process.
#pragma once

#include "ByteRing.h"
#include "LineBackend.h"

#include <memory>

class QSocketNotifier;

namespace keypad {

class VirtualLine : public LineBackend {
    Q_OBJECT
public:
    // Makes the pair; throws an EAPDException with the system's reason if it cannot.
    VirtualLine(int receiveCapacity, int sendCapacity, QObject *parent = nullptr);
    ~VirtualLine() override;

    QString hostPath() const { return m_hostPath; }

    void open() override; // the pair exists already: starts moving bytes
    void close() override;
    bool isOpen() const override { return m_open; }
    QString name() const override { return m_hostPath; }
    qint64 bytesAvailable() const override { return m_in.size(); }
    bool getChar(char *c) override;
    qint64 peek(char *data, qint64 max) const override { return m_in.peek(data, max); }
    qint64 bytesToWrite() const override { return m_out.size(); }
    void write(const char *data, qint64 size) override { m_out.push(data, size); }
    void flush() override { writeToDevice(); }
    void pullNow() override { readFromDevice(false); }

private:
    void readFromDevice(bool announce);
    void writeToDevice();

    int m_master = -1;
    int m_slave = -1;
    QString m_hostPath;
    bool m_open = false;
    bool m_readPaused = false; // the receive buffer was full
    ByteRing m_in;
    ByteRing m_out;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
};

} // namespace keypad
