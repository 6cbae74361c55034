// The virtual line: one open of the simulator's own pseudo-terminal pair.
// The port makes one at every open and drops it at close; the pair itself
// (and with it the host's path) lasts for the whole run. With no host
// attached nothing wakes the process.
#pragma once

#include "ByteRing.h"
#include "Line.h"

class QSocketNotifier;

namespace keypad {

class PseudoTerminalPair;

class VirtualLine : public Line {
    Q_OBJECT
public:
    VirtualLine(PseudoTerminalPair &pair, const LineLimits &limits, QObject *parent = nullptr);
    ~VirtualLine() override;

    void open() override; // the pair exists already: starts moving bytes
    void close() override;
    bool isOpen() const override { return m_open; }
    QString name() const override;

    // The pair outlives every open of it: there is nothing to lose.
    bool canReturnAfterLoss() const override { return true; }
    std::optional<dev_t> deviceNumber() const override { return {}; }
    LineStatus status() const override;

    qint64 bytesAvailable() const override { return m_in.size(); }
    bool getChar(char *c) override;
    qint64 peek(char *data, qint64 max) const override { return m_in.peek(data, max); }
    qint64 bytesToWrite() const override { return m_out.size(); }
    void write(const char *data, qint64 size) override { m_out.push(data, size); }
    void flush() override { writeToHost(); }
    void takeWaiting() override { readFromHost(); }
    void discardQueued() override;

private:
    void readFromHost();
    void hostSent(); // the master side has bytes
    void writeToHost();

    PseudoTerminalPair &m_pair;
    const int m_master;
    bool m_open = false;
    bool m_readPaused = false; // the receive buffer was full
    ByteRing m_in;
    ByteRing m_out;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
};

} // namespace keypad
