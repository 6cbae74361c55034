// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// What carries the bytes under the serial port component. The line is a stack
// that main composes: a base line (a serial device by path, or the virtual
// line over the simulator's own pseudo-terminal pair) under optional wrappers
// (pacing, the settings check, faults) that change only what they are about.
// The port holds the top of the stack, builds it anew through a LineFactory
// at every open from the closed state, and keeps the behaviour the program
// relies on (AutoOpen, Count, the error family); a line only moves bytes and
// says what it is and what it knows.
#pragma once

#include "link/Event.h"
#include "platform/LineStatus.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <sys/types.h>

namespace keypad {

// The buffers every line and the port size themselves by.
struct LineLimits {
    qint64 receiveCapacity = 8192; // received bytes held for reading: the largest Count
    qint64 outSize = 4096;         // OutSize: bytes accepted and not yet on the line
};
inline constexpr LineLimits kLineLimits{};

// What the port knows when it opens: everything a factory may build the line from.
struct LineRequest {
    QString devicePath; // empty when the port names no device
    int baud = 0;
    LineLimits limits;
    // Set for an open after a loss: only the device with this number may be
    // opened, never whatever the path names meanwhile.
    std::optional<dev_t> sameDeviceAs;
};

class Line : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Opens the device, or throws an EAPDException and stays closed.
    virtual void open() = 0;
    // Closes, throwing away bytes not yet sent and bytes not yet read.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    virtual QString name() const = 0;

    // Takes the open line away as a pulled cable would, so that its far end
    // sees what it would see then, and brings it back; plugIn throws as open
    // does. A line whose far end notices nothing more than a close (a device
    // closed here) needs no more than these defaults.
    virtual void unplug() { close(); }
    virtual void plugIn() { open(); }

    // Whether the line may be opened again once it was lost. A pseudo-terminal
    // may not: once its far end is gone, its number soon names another one.
    virtual bool canReturnAfterLoss() const = 0;
    // The number of the device open now (or last), where there is one.
    virtual std::optional<dev_t> deviceNumber() const = 0;
    virtual LineStatus status() const = 0;

    // Received bytes held for reading; at most LineLimits::receiveCapacity.
    virtual qint64 bytesAvailable() const = 0;
    virtual bool getChar(char *c) = 0;
    // Takes up to max of the oldest received bytes, as that many getChar
    // calls would; a line that holds them in a block hands them over at once.
    virtual qint64 read(char *data, qint64 max)
    {
        qint64 n = 0;
        while (n < max && getChar(data + n))
            ++n;
        return n;
    }
    // Copies up to max of the oldest received bytes without consuming them.
    virtual qint64 peek(char *data, qint64 max) const = 0;
    // The host's settings where the oldest received byte stands in the
    // stream, and how many bytes from it on the host sent under them. A line
    // that learns of changes in the middle of its stream keeps them with the
    // bytes; any other has all its bytes under the settings it tells now.
    struct ReceivedRun {
        std::optional<LineSettings> hostSettings;
        qint64 length = 0;
    };
    virtual ReceivedRun receivedRun() const { return {status().hostSettings, bytesAvailable()}; }

    // Bytes accepted but not yet handed to the device.
    virtual qint64 bytesToWrite() const = 0;
    // Bytes written that the host has not taken yet, as far as the line can
    // tell: by default those still queued here.
    virtual qint64 unreadByHost() const { return bytesToWrite(); }
    // Queues the bytes in order; the caller checks the room first.
    virtual void write(const char *data, qint64 size) = 0;
    // A key's code, queued as write() queues it, from a press: the line that
    // acts on presses (faults) takes it as one, so it sits on top of the
    // stack; to any other it is one byte, through its own write().
    virtual void writePress(char code) { write(&code, 1); }
    // Hands what is queued to the device now, as far as it takes it; the
    // rest follows as the device drains.
    virtual void flush() = 0;
    // Takes what the device holds right now into the receive buffer, without
    // waiting and without announcing it.
    virtual void takeWaiting() = 0;
    // Drops every byte queued in either direction, the kernel's queues too
    // where the line can reach them; the line stays open.
    virtual void discardQueued() = 0;

    // Who is told that bytes came in: the port, or the wrapper above. A
    // plain call rather than a signal: it is made for every request, and
    // a signal's machinery touches more memory than the request itself.
    void onReadyRead(std::function<void()> handler) { m_readyRead = std::move(handler); }

protected:
    // Tells of new bytes to read.
    void readyRead() const
    {
        if (m_readyRead)
            m_readyRead();
    }

signals:
    // The device went away while open (a pulled adapter, a hung-up line).
    // The line has closed itself already.
    void lineLost(const QString &device);
    void statusChanged();
    // Something the line itself has to report: bytes it dropped, line errors.
    void reported(const keypad::Event &event);

private:
    std::function<void()> m_readyRead;
};

using LineFactory = std::function<std::unique_ptr<Line>(const LineRequest &request)>;

} // namespace keypad
