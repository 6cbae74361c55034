// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The virtual line: one open of the simulator's own pseudo-terminal pair.
// The port makes one at every open and drops it at close; the pair itself
// (and with it the host's path) lasts for the whole run.
//
// Like a real line with nobody at its far end, it carries nothing while no
// host holds it: what the panel writes then is dropped and reported, and
// the master (which reads as hung up then, once the last host's bytes are
// read) is not watched until a host opens, so that nothing wakes the
// process. The host's settings are looked at again before each data event
// and each flush, besides at every change the host makes.
#pragma once

#include "ByteRing.h"
#include "Line.h"

#include <QByteArray>

class QSocketNotifier;

namespace keypad {

class PseudoTerminalPair;

class VirtualLine final : public Line {
    Q_OBJECT
public:
    VirtualLine(PseudoTerminalPair &pair, const LineLimits &limits, QObject *parent = nullptr);
    ~VirtualLine() override;

    void open() override; // the pair exists already: starts moving bytes
    void close() override;
    [[gnu::hot]] bool isOpen() const override { return m_open; }
    QString name() const override;

    // The pair outlives every open of it: there is nothing to lose.
    bool canReturnAfterLoss() const override { return true; }
    std::optional<dev_t> deviceNumber() const override { return {}; }
    LineStatus status() const override;

    [[gnu::hot]] qint64 bytesAvailable() const override { return m_in.size(); }
    bool getChar(char *c) override;
    qint64 read(char *data, qint64 max) override;
    qint64 peek(char *data, qint64 max) const override { return m_in.peek(data, max); }
    [[gnu::hot]] qint64 bytesToWrite() const override { return m_out.size(); }
    qint64 unreadByHost() const override;
    // Dropped while no host holds the line; reported at the flush.
    void write(const char *data, qint64 size) override;
    void flush() override;
    void takeWaiting() override { readFromHost(); }
    void discardQueued() override;

private:
    bool readFromHost(); // true when bytes came
    void hostSent();     // the master side has something
    void writeToHost();
    void updateReading();
    void hostsLeft();
    void openedOrClosed();

    PseudoTerminalPair &m_pair;
    const int m_master;
    bool m_open = false;
    bool m_readPaused = false; // the receive buffer was full
    bool m_hungUp = false;     // the master said no host holds the line, and had nothing left to read
    bool m_lookedAt = false;   // in a data event, the host's settings just looked at
    ByteRing m_in;
    ByteRing m_out;
    QByteArray m_packet;  // one read from the master: a status byte, then the data
    QByteArray m_unheard; // written while no host held the line, not yet reported
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
};

} // namespace keypad
