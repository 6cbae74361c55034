// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// One client of the control channel on a WebSocket (/control): one request,
// answer or event per text message, the protocol unchanged. A watcher reads
// the run's journal of events as the socket clients do. Limits as there: a
// request at most a line's length, answers and events left unread up to a
// bound, then the client is told why and closed.
//
//   QWebSocket -> textMessageReceived -> [auth first, with a token] -> ControlProtocol::handle -> answer() -> message
//   EventJournal -> catchUp() -> one message per event line (then a pause of kEventPauseMs)
#pragma once

#include "app/ControlProtocol.h"
#include "app/EventJournal.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>

class QWebSocket;

namespace keypad {

class AccessGuard;

class WebSocketClient final : public QObject, public ControlClient, public JournalReader {
    Q_OBJECT
public:
    static constexpr qint64 kRoomBytes = 256 * 1024; // queued before it counts as blocked
    // After a write of events, the next waits this long, taking all that
    // came meanwhile: a hundred watchers cost the line a write each per
    // pause, not per event.
    static constexpr int kEventPauseMs = 10;
    static constexpr int kCloseGraceMs = 5000;

    // needsToken: its first message must be the run's token.
    WebSocketClient(std::unique_ptr<QWebSocket> socket, ControlProtocol &protocol, EventJournal &journal,
                    AccessGuard &guard, bool needsToken, QObject *parent);
    ~WebSocketClient() override;

    void answer(const QJsonObject &answer) override;
    void answerLine(const QByteArray &json) override;
    void startWatching() override;

    quint64 journalPos() const override { return m_journalPos; }
    bool blocked() const override;
    void catchUp() override;
    void cutBehind(const QString &why) override { cut(why); }

    void cut(const QString &why);

signals:
    void gone(keypad::WebSocketClient *client);

private:
    void received(const QString &message);
    void send(QByteArrayView json);
    void writeEvents(bool all);
    void stopWatching();
    void ended();

    std::unique_ptr<QWebSocket> m_socket;
    ControlProtocol &m_protocol;
    EventJournal &m_journal;
    AccessGuard *m_guard; // until the token is shown
    quint64 m_journalPos = 0;
    QTimer m_eventPause;
    bool m_watching = false;
    bool m_closing = false;
};

} // namespace keypad
