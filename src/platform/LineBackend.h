// What carries the bytes under the serial port component: a serial device, or
// a pseudo-terminal the simulator made itself. The component holds the
// behaviour the program relies on (AutoOpen, Count, the error family); a
// backend only moves bytes and reports what the device did.
#pragma once

#include <QObject>
#include <QString>

namespace keypad {

class LineBackend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Opens the device, or throws an EAPDException and stays closed.
    virtual void open() = 0;
    // Closes, throwing away bytes not yet sent and bytes not yet read.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    virtual QString name() const = 0;

    // Received bytes held for reading; at most receiveCapacity().
    virtual qint64 bytesAvailable() const = 0;
    virtual bool getChar(char *c) = 0;
    // Copies up to max of the oldest received bytes without consuming them.
    virtual qint64 peek(char *data, qint64 max) const = 0;

    // Bytes accepted but not yet handed to the device.
    virtual qint64 bytesToWrite() const = 0;
    // Queues the bytes in order; the caller checks the room first.
    virtual void write(const char *data, qint64 size) = 0;
    // Hands what is queued to the device now, as far as it takes it; the
    // rest follows as the device drains.
    virtual void flush() = 0;
    // Reads what the device holds right now into the receive buffer, without
    // waiting and without announcing it.
    virtual void pullNow() = 0;

signals:
    void readyRead();
    // The device went away while open (a pulled adapter, a hung-up line).
    // The backend has closed itself already.
    void lineLost(const QString &device);
};

} // namespace keypad
