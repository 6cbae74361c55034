// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The control channel through the real program, headless, on a virtual line:
// what a host's test suite does with it, and what a careless client does.
#include "BulkHost.h"
#include "PtyLine.h"
#include "RawClient.h"
#include "SimProcess.h"
#include "SystemTests.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace {

class Client {
public:
    explicit Client(const QString &path)
    {
        m_socket.connectToServer(path);
        m_socket.waitForConnected(5000);
    }
    bool connected() const { return m_socket.state() == QLocalSocket::ConnectedState; }
    void sendRaw(const QByteArray &bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }
    QJsonObject next(int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!m_socket.canReadLine() && !deadline.hasExpired() && connected())
            m_socket.waitForReadyRead(50);
        if (!m_socket.canReadLine())
            return {};
        return QJsonDocument::fromJson(m_socket.readLine()).object();
    }
    QJsonObject request(const QJsonObject &r, int timeoutMs = 10000)
    {
        sendRaw(QJsonDocument(r).toJson(QJsonDocument::Compact) + '\n');
        return next(timeoutMs);
    }
    QLocalSocket &socket() { return m_socket; }

private:
    QLocalSocket m_socket;
};

// A simulator on a virtual line with its control channel, and a host on the line.
struct Rig {
    QTemporaryDir dir;
    QString socketPath = dir.filePath("kp.sock");
    SimProcess sim{{"--virtual", "--control", socketPath}};
    QString linePath = sim.firstLine();
    HostEnd host{linePath};
};

QString spaces(int n) { return QString(n, u' '); }

} // namespace

class TestControl : public QObject {
    Q_OBJECT
private slots:
    void pressSendsTheKeysByte_data();
    void pressSendsTheKeysByte();
    void pressesInOneWriteAreAnsweredAndSentInOrder();
    void stateReportsWhatTheHostSent();
    void stateFollowsThePortThroughALoss();
    void waitReturnsOnConditionOrTimeout();
    void watchStreamsEventsInOrder();
    void idsPairAnswersOnOneConnection();
    void resetReturnsToAFreshStart();
    void resetDiscardsWhatTheLineHolds();
    void dismissClosesTheErrorBox();
    void badRequestsGetClearErrors_data();
    void badRequestsGetClearErrors();
    void oversizedLineClosesOnlyThatConnection();
    void clientLeavingMidLineHarmsNothing();
    void manyClientsAndFloodsAreServed();
    void socketIsPrivateAndRemovedAtExit();
    void regularFileAtThePathIsKept();
    void runningSimulatorsSocketIsKept();
    void staleSocketIsReplaced();
    void pacedLineCarriesEverythingBothWays();
    void missingPortIsShownAndRecovered();
    void busyPortIsShownAndRecovered();
    void deniedPortIsShownAndRecovered();

private:
    struct OpenFault;
    void shownThenRecovered(PtyLine &line, const OpenFault &fault);
};

void TestControl::pressSendsTheKeysByte_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("code");
    const char *keys[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "<", "0", "OK"};
    const int codes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0A, 0, 0x0B};
    for (int i = 0; i < 12; ++i)
        QTest::newRow(keys[i]) << keys[i] << codes[i];
}

void TestControl::pressSendsTheKeysByte()
{
    QFETCH(QString, key);
    QFETCH(int, code);
    Rig rig;
    Client c(rig.socketPath);
    QCOMPARE(c.request({{"cmd", "press"}, {"key", key}}).value("ok").toBool(), true);
    QCOMPARE(rig.host.receive(1), QByteArray(1, char(code)));
    // A key changes nothing on the terminal's own display.
    QCOMPARE(c.request({{"cmd", "state"}}).value("display").toString(), QString());
}

