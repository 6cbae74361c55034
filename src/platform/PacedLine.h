// A line at the real line's speed: wraps another line and lets bytes through
// no faster than 2400 baud with 8N1 framing (ten bit times a byte, 240 bytes
// a second), in both directions. For a virtual line, where the kernel would
// otherwise move them as fast as the machine allows, so that a host's
// timeouts behave as they will on the real line.
#pragma once

#include "ByteRing.h"
#include "LineBackend.h"

#include <QElapsedTimer>
#include <QTimer>

#include <memory>

namespace keypad {

class PacedLine : public LineBackend {
    Q_OBJECT
public:
    static constexpr qint64 kByteNs = 1'000'000'000LL * 10 / 2400; // start, 8 data, stop bits

    PacedLine(std::unique_ptr<LineBackend> inner, int sendCapacity, QObject *parent = nullptr);

    void open() override { m_inner->open(); }
    void close() override;
    bool isOpen() const override { return m_inner->isOpen(); }
    QString name() const override { return m_inner->name(); }

    // Only what has "arrived" on the paced line can be read.
    qint64 bytesAvailable() const override { return m_arrived; }
    bool getChar(char *c) override;
    qint64 peek(char *data, qint64 max) const override { return m_inner->peek(data, std::min(max, m_arrived)); }

    qint64 bytesToWrite() const override { return m_out.size() + m_inner->bytesToWrite(); }
    void write(const char *data, qint64 size) override { m_out.push(data, size); }
    void flush() override { pace(); }
    // What has come through the paced line is announced by the pace itself.
    void pullNow() override {}

private:
    void pace();

    std::unique_ptr<LineBackend> m_inner;
    ByteRing m_out;
    qint64 m_arrived = 0; // inner bytes that have come through the paced line
    qint64 m_inFree = 0;  // ns on m_clock when the last byte in is through
    qint64 m_outFree = 0; // and the last byte out
    bool m_inIdle = true;
    bool m_outIdle = true;
    QElapsedTimer m_clock;
    QTimer m_timer;
};

} // namespace keypad
