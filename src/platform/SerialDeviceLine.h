// A serial device by path, through QSerialPort: raw 8N1 at the given speed,
// no flow control, DTR and RTS raised where the device has them, held
// exclusively while open.
#pragma once

#include "ByteRing.h"
#include "LineBackend.h"

#include <QSerialPort>

namespace keypad {

class SerialDeviceLine : public LineBackend {
    Q_OBJECT
public:
    SerialDeviceLine(const QString &path, int baud, int receiveCapacity, QObject *parent = nullptr);
    ~SerialDeviceLine() override;

    void open() override; // EBadId, EAlreadyOpen or EAccessDenied
    void close() override;
    bool isOpen() const override { return m_port.isOpen(); }
    QString name() const override { return m_path; }
    qint64 bytesAvailable() const override { return m_stage.size() + m_port.bytesAvailable(); }
    bool getChar(char *c) override
    {
        if (m_stage.size() == 0)
            refill();
        return m_stage.pop(c);
    }
    qint64 peek(char *data, qint64 max) const override;
    qint64 bytesToWrite() const override { return m_port.bytesToWrite(); }
    void write(const char *data, qint64 size) override { m_port.write(data, size); }
    void flush() override { m_port.flush(); }
    void pullNow() override;

private:
    void checkForHangup();
    void refill();
    // Bytes taken from QSerialPort in bulk, handed out one at a time: its own
    // single-byte read is many times dearer.
    ByteRing m_stage;
    bool m_lost = false;
    QSerialPort m_port;
    QString m_path;
    int m_baud;
};

} // namespace keypad