// Each press's answer goes out before its byte does, and each byte before
// the next request is handled: every answer, and every byte in the order
// pressed.
void TestControl::pressesInOneWriteAreAnsweredAndSentInOrder()
{
    Rig rig;
    Client c(rig.socketPath);
    c.sendRaw(R"({"cmd":"press","key":"1","id":1})"
              "\n"
              R"({"cmd":"press","key":"2","id":2})"
              "\n"
              R"({"cmd":"state","id":3})"
              "\n"
              R"({"cmd":"press","key":"OK","id":4})"
              "\n");
    for (int id = 1; id <= 4; ++id) {
        const QJsonObject answer = c.next();
        QCOMPARE(answer.value("id").toInt(), id);
        QCOMPARE(answer.value("ok").toBool(), true);
    }
    QCOMPARE(rig.host.receive(3), QByteArray("\x01\x02\x0b"));
}

void TestControl::stateReportsWhatTheHostSent()
{
    Rig rig;
    Client c(rig.socketPath);
    QVERIFY(rig.host.send(QByteArray("AB\0CD$L21$L1F", 13)));
    QVERIFY(c.request({{"cmd", "wait"}, {"lamp", "lower"}, {"state", "flashing"}}).value("ok").toBool());
    const QJsonObject s = c.request({{"cmd", "state"}});
    QCOMPARE(s.value("ok").toBool(), true);
    QCOMPARE(s.value("display").toString(), spaces(11) + "AB"); // the zero byte hides C and D
    QCOMPARE(s.value("cells").toString(), QString("20202020202020202020204142004344"));
    const QJsonObject lamps = s.value("lamps").toObject();
    QCOMPARE(lamps.value("upper").toObject().value("lit").toBool(), true);
    QCOMPARE(lamps.value("upper").toObject().value("flashing").toBool(), false);
    QCOMPARE(lamps.value("lower").toObject().value("flashing").toBool(), true);
    QCOMPARE(s.value("port").toObject().value("name").toString(), rig.linePath);
    QCOMPARE(s.value("port").toObject().value("open").toBool(), true);
    QVERIFY(s.value("error_box").isNull());
    const QJsonObject line = s.value("line").toObject();
    QCOMPARE(line.value("kind").toString(), QString("virtual"));
    QVERIFY(line.contains("host_open") && line.contains("host_settings") && line.contains("settings_match"));
}

void TestControl::stateFollowsThePortThroughALoss()
{
    // Asked before and after on one connection: what the port said the first
    // time is not what it says once its device has gone.
    QTemporaryDir dir;
    const QString socketPath = dir.filePath("kp.sock");
    PtyLine line;
    SimProcess sim({"--control", socketPath, line.devicePath()});
    QVERIFY(line.send("$NOP"));
    QCOMPARE(line.receive(3), QByteArray("$OK"));
    Client c(socketPath);
    const auto port = [&] { return c.request({{"cmd", "state"}}).value("port").toObject(); };
    QCOMPARE(port().value("open").toBool(), true);
    line.releaseDeviceSide();
    line.closeHost();
    QTRY_COMPARE_WITH_TIMEOUT(port().value("open").toBool(), false, 10000);
    QCOMPARE(port().value("name").toString(), line.devicePath());
}

void TestControl::waitReturnsOnConditionOrTimeout()
{
    Rig rig;
    Client waiter(rig.socketPath), other(rig.socketPath);
    waiter.sendRaw(R"({"cmd":"wait","display":"READY","timeout_ms":20000})"
                   "\n");
    // The wait blocks nobody: another client is served meanwhile.
    QCOMPARE(other.request({{"cmd", "state"}}).value("ok").toBool(), true);
    QVERIFY(rig.host.send("READ"));
    QVERIFY(rig.host.send("Y"));
    const QJsonObject met = waiter.next();
    QCOMPARE(met.value("ok").toBool(), true);
    QCOMPARE(met.value("met").toBool(), true);
    QCOMPARE(met.value("state").toObject().value("display").toString(), spaces(11) + "READY");

    const QJsonObject timedOut = waiter.request({{"cmd", "wait"}, {"display", "NEVER"}, {"timeout_ms", 200}});
    QCOMPARE(timedOut.value("ok").toBool(), false);
    QCOMPARE(timedOut.value("met").toBool(), false);
    QVERIFY(timedOut.value("error").toString().contains("timed out"));

    // A lamp that flashes is "on" at no moment: steady states only.
    QVERIFY(rig.host.send("$L2F"));
    QVERIFY(waiter.request({{"cmd", "wait"}, {"lamp", "upper"}, {"state", "flashing"}}).value("met").toBool());
    QCOMPARE(waiter.request({{"cmd", "wait"}, {"lamp", "upper"}, {"state", "on"}, {"timeout_ms", 1200}})
                 .value("met")
                 .toBool(),
             false);
    QVERIFY(rig.host.send("$L21"));
    QVERIFY(waiter.request({{"cmd", "wait"}, {"lamp", "upper"}, {"state", "on"}}).value("met").toBool());
}

