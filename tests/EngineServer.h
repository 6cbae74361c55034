// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The engine behind a real TCP socket, one client, as the network line will
// run it: what the host set and sent is recorded, and once every byte value
// has arrived the server sends every byte value back.
#pragma once

#include "Rfc2217Bytes.h"

#include "link/Rfc2217Server.h"

#include <QTcpServer>
#include <QTcpSocket>

class EngineServer : public QObject {
    static constexpr int kEveryValue = 256;

public:
    EngineServer()
    {
        m_engine.setPortOpen(true);
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            m_client = m_server.nextPendingConnection();
            m_client->write(m_engine.startSession());
            connect(m_client, &QTcpSocket::readyRead, this, [this] { take(m_client->readAll()); });
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    const keypad::Rfc2217Server &engine() const { return m_engine; }
    QList<bool> dtr, rts;
    QByteArray received;

private:
    void take(const QByteArray &bytes)
    {
        using keypad::HostChange;
        const auto in = m_engine.receive(bytes);
        m_client->write(in.reply);
        if (in.changes & HostChange::Dtr)
            dtr << *m_engine.comPort().dtr();
        if (in.changes & HostChange::Rts)
            rts << *m_engine.comPort().rts();
        if (in.changes & HostChange::PurgeFromHost)
            received.clear();
        received += in.data;
        if (received.size() >= kEveryValue && !m_echoed) {
            m_echoed = true;
            m_client->write(m_engine.toNetwork(rfc2217bytes::all256()));
        }
    }

    QTcpServer m_server;
    QTcpSocket *m_client = nullptr;
    keypad::Rfc2217Server m_engine;
    bool m_echoed = false;
};
