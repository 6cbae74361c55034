// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "HttpGate.h"

#include "app/AccessToken.h"

#include "platform/NetworkAddress.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <atomic>
#include <memory>

#include <unistd.h>

namespace keypad {
namespace {

class Ticket final : public QObject {
public:
    Ticket(std::shared_ptr<std::atomic<int>> count, QObject *socket) : QObject(socket), m_count(std::move(count))
    {
        ++*m_count;
    }
    ~Ticket() override { --*m_count; }

private:
    std::shared_ptr<std::atomic<int>> m_count;
};

// Runs then on the socket's thread once ms have gone, unless the socket is
// gone by then: a child timer, so that it goes along when a WebSocket's
// socket moves to the WebSocket thread.
template <typename Then>
void after(QTcpSocket *socket, int ms, Then then)
{
    auto *timer = new QTimer(socket);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, socket, then);
    timer->start(ms);
}

// Aborts the socket once ms have gone, unless it is gone by then.
void limitLife(QTcpSocket *socket, int ms)
{
    after(socket, ms, [socket] { socket->abort(); });
}

} // namespace

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

HttpGate::HttpGate(HttpAccess &access, AccessGuard &guard, int maxClients, QObject *parent)
    : QTcpServer(parent), m_access(access), m_guard(guard), m_maxClients(maxClients)
{}

bool HttpGate::listenAt(const ListenAddress &address, QString *error)
{
    const int fd = keypad::listenAt(address, 128, &m_port, error);
    if (fd < 0)
        return false;
    if (!setSocketDescriptor(fd)) {
        *error = errorString();
        ::close(fd);
        return false;
    }
    m_access.setPort(m_port);
    return true;
}

void HttpGate::incomingConnection(qintptr fd)
{
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(fd)) {
        ::close(int(fd));
        delete socket;
        return;
    }
    // Counted as long as the socket lives, whoever holds it by then: a child
    // of its own, as Qt's WebSocket server takes every connection of the
    // socket's signals away.
    new Ticket(m_clients, socket);
    // Until it is admitted; then the HTTP server decides, or the WebSocket
    // client that claims it.
    connect(socket, &QTcpSocket::disconnected, this, [socket] {
        if (!socket->property("keypad.admitted").toBool())
            socket->deleteLater();
    });
    if (*m_clients > m_maxClients) {
        refuse(socket, 503,
               QStringLiteral("too many clients: at most %1 at a time; try again later").arg(m_maxClients).toUtf8());
        return;
    }
    // Nothing is kept beyond what a request may hold.
    socket->setReadBufferSize(kMaxHead + kMaxBody + 1);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { screen(socket); });
    after(socket, kRequestMs, [this, socket] {
        if (!socket->property("keypad.admitted").toBool() && !socket->property("keypad.refused").toBool())
            refuse(socket, 408, "the request did not come whole in time");
    });
}

void HttpGate::screen(QTcpSocket *socket)
{
    if (socket->property("keypad.admitted").toBool() || socket->property("keypad.refused").toBool())
        return;
    const QByteArray bytes = socket->peek(kMaxHead + kMaxBody + 1);
    bool malformed = false;
    const std::optional<HttpHead> head =
        HttpHead::parse(QByteArrayView(bytes).first(std::min(bytes.size(), kMaxHead)), &malformed);
    if (malformed)
        return refuse(socket, 400, "not an HTTP/1.1 request");
    if (!head) {
        if (bytes.size() >= kMaxHead)
            refuse(socket, 431, "a request's head is at most 16384 bytes");
        return;
    }
    if (head->count("transfer-encoding") > 0)
        return refuse(socket, 411, "a body goes with its Content-Length");
    qsizetype body = 0;
    if (head->count("content-length") > 1)
        return refuse(socket, 400, "one Content-Length");
    if (head->count("content-length") == 1) {
        bool ok = false;
        body = head->value("content-length").toLongLong(&ok);
        if (!ok || body < 0)
            return refuse(socket, 400, "Content-Length is a number");
        if (body > kMaxBody)
            return refuse(socket, 413, "a request is at most 65536 bytes");
    }
    if (head->isUpgrade() && head->path != "/control")
        return refuse(socket, 404, "the WebSocket is at /control");
    const HttpVerdict verdict = m_access.judge(*head);
    if (verdict.status) {
        if (verdict.wrongToken)
            m_guard.refused("--http", socket->peerAddress().toString());
        return refuse(socket, verdict.status, verdict.error, verdict.wrongToken);
    }
    if (bytes.size() < head->length + body)
        return; // the rest of the body is on its way
    socket->setProperty("keypad.admitted", true);
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    socket->setReadBufferSize(0);
    if (head->isUpgrade()) {
        socket->setProperty("keypad.upgrade", true);
        // It leaves this thread: nothing here may touch it any more.
        disconnect(socket, nullptr, this, nullptr);
        // One whose handshake fails is nobody's: it goes when its time is up.
        after(socket, kRequestMs, [socket] {
            if (!socket->property("keypad.claimed").toBool()) {
                socket->abort();
                socket->deleteLater();
            }
        });
        emit webSocketArrived(socket);
    } else {
        limitLife(socket, kAnswerMs);
        addPendingConnection(socket);
    }
    // What the gate peeked at is in the socket's buffer still, and no more
    // may come: tell its reader it is there.
    QMetaObject::invokeMethod(socket, &QTcpSocket::readyRead, Qt::QueuedConnection);
}

void HttpGate::refuse(QTcpSocket *socket, int status, const QByteArray &why, bool askForToken)
{
    socket->setProperty("keypad.refused", true);
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    const QByteArray body =
        QJsonDocument(QJsonObject{{"ok", false}, {"error", QString::fromUtf8(why)}}).toJson(QJsonDocument::Compact);
    QByteArray answer = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status)
                        + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
                        + "\r\nConnection: close\r\n";
    if (askForToken)
        answer += "WWW-Authenticate: Bearer\r\n";
    answer += "\r\n" + body;
    socket->write(answer);
    socket->disconnectFromHost();
    limitLife(socket, 5000); // for a client that does not read the answer
}

} // namespace keypad
