// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The control channel over the network, against the built program: the
// protocol's table of refused requests answered alike on the Unix socket,
// TCP, the WebSocket and POST /control; the watchers of every transport fed
// from one journal; and who may not get in: a foreign Origin or Host, an
// address off loopback without a token, a missing or wrong token on every
// transport, broken and hanging HTTP clients that must not stall the line;
// a WebSocket watcher that reads nothing, told why and dropped.
#include "BulkHost.h"
#include "RawClient.h"
#include "RefusedRequests.h"
#include "SimProcess.h"
#include "WebClients.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

QByteArray compact(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

QJsonObject ask(RawClient &client, const QByteArray &line)
{
    client.request(line);
    return client.next();
}

QByteArray withId(const QByteArray &request, int id)
{
    QJsonObject r = QJsonDocument::fromJson(request).object();
    r.insert("id", id);
    return compact(r);
}

QString writeToken(const QTemporaryDir &dir, const QByteArray &secret, QFile::Permissions mode)
{
    const QString path = dir.filePath(QStringLiteral("token-%1").arg(secret.size()) + QString::number(int(mode)));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(secret + '\n');
    f.close();
    f.setPermissions(mode);
    return path;
}

// The server's frames in bytes (unmasked), as (opcode, payload); stops at a
// frame not yet whole.
QList<QPair<int, QByteArray>> serverFrames(const QByteArray &bytes)
{
    QList<QPair<int, QByteArray>> frames;
    qsizetype at = 0;
    while (at + 2 <= bytes.size()) {
        const int opcode = bytes[at] & 0x0f;
        quint64 length = quint8(bytes[at + 1]) & 0x7f;
        qsizetype head = 2;
        if (length >= 126) {
            const int bytesOfLength = length == 126 ? 2 : 8;
            if (at + 2 + bytesOfLength > bytes.size())
                break;
            length = 0;
            for (int i = 0; i < bytesOfLength; ++i)
                length = length << 8 | quint8(bytes[at + 2 + i]);
            head += bytesOfLength;
        }
        if (at + head + qsizetype(length) > bytes.size())
            break;
        frames.append(qMakePair(opcode, bytes.mid(at + head, qsizetype(length))));
        at += head + qsizetype(length);
    }
    return frames;
}

// A client's text frame, masked (with a zero mask), of fewer than 126 bytes.
QByteArray clientFrame(const QByteArray &text)
{
    return QByteArray("\x81", 1) + char(0x80 | text.size()) + QByteArray(4, '\0') + text;
}

const QByteArray kToken = "s3cret-token-of-the-lab-0123456789";
const QByteArray kUpgrade =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

} // namespace

class TestWebControl : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void refusedRequestsAnswerAlikeOnEveryTransport_data() { addRefusedRequestRows(); }
    void refusedRequestsAnswerAlikeOnEveryTransport();
    void acceptedRequestsAnswerAlikeOnEveryTransport_data();
    void acceptedRequestsAnswerAlikeOnEveryTransport();
    void watchersOfEveryTransportShareTheEvents();
    void foreignOriginsAndHostsAreRefused_data();
    void foreignOriginsAndHostsAreRefused();
    void brokenRequestsGetTheirStatus_data();
    void brokenRequestsGetTheirStatus();
    void offLoopbackNeedsAToken_data();
    void offLoopbackNeedsAToken();
    void everyTransportRefusesAMissingOrWrongToken_data();
    void everyTransportRefusesAMissingOrWrongToken();
    void probesReadHealthWithoutTheToken();
    void hangingAndBrokenClientsDoNotStallTheLine();
    void brokenWebSocketFramesCloseOnlyTheirClient();
    void clientCapCountsWebSocketsUntilTheyGo();
    void stalledWebSocketWatcherIsToldAndDropped();
    void endsCleanlyWithWebSocketWatchersOpen();

private:
    QTemporaryDir m_dir;
    std::unique_ptr<SimProcess> m_unixAndWeb; // --control PATH --http 0
    std::unique_ptr<SimProcess> m_tcp;        // --control tcp://0
    std::unique_ptr<SimProcess> m_guarded;    // both, with --token-file
    Served m_served, m_tcpServed, m_guardedServed;
    QString m_socketPath;
};

