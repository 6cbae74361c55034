// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// A line that goes wrong where the run's fault plan says: wraps any line
// (device, virtual, network) and, for every byte each way, every "$OK" and
// every key press (writePress: the port says which bytes are presses), asks
// the FaultInjector and carries out its verdict. Host
// bytes are judged as they come off the line below and are then what the
// panel reads: lost, flipped or doubled. The panel's bytes are judged as it
// writes them: lost, flipped, doubled, or held back until a delayed reply
// is due, with what follows it kept behind it only because a line keeps its
// order. A freeze stops reading and holds everything written until it is
// over; an unplug takes the line below away (unplug(), so that its far end
// sees the hangup it would) and brings it back, with nothing to show for it
// but the bytes written meanwhile, which are lost as on a pulled cable.
//
// With nothing planned and nothing under way it only forwards, so a run
// without faults pays one test per call.
#pragma once

#include "ByteRing.h"
#include "LineWrapper.h"
#include "link/Fault.h"

#include <QElapsedTimer>
#include <QTimer>

#include <deque>

namespace keypad {

class FaultInjector;

class FaultLine final : public LineWrapper {
    Q_OBJECT
public:
    FaultLine(std::unique_ptr<Line> inner, FaultInjector &faults, const LineLimits &limits, QObject *parent = nullptr);

    // Opened during an unplug, the line below stays away until it is over.
    void open() override;
    void close() override;
    [[gnu::hot]] bool isOpen() const override { return m_pulled || inner().isOpen(); }

    [[gnu::hot]] qint64 bytesAvailable() const override { return m_engaged ? m_in.size() : inner().bytesAvailable(); }
    bool getChar(char *c) override { return read(c, 1) == 1; }
    qint64 read(char *data, qint64 max) override;
    qint64 peek(char *data, qint64 max) const override
    {
        return m_engaged ? m_in.peek(data, max) : inner().peek(data, max);
    }

    [[gnu::hot]] qint64 bytesToWrite() const override
    {
        return m_engaged ? qint64(m_held.size()) + inner().bytesToWrite() : inner().bytesToWrite();
    }
    void write(const char *data, qint64 size) override;
    void writePress(char code) override;
    void flush() override;
    void takeWaiting() override;
    void discardQueued() override;

protected:
    void innerReadyRead() override;

private:
    struct Held {
        char byte;
        qint64 dueNs; // on m_clock
    };

    void settle();
    bool pull();
    void pullAndAnnounce();
    void judgeAndSend(std::uint8_t byte, QByteArray &lost);
    void sent(const QByteArray &lost);
    void send(char byte, int delayMs, QByteArray &lost);
    void release();
    void scheduleRelease();
    void reportLost(const QByteArray &lost);
    void outageBegan(FaultKind kind);
    void outageEnded(FaultKind kind);
    void takeAway();

    FaultInjector &m_faults;
    const LineLimits m_limits;
    // Whether bytes go through the plan: faults planned, an outage under
    // way, or bytes of ours still to hand out.
    bool m_engaged = false;
    bool m_pulled = false;     // unplugged: this line stays open, the one below is away
    bool m_innerAway = false;  // and has been taken away
    bool m_full = false;       // judging stopped for want of room in m_in
    bool m_pullQueued = false; // a pull waits for the event loop
    ByteRing m_in;             // judged host bytes, as they arrived
    std::deque<Held> m_held;   // panel bytes not yet handed below, in line order
    QElapsedTimer m_clock;
    QTimer m_releaseTimer;
};

} // namespace keypad
