// The serial port component: the one owner of the line. It opens the device
// raw at the configured speed, announces received bytes on the event thread as
// OnTriggerAvail(Count), hands them out one at a time, and queues writes in a
// bounded output buffer that it pushes to the device at once.
//
// Every failing call throws an EAPDException and leaves the port as it was
// before the call (closed after a failed open; nothing queued after a refused
// write).
#pragma once

#include "ApdErrors.h"
#include "LineBackend.h"
#include "link/HostPort.h"

#include <QObject>
#include <QTimer>

#include <memory>

namespace keypad {

class TApdComPort : public QObject, public HostPort {
    Q_OBJECT
public:
    static constexpr int kOutSize = 4096;  // output buffer, bytes
    static constexpr int kMaxCount = 8192; // receive buffer: the largest Count
    static constexpr qint64 kBurstNs = 2'000'000; // longest run of events without a pass of the event loop

    explicit TApdComPort(QObject *parent = nullptr);
    ~TApdComPort() override; // closes, throwing pending bytes away

    // Settings take effect at the next open.
    int Baud() const { return m_baud; }
    void setBaud(int baud) { m_baud = baud; }
    int ComNumber() const { return m_comNumber; }
    void setComNumber(int number) { m_comNumber = number; }
    // A device path that overrides ComNumber; empty to use ComNumber.
    void setDeviceName(const QString &path) { m_deviceName = path; }
    // The device that an open uses: the override, or /dev/ttyS(ComNumber-1).
    QString devicePath() const;
    // The line in use: the device path, or the virtual line's host end.
    QString portName() const { return m_line ? m_line->name() : devicePath(); }
    // Runs the port on this line instead of a device by path: the virtual line.
    void setBackend(std::unique_ptr<LineBackend> backend);

    bool AutoOpen() const { return m_autoOpen; }
    void setAutoOpen(bool on) { m_autoOpen = on; }

    bool Open() const { return m_line && m_line->isOpen(); }
    // Whether a lost line is being reopened quietly as soon as it is back.
    bool reopening() const { return m_retry.isActive(); }
    // true: opens now, synchronously; throws EBadId, EAlreadyOpen or
    // EAccessDenied and stays closed on failure. false: closes, discarding
    // bytes not yet sent or read.
    void setOpen(bool open);

    // HostPort. readByte throws EBufferIsEmpty when nothing waits. write opens
    // a closed port first when AutoOpen is on (throwing what the open throws),
    // and refuses a block larger than the free room with EOutputBufferTooSmall.
    std::uint8_t readByte() override;
    void write(const std::uint8_t *data, std::size_t size) override;

    qint64 bytesToWrite() const { return m_line ? m_line->bytesToWrite() : 0; }

    enum class Direction { Received, Sent };
    Q_ENUM(Direction)

signals:
    // Count unread bytes (1 to kMaxCount). Bytes a handler leaves unread are
    // announced again by a later event, even when nothing new arrives.
    void OnTriggerAvail(quint16 Count);
    // The device went away while open; the port is closed now. It is opened
    // again by the next write, and, unless it was a pseudo-terminal named by
    // its number, quietly as soon as the device is back.
    void OnLineLost(const QString &device);
    // Every byte that crosses the line: received ones once, when first
    // announced; sent ones per write. Costs nothing while unconnected.
    void traffic(keypad::TApdComPort::Direction direction, QByteArrayView bytes);

private:
    void openDevice();
    void closeDevice();
    void trigger();
    void scheduleTrigger();
    void traceReceived();
    void flushWrites();
    bool tracing() const;
    void attach(LineBackend *line);
    void lineLost(const QString &device);
    void retryOpen();

    std::unique_ptr<LineBackend> m_line;
    bool m_ownBackend = false; // a backend given from outside is kept across closes
    qint64 m_traced = 0; // unread bytes at the front that were traced already
    QString m_deviceName;
    int m_baud = 19200;
    int m_comNumber = 0;
    bool m_autoOpen = true;
    bool m_closing = false;
    bool m_inTrigger = false;
    bool m_triggerQueued = false;
    bool m_flushPending = false; // written during a handler, not yet on the device
    QTimer m_retry; // while the line is lost
};

// A port as a user names it: a path (/dev/ttyUSB0), a bare name (ttyUSB0) or
// COMn, which is /dev/ttyS(n-1). Empty for a name that can name no port: an
// empty one, or a COM number past the range of int.
QString resolvePortName(const QString &name);

} // namespace keypad