void TestWebControl::initTestCase()
{
    m_socketPath = m_dir.filePath("kp.sock");
    m_unixAndWeb =
        std::make_unique<SimProcess>(QStringList{"--headless", "--virtual", "--control", m_socketPath, "--http", "0"});
    m_served = readServed(*m_unixAndWeb, 2);
    QVERIFY2(m_served.httpPort() > 0, m_unixAndWeb->stderrSoFar().constData());
    m_tcp = std::make_unique<SimProcess>(QStringList{"--headless", "--virtual", "--control", "tcp://0"});
    m_tcpServed = readServed(*m_tcp, 2);
    QVERIFY(m_tcpServed.control.startsWith("tcp://127.0.0.1:"));
    const QString token = writeToken(m_dir, kToken, QFile::ReadOwner | QFile::WriteOwner);
    m_guarded = std::make_unique<SimProcess>(
        QStringList{"--headless", "--virtual", "--control", "tcp://0", "--http", "0", "--token-file", token});
    m_guardedServed = readServed(*m_guarded, 3);
    QVERIFY2(m_guardedServed.httpPort() > 0, m_guarded->stderrSoFar().constData());
}

void TestWebControl::cleanupTestCase()
{
    m_unixAndWeb.reset();
    m_tcp.reset();
    m_guarded.reset();
}

void TestWebControl::refusedRequestsAnswerAlikeOnEveryTransport()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, field);
    QFETCH(QString, error);
    const QByteArray line = withId(request, 41);
    RawClient local(m_socketPath);
    const QJsonObject byLocal = ask(local, line);
    QCOMPARE(byLocal.value("ok").toBool(true), false);
    QCOMPARE(byLocal.value("field").toString(), field);
    QVERIFY2(byLocal.value("error").toString().contains(error), qPrintable(byLocal.value("error").toString()));
    QCOMPARE(byLocal.value("id").toInt(), 41);

    TcpLineClient tcp(m_tcpServed.control);
    QCOMPARE(tcp.ask(line), byLocal);
    WsClient ws(QString(m_served.http).replace("http://", "ws://") + "control");
    QVERIFY(ws.waitOpen());
    QCOMPARE(ws.ask(line), byLocal);
    const HttpReply post = httpPost(m_served.httpPort(), "/control", line);
    QCOMPARE(post.status, 200);
    QCOMPARE(post.json(), byLocal);
}

void TestWebControl::acceptedRequestsAnswerAlikeOnEveryTransport_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("press") << QByteArray(R"({"cmd":"press","key":"OK"})");
    QTest::newRow("dismiss without a box") << QByteArray(R"({"cmd":"dismiss"})");
    QTest::newRow("wait met at once") << QByteArray(R"({"cmd":"wait","display":"","timeout_ms":0})");
    QTest::newRow("wait timed out") << QByteArray(R"({"cmd":"wait","display":"X","timeout_ms":50})");
}

void TestWebControl::acceptedRequestsAnswerAlikeOnEveryTransport()
{
    QFETCH(QByteArray, request);
    const QByteArray line = withId(request, 7);
    // The port's name differs between the two runs: the rest must not.
    const auto unnamed = [](QJsonObject answer) {
        QJsonObject state = answer.value("state").toObject();
        state.remove("port");
        state.remove("fault_plan");
        state.remove("counters");
        if (!state.isEmpty())
            answer.insert("state", state);
        return answer;
    };
    RawClient local(m_socketPath);
    const QJsonObject byLocal = unnamed(ask(local, line));
    QCOMPARE(byLocal.value("id").toInt(), 7);
    TcpLineClient tcp(m_tcpServed.control);
    QCOMPARE(unnamed(tcp.ask(line)), byLocal);
    WsClient ws(QString(m_served.http).replace("http://", "ws://") + "control");
    QVERIFY(ws.waitOpen());
    QCOMPARE(unnamed(ws.ask(line)), byLocal);
    QCOMPARE(unnamed(httpPost(m_served.httpPort(), "/control", line).json()), byLocal);
}

