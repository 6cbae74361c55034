// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The serial port component: the one owner of the line. It builds its line
// through a LineFactory (the device its path names, unless main composes
// another stack) at every open from the closed state, announces received
// bytes on the event thread as OnTriggerAvail(Count), hands them out one at a
// time, and queues writes in a bounded output buffer that it pushes to the
// line at once, or, for a handler, as soon as the handler reads again or
// returns (Handling): the port alone decides when bytes go out.
//
// Every failing call throws an EAPDException and leaves the port as it was
// before the call (closed after a failed open; nothing queued after a refused
// write).
#pragma once

#include "ByteRing.h"
#include "Line.h"
#include "link/HostPort.h"
#include "platform/ApdErrors.h"
#include "platform/ListenedSignal.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

namespace keypad {

class TApdComPort final : public QObject, public HostPort {
    Q_OBJECT
public:
    static constexpr qint64 kBurstNs = 2'000'000; // longest run of events without a pass of the event loop
    // An event of fewer bytes is a request, not part of a burst: the line is
    // not asked again after it, since the host waits for the answer and what
    // it sends next comes with the next event (asking finds nothing, one
    // system call per request for nothing).
    static constexpr qint64 kBurstBytes = 64;
    static constexpr int kRetryMs = 1000;         // between quiet reopens of a lost line

    // factory: builds the line at each open; empty for the device by path.
    explicit TApdComPort(LineFactory factory = {}, QObject *parent = nullptr);
    ~TApdComPort() override; // closes, throwing pending bytes away

    // Settings take effect at the next open.
    int Baud() const { return m_baud; }
    void setBaud(int baud) { m_baud = baud; }
    int ComNumber() const { return m_comNumber; }
    void setComNumber(int number) { m_comNumber = number; }
    // A device path that overrides ComNumber; empty to use ComNumber.
    void setDeviceName(const QString &path) { m_deviceName = path; }
    // The device that an open uses: the override, or /dev/ttyS(ComNumber-1);
    // empty when neither names one.
    QString devicePath() const;
    // The line in use (or last tried): its device path, or the virtual line's host end.
    QString portName() const { return m_line ? m_line->name() : devicePath(); }

    bool AutoOpen() const { return m_autoOpen; }
    void setAutoOpen(bool on) { m_autoOpen = on; }

    bool Open() const { return m_line && m_line->isOpen(); }
    // Whether a lost line is being reopened quietly as soon as it is back.
    bool reopening() const { return m_retry.isActive(); }
    // true: opens now, synchronously; throws EBadId, EAlreadyOpen,
    // EAccessDenied, ELineLost or ENotTheLostDevice and stays closed on
    // failure. false: closes, discarding bytes not yet sent or read.
    void setOpen(bool open);

    // What the line says of itself and its host; empty before any line was made.
    LineStatus lineStatus() const { return m_status; }
    // Drops what is queued on the line in both directions, unread bytes too.
    void discardQueued();

    // While one lives, a handler runs: what it writes waits until it reads
    // again or returns, so that the bytes of one reply leave together, and
    // before anything else of its event is shown. The port holds one over
    // its data-available event; a dispatcher holds one over the handler
    // proper, which ends first.
    class Handling {
    public:
        explicit Handling(TApdComPort &port) : m_port(port) { ++m_port.m_handlers; }
        ~Handling()
        {
            --m_port.m_handlers;
            m_port.sendWritten();
        }
        Handling(const Handling &) = delete;
        Handling &operator=(const Handling &) = delete;

    private:
        TApdComPort &m_port;
    };

    // From holdWritten to sendHeld, what handlers write waits past their own
    // Handlings: a control client's answer goes out before the line carries
    // the key it pressed (the client waits for the one, the host reads the
    // other whenever it comes). holdsWritten: bytes wait for sendHeld.
    void holdWritten() { ++m_holds; }
    void sendHeld()
    {
        --m_holds;
        sendWritten();
    }
    bool holdsWritten() const { return m_holds > 0 && m_flushPending; }

