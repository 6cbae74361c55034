// A serial device by path, through QSerialPort: raw 8N1 at the given speed,
// no flow control, DTR and RTS raised where the device has them, held
// exclusively while open.
#pragma once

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
    qint64 bytesAvailable() const override { return m_port.bytesAvailable(); }
    bool getChar(char *c) override { return m_port.getChar(c); }
    qint64 peek(char *data, qint64 max) const override
    {
        return const_cast<QSerialPort &>(m_port).peek(data, max);
    }
    qint64 bytesToWrite() const override { return m_port.bytesToWrite(); }
    void write(const char *data, qint64 size) override { m_port.write(data, size); }
    void flush() override { m_port.flush(); }
    void pullNow() override;

private:
    void checkForHangup();
    bool m_lost = false;
    QSerialPort m_port;
    QString m_path;
    int m_baud;
};

} // namespace keypad