void TestWebControl::watchersOfEveryTransportShareTheEvents()
{
    RawClient local(m_socketPath);
    QCOMPARE(ask(local, R"({"cmd":"watch"})").value("watching").toBool(), true);
    WsClient ws(QString(m_served.http).replace("http://", "ws://") + "control");
    QVERIFY(ws.waitOpen());
    QCOMPARE(ws.ask(R"({"cmd":"watch"})").value("watching").toBool(), true);
    HostEnd host(m_served.line);
    QVERIFY(host.send("HI"));
    const auto displayEvent = [](auto &&next) {
        for (int i = 0; i < 20; ++i) {
            const QJsonObject e = next();
            if (e.value("event").toString() == u"display" || e.isEmpty())
                return e;
        }
        return QJsonObject();
    };
    const QJsonObject byLocal = displayEvent([&] { return local.next(); });
    const QJsonObject byWs = displayEvent([&] { return ws.next(); });
    QVERIFY(byLocal.value("text").toString().endsWith("HI"));
    QCOMPARE(byWs, byLocal);
}

void TestWebControl::foreignOriginsAndHostsAreRefused_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("host"); // @ is the port
    QTest::addColumn<QByteArray>("fields");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("guarded"); // the run with --token-file, asked with its token
    const QByteArray evil = "Origin: http://evil.example\r\n";
    QTest::newRow("upgrade from a foreign page") << QByteArray("GET") << QByteArray("/control")
                                                 << QByteArray("127.0.0.1:@") << (kUpgrade + evil) << 403 << false;
    QTest::newRow("upgrade from a page of another port")
        << QByteArray("GET") << QByteArray("/control") << QByteArray("127.0.0.1:@")
        << (kUpgrade + "Origin: http://127.0.0.1:1\r\n") << 403 << false;
    QTest::newRow("upgrade from our page") << QByteArray("GET") << QByteArray("/control") << QByteArray("127.0.0.1:@")
                                           << (kUpgrade + "Origin: http://127.0.0.1:@\r\n") << 101 << false;
    QTest::newRow("post from a foreign page")
        << QByteArray("POST") << QByteArray("/control") << QByteArray("127.0.0.1:@") << evil << 403 << false;
    QTest::newRow("post from a sandboxed page")
        << QByteArray("POST") << QByteArray("/control") << QByteArray("127.0.0.1:@") << QByteArray("Origin: null\r\n")
        << 403 << false;
    QTest::newRow("post from a script, no Origin")
        << QByteArray("POST") << QByteArray("/control") << QByteArray("127.0.0.1:@") << QByteArray() << 200 << false;
    QTest::newRow("a rebinding name") << QByteArray("GET") << QByteArray("/state") << QByteArray("rebind.example:@")
                                      << QByteArray() << 421 << false;
    QTest::newRow("upgrade by a rebinding name")
        << QByteArray("GET") << QByteArray("/control") << QByteArray("rebind.example:@") << kUpgrade << 421 << false;
    QTest::newRow("another port") << QByteArray("GET") << QByteArray("/state") << QByteArray("127.0.0.1:1")
                                  << QByteArray() << 421 << false;
    QTest::newRow("no Host") << QByteArray("GET") << QByteArray("/state") << QByteArray() << QByteArray() << 400
                             << false;
    QTest::newRow("localhost") << QByteArray("GET") << QByteArray("/state") << QByteArray("localhost:@") << QByteArray()
                               << 200 << false;
    QTest::newRow("an address") << QByteArray("GET") << QByteArray("/state") << QByteArray("127.0.0.1:@")
                                << QByteArray() << 200 << false;
    // With a token required, the token guards: any name reaches it (a
    // Service's, a port mapped elsewhere), and a foreign page still may not.
    QTest::newRow("guarded: a Service's name")
        << QByteArray("GET") << QByteArray("/state") << QByteArray("keypad-3.keypad:@") << QByteArray() << 200 << true;
    QTest::newRow("guarded: another port")
        << QByteArray("GET") << QByteArray("/state") << QByteArray("keypad:80") << QByteArray() << 200 << true;
    QTest::newRow("guarded: upgrade by a Service's name")
        << QByteArray("GET") << QByteArray("/control") << QByteArray("keypad-3.keypad:@")
        << (kUpgrade + "Origin: http://keypad-3.keypad:@\r\n") << 101 << true;
    QTest::newRow("guarded: post from a foreign page")
        << QByteArray("POST") << QByteArray("/control") << QByteArray("keypad-3.keypad:@") << evil << 403 << true;
    QTest::newRow("guarded: no Host") << QByteArray("GET") << QByteArray("/state") << QByteArray() << QByteArray()
                                      << 400 << true;
}

