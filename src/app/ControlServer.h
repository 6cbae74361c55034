// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The control channel's stream transports: a Unix domain socket, or TCP
// (--control tcp://), that clients connect to, one JSON request a line each
// way. It owns the listening socket and the connections, caps how many there
// are and keeps serving at the descriptor limit. Watchers read the run's one
// journal of events, which every transport shares.
//
//   socket -> accept -> ControlConnection -> ControlProtocol
//   EventJournal -> each watching connection's flush()
#pragma once

#include "ControlConnection.h"

#include "platform/NetworkAddress.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTimer>

#include <climits>

#include <sys/types.h>

class QSocketNotifier;

namespace keypad {

class ControlProtocol;
class EventJournal;

class ControlServer final : public QObject, private ConnectionOwner {
    Q_OBJECT
public:
    static constexpr int kDefaultMaxClients = 256;

    ControlServer(ControlProtocol &protocol, EventJournal &journal, QObject *parent = nullptr);
    // Closes every connection and removes the socket, if it is still the one
    // this process made.
    ~ControlServer() override;

    // Listens at path, resolved once against the current directory, readable
    // and writable by this user only. An existing path is replaced only when
    // it is a socket of this user's that nobody answers on. Returns false with
    // *error set otherwise.
    bool listen(const QString &path, QString *error);
    // Listens on TCP (--control tcp://) instead; every client must show the
    // guard's token first, when it has one.
    bool listenTcp(const ListenAddress &address, AccessGuard &guard, QString *error);
    // The path listened on, absolute, or tcp://HOST:PORT.
    QString path() const { return m_path; }

    void setMaxClients(int count) { m_maxClients = count; }
    int maxClients() const { return m_maxClients; }
    int clientCount() const { return int(m_clients.size()); }

private:
    ControlProtocol &protocol() override { return m_protocol; }
    EventJournal &journal() override { return m_journal; }
    void connectionClosing(ControlConnection &connection) override;
    void connectionClosed(ControlConnection &connection) override;

    void startListening(int fd);
    void acceptClients();
    void outOfDescriptors();
    void sayShortOfDescriptors(); // once until a client is served again
    void refuse(int fd, const char *why);
    void reapClosing();

    ControlProtocol &m_protocol;
    EventJournal &m_journal;
    int m_listenFd = -1;
    AccessGuard *m_guard = nullptr; // on TCP
    int m_spareFd = -1; // given up at the descriptor limit to accept and refuse
    QSocketNotifier *m_listenNotifier = nullptr;
    QString m_path;
    QByteArray m_nativePath;
    dev_t m_socketDev = 0;
    ino_t m_socketIno = 0;
    int m_maxClients = kDefaultMaxClients;
    bool m_shortOfDescriptors = false;
    int m_descriptorCeiling = INT_MAX; // a client given this number or above is refused
    QTimer m_resumeAccepting;
    QTimer m_reaper;

    QList<ControlConnection *> m_clients;
};

} // namespace keypad