void TestControl::watchStreamsEventsInOrder()
{
    Rig rig;
    Client watcher(rig.socketPath), presser(rig.socketPath);
    const QJsonObject watching = watcher.request({{"cmd", "watch"}});
    QCOMPARE(watching.value("watching").toBool(), true);
    const QByteArray first("A$L21"), second("$X\x01Z$NOP");
    QVERIFY(rig.host.send(first));
    QVERIFY(presser.request({{"cmd", "wait"}, {"lamp", "upper"}, {"state", "on"}}).value("met").toBool());
    QVERIFY(presser.request({{"cmd", "press"}, {"key", "OK"}}).value("ok").toBool());
    QCOMPARE(rig.host.receive(1), QByteArray("\x0b"));
    QVERIFY(rig.host.send(second));
    QCOMPARE(rig.host.receive(3), QByteArray("$OK"));

    // Every event in the order it happened: the host's bytes as they are
    // handled, each command once its fourth byte is in, the panel's answer.
    const QByteArray hostBytes = first + second;
    QByteArray received, sent;
    QStringList commands, panel;
    qint64 lastSeq = watching.value("seq").toInteger();
    while (sent.size() < 4) {
        const QJsonObject e = watcher.next();
        const QString name = e.value("event").toString();
        QVERIFY2(!name.isEmpty(), "no more events");
        QVERIFY(e.value("seq").toInteger() >= lastSeq);
        if (name == "display" || name == "lamp")
            QCOMPARE(e.value("seq").toInteger(), lastSeq + 1); // a panel change counts one
        lastSeq = e.value("seq").toInteger();
        if (name == "received") {
            received += QByteArray::fromHex(e.value("bytes").toString().toLatin1());
        } else if (name == "command") {
            const QByteArray text = e.value("text").toString().toLatin1();
            const qsizetype end = hostBytes.indexOf(text) + 4;
            QVERIFY2(end >= 4 && received.size() >= end, qPrintable("command before its bytes: " + text));
            if (text == "$NOP")
                QCOMPARE(sent, QByteArray("\x0b")); // its "$OK" comes after it
            commands << QString::fromLatin1(text);
        } else if (name == "press") {
            QCOMPARE(e.value("key").toString(), QString("OK"));
            QCOMPARE(sent.size(), 0);
            panel << "press";
        } else if (name == "sent") {
            sent += QByteArray::fromHex(e.value("bytes").toString().toLatin1());
        } else if (name == "display") {
            panel << e.value("text").toString();
        } else if (name == "lamp") {
            QCOMPARE(e.value("lamp").toString(), QString("upper"));
            QCOMPARE(e.value("lit").toBool(), true);
            QCOMPARE(e.value("flashing").toBool(), false);
            panel << "lamp";
        }
    }
    QCOMPARE(received, hostBytes);
    QCOMPARE(sent, QByteArray("\x0b$OK"));
    QCOMPARE(commands, QStringList({"$L21", "$X\x01Z", "$NOP"}));
    QCOMPARE(panel, QStringList({spaces(15) + "A", "lamp", "press"}));
}

