// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// A line at the real line's speed: wraps any other line (a device, the
// virtual line) and lets bytes through no faster than the terminal's line
// carries them (kCharacterNs each: 240 bytes a second at 2400 8N1), in both
// directions, so that a host's timeouts behave as they will on the real line
// even where the kernel would move the bytes as fast as the machine allows.
#pragma once

#include "ByteRing.h"
#include "LineWrapper.h"

#include <QElapsedTimer>
#include <QTimer>

namespace keypad {

class PacedLine final : public LineWrapper {
    Q_OBJECT
public:
    PacedLine(std::unique_ptr<Line> inner, const LineLimits &limits, QObject *parent = nullptr);

    void close() override;
    // A pulled cable takes what is on it along: the bytes on their way out
    // are lost, and said to be.
    void unplug() override;

    // Only what has "arrived" on the paced line can be read.
    qint64 bytesAvailable() const override { return m_arrived; }
    bool getChar(char *c) override { return read(c, 1) == 1; }
    qint64 read(char *data, qint64 max) override;
    qint64 peek(char *data, qint64 max) const override { return inner().peek(data, std::min(max, m_arrived)); }

    qint64 bytesToWrite() const override { return m_out.size() + inner().bytesToWrite(); }
    void write(const char *data, qint64 size) override { m_out.push(data, size); }
    void flush() override { pace(); }
    // What has come through the paced line is announced by the pace itself.
    void takeWaiting() override {}
    void discardQueued() override;

protected:
    void innerReadyRead() override { pace(); }

private:
    void pace();
    void forget();

    ByteRing m_out;
    qint64 m_arrived = 0;      // inner bytes that have come through the paced line
    qint64 m_inBusyUntil = 0;  // on m_clock, ns: the last byte in has finished arriving
    qint64 m_outBusyUntil = 0; // and the last byte out has finished going
    bool m_inIdle = true;
    bool m_outIdle = true;
    QElapsedTimer m_clock;
    QTimer m_timer;
};

} // namespace keypad
