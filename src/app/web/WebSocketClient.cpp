// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "WebSocketClient.h"

#include "app/AccessToken.h"
#include "app/ControlConnection.h"

#include <QJsonDocument>
#include <QTimer>
#include <QWebSocket>

namespace keypad {

WebSocketClient::WebSocketClient(std::unique_ptr<QWebSocket> socket, ControlProtocol &protocol, EventJournal &journal,
                                 AccessGuard &guard, bool needsToken, QObject *parent)
    : QObject(parent), m_socket(std::move(socket)), m_protocol(protocol), m_journal(journal),
      m_guard(needsToken ? &guard : nullptr)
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

WebSocketClient::~WebSocketClient() { stopWatching(); }

void WebSocketClient::received(const QString &message)
{
    if (m_closing)
        return;
    const QByteArray line = message.toUtf8().trimmed();
    if (line.isEmpty())
        return;
    if (m_guard) {
        QJsonValue id;
        if (!m_guard->token().matchesAuthRequest(line, &id)) {
            m_guard->refused("--http", m_socket->peerAddress().toString());
            return cut(authRefusedText());
        }
        m_guard = nullptr;
        return answer(authAccepted(id, m_protocol.seq()));
    }
    if (line.contains('\n'))
        return answer({{"ok", false}, {"error", "one request a message"}, {"seq", qint64(m_protocol.seq())}});
    m_protocol.handle(*this, line);
}

void WebSocketClient::answer(const QJsonObject &answer)
{
    answerLine(QJsonDocument(answer).toJson(QJsonDocument::Compact));
}

void WebSocketClient::answerLine(const QByteArray &json)
{
    if (m_closing)
        return;
    writeEvents(true); // the events so far go first, in the order they happened
    send(json);
    if (m_socket->bytesToWrite() > ControlConnection::kMaxUnread + EventJournal::kMaxReaderLag)
        cut(QStringLiteral("more than %1 bytes of answers unread; closing").arg(ControlConnection::kMaxUnread));
}

void WebSocketClient::send(QByteArrayView json) { m_socket->sendTextMessage(QString::fromUtf8(json)); }

void WebSocketClient::startWatching()
{
    if (m_watching || m_closing)
        return;
    m_watching = true;
    m_journalPos = m_journal.head();
    m_journal.addReader(*this);
}

bool WebSocketClient::blocked() const { return m_eventPause.isActive() || m_socket->bytesToWrite() >= kRoomBytes; }

void WebSocketClient::catchUp()
{
    if (!m_watching || m_journal.from(m_journalPos).isEmpty())
        return;
    writeEvents(false);
    m_eventPause.start();
}

void WebSocketClient::writeEvents(bool all)
{
    if (!m_watching)
        return;
    const QByteArrayView events = m_journal.from(m_journalPos);
    qsizetype at = 0;
    while (at < events.size() && (all || !blocked())) {
        const qsizetype end = events.indexOf('\n', at);
        send(events.sliced(at, end - at));
        at = end + 1;
    }
    m_journalPos += quint64(at);
}

void WebSocketClient::stopWatching()
{
    if (std::exchange(m_watching, false))
        m_journal.removeReader(*this);
}

void WebSocketClient::cut(const QString &why)
{
    if (m_closing)
        return;
    stopWatching();
    send(QJsonDocument(QJsonObject{{"ok", false}, {"error", why}, {"seq", qint64(m_protocol.seq())}})
             .toJson(QJsonDocument::Compact));
    m_closing = true;
    m_socket->close(QWebSocketProtocol::CloseCodePolicyViolated, why.left(120));
    // A client that reads nothing more is not waited for.
    QTimer::singleShot(kCloseGraceMs, this, [this] { m_socket->abort(); });
}

void WebSocketClient::ended()
{
    stopWatching();
    m_protocol.clientGone(*this);
    m_closing = true;
    emit gone(this);
}

} // namespace keypad
