// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The control channel's transport: a Unix domain socket that clients connect
// to, one JSON request a line each way. It owns the listening socket and the
// connections, caps how many there are, keeps serving at the descriptor limit,
// and fans the simulator's events out to watchers through one journal: each
// event is formatted once, appended once, and each watcher writes from its
// own place in it, so events cost the same whatever the number of watchers.
//
//   EventStream -> journal -> each watcher's flush() (a bounded share of each loop pass)
//   socket -> accept -> ControlConnection -> ControlProtocol
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTimer>

#include <sys/types.h>

class QSocketNotifier;

namespace keypad {

class ControlConnection;
class ControlProtocol;
class EventStream;
struct Event;

class ControlServer : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxLine = 64 * 1024;          // longest request, newline not counted
    static constexpr qint64 kMaxUnread = 1024 * 1024;         // answers a client may leave unread
    static constexpr qint64 kMaxWatcherLag = 4 * 1024 * 1024; // events a watcher may leave unread
    static constexpr int kCloseGraceMs = 5000;                // for a cut client to read why
    static constexpr int kDefaultMaxClients = 256;

    ControlServer(ControlProtocol &protocol, EventStream &events, QObject *parent = nullptr);
    // Closes every connection and removes the socket, if it is still the one
    // this process made.
    ~ControlServer() override;

    // Listens at path, resolved once against the current directory, readable
    // and writable by this user only. An existing path is replaced only when
    // it is a socket of this user's that nobody answers on. Returns false with
    // *error set otherwise.
    bool listen(const QString &path, QString *error);
    // The path listened on, absolute.
    QString path() const { return m_path; }

    void setMaxClients(int count) { m_maxClients = count; }
    int maxClients() const { return m_maxClients; }
    int clientCount() const { return int(m_clients.size()); }

    ControlProtocol &protocol() { return m_protocol; }

    // For the connections.
    quint64 journalHead() const { return m_journalBase + quint64(m_journal.size()); }
    QByteArrayView journalFrom(quint64 pos) const;
    void watcherAdded(ControlConnection *connection);
    void watcherRemoved(ControlConnection *connection);
    void connectionClosed(ControlConnection *connection);
    void connectionClosing();
    qint64 nowMs() const;

private:
    void acceptClients();
    void outOfDescriptors();
    void refuse(int fd, const char *why);
    void eventPublished(const Event &event, quint64 seq);
    void fanOut();
    void trimJournal();
    void reapClosing();

    ControlProtocol &m_protocol;
    EventStream &m_events;
    int m_listenFd = -1;
    int m_spareFd = -1; // given up at the descriptor limit to accept and refuse
    QSocketNotifier *m_listenNotifier = nullptr;
    QString m_path;
    QByteArray m_nativePath;
    dev_t m_socketDev = 0;
    ino_t m_socketIno = 0;
    int m_maxClients = kDefaultMaxClients;
    bool m_shortOfDescriptors = false;
    QTimer m_resumeAccepting;
    QTimer m_reaper;

    QList<ControlConnection *> m_clients;
    QList<ControlConnection *> m_watchers;
    QMetaObject::Connection m_eventsConnection;
    QByteArray m_journal; // events as lines, from m_journalBase on
    quint64 m_journalBase = 0;
    quint64 m_fannedOut = 0;     // journal head at the last fan-out
    qsizetype m_fanOutStart = 0; // the watcher whose turn is first
    bool m_fanOutQueued = false;
};

} // namespace keypad
