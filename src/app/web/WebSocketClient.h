// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// One client of the control channel on a WebSocket (/control): one request,
// answer or event per text message, the protocol unchanged. It is two
// halves, so that a hundred watchers cost the line's thread nothing per
// socket: the WebSocket itself (WebSocketClient) lives on the WebSocket
// thread and does all the writing; its session (WebSocketSession) lives on
// the line's thread and talks to the protocol. They meet only by queued
// calls. A watcher's events come from the run's one journal, a batch at a
// time for all of them (WebEventFeed, WebSocketHub). Limits as on the
// socket transports: a request at most a line's length, answers and events
// left unread up to a bound, then the client is told why and closed.
//
//   QWebSocket -> WebSocketClient::received ~> WebSocketSession::received -> [auth] -> ControlProtocol::handle
//   ControlProtocol -> WebSocketSession::answerLine ~> WebSocketClient::answerLine -> message
//   WebSocketHub::deliver -> WebSocketClient::deliver -> one message per event line (then a pause of kEventPauseMs)
//   (~> a queued call to the other thread)
#pragma once

#include "app/ControlProtocol.h"

#include <QList>
#include <QObject>
#include <QTimer>

#include <memory>

class QWebSocket;

namespace keypad {

class AccessGuard;
class WebEventFeed;
class WebSocketHub;
class WebSocketSession;

// The WebSocket thread's half.
class WebSocketClient final : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kRoomBytes = 256 * 1024; // queued before it counts as blocked
    // After a write of events, the next waits this long, taking all that
    // came meanwhile: a write each per pause, not per event.
    static constexpr int kEventPauseMs = 10;
    static constexpr int kCloseGraceMs = 5000;

    WebSocketClient(std::unique_ptr<QWebSocket> socket, WebSocketHub &hub, QObject *parent);
    ~WebSocketClient() override;

    // Its session, on the line's thread: every request goes there.
    void setSession(WebSocketSession *session) { m_session = session; }

    // From the session:
    void answerLine(const QByteArray &json);
    void startWatching();
    // The last message, then the close.
    void farewell(const QByteArray &json, const QString &why);
    // The session is done with it: nothing more comes from there.
    void release();

    // From the hub: the events of a pass, as lines.
    void deliver(const QByteArray &events);
    // Ends the connection with this reason (said through the session, which
    // knows the seq to give).
    void cut(const QString &why);

private:
    void received(const QString &message);
    void send(QByteArrayView json);
    bool blocked() const;
    void catchUp();
    void writeEvents(bool all);
    void stopWatching();
    void ended();

    std::unique_ptr<QWebSocket> m_socket;
    WebSocketHub &m_hub;
    WebSocketSession *m_session = nullptr; // on the line's thread: queued calls only
    QList<QByteArray> m_events;            // batches not yet written, the first from m_eventsAt on
    qsizetype m_eventsAt = 0;
    qint64 m_eventBytes = 0; // unwritten, in m_events
    QTimer m_eventPause;
    bool m_watching = false;
    bool m_cutting = false; // told the session; the farewell is on its way
    bool m_closing = false;
    bool m_ended = false;
};

// The line's thread's half: the protocol's client.
class WebSocketSession final : public QObject, public ControlClient {
    Q_OBJECT
public:
    // needsToken: its first message must be the run's token.
    WebSocketSession(WebSocketClient *client, ControlProtocol &protocol, WebEventFeed &feed, AccessGuard &guard,
                     bool needsToken, const QString &peer);
    ~WebSocketSession() override;

    // From the client:
    void received(const QByteArray &line);
    void cut(const QString &why);
    // Its WebSocket is closed: the last call from there.
    void gone();

    void answer(const QJsonObject &answer) override;
    void answerLine(const QByteArray &json) override;
    void startWatching() override;

private:
    template <typename Call>
    void toClient(Call call);
    void stopWatching();

    WebSocketClient *m_client; // on the WebSocket thread: queued calls only, none after release()
    ControlProtocol &m_protocol;
    WebEventFeed &m_feed;
    AccessGuard *m_guard; // until the token is shown
    QString m_peer;
    bool m_watching = false;
    bool m_closing = false;
    bool m_gone = false;
};

} // namespace keypad
