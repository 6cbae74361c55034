// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// --http: the panel in a browser and the control channel over HTTP, on Qt's
// HTTP server behind HttpGate. The page (/, its style and script, from the
// binary's resources) is one more view of the panel, and drives it through
// the WebSocket at /control only: the control protocol unchanged, one
// request, answer or event a message, its watchers reading the run's one
// journal. For scripts: GET /state, POST /control (one request, its
// answer), GET /panel.svg, GET /healthz; the transcripts of --record and
// --replay as files.
//
//   HttpGate -> handleRequest -> a file, or ControlProtocol through a one-answer client
//   HttpGate::webSocketArrived -> the WebSocket thread (WebSocketHub)
#pragma once

#include "HttpAccess.h"
#include "WebSocketHub.h"

#include <QAbstractHttpServer>
#include <QString>
#include <QThread>

namespace keypad {

class AccessGuard;
class ControlProtocol;
class EventJournal;
class HttpGate;
struct FormLayout;
struct ListenAddress;

class PanelHttpServer final : public QAbstractHttpServer {
    Q_OBJECT
public:
    struct Files {
        QString recording; // --record's transcript, or empty
        QString replayed;  // --replay's, or empty
    };

    PanelHttpServer(ControlProtocol &protocol, EventJournal &journal, AccessGuard &guard, const FormLayout &layout,
                    Files files, int maxClients, QObject *parent = nullptr);
    ~PanelHttpServer() override;

    bool listen(const ListenAddress &address, QString *error);
    // http://HOST:PORT/
    QString url() const { return m_url; }
    // /healthz answers 200 from now on.
    void setReady() { m_ready = true; }
    int clientCount() const;

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    void control(const QHttpServerRequest &request, QTcpSocket *socket, const QByteArray &line);
    QByteArray page() const;

    ControlProtocol &m_protocol;
    EventJournal &m_journal;
    AccessGuard &m_guard;
    const FormLayout &m_layout;
    Files m_files;
    HttpAccess m_access;
    HttpGate *m_gate;
    WebEventFeed m_feed;
    QThread m_webSocketThread;
    WebSocketHub *m_hub; // on m_webSocketThread
    QString m_url;
    bool m_ready = false;
};

} // namespace keypad
