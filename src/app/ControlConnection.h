// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// One client of the control socket: a non-blocking descriptor, its request
// lines and what it has not read yet. Requests are answered in the pass of
// the event loop that read them; a client that falls a bounded amount behind
// in reading is told why, then closed, and never slows the others or the line.
//
//   socket -> readable() -> lines -> ControlProtocol::handle -> answer() -> flush() -> socket
//   a watcher's events come from the shared journal: written by flush(), never copied per watcher
#pragma once

#include "AccessToken.h"
#include "ControlProtocol.h"
#include "EventJournal.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>

class QSocketNotifier;

namespace keypad {

class ControlConnection;

// All a connection needs of the listener that accepted it.
class ConnectionOwner {
public:
    virtual ControlProtocol &protocol() = 0;
    virtual EventJournal &journal() = 0;
    // It was cut and waits for its client to read why: look again later.
    virtual void connectionClosing(ControlConnection &connection) = 0;
    // Its descriptor is closed; the owner deletes it later.
    virtual void connectionClosed(ControlConnection &connection) = 0;

protected:
    ~ConnectionOwner() = default;
};

class ControlConnection final : public QObject, public ControlClient, public JournalReader {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxLine = 64 * 1024;  // longest request, newline not counted
    static constexpr qint64 kMaxUnread = 1024 * 1024; // answers a client may leave unread
    static constexpr int kCloseGraceMs = 5000;        // for a cut client to read why

    ControlConnection(int fd, ConnectionOwner &owner, QObject *parent);
    ~ControlConnection() override;

    // Its first request must be the run's token (a TCP client when the run
    // has one); peer names the client in the refusal.
    void requireToken(AccessGuard &guard, const QString &peer);

    void answer(const QJsonObject &answer) override;
    void answerLine(const QByteArray &json) override;
    void startWatching() override;

    bool watching() const { return m_watching; }
    bool isClosed() const { return m_fd < 0; }
    bool isClosing() const { return m_closing && m_fd >= 0; }
    // The kernel said the socket is full: nothing to write until it says otherwise.
    bool blocked() const override;
    // Where this watcher is in the journal of events.
    quint64 journalPos() const override { return m_journalPos; }
    void catchUp() override { flush(); }
    void cutBehind(const QString &why) override { cut(why, true); }
    // Bytes this client has yet to read, answers and events.
    qint64 behind() const;

    // Writes as much as the socket takes now, without waiting.
    void flush();
    // Ends the connection with a last line that says why; closed once that is
    // read, or soon. dropUnread: what the client has not read is dropped,
    // except the rest of a line it has part of.
    void cut(const QString &why, bool dropUnread);
    void close();
    // Whether a cut connection has had its last chance to read the reason.
    bool closingExpired() const { return m_closing && m_closeDeadline.hasExpired(); }

private:
    void readable();
    void takeLines();
    void endOfInput();
    void handleLine(QByteArrayView line);
    // Sends bytes; false when the connection failed and is closed now.
    bool send(const char *data, qsizetype size, qsizetype *sent);
    void finishIfDone();

    ConnectionOwner &m_owner;
    AccessGuard *m_guard = nullptr; // until the token is shown
    QString m_peer;
    int m_fd;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QByteArray m_in;
    QByteArray m_out; // answers not yet written, from m_outSent on
    qsizetype m_outSent = 0;
    quint64 m_journalPos = 0;
    bool m_watching = false;
    bool m_midLine = false;   // the client has part of a line
    bool m_batch = false;     // answering the lines of one read: write once at its end
    bool m_inputDone = false; // the client shut down its writing side
    bool m_closing = false;
    QDeadlineTimer m_closeDeadline;
};

} // namespace keypad