void TestWebControl::foreignOriginsAndHostsAreRefused()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, fields);
    QFETCH(int, status);
    QFETCH(bool, guarded);
    const int httpPort = guarded ? m_guardedServed.httpPort() : m_served.httpPort();
    const QByteArray port = QByteArray::number(httpPort);
    if (guarded)
        fields += "Authorization: Bearer " + kToken + "\r\n";
    const QByteArray body = method == "POST" ? QByteArray(R"({"cmd":"state"})") : QByteArray();
    QByteArray request = method + ' ' + path + " HTTP/1.1\r\n";
    if (!host.isEmpty())
        request += "Host: " + QByteArray(host).replace("@", port) + "\r\n";
    request += QByteArray(fields).replace("@", port);
    if (method == "POST")
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    request += "\r\n" + body;
    const HttpReply reply = rawHttp(httpPort, request, status == 101 ? 2000 : 10000);
    QCOMPARE(reply.status, status);
    // No page elsewhere is let read an answer either: the WebSocket's
    // handshake names only our own page.
    const QByteArray allowed = reply.field("Access-Control-Allow-Origin");
    QVERIFY2(allowed.isEmpty() || allowed == "http://" + QByteArray(host).replace("@", port), allowed.constData());
    if (status == 200)
        QCOMPARE(reply.json().value("ok").toBool(), true);
}

void TestWebControl::brokenRequestsGetTheirStatus_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    const QByteArray host = "Host: 127.0.0.1:@\r\n";
    QTest::newRow("not HTTP") << QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) << 400;
    QTest::newRow("no version") << QByteArray("GET /state\r\n" + host + "\r\n") << 400;
    QTest::newRow("bare line feeds") << QByteArray("GET /state HTTP/1.1\n" + host + "\n\n\r\n\r\n") << 400;
    QTest::newRow("a folded field") << QByteArray("GET /state HTTP/1.1\r\n" + host + " folded\r\n\r\n") << 400;
    QTest::newRow("chunked body") << QByteArray("POST /control HTTP/1.1\r\n" + host
                                                + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
                                  << 411;
    QTest::newRow("body too long") << QByteArray("POST /control HTTP/1.1\r\n" + host + "Content-Length: 70000\r\n\r\n")
                                   << 413;
    QTest::newRow("two lengths") << QByteArray("POST /control HTTP/1.1\r\n" + host
                                               + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}")
                                 << 400;
    QTest::newRow("head too long") << QByteArray("GET /state HTTP/1.1\r\n" + host + "X-Pad: " + QByteArray(20000, 'a')
                                                 + "\r\n\r\n")
                                   << 431;
    QTest::newRow("upgrade elsewhere") << QByteArray("GET /state HTTP/1.1\r\n" + host + kUpgrade + "\r\n") << 404;
    QTest::newRow("watch by POST") << QByteArray("POST /control HTTP/1.1\r\n" + host
                                                 + "Content-Length: 15\r\n\r\n{\"cmd\":\"watch\"}")
                                   << 400;
    QTest::newRow("another method") << QByteArray("DELETE /state HTTP/1.1\r\n" + host + "\r\n") << 405;
    QTest::newRow("nothing there") << QByteArray("GET /etc/passwd HTTP/1.1\r\n" + host + "\r\n") << 404;
}

void TestWebControl::brokenRequestsGetTheirStatus()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    const HttpReply reply = rawHttp(m_served.httpPort(), request.replace("@", QByteArray::number(m_served.httpPort())));
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.json().value("ok").toBool(true), false);
}

void TestWebControl::offLoopbackNeedsAToken_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("reason");
    const QString secret = writeToken(m_dir, kToken, QFile::ReadOwner | QFile::WriteOwner);
    QTest::newRow("--http on every address") << QStringList{"--http", "0.0.0.0:0"} << "--token-file FILE";
    QTest::newRow("--http on IPv6's every address") << QStringList{"--http", "[::]:0"} << "--token-file FILE";
    QTest::newRow("--control on every address") << QStringList{"--control", "tcp://0.0.0.0:0"} << "--token-file FILE";
    QTest::newRow("a token readable by others")
        << QStringList{"--http", "0.0.0.0:0", "--token-file",
                       writeToken(m_dir, kToken, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther)}
        << "may be read or written by others";
    QTest::newRow("a short token") << QStringList{"--http", "0.0.0.0:0", "--token-file",
                                                  writeToken(m_dir, "short", QFile::ReadOwner | QFile::WriteOwner)}
                                   << "holds 5 bytes; a token has at least 16";
    QTest::newRow("a token file that is not there")
        << QStringList{"--http", "0.0.0.0:0", "--token-file", m_dir.filePath("none")} << "cannot read";
    QTest::newRow("a token without a server for it")
        << QStringList{"--token-file", secret} << "--token-file: goes with";
}

