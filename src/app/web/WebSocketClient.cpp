// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "WebSocketClient.h"

#include "WebSocketHub.h"

#include "app/AccessToken.h"
#include "app/ControlConnection.h"
#include "app/EventJournal.h"

#include <QJsonDocument>
#include <QTimer>
#include <QWebSocket>

namespace keypad {

WebSocketClient::WebSocketClient(std::unique_ptr<QWebSocket> socket, WebSocketHub &hub, QObject *parent)
    : QObject(parent), m_socket(std::move(socket)), m_hub(hub)
{
    m_socket->setMaxAllowedIncomingMessageSize(ControlConnection::kMaxLine);
    m_socket->setMaxAllowedIncomingFrameSize(ControlConnection::kMaxLine);
    connect(m_socket.get(), &QWebSocket::textMessageReceived, this, &WebSocketClient::received);
    connect(m_socket.get(), &QWebSocket::binaryMessageReceived, this,
            [this](const QByteArray &message) { received(QString::fromUtf8(message)); });
    connect(m_socket.get(), &QWebSocket::bytesWritten, this, [this] {
        if (m_watching && !blocked())
            catchUp();
    });
    m_eventPause.setSingleShot(true);
    m_eventPause.setInterval(kEventPauseMs);
    connect(&m_eventPause, &QTimer::timeout, this, [this] {
        if (m_watching && !blocked())
            catchUp();
    });
    connect(m_socket.get(), &QWebSocket::disconnected, this, &WebSocketClient::ended);
}

WebSocketClient::~WebSocketClient()
{
    // A WebSocket closing as it goes still signals: not to a client half gone.
    m_socket->disconnect(this);
}

void WebSocketClient::received(const QString &message)
{
    if (m_closing || m_cutting)
        return;
    QByteArray line = message.toUtf8().trimmed();
    if (line.isEmpty())
        return;
    QMetaObject::invokeMethod(
        m_session, [session = m_session, line = std::move(line)] { session->received(line); }, Qt::QueuedConnection);
}

void WebSocketClient::answerLine(const QByteArray &json)
{
    if (m_closing || m_cutting)
        return;
    writeEvents(true); // the events so far go first, in the order they happened
    send(json);
    if (m_socket->bytesToWrite() > ControlConnection::kMaxUnread + EventJournal::kMaxReaderLag)
        cut(QStringLiteral("more than %1 bytes of answers unread; closing").arg(ControlConnection::kMaxUnread));
}

void WebSocketClient::send(QByteArrayView json) { m_socket->sendTextMessage(QString::fromUtf8(json)); }

void WebSocketClient::startWatching()
{
    if (m_watching || m_closing || m_cutting)
        return;
    m_watching = true;
    m_hub.watch(*this);
}

bool WebSocketClient::blocked() const { return m_eventPause.isActive() || m_socket->bytesToWrite() >= kRoomBytes; }

void WebSocketClient::deliver(const QByteArray &events)
{
    if (!m_watching)
        return;
    m_events.append(events);
    m_eventBytes += events.size();
    if (m_eventBytes > EventJournal::kMaxReaderLag)
        return cut(readerBehindText());
    if (!blocked())
        catchUp();
}

void WebSocketClient::catchUp()
{
    if (!m_watching || m_eventBytes == 0)
        return;
    writeEvents(false);
    m_eventPause.start();
}

void WebSocketClient::writeEvents(bool all)
{
    while (m_watching && !m_events.isEmpty() && (all || !blocked())) {
        const QByteArrayView events(m_events.constFirst());
        const qsizetype end = events.indexOf('\n', m_eventsAt);
        send(events.sliced(m_eventsAt, end - m_eventsAt));
        m_eventBytes -= end + 1 - m_eventsAt;
        m_eventsAt = end + 1;
        if (m_eventsAt == events.size()) {
            m_events.removeFirst();
            m_eventsAt = 0;
        }
    }
}

void WebSocketClient::stopWatching()
{
    if (!std::exchange(m_watching, false))
        return;
    m_hub.unwatch(*this);
    m_events.clear();
    m_eventsAt = 0;
    m_eventBytes = 0;
}

void WebSocketClient::cut(const QString &why)
{
    if (m_closing || std::exchange(m_cutting, true))
        return;
    stopWatching();
    QMetaObject::invokeMethod(
        m_session, [session = m_session, why] { session->cut(why); }, Qt::QueuedConnection);
}

void WebSocketClient::farewell(const QByteArray &json, const QString &why)
{
    if (std::exchange(m_closing, true))
        return;
    stopWatching();
    send(json);
    m_socket->close(QWebSocketProtocol::CloseCodePolicyViolated, why.left(120));
    // A client that reads nothing more is not waited for.
    QTimer::singleShot(kCloseGraceMs, this, [this] { m_socket->abort(); });
}

void WebSocketClient::ended()
{
    if (std::exchange(m_ended, true))
        return;
    stopWatching();
    m_closing = true;
    QMetaObject::invokeMethod(
        m_session, [session = m_session] { session->gone(); }, Qt::QueuedConnection);
}

void WebSocketClient::release()
{
    stopWatching();
    m_hub.forget(*this);
    deleteLater();
}

WebSocketSession::WebSocketSession(WebSocketClient *client, ControlProtocol &protocol, WebEventFeed &feed,
                                   AccessGuard &guard, bool needsToken, const QString &peer)
    : m_client(client), m_protocol(protocol), m_feed(feed), m_guard(needsToken ? &guard : nullptr), m_peer(peer)
{}

WebSocketSession::~WebSocketSession()
{
    stopWatching();
    if (!m_gone)
        m_protocol.clientGone(*this);
}

template <typename Call>
void WebSocketSession::toClient(Call call)
{
    if (!m_gone)
        QMetaObject::invokeMethod(
            m_client, [client = m_client, call = std::move(call)] { call(*client); }, Qt::QueuedConnection);
}

void WebSocketSession::received(const QByteArray &line)
{
    if (m_closing || m_gone)
        return;
    if (m_guard) {
        QJsonValue id;
        if (!m_guard->token().matchesAuthRequest(line, &id)) {
            m_guard->refused("--http", m_peer);
            return cut(authRefusedText());
        }
        m_guard = nullptr;
        return answer(authAccepted(id, m_protocol.seq()));
    }
    if (line.contains('\n'))
        return answer({{"ok", false}, {"error", "one request a message"}, {"seq", qint64(m_protocol.seq())}});
    m_protocol.handle(*this, line);
}

void WebSocketSession::answer(const QJsonObject &answer)
{
    answerLine(QJsonDocument(answer).toJson(QJsonDocument::Compact));
}

void WebSocketSession::answerLine(const QByteArray &json)
{
    if (m_closing || m_gone)
        return;
    // Events that came before this answer are handed over first, and queued
    // calls keep their order.
    m_feed.flush();
    toClient([json](WebSocketClient &client) { client.answerLine(json); });
}

void WebSocketSession::startWatching()
{
    if (m_watching || m_closing || m_gone)
        return;
    m_watching = true;
    // Every event before this went to the watchers there were: this one
    // gets those that come after.
    m_feed.add();
    toClient([](WebSocketClient &client) { client.startWatching(); });
}

void WebSocketSession::stopWatching()
{
    if (std::exchange(m_watching, false))
        m_feed.remove();
}

void WebSocketSession::cut(const QString &why)
{
    if (m_gone || std::exchange(m_closing, true))
        return;
    stopWatching();
    const QByteArray json = QJsonDocument(QJsonObject{{"ok", false}, {"error", why}, {"seq", qint64(m_protocol.seq())}})
                                .toJson(QJsonDocument::Compact);
    toClient([json, why](WebSocketClient &client) { client.farewell(json, why); });
}

void WebSocketSession::gone()
{
    if (m_gone)
        return;
    stopWatching();
    m_protocol.clientGone(*this);
    m_closing = true;
    toClient([](WebSocketClient &client) { client.release(); });
    m_gone = true;
    deleteLater();
}

} // namespace keypad
