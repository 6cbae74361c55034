// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The network line: one open of the line over the simulator's NetworkListener.
// The port makes one at every open and drops it at close; the listener (and
// with it the host's URL and its connection) lasts for the whole run. The
// line holds the port's two buffers; the listener fills and drains them as
// the host sends and reads. Bytes written while no host is connected reach
// nobody: they are dropped and reported, never kept for the next host.
#pragma once

#include "ByteRing.h"
#include "Line.h"
#include "NetworkListener.h"

#include <deque>

namespace keypad {

class NetworkLine final : public Line, private NetworkLineEnd {
    Q_OBJECT
public:
    NetworkLine(NetworkListener &listener, const LineLimits &limits, QObject *parent = nullptr);
    ~NetworkLine() override;

    void open() override; // the listener exists already: starts moving bytes
    void close() override;
    // The host's connection stays, as a serial server's does when the cable at
    // its serial port is pulled; what it sends meanwhile is lost to that.
    void unplug() override;
    [[gnu::hot]] bool isOpen() const override { return m_open; }
    QString name() const override;

    // The listener outlives every open of it: there is nothing to lose.
    bool canReturnAfterLoss() const override { return true; }
    std::optional<dev_t> deviceNumber() const override { return {}; }
    LineStatus status() const override;

    [[gnu::hot]] qint64 bytesAvailable() const override { return m_in.size(); }
    bool getChar(char *c) override { return read(c, 1) == 1; }
    qint64 read(char *data, qint64 max) override;
    qint64 peek(char *data, qint64 max) const override { return m_in.peek(data, max); }
    ReceivedRun receivedRun() const override;
    [[gnu::hot]] qint64 bytesToWrite() const override { return m_out.size(); }
    void write(const char *data, qint64 size) override;
    void flush() override;
    void takeWaiting() override;
    void discardQueued() override;

private:
    // What the listener does with the line.
    [[gnu::hot]] qint64 receiveRoom() const override { return m_in.room(); }
    qint64 receivedWaiting() const override { return m_in.size(); }
    char *receiveSpace(qint64 *room) override { return m_in.back(room); }
    void received(qint64 n) override;
    qint64 receive(QByteArrayView data, const std::optional<LineSettings> &hostSettings) override;
    [[gnu::hot]] void hostSent() override { readyRead(); }
    [[gnu::hot]] qint64 unsent() const override { return m_out.size(); }
    [[gnu::hot]] const char *unsentFront(qint64 *n) const override { return m_out.front(n); }
    [[gnu::hot]] void sent(qint64 n) override { m_out.drop(n); }
    void purgeUnsent() override { m_out.clear(); }
    void hostLeft() override;

    void closeFor(const char *why);
    void dropped(QByteArrayView bytes);
    void forgetReceived();

    NetworkListener &m_listener;
    bool m_open = false;
    ByteRing m_in;
    ByteRing m_out;
    // Where in the host's stream its settings changed, for the bytes still
    // in m_in: bytes from `from` on came under `settings`. Empty on a line
    // that never tells settings.
    struct SettingsRun {
        qint64 from;
        std::optional<LineSettings> settings;
    };
    std::deque<SettingsRun> m_runs;
    qint64 m_received = 0; // the host's bytes put into m_in, ever
    qint64 m_taken = 0;    // and taken from it
};

} // namespace keypad
