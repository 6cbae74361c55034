// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "WebSocketHub.h"

#include "HttpAccess.h"
#include "WebSocketClient.h"

#include "app/AccessToken.h"

#include <QNetworkRequest>
#include <QTcpSocket>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

namespace keypad {
namespace {

// The handshake's head, as the gate read it, for the WebSocket's second look.
HttpHead handshakeHead(const QWebSocket &socket)
{
    HttpHead head;
    head.method = "GET";
    head.path = socket.requestUrl().path().toUtf8();
    const QNetworkRequest request = socket.request();
    for (const QByteArray &name : request.rawHeaderList())
        head.fields.append(qMakePair(name.toLower(), request.rawHeader(name)));
    if (head.count("upgrade") == 0)
        head.fields.append(qMakePair(QByteArray("upgrade"), QByteArray("websocket")));
    return head;
}

} // namespace

WebSocketHub::WebSocketHub(const HttpAccess &access, AccessGuard &guard, ControlProtocol &protocol, WebEventFeed &feed,
                           QObject *lineSide)
    : m_access(access), m_guard(guard), m_protocol(protocol), m_feed(feed), m_lineSide(lineSide),
      m_server(new QWebSocketServer(QStringLiteral("keypad-sim"), QWebSocketServer::NonSecureMode, this))
{
    connect(m_server, &QWebSocketServer::newConnection, this, &WebSocketHub::acceptWebSockets);
}

WebSocketHub::~WebSocketHub()
{
    // The clients go with the hub, their sessions after it, on the line's thread.
    m_watching.clear();
    m_clients.clear();
}

void WebSocketHub::take(QTcpSocket *socket)
{
    socket->setParent(this);
    m_handed.removeAll(nullptr);
    m_handed.append(socket);
    m_server->handleConnection(socket);
}

void WebSocketHub::acceptWebSockets()
{
    while (m_server->hasPendingConnections()) {
        std::unique_ptr<QWebSocket> socket(m_server->nextPendingConnection());
        if (!socket)
            continue;
        // The gate judged the handshake; this is the second look, for one that
        // came some other way.
        const HttpHead head = handshakeHead(*socket);
        const HttpVerdict verdict = m_access.judge(head);
        if (verdict.status) {
            if (verdict.wrongToken) {
                QMetaObject::invokeMethod(
                    m_lineSide,
                    [&guard = m_guard, peer = socket->peerAddress().toString()] { guard.refused("--http", peer); },
                    Qt::QueuedConnection);
            }
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QString::fromUtf8(verdict.error.left(120)));
            socket.release()->deleteLater();
            continue;
        }
        // Qt's WebSocket leaves the TCP socket to whoever made it: it goes
        // with its client, after the WebSocket.
        QTcpSocket *tcp = nullptr;
        for (const QPointer<QTcpSocket> &candidate : std::as_const(m_handed)) {
            if (candidate && !candidate->property("keypad.claimed").toBool()
                && candidate->peerPort() == socket->peerPort() && candidate->peerAddress() == socket->peerAddress())
                tcp = candidate;
        }
        const QString peer = socket->peerAddress().toString();
        auto *client = new WebSocketClient(std::move(socket), *this, this);
        if (tcp) {
            tcp->setProperty("keypad.claimed", true);
            tcp->setParent(client);
            m_handed.removeAll(tcp);
        }
        // Made here, lives there: nothing calls it before it has moved.
        auto *session =
            new WebSocketSession(client, m_protocol, m_feed, m_guard, m_guard.required() && !verdict.tokenShown, peer);
        session->moveToThread(m_lineSide->thread());
        QMetaObject::invokeMethod(
            m_lineSide, [lineSide = m_lineSide, session] { session->setParent(lineSide); }, Qt::QueuedConnection);
        client->setSession(session);
        m_clients.append(client);
    }
}

void WebSocketHub::deliver(const QByteArray &events)
{
    // A copy: a client cut while it is handed its share leaves the list.
    const QList<WebSocketClient *> watching = m_watching;
    for (WebSocketClient *client : watching) {
        if (m_watching.contains(client))
            client->deliver(events);
    }
}

void WebSocketHub::cutAll(const QString &why)
{
    const QList<WebSocketClient *> watching = m_watching;
    for (WebSocketClient *client : watching)
        client->cut(why);
}

void WebSocketHub::watch(WebSocketClient &client) { m_watching.append(&client); }

void WebSocketHub::unwatch(WebSocketClient &client) { m_watching.removeOne(&client); }

void WebSocketHub::forget(WebSocketClient &client)
{
    unwatch(client);
    m_clients.removeOne(&client);
}

WebEventFeed::~WebEventFeed()
{
    if (m_reading)
        m_journal.removeReader(*this);
}

void WebEventFeed::add()
{
    ++m_watchers;
    if (!m_reading) {
        m_journal.addReader(*this);
        m_reading = true;
        m_pos = m_journal.head();
    } else {
        flush();
    }
}

void WebEventFeed::remove()
{
    if (--m_watchers == 0 && std::exchange(m_reading, false))
        m_journal.removeReader(*this);
}

void WebEventFeed::flush()
{
    if (!m_reading || !m_hub)
        return;
    const QByteArrayView events = m_journal.from(m_pos);
    if (events.isEmpty())
        return;
    m_pos = m_journal.head();
    QMetaObject::invokeMethod(
        m_hub, [hub = m_hub, batch = events.toByteArray()] { hub->deliver(batch); }, Qt::QueuedConnection);
}

void WebEventFeed::cutBehind(const QString &why)
{
    // Cannot happen while every pass hands all it has; the watchers go
    // one by one, as their sessions hear of it.
    m_reading = false;
    m_journal.removeReader(*this);
    if (m_hub)
        QMetaObject::invokeMethod(
            m_hub, [hub = m_hub, why] { hub->cutAll(why); }, Qt::QueuedConnection);
}

} // namespace keypad
