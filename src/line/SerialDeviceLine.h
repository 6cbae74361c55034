// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// A serial device by path, through QSerialPort: raw, with the terminal's
// character framing (8N1) at the requested speed, no flow control, DTR and
// RTS raised where the device has them, held exclusively while open. It opens
// only a character device, and after a loss only the very device that was
// lost (by device number), so that a path that meanwhile names another
// terminal is never opened in its place. A failed open says why on the
// error's detail; an open that succeeds says which other processes hold the
// device open too, which no lock keeps out.
#pragma once

#include "ByteRing.h"
#include "Line.h"

#include <QSerialPort>

namespace keypad {

class HoldersLookAhead;

class SerialDeviceLine final : public Line {
    Q_OBJECT
public:
    // ahead: a look for the device's other holders begun before the open,
    // taken by the first open if that opens the device looked at.
    explicit SerialDeviceLine(const LineRequest &request, HoldersLookAhead *ahead = nullptr, QObject *parent = nullptr);
    ~SerialDeviceLine() override;

    // EBadId, EAlreadyOpen, EAccessDenied, or ENotTheLostDevice after a loss.
    void open() override;
    void close() override;
    // Back after an unplug is only the device that was pulled, never another
    // that the path names by then.
    void plugIn() override;
    bool isOpen() const override { return m_port.isOpen(); }
    QString name() const override { return m_request.devicePath; }

    bool canReturnAfterLoss() const override;
    std::optional<dev_t> deviceNumber() const override { return m_device; }
    LineStatus status() const override
    {
        LineStatus s;
        s.kind = QStringLiteral("device");
        s.alsoOpenBy = m_alsoOpenBy;
        return s;
    }

    qint64 bytesAvailable() const override { return m_stage.size() + m_port.bytesAvailable(); }
    bool getChar(char *c) override
    {
        if (m_stage.size() == 0)
            refill();
        return m_stage.pop(c);
    }
    qint64 read(char *data, qint64 max) override
    {
        qint64 n = 0;
        while (n < max) {
            if (m_stage.size() == 0)
                refill();
            const qint64 got = m_stage.pop(data + n, max - n);
            if (got == 0)
                break;
            n += got;
        }
        return n;
    }
    qint64 peek(char *data, qint64 max) const override;
    qint64 bytesToWrite() const override { return m_out.size() + m_port.bytesToWrite(); }
    void write(const char *data, qint64 size) override { m_out.push(data, size); }
    void flush() override;
    void takeWaiting() override;
    void discardQueued() override;

private:
    void checkForHangup();
    void refill();
    // Bytes taken from QSerialPort in bulk, handed out one at a time: its own
    // single-byte read is many times dearer.
    ByteRing m_stage;
    // Bytes written and not yet flushed. A flush hands them to the device
    // itself while QSerialPort holds nothing: its own writing takes a write
    // notifier and two more passes of the event loop after every reply.
    ByteRing m_out;
    bool m_lost = false;
    QSerialPort m_port;
    LineRequest m_request;
    std::optional<dev_t> m_device;                 // of the device opened
    std::optional<QList<ProcessRef>> m_alsoOpenBy; // seen at the open
    HoldersLookAhead *m_ahead = nullptr;
    quint64 m_opens = 0;       // opens so far: a look's late answer is for the open that asked
    bool m_statusTold = false; // this open's status was told: a late answer tells it again
};

// The default line of the port: the device its path names.
// ahead: as SerialDeviceLine takes it.
std::unique_ptr<Line> openDeviceByPath(const LineRequest &request, HoldersLookAhead *ahead = nullptr);

} // namespace keypad
