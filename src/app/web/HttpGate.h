// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The HTTP port's door: every connection waits here until its whole request
// has come (head and body, within size caps and a deadline), is judged by
// HttpAccess, and only then goes on to Qt's HTTP server, which therefore
// never waits on a slow or broken client. A request that is malformed, too
// big, too slow, beyond the client cap, or refused is answered here with its
// status and closed. A connection serves one request (a WebSocket one, the
// rest of its life), so nothing that follows a judged request goes unjudged.
//
//   accept -> screen (peek until whole) -> HttpAccess::judge -> addPendingConnection -> Qt's HTTP server
//                                                         |-> webSocketArrived -> Qt's WebSocket server
//                                                         \-> status, close
#pragma once

#include "HttpAccess.h"

#include <QTcpServer>

#include <atomic>
#include <memory>

class QTcpSocket;

namespace keypad {

struct ListenAddress;

class HttpGate final : public QTcpServer {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxHead = 16 * 1024;
    static constexpr qsizetype kMaxBody = 64 * 1024; // a control request's longest line
    static constexpr int kRequestMs = 10'000;        // for the whole request to come
    static constexpr int kAnswerMs = 30'000;         // for the answer to be read, a wait's included

    HttpGate(HttpAccess &access, AccessGuard &guard, int maxClients, QObject *parent = nullptr);

    // Binds as the other listeners do (numeric, [::] IPv6 only).
    bool listenAt(const ListenAddress &address, QString *error);
    int port() const { return m_port; }
    int clientCount() const { return *m_clients; }

signals:
    // A WebSocket handshake that passed, for the WebSocket server; its bytes
    // are in the socket's buffer still. The gate holds nothing of it after
    // this (but its count): it may move to another thread.
    void webSocketArrived(QTcpSocket *socket);

protected:
    void incomingConnection(qintptr fd) override;

private:
    void screen(QTcpSocket *socket);
    void refuse(QTcpSocket *socket, int status, const QByteArray &why, bool askForToken = false);

    HttpAccess &m_access;
    AccessGuard &m_guard;
    int m_maxClients;
    int m_port = 0;
    // Sockets alive, wherever they are now (a WebSocket's on the WebSocket thread).
    std::shared_ptr<std::atomic<int>> m_clients = std::make_shared<std::atomic<int>>(0);
};

// A status line's reason phrase.
QByteArray reasonPhrase(int status);

} // namespace keypad
