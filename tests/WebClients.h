// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Clients of the simulator's network servers, for the tests of --http and
// --control tcp://: a raw HTTP exchange (any head the test writes, so that
// foreign Hosts and Origins and broken requests can be sent), a WebSocket
// client on Qt's own, and a JSON-lines client on TCP. Each waits with a
// deadline and never blocks the test forever.
#pragma once

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <deque>

// The addresses a run prints after the line's path: "control tcp://..." and
// "http http://.../", by their first word.
struct Served {
    QString line;
    QString control;
    QString http;
    int httpPort() const { return QUrl(http).port(); }
};

template <typename Sim>
Served readServed(Sim &sim, int lines)
{
    Served s;
    s.line = sim.firstLine();
    for (int i = 1; i < lines; ++i) {
        const QStringList words = sim.firstLine().split(u' ');
        if (words.value(0) == u"control")
            s.control = words.value(1);
        else if (words.value(0) == u"http")
            s.http = words.value(1);
    }
    return s;
}

struct HttpReply {
    int status = 0; // 0: no answer
    QByteArray head;
    QByteArray body;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    QByteArray field(const QByteArray &name) const
    {
        for (const QByteArray &line : head.split('\n')) {
            if (line.toLower().startsWith(name.toLower() + ':'))
                return line.mid(name.size() + 1).trimmed();
        }
        return {};
    }
};

// Writes the bytes as they are and reads the answer until the server closes.
inline HttpReply rawHttp(int port, const QByteArray &bytes, int timeoutMs = 10000)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    HttpReply reply;
    if (!socket.waitForConnected(timeoutMs))
        return reply;
    socket.write(bytes);
    QByteArray all;
    const QDeadlineTimer deadline(timeoutMs);
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
        all += socket.readAll();
    }
    all += socket.readAll();
    const qsizetype end = all.indexOf("\r\n\r\n");
    if (!all.startsWith("HTTP/1.1 ") || end < 0)
        return reply;
    reply.status = all.mid(9, 3).toInt();
    reply.head = all.left(end);
    reply.body = all.mid(end + 4);
    return reply;
}

inline QByteArray httpHead(const QByteArray &method, const QByteArray &path, int port, const QByteArray &extra = {})
{
    return method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n" + extra;
}

inline HttpReply httpGet(int port, const QByteArray &path, const QByteArray &extra = {})
{
    return rawHttp(port, httpHead("GET", path, port, extra) + "\r\n");
}

inline HttpReply httpPost(int port, const QByteArray &path, const QByteArray &body, const QByteArray &extra = {})
{
    return rawHttp(port, httpHead("POST", path, port, extra) + "Content-Type: application/json\r\nContent-Length: "
                             + QByteArray::number(body.size()) + "\r\n\r\n" + body);
}

// Runs the event loop until done() or the deadline.
template <typename Done>
bool spinUntil(Done done, int timeoutMs = 10000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired()) {
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

class WsClient {
public:
    // headers: raw header fields for the handshake (Authorization, ...).
    explicit WsClient(const QString &url, const QString &origin = {},
                      const QList<QPair<QByteArray, QByteArray>> &headers = {})
        : m_socket(origin)
    {
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived,
                         [this](const QString &m) { m_messages.push_back(m); });
        QObject::connect(&m_socket, &QWebSocket::disconnected, [this] { m_closed = true; });
        QNetworkRequest request{QUrl(url)};
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);
        m_socket.open(request);
    }
    bool waitOpen(int timeoutMs = 10000)
    {
        spinUntil([this] { return m_socket.state() == QAbstractSocket::ConnectedState || m_closed; }, timeoutMs);
        return m_socket.state() == QAbstractSocket::ConnectedState;
    }
    bool waitClosed(int timeoutMs = 10000)
    {
        return spinUntil([this] { return m_closed || m_socket.state() == QAbstractSocket::UnconnectedState; },
                         timeoutMs);
    }
    void send(const QByteArray &text) { m_socket.sendTextMessage(QString::fromUtf8(text)); }
    // The next message as JSON; an empty object after the deadline.
    QJsonObject next(int timeoutMs = 10000)
    {
        spinUntil([this] { return !m_messages.empty(); }, timeoutMs);
        if (m_messages.empty())
            return {};
        const QString m = m_messages.front();
        m_messages.pop_front();
        return QJsonDocument::fromJson(m.toUtf8()).object();
    }
    QJsonObject ask(const QByteArray &request)
    {
        send(request);
        return next();
    }
    QWebSocket &socket() { return m_socket; }

private:
    QWebSocket m_socket;
    std::deque<QString> m_messages;
    bool m_closed = false;
};

// One JSON request a line, on TCP.
class TcpLineClient {
public:
    explicit TcpLineClient(const QString &url)
    {
        const QUrl u(url);
        m_socket.connectToHost(u.host(), quint16(u.port()));
        m_socket.waitForConnected(10000);
    }
    bool connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    QJsonObject ask(const QByteArray &request)
    {
        m_socket.write(request + '\n');
        return next();
    }
    QJsonObject next(int timeoutMs = 10000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!m_socket.canReadLine() && !deadline.hasExpired() && m_socket.state() == QAbstractSocket::ConnectedState)
            m_socket.waitForReadyRead(50);
        return QJsonDocument::fromJson(m_socket.readLine()).object();
    }
    // Whether the server closed the connection (within the deadline).
    bool closedByServer(int timeoutMs = 10000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (m_socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
            m_socket.waitForReadyRead(50);
            m_socket.readAll();
        }
        return m_socket.state() != QAbstractSocket::ConnectedState;
    }

private:
    QTcpSocket m_socket;
};