void TestControl::idsPairAnswersOnOneConnection()
{
    Rig rig;
    Client c(rig.socketPath);
    // Answers to waits come when met, so out of request order.
    c.sendRaw(R"({"cmd":"wait","display":"GO","timeout_ms":20000,"id":"w-display"})"
              "\n"
              R"({"cmd":"press","key":"7","id":1})"
              "\n"
              R"({"cmd":"wait","lamp":"lower","state":"on","timeout_ms":20000,"id":"w-lamp"})"
              "\n"
              R"({"cmd":"press","key":"8","id":2})"
              "\n");
    QCOMPARE(c.next().value("id").toInt(), 1);
    QCOMPARE(c.next().value("id").toInt(), 2);
    QCOMPARE(rig.host.receive(2), QByteArray("\x07\x08"));
    QVERIFY(rig.host.send("$L11"));
    const QJsonObject lamp = c.next();
    QCOMPARE(lamp.value("id").toString(), QString("w-lamp"));
    QCOMPARE(lamp.value("met").toBool(), true);
    QVERIFY(rig.host.send("GO"));
    const QJsonObject display = c.next();
    QCOMPARE(display.value("id").toString(), QString("w-display"));
    QCOMPARE(display.value("state").toObject().value("display").toString(), spaces(14) + "GO");
    QVERIFY(display.value("seq").toInteger() > lamp.value("seq").toInteger());
}

void TestControl::resetReturnsToAFreshStart()
{
    Rig rig;
    Client c(rig.socketPath);
    const QJsonObject fresh = c.request({{"cmd", "state"}});
    BulkHost host(rig.linePath);
    QVERIFY(host.send("HELLO$L2F$L11", 20000));
    QVERIFY(c.request({{"cmd", "wait"}, {"lamp", "lower"}, {"state", "on"}}).value("met").toBool());
    // A host that stops reading: the panel's answers fill the line and the
    // port's buffer until a write fails and the error box opens.
    QVERIFY(host.send(QByteArray("$NOP").repeated(40000) + "$L1F", 20000));
    QVERIFY(c.request({{"cmd", "wait"}, {"lamp", "lower"}, {"state", "flashing"}, {"timeout_ms", 20000}})
                .value("met")
                .toBool());
    const QJsonObject before = c.request({{"cmd", "state"}});
    QVERIFY2(!before.value("error_box").isNull(), "no error box opened");
    QCOMPARE(before.value("lamps").toObject().value("upper").toObject().value("flashing").toBool(), true);

    const QJsonObject reset = c.request({{"cmd", "reset"}, {"id", "r"}});
    QCOMPARE(reset.value("ok").toBool(), true);
    QCOMPARE(reset.value("id").toString(), QString("r"));
    const QJsonObject after = reset.value("state").toObject();
    for (const char *key : {"display", "cells", "lamps", "error_box", "port"})
        QCOMPARE(after.value(key), fresh.value(key));
    QVERIFY(after.value("seq").toInteger() > before.value("seq").toInteger());
    QCOMPARE(c.request({{"cmd", "state"}}).value("error_box"), QJsonValue());
    // The host's next byte shows as after a fresh start.
    QVERIFY(host.send("A", 20000));
    QVERIFY(c.request({{"cmd", "wait"}, {"display", spaces(15) + "A"}, {"match", "exact"}}).value("met").toBool());
}

void TestControl::resetDiscardsWhatTheLineHolds()
{
    Rig rig;
    Client c(rig.socketPath);
    BulkHost host(rig.linePath);
    // A host that stops reading while the panel answers: the line and the
    // port's buffer fill up.
    QVERIFY(host.send(QByteArray("$NOP").repeated(40000) + "$L1F", 20000));
    QVERIFY(c.request({{"cmd", "wait"}, {"lamp", "lower"}, {"state", "flashing"}, {"timeout_ms", 20000}})
                .value("met")
                .toBool());
    QVERIFY(c.request({{"cmd", "reset"}}).value("ok").toBool());
    // Nothing from before the reset reaches the host; the line works on.
    QCOMPARE(host.receiveFor(300), QByteArray());
    QCOMPARE(host.exchangeAll("$NOP", 3), QByteArray("$OK"));
}

