// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The WebSocket thread: Qt's WebSocket server and every WebSocket client
// live there, so that their sockets are not in the line's event loop and
// their writes are not on the line's thread. The gate hands each upgrade's
// socket over (WebSocketHub::take); the events reach the watchers as one
// journal reader on the line's thread (WebEventFeed), which hands each
// pass's events over in one queued call, a QByteArray shared by all.
//
//   HttpGate::webSocketArrived -> moveToThread ~> WebSocketHub::take -> QWebSocketServer (handshake)
//       -> HttpAccess (again) -> WebSocketClient + its WebSocketSession (moved to the line's thread)
//   EventJournal::fanOut -> WebEventFeed::catchUp -> flush ~> WebSocketHub::deliver -> each watching client
#pragma once

#include "app/EventJournal.h"

#include <QList>
#include <QObject>
#include <QPointer>

class QTcpSocket;
class QWebSocketServer;

namespace keypad {

class AccessGuard;
class ControlProtocol;
class HttpAccess;
class WebEventFeed;
class WebSocketClient;

// On the WebSocket thread.
class WebSocketHub final : public QObject {
    Q_OBJECT
public:
    // lineSide: an object on the line's thread that outlives the hub, for
    // the calls that go there.
    WebSocketHub(const HttpAccess &access, AccessGuard &guard, ControlProtocol &protocol, WebEventFeed &feed,
                 QObject *lineSide);
    ~WebSocketHub() override;

    // An upgrade the gate passed, already moved to this thread.
    void take(QTcpSocket *socket);
    void deliver(const QByteArray &events);
    void cutAll(const QString &why);

    void watch(WebSocketClient &client);
    void unwatch(WebSocketClient &client);
    void forget(WebSocketClient &client);

private:
    void acceptWebSockets();

    const HttpAccess &m_access; // judges only: what it reads is fixed once the run listens
    AccessGuard &m_guard;       // the line's thread's: its token only, read here
    ControlProtocol &m_protocol;
    WebEventFeed &m_feed;
    QObject *m_lineSide;
    QWebSocketServer *m_server;
    QList<QPointer<QTcpSocket>> m_handed; // until their WebSocket claims them
    QList<WebSocketClient *> m_clients;
    QList<WebSocketClient *> m_watching;
};

// On the line's thread: the WebSocket watchers as one reader of the journal.
class WebEventFeed final : public JournalReader {
public:
    explicit WebEventFeed(EventJournal &journal) : m_journal(journal) {}
    ~WebEventFeed();
    void setHub(WebSocketHub *hub) { m_hub = hub; }

    // One more watcher, from the journal's head; one fewer.
    void add();
    void remove();
    // Hands what the journal has beyond the last batch to the hub, now.
    void flush();

    quint64 journalPos() const override { return m_pos; }
    bool blocked() const override { return false; }
    void catchUp() override { flush(); }
    void cutBehind(const QString &why) override;

private:
    EventJournal &m_journal;
    WebSocketHub *m_hub = nullptr; // on the WebSocket thread: queued calls only
    int m_watchers = 0;
    bool m_reading = false; // a reader of the journal
    quint64 m_pos = 0;
};

} // namespace keypad
