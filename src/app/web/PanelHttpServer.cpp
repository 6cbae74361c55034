// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "PanelHttpServer.h"

#include "HttpGate.h"
#include "PanelSvg.h"
#include "WebSocketClient.h"
#include "WebSocketHub.h"

#include "app/AccessToken.h"
#include "app/ControlProtocol.h"
#include "app/FormLayout.h"

#include "platform/NetworkAddress.h"

#include <QCoreApplication>
#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpSocket>

// Outside any namespace, as Qt wants it; the page's files are in this library.
static void initWebResources() { Q_INIT_RESOURCE(web); }

namespace keypad {
namespace {

using Status = QHttpServerResponder::StatusCode;

constexpr char kJson[] = "application/json";
constexpr qint64 kLargestTranscript = qint64(32) << 20;
// The display's glyphs in the window's font, for a browser that lacks it.
constexpr char kDisplayFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// Every answer: not kept, not framed by another page, not sniffed, and the
// connection's one request done.
void respond(QHttpServerResponder &responder, QTcpSocket *socket, Status status, const QByteArray &type,
             const QByteArray &body, bool page = false)
{
    responder.writeStatusLine(status);
    responder.writeHeader("Content-Type", type);
    responder.writeHeader("Content-Length", QByteArray::number(body.size()));
    responder.writeHeader("Cache-Control", "no-store");
    responder.writeHeader("Connection", "close");
    responder.writeHeader("X-Content-Type-Options", "nosniff");
    responder.writeHeader("X-Frame-Options", "DENY");
    if (page) {
        responder.writeHeader("Content-Security-Policy",
                              "default-src 'self'; connect-src 'self'; img-src 'self' blob: data:; "
                              "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    }
    responder.writeBody(body);
    socket->disconnectFromHost();
}

QByteArray failureBody(const QString &error)
{
    return QJsonDocument(QJsonObject{{"ok", false}, {"error", error}}).toJson(QJsonDocument::Compact);
}

QByteArray resource(const QString &name)
{
    QFile file(QStringLiteral(":/web/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A control client of one request: its answer is the HTTP response, now or,
// for a wait, when it is met or timed out.
class HttpAnswer final : public QObject, public ControlClient {
public:
    HttpAnswer(QHttpServerResponder &&responder, QTcpSocket *socket, ControlProtocol &protocol)
        : m_responder(std::move(responder)), m_socket(socket), m_protocol(protocol)
    {
        // Gone before its answer: the wait goes with it.
        connect(socket, &QTcpSocket::disconnected, this, [this] { finish(); });
        connect(socket, &QObject::destroyed, this, [this] { finish(); });
    }

    void answer(const QJsonObject &answer) override
    {
        answerLine(QJsonDocument(answer).toJson(QJsonDocument::Compact));
    }
    void answerLine(const QByteArray &json) override
    {
        if (m_done || !m_socket)
            return;
        respond(m_responder, m_socket, Status::Ok, kJson, json + '\n');
        finish();
    }
    void startWatching() override {} // refused before it comes here

private:
    void finish()
    {
        if (std::exchange(m_done, true))
            return;
        m_protocol.clientGone(*this);
        deleteLater();
    }

    QHttpServerResponder m_responder;
    QPointer<QTcpSocket> m_socket;
    ControlProtocol &m_protocol;
    bool m_done = false;
};

} // namespace

PanelHttpServer::PanelHttpServer(ControlProtocol &protocol, EventJournal &journal, AccessGuard &guard,
                                 const FormLayout &layout, Files files, int maxClients, QObject *parent)
    : QAbstractHttpServer(parent), m_protocol(protocol), m_journal(journal), m_guard(guard), m_layout(layout),
      m_files(std::move(files)), m_access(guard), m_gate(new HttpGate(m_access, guard, maxClients, this)),
      m_feed(journal), m_hub(new WebSocketHub(m_access, guard, protocol, m_feed, this))
{
    initWebResources();
    m_webSocketThread.setObjectName(QStringLiteral("keypad-websockets"));
    m_hub->moveToThread(&m_webSocketThread);
    m_feed.setHub(m_hub);
    m_webSocketThread.start();
    // The gate has judged the handshake; the WebSocket server, on its own
    // thread, makes it.
    connect(m_gate, &HttpGate::webSocketArrived, this, [this](QTcpSocket *socket) {
        socket->setParent(nullptr);
        socket->moveToThread(&m_webSocketThread);
        QMetaObject::invokeMethod(
            m_hub, [hub = m_hub, socket] { hub->take(socket); }, Qt::QueuedConnection);
    });
}

PanelHttpServer::~PanelHttpServer()
{
    // The WebSocket thread's objects go on that thread; then the sessions
    // they had here (those made just before, too), while the protocol and
    // the feed are still there.
    QMetaObject::invokeMethod(
        m_hub, [hub = m_hub] { delete hub; }, Qt::BlockingQueuedConnection);
    m_webSocketThread.quit();
    m_webSocketThread.wait();
    m_feed.setHub(nullptr);
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    qDeleteAll(findChildren<WebSocketSession *>(Qt::FindDirectChildrenOnly));
}

bool PanelHttpServer::listen(const ListenAddress &address, QString *error)
{
    if (!m_gate->listenAt(address, error))
        return false;
    bind(m_gate);
    m_url = QStringLiteral("http://%1:%2/").arg(address.clientHost).arg(m_gate->port());
    return true;
}

int PanelHttpServer::clientCount() const { return m_gate->clientCount(); }

bool PanelHttpServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    const QString path = request.url().path();
    const bool get = request.method() == QHttpServerRequest::Method::Get;
    QHttpServerResponder responder = makeResponder(request, socket);
    const auto file = [&](const QByteArray &type, const QByteArray &body, bool page = false) {
        respond(responder, socket, Status::Ok, type, body, page);
    };
    if (path == u"/control" && request.method() == QHttpServerRequest::Method::Post) {
        control(request, socket, request.body());
        return true;
    }
    if (!get) {
        respond(responder, socket, Status::MethodNotAllowed, kJson,
                failureBody(QStringLiteral("not a method of this path")));
        return true;
    }
    if (path == u"/" || path == u"/index.html") {
        file("text/html; charset=utf-8", page(), true);
    } else if (path == u"/panel.css") {
        file("text/css; charset=utf-8", resource(QStringLiteral("panel.css")));
    } else if (path == u"/panel.js") {
        file("text/javascript; charset=utf-8", resource(QStringLiteral("panel.js")));
    } else if (path == u"/layout.json") {
        file(kJson, layoutJson(m_layout));
    } else if (path == u"/display-font.ttf" && QFile::exists(QLatin1StringView(kDisplayFont))) {
        QFile font{QLatin1StringView(kDisplayFont)};
        file("font/ttf", font.open(QIODevice::ReadOnly) ? font.readAll() : QByteArray());
    } else if (path == u"/state") {
        control(request, socket, R"({"cmd":"state"})");
    } else if (path == u"/panel.svg") {
        // The state as the protocol answers it: the picture shows what a client reads.
        struct Collect : ControlClient {
            QJsonObject state;
            void answer(const QJsonObject &a) override { state = a; }
            void startWatching() override {}
        } collect;
        m_protocol.handle(collect, R"({"cmd":"state"})");
        m_protocol.clientGone(collect);
        file("image/svg+xml", panelSvg(m_layout, collect.state));
    } else if (path == u"/healthz") {
        // Without the token (a probe's request, let through by the gate) the
        // run's details stay unsaid.
        QJsonObject health{{"ok", m_ready}, {"ready", m_ready}};
        if (!m_guard.required() || !request.value("authorization").isEmpty()) {
            health.insert("record", !m_files.recording.isEmpty());
            health.insert("replay", !m_files.replayed.isEmpty());
            health.insert("refused", m_guard.refusedCount());
        }
        const QByteArray body = QJsonDocument(health).toJson(QJsonDocument::Compact);
        respond(responder, socket, m_ready ? Status::Ok : Status::ServiceUnavailable, kJson, body);
    } else if ((path == u"/transcript.jsonl" && !m_files.recording.isEmpty())
               || (path == u"/replay.jsonl" && !m_files.replayed.isEmpty())) {
        QFile transcript(path == u"/transcript.jsonl" ? m_files.recording : m_files.replayed);
        if (!transcript.open(QIODevice::ReadOnly)) {
            respond(responder, socket, Status::NotFound, kJson, failureBody(transcript.errorString()));
        } else if (transcript.size() > kLargestTranscript) {
            // Read whole on the line's thread: a bound on how long that takes.
            respond(responder, socket, Status::PayloadTooLarge, kJson,
                    failureBody(QStringLiteral("the transcript is over %1 MiB: copy it from the machine instead")
                                    .arg(kLargestTranscript >> 20)));
        } else {
            file("application/jsonl", transcript.readAll());
        }
    } else {
        respond(responder, socket, Status::NotFound, kJson, failureBody(QStringLiteral("nothing at %1").arg(path)));
    }
    return true;
}

void PanelHttpServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    QHttpServerResponder responder = makeResponder(request, socket);
    respond(responder, socket, Status::NotFound, kJson, failureBody(QStringLiteral("nothing here")));
}

void PanelHttpServer::control(const QHttpServerRequest &request, QTcpSocket *socket, const QByteArray &line)
{
    const QByteArray request_ = line.trimmed();
    if (request_.contains('\n') || QJsonDocument::fromJson(request_).object().value("cmd") == QStringLiteral("watch")) {
        QHttpServerResponder responder = makeResponder(request, socket);
        respond(responder, socket, Status::BadRequest, kJson,
                failureBody(QStringLiteral("one request a POST, and watch goes over the WebSocket at /control")));
        return;
    }
    auto *answer = new HttpAnswer(makeResponder(request, socket), socket, m_protocol);
    m_protocol.handle(*answer, request_);
}

QByteArray PanelHttpServer::page() const
{
    // The layout table and what this run serves, in the page itself: it
    // fetches nothing to build the panel.
    QByteArray html = resource(QStringLiteral("index.html"));
    QByteArray layout = layoutJson(m_layout);
    const QByteArray run = QJsonDocument(QJsonObject{{"record", !m_files.recording.isEmpty()},
                                                     {"replay", !m_files.replayed.isEmpty()},
                                                     {"token", m_guard.required()}})
                               .toJson(QJsonDocument::Compact);
    html.replace("@LAYOUT@", layout.replace("</", "<\\/"));
    html.replace("@RUN@", run);
    return html;
}

} // namespace keypad