void TestControl::dismissClosesTheErrorBox()
{
    QTemporaryDir dir;
    const QString socketPath = dir.filePath("kp.sock");
    SimProcess sim({dir.filePath("ttyMISSING"), "--control", socketPath});
    QTRY_VERIFY(QFileInfo::exists(socketPath));
    Client watcher(socketPath), c(socketPath);
    QVERIFY(watcher.request({{"cmd", "watch"}}).value("ok").toBool());
    const QString badId = "ie_BadId - Specified comport doesn't exist.";
    QCOMPARE(c.request({{"cmd", "state"}}).value("error_box").toString(), badId);
    QCOMPARE(c.request({{"cmd", "state"}}).value("port").toObject().value("open").toBool(), false);

    // A press meets the same error a user's click does.
    const QJsonObject press = c.request({{"cmd", "press"}, {"key", "1"}});
    QCOMPARE(press.value("ok").toBool(), false);
    QCOMPARE(press.value("error").toString(), badId);

    QCOMPARE(c.request({{"cmd", "dismiss"}}).value("ok").toBool(), true);
    QTRY_VERIFY(c.request({{"cmd", "state"}}).value("error_box").isNull());
    QCOMPARE(c.request({{"cmd", "dismiss"}}).value("ok").toBool(), false);
    QVERIFY(c.request({{"cmd", "press"}, {"key", "1"}}).value("error").toString() == badId);
    QJsonObject shown;
    while (shown.value("event") != "error_box" && !(shown = watcher.next()).isEmpty()) {
    }
    QCOMPARE(shown.value("text").toString(), badId);
    QCOMPARE(shown.value("detail").toString(),
             QString("cannot open %1: No such file or directory").arg(dir.filePath("ttyMISSING")));
}

void TestControl::badRequestsGetClearErrors_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("error");
    QTest::newRow("not JSON") << QByteArray("press 5") << ""
                              << "not JSON";
    QTest::newRow("not an object") << QByteArray("[1, 2]") << ""
                                   << "JSON object";
    QTest::newRow("no command") << QByteArray(R"({"key":"5"})") << "cmd"
                                << "cmd: missing";
    QTest::newRow("unknown command") << QByteArray(R"({"cmd":"fly"})") << "cmd"
                                     << "cmd: expected one of press";
    QTest::newRow("key as a number") << QByteArray(R"({"cmd":"press","key":5})") << "key"
                                     << "got 5";
    QTest::newRow("unknown field") << QByteArray(R"({"cmd":"state","all":1})") << "all"
                                   << "all: not a field of state";
    QTest::newRow("timeout as a text") << QByteArray(R"({"cmd":"wait","display":"A","timeout_ms":"fast"})")
                                       << "timeout_ms"
                                       << "timeout_ms: expected a whole number from 0 to 3600000, got \"fast\"";
}

void TestControl::badRequestsGetClearErrors()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, field);
    QFETCH(QString, error);
    Rig rig;
    Client c(rig.socketPath);
    c.sendRaw(line + '\n');
    const QJsonObject answer = c.next();
    QCOMPARE(answer.value("ok").toBool(true), false);
    QCOMPARE(answer.value("field").toString(), field);
    QVERIFY2(answer.value("error").toString().contains(error), qPrintable(answer.value("error").toString()));
    // The connection goes on serving.
    QCOMPARE(c.request({{"cmd", "state"}}).value("ok").toBool(), true);
}

void TestControl::oversizedLineClosesOnlyThatConnection()
{
    Rig rig;
    Client big(rig.socketPath), other(rig.socketPath);
    big.sendRaw(QByteArray(70 * 1024, 'x'));
    const QJsonObject answer = big.next();
    QCOMPARE(answer.value("ok").toBool(true), false);
    QVERIFY(answer.value("error").toString().contains("longer than 65536"));
    QTRY_VERIFY(!big.connected());
    QCOMPARE(other.request({{"cmd", "state"}}).value("ok").toBool(), true);
    QVERIFY(rig.host.send("$NOP"));
    QCOMPARE(rig.host.receive(3), QByteArray("$OK"));
}

void TestControl::clientLeavingMidLineHarmsNothing()
{
    Rig rig;
    {
        Client leaving(rig.socketPath);
        leaving.sendRaw(R"({"cmd":"pre)");
        leaving.sendRaw(""); // and gone
    }
    {
        Client waiting(rig.socketPath);
        waiting.sendRaw(R"({"cmd":"wait","display":"X","timeout_ms":300})"
                        "\n");
    } // gone while its wait is pending
    QTest::qWait(500);
    Client c(rig.socketPath);
    QCOMPARE(c.request({{"cmd", "state"}}).value("ok").toBool(), true);
    QVERIFY(rig.host.send("$NOP"));
    QCOMPARE(rig.host.receive(3), QByteArray("$OK"));
}