    // HostPort. readByte throws EBufferIsEmpty when nothing waits. write opens
    // a closed port first when AutoOpen is on (throwing what the open throws),
    // and refuses a block larger than the free room with EOutputBufferTooSmall.
    std::uint8_t readByte() override;
    void write(const std::uint8_t *data, std::size_t size) override;
    // A key's code, written as write() writes it; the line is told it is a
    // press (Line::writePress).
    void writePress(std::uint8_t code);

    qint64 bytesToWrite() const { return m_line ? m_line->bytesToWrite() : 0; }
    qint64 unreadByHost() const { return m_line ? m_line->unreadByHost() : 0; }

    enum class Direction { Received, Sent };
    Q_ENUM(Direction)

    // The receive handler, told of Count unread bytes (1 to
    // LineLimits::receiveCapacity). Bytes it leaves unread are announced
    // again by a later event, even when nothing new arrives. One handler, as
    // the component's event property holds one, called directly: this is the
    // call every request makes.
    using TriggerAvailEvent = std::function<void(quint16 Count)>;
    void setOnTriggerAvail(TriggerAvailEvent handler) { m_onTriggerAvail = std::move(handler); }

signals:
    // The device went away while open; the port is closed now. Unless it was
    // a pseudo-terminal (which never comes back, whatever path named it), the
    // same device is opened again by the next write, or quietly as soon as it
    // is back; another device at the same path never is.
    void OnLineLost(const QString &device);
    // Every byte that crosses the line: received ones once, when first
    // announced; sent ones per write. Costs nothing while unconnected.
    void traffic(keypad::TApdComPort::Direction direction, QByteArrayView bytes);
    void lineStatusChanged();
    // Passed on from the line: what it reports of itself.
    void lineReported(const keypad::Event &event);

protected:
    void connectNotify(const QMetaMethod &signal) override;
    void disconnectNotify(const QMetaMethod &signal) override;

private:
    void openLine();
    void closeLine();
    void trigger();
    void scheduleTrigger();
    void traceReceived();
    bool readyToWrite(const std::uint8_t *data, std::size_t size);
    void handOver();
    void sendWritten();
    bool tracing() const;
    void attach(Line *line);
    void updateStatus();
    void lineLost(const QString &device);
    void retryOpen();
    qint64 unread() const { return m_rx.size() + m_line->bytesAvailable(); }
    void forgetReceived();

    LineFactory m_factory;
    std::unique_ptr<Line> m_line;    // kept after a failed open or a loss, closed, for its status
    std::unique_ptr<Line> m_retired; // the one before, closed
    LineStatus m_status;
    // Where the received bytes traced so far end, counted as readSoFar is:
    // the bytes read since then are not counted one by one on the way.
    qint64 m_tracedEnd = 0;
    qint64 m_taken = 0; // bytes taken from the line into m_rx, ever
    qint64 readSoFar() const { return m_taken - m_rx.size(); }
    // Announced bytes taken from the line in one block, handed out one at a
    // time: a byte costs no call down the line stack. Only what a handler was
    // told of is taken early, so the line holds all the rest, as it would.
    ByteRing m_rx{kLineLimits.receiveCapacity};
    qint64 m_announcedBelow = 0; // announced bytes still in the line
    QString m_deviceName;
    int m_baud = 19200;
    int m_comNumber = 0;
    bool m_autoOpen = true;
    bool m_closing = false;
    bool m_opening = false;
    bool m_inTrigger = false;
    bool m_triggerQueued = false;
    ListenedSignal m_traffic;    // whether traffic() has receivers
    TriggerAvailEvent m_onTriggerAvail;
    int m_handlers = 0;          // Handlings alive
    int m_holds = 0;             // holdWritten not yet ended by sendHeld
    bool m_flushPending = false; // written during a handler, not yet on the device
    // After a loss: only the device lost may be opened, and none at all when
    // it cannot come back.
    bool m_lost = false;
    bool m_lostForGood = false;
    std::optional<dev_t> m_lostDevice;
    QString m_lostName;
    QTimer m_retry; // while the line is lost
};

// A port as a user names it: a path (/dev/ttyUSB0), a bare name (ttyUSB0) or
// COMn, which is /dev/ttyS(n-1). Empty for a name that can name no port: an
// empty one, or a COM number past the range of int.
QString resolvePortName(const QString &name);

} // namespace keypad