void TestWebControl::offLoopbackNeedsAToken()
{
    QFETCH(QStringList, args);
    QFETCH(QString, reason);
    SimProcess sim(QStringList{"--headless", "--virtual"} + args);
    QVERIFY(sim.process().waitForFinished(10000));
    QCOMPARE(sim.process().exitCode(), 2);
    QVERIFY2(sim.stderrSoFar().contains(reason.toUtf8()), sim.stderrSoFar().constData());
    QVERIFY(sim.process().readAllStandardOutput().isEmpty()); // nothing was served
}

void TestWebControl::everyTransportRefusesAMissingOrWrongToken_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QByteArray>("token"); // empty: none shown
    QTest::addColumn<bool>("accepted");
    for (const char *transport : {"tcp", "GET /state", "POST /control", "WebSocket auth", "WebSocket Bearer"}) {
        QTest::addRow("%s without a token", transport) << QString(transport) << QByteArray() << false;
        QTest::addRow("%s with a wrong token", transport)
            << QString(transport) << QByteArray("s3cret-token-of-the-lab-012345678X") << false;
        QTest::addRow("%s with the token", transport) << QString(transport) << kToken << true;
    }
}

void TestWebControl::everyTransportRefusesAMissingOrWrongToken()
{
    QFETCH(QString, transport);
    QFETCH(QByteArray, token);
    QFETCH(bool, accepted);
    const int port = m_guardedServed.httpPort();
    const QByteArray auth = compact({{"cmd", "auth"}, {"token", QString::fromLatin1(token)}});
    const QByteArray bearer = token.isEmpty() ? QByteArray() : "Authorization: Bearer " + token + "\r\n";
    if (transport == u"tcp") {
        TcpLineClient tcp(m_guardedServed.control);
        if (!token.isEmpty())
            QCOMPARE(tcp.ask(auth).value("ok").toBool(), accepted);
        const QJsonObject state = tcp.ask(R"({"cmd":"state"})");
        QCOMPARE(state.value("ok").toBool(), accepted);
        if (!accepted)
            QVERIFY(tcp.closedByServer());
    } else if (transport.startsWith(u"GET") || transport.startsWith(u"POST")) {
        const HttpReply reply = transport.startsWith(u"GET") ? httpGet(port, "/state", bearer)
                                                             : httpPost(port, "/control", R"({"cmd":"state"})", bearer);
        QCOMPARE(reply.status, accepted ? 200 : 401);
        QCOMPARE(reply.json().value("ok").toBool(), accepted);
        if (!accepted)
            QCOMPARE(reply.field("WWW-Authenticate"), QByteArray("Bearer"));
    } else if (transport == u"WebSocket Bearer" && !token.isEmpty()) {
        // A wrong Bearer is refused at the upgrade; the right one lets it in.
        if (!accepted)
            QCOMPARE(rawHttp(port, httpHead("GET", "/control", port, kUpgrade + bearer) + "\r\n").status, 401);
        WsClient ws(QStringLiteral("ws://127.0.0.1:%1/control").arg(port), {}, {{"Authorization", "Bearer " + token}});
        QCOMPARE(ws.waitOpen(), accepted);
        if (accepted)
            QCOMPARE(ws.ask(R"({"cmd":"state"})").value("ok").toBool(), true);
    } else {
        // The page's way: no header, the token in the first message.
        WsClient ws(QStringLiteral("ws://127.0.0.1:%1/control").arg(port));
        QVERIFY(ws.waitOpen());
        if (!token.isEmpty())
            QCOMPARE(ws.ask(auth).value("ok").toBool(), accepted);
        QCOMPARE(ws.ask(R"({"cmd":"state"})").value("ok").toBool(), accepted);
        if (!accepted)
            QVERIFY(ws.waitClosed());
    }
    // However many were refused, it is said once.
    if (!accepted) {
        QVERIFY(m_guarded->waitForStderr("without the right token"));
        QCOMPARE(m_guarded->stderrSoFar().count("without the right token"), 1);
        QVERIFY(httpGet(port, "/healthz", "Authorization: Bearer " + kToken + "\r\n").json().value("refused").toInt()
                > 0);
    }
}