void TestControl::manyClientsAndFloodsAreServed()
{
    Rig rig;
    constexpr int kClients = 20, kRequests = 200;
    std::vector<std::unique_ptr<Client>> clients;
    QByteArray burst;
    for (int i = 0; i < kRequests; ++i)
        burst += R"({"cmd":"state"})"
                 "\n";
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(rig.socketPath));
        clients.back()->sendRaw(burst);
    }
    // The line is served in the middle of it all.
    QVERIFY(rig.host.send("$NOP"));
    QCOMPARE(rig.host.receive(3), QByteArray("$OK"));
    for (auto &c : clients) {
        for (int i = 0; i < kRequests; ++i)
            QCOMPARE(c->next().value("ok").toBool(), true);
    }
}

void TestControl::socketIsPrivateAndRemovedAtExit()
{
    auto rig = std::make_unique<Rig>();
    struct stat st {};
    QCOMPARE(::lstat(rig->socketPath.toLocal8Bit().constData(), &st), 0);
    QVERIFY(S_ISSOCK(st.st_mode));
    QCOMPARE(st.st_mode & 0777, mode_t(0600));
    QCOMPARE(rig->sim.stop(), 0);
    QVERIFY(!QFileInfo::exists(rig->socketPath));
}

namespace {

// A second simulator asked for a control path that is taken: it exits at
// once, says why, and leaves the path alone.
void expectRefused(const QString &path, const char *why)
{
    SimProcess second({"--virtual", "--control", path});
    QVERIFY(second.process().waitForFinished(10000));
    QCOMPARE(second.process().exitCode(), 1);
    QVERIFY2(second.stderrSoFar().contains(why), second.stderrSoFar().constData());
}

} // namespace

void TestControl::regularFileAtThePathIsKept()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("taken");
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("keep me");
    }
    expectRefused(path, "not replacing it");
    if (QTest::currentTestFailed())
        return;
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("keep me"));
}

void TestControl::runningSimulatorsSocketIsKept()
{
    Rig first;
    expectRefused(first.socketPath, "in use");
    if (QTest::currentTestFailed())
        return;
    Client c(first.socketPath);
    QCOMPARE(c.request({{"cmd", "state"}}).value("port").toObject().value("name").toString(), first.linePath);
}

void TestControl::staleSocketIsReplaced()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("kp.sock");
    QVERIFY(makeDeadSocket(path));
    SimProcess sim({"--virtual", "--control", path});
    sim.firstLine();
    Client c(path);
    QCOMPARE(c.request({{"cmd", "state"}}).value("ok").toBool(), true);
}

void TestControl::pacedLineCarriesEverythingBothWays()
{
    // Its speed is measured by the benchmark; here: nothing lost or reordered.
    QTemporaryDir dir;
    const QString socketPath = dir.filePath("kp.sock");
    SimProcess sim({"--virtual", "--pace", "--control", socketPath});
    HostEnd host(sim.firstLine());
    Client c(socketPath);
    QVERIFY(host.send("HELLO$NOP$L21"));
    QCOMPARE(host.receive(3), QByteArray("$OK"));
    QVERIFY(c.request({{"cmd", "wait"}, {"lamp", "upper"}, {"state", "on"}}).value("met").toBool());
    QCOMPARE(c.request({{"cmd", "state"}}).value("display").toString(), spaces(11) + "HELLO");
    for (const char *key : {"1", "2", "3"})
        QVERIFY(c.request({{"cmd", "press"}, {"key", key}}).value("ok").toBool());
    QCOMPARE(host.receive(3), QByteArray("\x01\x02\x03"));
    QCOMPARE(sim.stop(), 0);
}

