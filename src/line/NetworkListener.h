// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The network line's lasting part: the listening socket, made once by main
// and kept for the whole run (as the virtual line's pair is), so that its URL
// stays valid however often the port opens and closes the line over it, and
// the one host connected to it, with its protocol: raw bytes, or Telnet with
// the COM-PORT-OPTION through the Rfc2217Server engine.
//
//   host -> socket -> [engine: data | answers | changes] -> the open line's receive buffer
//   the open line's send buffer -> [engine: escaped] -> socket -> host
//   engine answers -> socket (ahead of data)
//
// One host at a time, as on a serial line: another connection while one is
// open is closed at once and reported. The host going away is the host
// closing the line; the next connection is a new session. A host that has
// only stopped sending (a half-close) may still be reading: it holds the
// line until what it sent is handled and the answers are out, for a grace
// at most, or until the next host comes. Every buffer is
// bounded: the host's bytes are read only while the line has room for them
// (the kernel holds the rest, and so holds the host back), answers wait in
// a small backlog, and the kernel's queue toward the host is kept small, so
// a host that never reads fills the port's output buffer as a stalled line
// does. With no line open (the port closed) the host is still served its
// answers; its data has nowhere to go and is dropped and reported.
#pragma once

#include "link/Event.h"
#include "link/LineLoss.h"
#include "link/Rfc2217Server.h"
#include "link/Telnet.h"
#include "platform/LineStatus.h"
#include "platform/NetworkAddress.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <array>
#include <memory>

class QSocketNotifier;

namespace keypad {

// The line open over the listener, as the listener fills and drains it: the
// host's bytes go to its receive side, and its send side is what goes to the
// host. The listener knows the line by this alone.
class NetworkLineEnd {
public:
    // The receive side: room for the host's bytes, and those not yet taken.
    virtual qint64 receiveRoom() const = 0;
    virtual qint64 receivedWaiting() const = 0;
    // Raw bytes are read straight into the line: at most *room of them here,
    // then received() says how many came.
    virtual char *receiveSpace(qint64 *room) = 0;
    virtual void received(qint64 n) = 0;
    // Bytes with the host's settings they were sent under; returns what fit.
    virtual qint64 receive(QByteArrayView data, const std::optional<LineSettings> &hostSettings) = 0;
    // Announces what was received.
    virtual void hostSent() = 0;

    // The send side: what the terminal wrote, oldest first, at most *n at once.
    virtual qint64 unsent() const = 0;
    virtual const char *unsentFront(qint64 *n) const = 0;
    virtual void sent(qint64 n) = 0;
    virtual void purgeUnsent() = 0; // as the host asked
    // The host went away: what was for it is nobody's, and said to be lost.
    virtual void hostLeft() = 0;

protected:
    ~NetworkLineEnd() = default;
};

class NetworkListener final : public QObject {
    Q_OBJECT
public:
    enum class Protocol { Raw, Rfc2217 };

    static constexpr qsizetype kReadChunk = 8192;     // read from the host at a time, at most
    static constexpr qsizetype kAnswerBacklog = 4096; // answers not yet sent; beyond, the host is not read
    static constexpr int kSendBuffer = 8192;          // the kernel's queue toward the host (it doubles it)
    static constexpr int kHalfCloseGraceMs = 2000;    // for a host that stopped sending to read its answers
    static constexpr int kQuietMs = 250;              // with nothing written for so long, its answers are out
    static constexpr int kResumeAcceptingMs = 100;    // after running out of descriptors
    // Dropped at once after a reset before the event loop has its turn again:
    // more than the kernel's queues on both ends of a local connection hold.
    static constexpr qint64 kDiscardAtOnce = 64 * 1024 * 1024;

    // Listens at address; throws an EAPDException with the system's reason
    // if it cannot.
    NetworkListener(const ListenAddress &address, Protocol protocol, QObject *parent = nullptr);
    ~NetworkListener() override;

    // "socket://127.0.0.1:PORT" or "rfc2217://[::1]:PORT": what a host opens.
    QString url() const { return m_url; }
    int port() const { return m_port; }
    LineStatus status() const { return m_status; }
    bool hostConnected() const { return m_host >= 0; }

    // For the line open over the listener (one at a time).
    void attach(NetworkLineEnd *line);
    // why: what the host's bytes are lost to until a line is attached again.
    void detach(NetworkLineEnd *line, const char *why = kPortClosed);
    // Sends answers, then the line's queued bytes, as far as the host takes them.
    void send();
    // One read of what the host has sent, without announcing it.
    void takeWaiting();
    // The line took bytes: it may have room again, or be empty.
    void lineTook();
    // The terminal wrote for the host.
    void lineWrote() { m_wrote = true; }
    // Drops everything the host has sent so far, however much the kernel
    // holds (its answers are still given); what it sends next is handled.
    void discardWaiting();

signals:
    void statusChanged();
    void reported(const keypad::Event &event);

private:
    void acceptHosts();
    void startSession(int fd);
    void endSession();
    void forgetSession();
    void hostReadable();
    qint64 readFromHost(); // bytes that reached the line's receive buffer
    qint64 takeTelnet(const char *bytes, qint64 size);
    void dropReceived(QByteArrayView data);
    void discardStale();
    void inputEnded();
    void endIfDone();
    qint64 msSinceSent() const; // since the kernel last sent the host anything, or 0
    bool sendBytes(const char *data, qint64 size, qint64 *sent);
    bool sendWhole(QByteArray &bytes);
    void updateNotifiers();
    static void setWatching(QSocketNotifier *notifier, bool &on, bool wanted);
    void updateStatus();
    void showStatus(const Rfc2217Server::HostState &host);
    void queueAnswer(const QByteArray &answer);
    bool suspended() const;

    Protocol m_protocol;
    QString m_url;
    int m_port = 0;
    int m_listenFd = -1;
    QSocketNotifier *m_listenNotifier = nullptr;
    QTimer m_resumeAccepting;

    int m_host = -1;
    QSocketNotifier *m_hostRead = nullptr;
    QSocketNotifier *m_hostWrite = nullptr;
    // As the two notifiers are set: kept here, as asking a notifier (or
    // setting it as it is) reads its private data, a page of its own.
    bool m_hostReadOn = false;
    bool m_hostWriteOn = false;
    bool m_inputEnded = false;  // the host sent its end: it may still read
    qint64 m_hostBytesRead = 0; // from this host's connection, all told
    qint64 m_staleLeft = 0;     // of what it sent before a reset, not yet read and dropped
    QTimer m_halfClose;
    QTimer m_quiet;
    QElapsedTimer m_clock;
    qint64 m_lastWriteMs = -kQuietMs;
    bool m_wrote = false;                    // since m_lastWriteMs was taken
    std::unique_ptr<Rfc2217Server> m_engine; // for the RFC 2217 protocol
    QByteArray m_answers;                    // whole Telnet sequences, not yet sent
    // Raw bytes taken from the send buffer at a time to escape for Telnet.
    static constexpr qint64 kStageChunk = 1024;
    std::array<char, telnet::escapedSize(kStageChunk)> m_staging; // data escaped for the wire,
    qsizetype m_stagingSize = 0;                                   // from m_stagingSent on not yet sent
    qsizetype m_stagingSent = 0;

    NetworkLineEnd *m_line = nullptr;
    const char *m_lossReason = kPortClosed; // with no line attached
    LineStatus m_status;
};

} // namespace keypad