void TestWebControl::probesReadHealthWithoutTheToken()
{
    // A scheduler's probe knows no token and no address of ours: it learns
    // ready, and nothing more of the run; a wrong token is still refused.
    const int port = m_guardedServed.httpPort();
    const QByteArray asAService = "GET /healthz HTTP/1.1\r\nHost: keypad-0.keypad:8080\r\n";
    const HttpReply probe = rawHttp(port, asAService + "\r\n");
    QCOMPARE(probe.status, 200);
    QCOMPARE(probe.json(), (QJsonObject{{"ok", true}, {"ready", true}}));
    QCOMPARE(rawHttp(port, asAService + "Authorization: Bearer not-the-token-at-all-0123456789\r\n\r\n").status, 401);
    const HttpReply full = rawHttp(port, asAService + "Authorization: Bearer " + kToken + "\r\n\r\n");
    QCOMPARE(full.status, 200);
    QVERIFY2(full.json().contains("refused"), full.body.constData());
    // Without a token (loopback only) the Host is still checked, even here.
    QCOMPARE(rawHttp(m_served.httpPort(), asAService + "\r\n").status, 421);
}

void TestWebControl::hangingAndBrokenClientsDoNotStallTheLine()
{
    const int port = m_served.httpPort();
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < 200; ++i) {
        auto c = std::make_unique<QTcpSocket>();
        c->connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
        QVERIFY(c->waitForConnected(10000));
        // Half never finish their head; the rest send bytes that are no request.
        c->write(i % 2 ? httpHead("GET", "/state", port, "X-Slow: ") : QByteArray("\x00\x01\x02garbage\r\n\r\n", 14));
        c->flush();
        clients.push_back(std::move(c));
    }
    HostEnd host(m_served.line);
    QVERIFY(host.send("$NOP"));
    QCOMPARE(host.receive(3), QByteArray("$OK"));
    QCOMPARE(httpGet(port, "/healthz").status, 200);
    // The broken ones are told and closed, the hanging ones when their time is up.
    const auto answer = [](QTcpSocket &c) {
        QByteArray got;
        const QDeadlineTimer deadline(20000);
        while (c.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
            c.waitForReadyRead(50);
            got += c.readAll();
        }
        return got + c.readAll();
    };
    for (std::size_t i = 0; i < clients.size(); ++i)
        QVERIFY(answer(*clients[i]).startsWith(i % 2 ? "HTTP/1.1 408" : "HTTP/1.1 400"));
}

void TestWebControl::brokenWebSocketFramesCloseOnlyTheirClient()
{
    const int port = m_served.httpPort();
    WsClient bystander(QString(m_served.http).replace("http://", "ws://") + "control");
    QVERIFY(bystander.waitOpen());
    QTcpSocket raw;
    raw.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    QVERIFY(raw.waitForConnected(10000));
    raw.write(httpHead("GET", "/control", port, kUpgrade) + "\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(raw.waitForReadyRead(10) || raw.bytesAvailable(), 10000);
    QVERIFY(raw.readAll().startsWith("HTTP/1.1 101"));
    // A client's frame without its mask, then a length no frame may have.
    static const char frames[] = "\x81\x05hello\x81\xff\xff\xff\xff\xff\xff\xff\xff\xff";
    raw.write(frames, sizeof frames - 1);
    QTRY_VERIFY_WITH_TIMEOUT((raw.waitForReadyRead(10), raw.state() != QAbstractSocket::ConnectedState), 10000);
    HostEnd host(m_served.line);
    QVERIFY(host.send("$NOP"));
    QCOMPARE(host.receive(3), QByteArray("$OK"));
    QCOMPARE(bystander.ask(R"({"cmd":"state"})").value("ok").toBool(), true);
}

void TestWebControl::clientCapCountsWebSocketsUntilTheyGo()
{
    SimProcess sim({"--headless", "--virtual", "--http", "0", "--max-clients", "3"});
    const Served served = readServed(sim, 2);
    const QString url = QString(served.http).replace("http://", "ws://") + "control";
    {
        std::vector<std::unique_ptr<WsClient>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<WsClient>(url));
            QVERIFY(clients.back()->waitOpen());
        }
        const HttpReply full = httpGet(served.httpPort(), "/healthz");
        QCOMPARE(full.status, 503);
        QVERIFY(full.json().value("error").toString().contains("at most 3"));
    }
    // Gone, they leave room for others.
    QTRY_COMPARE_WITH_TIMEOUT(httpGet(served.httpPort(), "/healthz").status, 200, 10000);
    WsClient again(url);
    QVERIFY(again.waitOpen());
}