// A start-up open that fails: how the simulator is run and on what, the box
// it must show, and what takes the cause away.
struct TestControl::OpenFault {
    QString device;
    QString message;
    std::function<void()> cure;
    QStringList program{KEYPAD_SIM_BINARY}; // or a wrapper that runs it
};

// The error is in the box and on every press; once the cause goes away the
// program, usable all along, reaches the line.
void TestControl::shownThenRecovered(PtyLine &line, const OpenFault &fault)
{
    QTemporaryDir dir;
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
    const QString socketPath = dir.filePath("kp.sock");
    SimProcess sim(fault.program.mid(1) + QStringList{"--control", socketPath, fault.device}, SimProcess::offscreen(),
                   fault.program[0]);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socketPath), 10000);
    Client c(socketPath);
    QCOMPARE(c.request({{"cmd", "state"}}).value("error_box").toString(), fault.message);
    QCOMPARE(c.request({{"cmd", "press"}, {"key", "1"}}).value("error").toString(), fault.message);

    fault.cure();
    if (QTest::currentTestFailed())
        return;
    line.receiveFor(100); // whatever a holder still sent
    QVERIFY(c.request({{"cmd", "dismiss"}}).value("ok").toBool());
    const QJsonObject press = c.request({{"cmd", "press"}, {"key", "5"}});
    QVERIFY2(press.value("ok").toBool(),
             qPrintable(press.value("error").toString() + " on " + fault.device
                        + "; locks: " + QDir("/run/lock").entryList(QDir::Files).join(' ')));
    QCOMPARE(line.receive(1), QByteArray("\x05"));
    line.send("HI$NOP");
    QCOMPARE(line.receive(3), QByteArray("$OK"));
    QVERIFY(c.request({{"cmd", "wait"}, {"display", "HI"}}).value("met").toBool());
    QCOMPARE(c.request({{"cmd", "state"}}).value("display").toString(), spaces(14) + "HI");
}

void TestControl::missingPortIsShownAndRecovered()
{
    // The device appears later, as a plugged-in adapter does.
    PtyLine line;
    QTemporaryDir dir;
    const QString device = dir.filePath("ttyLATER");
    shownThenRecovered(line, {device, "ie_BadId - Specified comport doesn't exist.",
                              [&] { QVERIFY(QFile::link(line.devicePath(), device)); }});
}

void TestControl::busyPortIsShownAndRecovered()
{
    PtyLine line;
    auto holder = std::make_unique<SimProcess>(QStringList{line.devicePath()});
    QDeadlineTimer up(10000); // it holds the port once it answers
    while (!up.hasExpired()) {
        line.send("$NOP");
        if (line.receive(3, 100) == "$OK")
            break;
    }
    shownThenRecovered(line,
                       {line.devicePath(), "ie_Open - device already open.", [&] { QCOMPARE(holder->stop(), 0); }});
}

void TestControl::deniedPortIsShownAndRecovered()
{
    // An unprivileged user outside the device's group.
    if (!systemTestsAllowed())
        QSKIP(kSystemTestsSkipped);
    if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("needs root and setpriv to run the simulator as an unprivileged user");
    PtyLine line;
    const QByteArray native = line.devicePath().toLocal8Bit();
    QCOMPARE(::chown(native.constData(), 0, 20), 0);
    QCOMPARE(::chmod(native.constData(), 0660), 0);
    const group *g = ::getgrgid(20);
    const QString message = QString(
                                "Permission denied - cannot open %1; add your user to its group %2 "
                                "(sudo usermod -aG %2 $USER) and log in again.")
                                .arg(line.devicePath(), g ? QString::fromLocal8Bit(g->gr_name) : QString("20"));
    // The pseudo-terminal is new, so a lock file for its name is one that
    // a killed process of root's left behind, which nobody may remove.
    QFile::remove("/run/lock/LCK.." + line.devicePath().mid(5).replace('/', '_'));
    shownThenRecovered(line, {line.devicePath(),
                              message,
                              [&] { QCOMPARE(::chmod(native.constData(), 0666), 0); },
                              {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KEYPAD_SIM_BINARY}});
}

QTEST_GUILESS_MAIN(TestControl)
#include "tst_control.moc"