void TestWebControl::stalledWebSocketWatcherIsToldAndDropped()
{
    SimProcess sim({"--headless", "--virtual", "--http", "0"});
    const Served served = readServed(sim, 2);
    const int port = served.httpPort();
    QTcpSocket stalled;
    stalled.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    QVERIFY(stalled.waitForConnected(10000));
    stalled.write(httpHead("GET", "/control", port, kUpgrade) + "\r\n");
    QTRY_VERIFY_WITH_TIMEOUT((stalled.waitForReadyRead(10), stalled.peek(4096).contains("\r\n\r\n")), 10000);
    QVERIFY(stalled.peek(12).startsWith("HTTP/1.1 101"));
    stalled.write(clientFrame(R"({"cmd":"watch"})"));
    QVERIFY(stalled.waitForBytesWritten(10000));
    // Far more events than a watcher may leave unread, the kernel's buffers included.
    constexpr int kNops = 200000;
    BulkHost host(served.line);
    const QByteArray back = host.exchangeAll(QByteArray("$NOP").repeated(kNops), 3 * kNops, 120000);
    QCOMPARE(back.size(), qsizetype(3 * kNops));
    // The run goes on for the others.
    WsClient other(QString(served.http).replace("http://", "ws://") + "control");
    QVERIFY(other.waitOpen());
    QCOMPARE(other.ask(R"({"cmd":"state"})").value("ok").toBool(), true);

    // The stalled one is told why in a text frame, then closed.
    QByteArray all;
    const QDeadlineTimer deadline(20000);
    while (stalled.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        stalled.waitForReadyRead(50);
        all += stalled.readAll();
    }
    all += stalled.readAll();
    QVERIFY(!deadline.hasExpired());
    const QList<QPair<int, QByteArray>> frames = serverFrames(all.mid(all.indexOf("\r\n\r\n") + 4));
    QVERIFY(frames.size() >= 3);
    QCOMPARE(frames.last().first, 0x8); // the close
    const QJsonObject last = QJsonDocument::fromJson(frames[frames.size() - 2].second).object();
    QCOMPARE(last.value("ok").toBool(true), false);
    QVERIFY2(last.value("error").toString().contains("fell more than"), qPrintable(last.value("error").toString()));
    QVERIFY(last.contains("seq"));
}

void TestWebControl::endsCleanlyWithWebSocketWatchersOpen()
{
    SimProcess sim({"--headless", "--virtual", "--http", "0"});
    const Served served = readServed(sim, 2);
    const QString url = QString(served.http).replace("http://", "ws://") + "control";
    std::vector<std::unique_ptr<WsClient>> watchers;
    for (int i = 0; i < 4; ++i) {
        watchers.push_back(std::make_unique<WsClient>(url));
        QVERIFY(watchers.back()->waitOpen());
        QCOMPARE(watchers.back()->ask(R"({"cmd":"watch"})").value("watching").toBool(), true);
    }
    HostEnd host(served.line);
    QVERIFY(host.send("$NOP"));
    QCOMPARE(host.receive(3), QByteArray("$OK"));
    watchers.pop_back(); // one gone before the end, the rest open at it
    // The WebSocket thread ends with its clients still there, and nothing of
    // theirs outlives it (the sanitizer builds fail the exit otherwise).
    QCOMPARE(sim.stop(), 0);
    QVERIFY2(!sim.stderrSoFar().contains("runtime error"), qPrintable(sim.stderrSoFar()));
}

QTEST_GUILESS_MAIN(TestWebControl)
#include "tst_webcontrol.moc"
