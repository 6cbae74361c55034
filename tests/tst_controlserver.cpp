// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The control socket under clients that are careless or hostile, through the
// real program: files that are not its own, descriptors running out, watchers
// that never read, clients that flood, half-close or leave.
#include "BulkHost.h"
#include "FakeSession.h"
#include "RawClient.h"
#include "SimProcess.h"
#include "SystemTests.h"

#include "app/ControlProtocol.h"
#include "app/ControlServer.h"
#include "app/EventJournal.h"
#include "app/EventStream.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

#include <sys/stat.h>

namespace {

QByteArray nops(int count) { return QByteArray("$NOP").repeated(count); }

QByteArray stateRequest(const char *extra = "") { return QByteArray(R"({"cmd":"state")") + extra + "}"; }

bool answersState(const QString &path)
{
    RawClient c(path);
    return c.request(stateRequest()) && c.next().value("ok").toBool();
}

// Whether a new client is served within the time. It may take a few tries
// while the server has yet to see earlier clients go; each try is a client
// too, so this is no condition to poll with QTRY.
bool servedSoon(const QString &path, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    do {
        if (answersState(path))
            return true;
        QTest::qWait(20);
    } while (!deadline.hasExpired());
    return false;
}

ino_t inodeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(path.toLocal8Bit().constData(), &st) == 0 ? st.st_ino : 0;
}

bool isSocket(const QString &path)
{
    struct stat st {};
    return ::lstat(path.toLocal8Bit().constData(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A socket that nobody answers on, as a killed run leaves one, owned by uid.
void makeDeadSocket(const QString &path, uid_t uid)
{
    QVERIFY(::makeDeadSocket(path));
    QCOMPARE(::lchown(path.toLocal8Bit().constData(), uid, uid), 0);
}

long residentKiB(qint64 pid)
{
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &l : status.readAll().split('\n')) {
        if (l.startsWith("VmRSS:"))
            return l.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

QStringList asNobody() { return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KEYPAD_SIM_BINARY}; }

// A simulator on a virtual line with its control socket in a fresh directory.
struct Rig {
    explicit Rig(const QStringList &extra = {}) : sim(QStringList{"--virtual", "--control", socketPath} + extra) {}
    QTemporaryDir dir;
    QString socketPath = dir.filePath("kp.sock");
    SimProcess sim;
    QString linePath = sim.firstLine();
};

} // namespace

class TestControlServer : public QObject {
    Q_OBJECT
private slots:
    void keepsAFilePutInItsSocketsPlace();
    void keepsASecondSimulatorsSocket();
    void relativePathIsInTheCurrentDirectory_data();
    void relativePathIsInTheCurrentDirectory();
    void deadSocketIsReplacedOnlyForItsOwner_data();
    void deadSocketIsReplacedOnlyForItsOwner();
    void keepsServingAtTheDescriptorLimit();
    void clientsBeyondTheCapAreRefused();
    void clientCapIsAWholeNumber_data();
    void clientCapIsAWholeNumber();
    void idleWatchersDoNotStallTheLine();
    void watcherThatKeepsUpIsNeverCut();
    void clientThatStopsReadingIsDropped();
    void waitsAreCappedPerClient();
    void waitsOfAClosedClientAreDropped();
    void halfClosedClientGetsEveryAnswer();
    void halfClosedClientThroughSocat();
    void emptyDisplayWaitIsMetBeforeTheFirstByte();
    void soak();
};

void TestControlServer::keepsAFilePutInItsSocketsPlace()
{
    Rig first;
    QVERIFY(answersState(first.socketPath));
    QVERIFY(QFile::remove(first.socketPath));
    {
        QFile f(first.socketPath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("keep me");
    }
    const ino_t before = inodeOf(first.socketPath);
    QCOMPARE(first.sim.stop(), 0);
    QCOMPARE(inodeOf(first.socketPath), before);
    QFile f(first.socketPath);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("keep me"));
}

void TestControlServer::keepsASecondSimulatorsSocket()
{
    Rig first;
    QVERIFY(answersState(first.socketPath));
    QVERIFY(QFile::remove(first.socketPath));
    SimProcess second({"--virtual", "--control", first.socketPath});
    second.firstLine();
    QVERIFY(answersState(first.socketPath));
    const ino_t before = inodeOf(first.socketPath);
    QCOMPARE(first.sim.stop(), 0);
    QCOMPARE(inodeOf(first.socketPath), before);
    QVERIFY(answersState(first.socketPath));
    QCOMPARE(second.stop(), 0);
    QVERIFY(!QFileInfo::exists(first.socketPath)); // its own, it removes
}

void TestControlServer::relativePathIsInTheCurrentDirectory_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("bare name") << "kp.sock";
    QTest::newRow("./ name") << "./kp.sock";
    QTest::newRow("in a subdirectory") << "sub/kp.sock";
}

void TestControlServer::relativePathIsInTheCurrentDirectory()
{
    QFETCH(QString, name);
    QTemporaryDir cwd, elsewhere;
    QVERIFY(QDir(cwd.path()).mkdir("sub"));
    // Where a socket by a bare name would otherwise go: a file of that name
    // there is somebody else's and stays.
    const QString foreign = elsewhere.filePath("kp.sock");
    {
        QFile f(foreign);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not yours");
    }
    QProcessEnvironment env = SimProcess::offscreen();
    env.insert("TMPDIR", elsewhere.path());
    env.insert("XDG_RUNTIME_DIR", elsewhere.path());
    SimProcess sim({"-C", cwd.path(), KEYPAD_SIM_BINARY, "--virtual", "--control", name}, env, "env");
    QVERIFY(!sim.firstLine().isEmpty());
    const QString expected = QDir(cwd.path()).filePath(name);
    QVERIFY(isSocket(expected));
    QVERIFY(answersState(expected));
    QCOMPARE(sim.stop(), 0);
    QVERIFY(!QFileInfo::exists(expected));
    QFile f(foreign);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("not yours"));
}

void TestControlServer::deadSocketIsReplacedOnlyForItsOwner_data()
{
    QTest::addColumn<bool>("simAsNobody");
    QTest::addColumn<uid_t>("owner");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("root, its own") << false << uid_t(0) << true;
    QTest::newRow("root, another user's") << false << uid_t(65534) << false;
    QTest::newRow("unprivileged, its own") << true << uid_t(65534) << true;
    QTest::newRow("unprivileged, root's") << true << uid_t(0) << false;
}

void TestControlServer::deadSocketIsReplacedOnlyForItsOwner()
{
    QFETCH(bool, simAsNobody);
    QFETCH(uid_t, owner);
    QFETCH(bool, replaced);
    if (::geteuid() != 0)
        QSKIP("needs root to give the socket to another user");
    if (simAsNobody && !systemTestsAllowed())
        QSKIP(kSystemTestsSkipped);
    if (simAsNobody && QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("needs setpriv to run the simulator as another user");
    QTemporaryDir dir;
    // Anybody may make and remove files here: only the rule keeps them apart.
    QVERIFY(::chmod(dir.path().toLocal8Bit().constData(), 0777) == 0);
    const QString path = dir.filePath("kp.sock");
    makeDeadSocket(path, owner);
    const ino_t before = inodeOf(path);
    const QStringList program = simAsNobody ? asNobody() : QStringList{KEYPAD_SIM_BINARY};
    SimProcess sim(program.mid(1) + QStringList{"--virtual", "--control", path}, SimProcess::offscreen(), program[0]);
    if (replaced) {
        QVERIFY(!sim.firstLine().isEmpty());
        QVERIFY(answersState(path));
    } else {
        QVERIFY(sim.process().waitForFinished(10000));
        QCOMPARE(sim.process().exitCode(), 1);
        QVERIFY2(sim.stderrSoFar().contains("socket of another user"), sim.stderrSoFar().constData());
        QCOMPARE(inodeOf(path), before);
    }
}

void TestControlServer::keepsServingAtTheDescriptorLimit()
{
#ifdef KEYPAD_SANITIZED
    QSKIP("the sanitizer needs descriptors of its own to report");
#endif
    if (QStandardPaths::findExecutable("prlimit").isEmpty())
        QSKIP("needs prlimit");
    QTemporaryDir dir;
    const QString path = dir.filePath("kp.sock");
    SimProcess sim({"--nofile=64", KEYPAD_SIM_BINARY, "--virtual", "--control", path}, SimProcess::offscreen(),
                   "prlimit");
    QVERIFY(!sim.firstLine().isEmpty());
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 80; ++i) {
        clients.push_back(std::make_unique<RawClient>(path));
        QVERIFY(clients.back()->connected());
        QVERIFY(clients.back()->request(stateRequest()));
    }
    // Each is answered or told why not; none hangs.
    int served = 0, refused = 0;
    for (auto &c : clients) {
        const QJsonObject answer = c->next();
        if (answer.value("ok").toBool())
            ++served;
        else if (answer.value("error").toString().contains("out of file descriptors"))
            ++refused;
    }
    QCOMPARE(served + refused, 80);
    QVERIFY(refused > 0);
    // The clients have not taken what the program still opens for itself:
    // Qt aborts where a new thread finds no descriptor for its wake-up.
    const int open = int(QDir(QStringLiteral("/proc/%1/fd").arg(sim.process().processId())).count()) - 2;
    QVERIFY2(open <= 64 - 16, qPrintable(QStringLiteral("%1 of 64 descriptors in use").arg(open)));
    QVERIFY(isSocket(path));
    clients.clear();
    QVERIFY(servedSoon(path));
    QVERIFY(sim.waitForStderr("serving new clients"));
    QCOMPARE(sim.stop(), 0);
    QCOMPARE(sim.stderrSoFar().count("out of file descriptors"), 1); // said once, not per client
}

void TestControlServer::clientsBeyondTheCapAreRefused()
{
    Rig rig({"--max-clients", "5"});
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<RawClient>(rig.socketPath));
        QVERIFY(clients.back()->request(stateRequest()));
        QCOMPARE(clients.back()->next().value("ok").toBool(), true);
    }
    RawClient sixth(rig.socketPath);
    const QJsonObject refusal = sixth.next();
    QCOMPARE(refusal.value("ok").toBool(true), false);
    QCOMPARE(refusal.value("error").toString(), QString("too many clients: at most 5 at a time; try again later"));
    bool eof = false;
    sixth.readToEnd(10000, &eof);
    QVERIFY(eof);
    clients.pop_back();
    QVERIFY(servedSoon(rig.socketPath));
}

void TestControlServer::clientCapIsAWholeNumber_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error");
    QTest::newRow("zero") << QStringList{"--control", "kp.sock", "--max-clients", "0"} << "from 1 to 65536";
    QTest::newRow("not a number") << QStringList{"--control", "kp.sock", "--max-clients", "many"} << "from 1 to 65536";
    QTest::newRow("too many") << QStringList{"--control", "kp.sock", "--max-clients", "65537"} << "from 1 to 65536";
    QTest::newRow("without a control socket")
        << QStringList{"--max-clients", "5"} << "--max-clients: goes with --control";
}

void TestControlServer::clientCapIsAWholeNumber()
{
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    QTemporaryDir dir;
    SimProcess bad(QStringList{"-C", dir.path(), KEYPAD_SIM_BINARY, "--virtual"} + args, SimProcess::offscreen(),
                   "env");
    QVERIFY(bad.process().waitForFinished(10000));
    QCOMPARE(bad.process().exitCode(), 2);
    QVERIFY2(bad.stderrSoFar().contains(error.toUtf8()), bad.stderrSoFar().constData());
    QVERIFY(!QFileInfo::exists(dir.filePath("kp.sock")));
}

void TestControlServer::idleWatchersDoNotStallTheLine()
{
    Rig rig({"--max-clients", "1100"});
    std::vector<std::unique_ptr<RawClient>> watchers;
    for (int i = 0; i < 1000; ++i) {
        watchers.push_back(std::make_unique<RawClient>(rig.socketPath));
        QVERIFY(watchers.back()->request(R"({"cmd":"watch"})"));
    }
    QVERIFY(watchers.back()->next().value("watching").toBool());
    BulkHost host(rig.linePath);
    const QByteArray burst = QByteArray(4096, 'x') + nops(1024);
    QCOMPARE(host.exchangeAll(burst, 3 * 1024), QByteArray("$OK").repeated(1024));
    RawClient other(rig.socketPath);
    QVERIFY(other.request(stateRequest()));
    QCOMPARE(other.next().value("display").toString(), QString(16, u'x'));
    QCOMPARE(rig.sim.stop(), 0);
}

void TestControlServer::watcherThatKeepsUpIsNeverCut()
{
    Rig rig;
    RawClient fast(rig.socketPath), stalled(rig.socketPath);
    QVERIFY(fast.request(R"({"cmd":"watch"})") && stalled.request(R"({"cmd":"watch"})"));
    QVERIFY(fast.next().value("watching").toBool());
    constexpr int kNops = 40000; // 160,000 bytes
    // The fast one reads as it comes, on a thread of its own.
    QByteArray fastEvents;
    bool fastEof = false;
    std::thread reader([&] {
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired() && fastEvents.count("\"event\":\"command\"") < kNops && !fastEof) {
            bool eof = false;
            fastEvents += fast.readToEnd(200, &eof);
            fastEof = eof;
        }
    });
    BulkHost host(rig.linePath);
    const QByteArray back = host.exchangeAll(nops(kNops), 3 * kNops, 60000);
    reader.join();
    QCOMPARE(back.size(), qsizetype(3 * kNops));
    QVERIFY(back == QByteArray("$OK").repeated(kNops));
    QVERIFY(!fastEof);
    QCOMPARE(fastEvents.count("\"event\":\"command\""), qsizetype(kNops));
    QVERIFY(!fastEvents.contains("\"ok\":false"));

    // The one that never read is told why, in whole lines, then closed.
    bool eof = false;
    const QByteArray all = stalled.readToEnd(20000, &eof);
    QVERIFY(eof);
    QList<QByteArray> lines = all.split('\n');
    QVERIFY(lines.size() >= 3);
    QCOMPARE(lines.takeLast(), QByteArray()); // ends with a newline
    const QJsonObject last = QJsonDocument::fromJson(lines.takeLast()).object();
    QCOMPARE(last.value("ok").toBool(true), false);
    QVERIFY2(last.value("error").toString().contains("fell more than"), qPrintable(last.value("error").toString()));
    for (const QByteArray &l : std::as_const(lines))
        QVERIFY2(QJsonDocument::fromJson(l).isObject(), l.constData());
}

void TestControlServer::clientThatStopsReadingIsDropped()
{
    Rig rig;
    RawClient flooder(rig.socketPath), other(rig.socketPath);
    // Many more answers than a client may leave unread; it reads none.
    const QByteArray flood = (stateRequest() + '\n').repeated(20000);
    flooder.send(flood, 1000); // until the server stops taking them
    QVERIFY(other.request(stateRequest()));
    QCOMPARE(other.next().value("ok").toBool(), true);
    BulkHost host(rig.linePath);
    QCOMPARE(host.exchangeAll("$NOP", 3), QByteArray("$OK"));

    bool eof = false;
    const QByteArray all = flooder.readToEnd(20000, &eof);
    QVERIFY2(eof, "a client that stopped reading was kept");
    QList<QByteArray> lines = all.trimmed().split('\n');
    QVERIFY(lines.size() < 20000);
    const QJsonObject last = QJsonDocument::fromJson(lines.last()).object();
    QVERIFY2(last.value("error").toString().contains("answers unread; closing"), lines.last().constData());
    QVERIFY(answersState(rig.socketPath));
}

void TestControlServer::waitsAreCappedPerClient()
{
    Rig rig;
    RawClient c(rig.socketPath);
    for (int i = 0; i <= keypad::ControlProtocol::kMaxWaitsPerClient; ++i)
        QVERIFY(c.request(QByteArray(R"({"cmd":"wait","display":"GO","timeout_ms":60000,"id":)") + QByteArray::number(i)
                          + "}"));
    const QJsonObject refused = c.next();
    QCOMPARE(refused.value("id").toInt(), keypad::ControlProtocol::kMaxWaitsPerClient);
    QVERIFY(refused.value("error").toString().contains("too many waits"));
    BulkHost host(rig.linePath);
    QVERIFY(host.send("GO"));
    for (int i = 0; i < keypad::ControlProtocol::kMaxWaitsPerClient; ++i)
        QCOMPARE(c.next().value("met").toBool(), true);
}

void TestControlServer::waitsOfAClosedClientAreDropped()
{
    // In-process: the protocol's count of pending waits shows what the transport did.
    FakeSession session;
    keypad::EventStream events;
    keypad::EventJournal journal(events);
    keypad::ControlProtocol protocol(session);
    keypad::ControlServer server(protocol, journal);
    QTemporaryDir dir;
    QString error;
    QVERIFY2(server.listen(dir.filePath("kp.sock"), &error), qPrintable(error));
    {
        RawClient c(dir.filePath("kp.sock"));
        for (int i = 0; i < 10; ++i)
            QVERIFY(c.request(R"({"cmd":"wait","display":"NEVER","timeout_ms":3600000})"));
        QTRY_COMPARE_WITH_TIMEOUT(protocol.pendingWaits(), 10, 10000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(protocol.pendingWaits(), 0, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), 0, 10000);
}

void TestControlServer::halfClosedClientGetsEveryAnswer()
{
    Rig rig;
    RawClient c(rig.socketPath);
    QVERIFY(c.send(stateRequest(R"(,"id":1)") + '\n' + R"({"cmd":"wait","display":"GO","timeout_ms":20000,"id":2})"
                   + '\n' + stateRequest(R"(,"id":3)"))); // the last one without a newline
    c.shutdownWrite();
    QCOMPARE(c.next().value("id").toInt(), 1);
    QCOMPARE(c.next().value("id").toInt(), 3);
    BulkHost host(rig.linePath);
    QVERIFY(host.send("GO"));
    const QJsonObject met = c.next();
    QCOMPARE(met.value("id").toInt(), 2);
    QCOMPARE(met.value("met").toBool(), true);
    bool eof = false;
    QCOMPARE(c.readToEnd(10000, &eof), QByteArray());
    QVERIFY(eof);
}

void TestControlServer::halfClosedClientThroughSocat()
{
    if (QStandardPaths::findExecutable("socat").isEmpty())
        QSKIP("needs socat");
    Rig rig;
    QProcess socat;
    socat.start("socat", {"-", "UNIX-CONNECT:" + rig.socketPath});
    QVERIFY(socat.waitForStarted());
    socat.write(stateRequest() + '\n');
    socat.closeWriteChannel();
    QVERIFY(socat.waitForFinished(10000));
    const QJsonObject answer = QJsonDocument::fromJson(socat.readAllStandardOutput()).object();
    QCOMPARE(answer.value("ok").toBool(), true);
    QCOMPARE(answer.value("port").toObject().value("name").toString(), rig.linePath);
}

void TestControlServer::emptyDisplayWaitIsMetBeforeTheFirstByte()
{
    Rig rig;
    RawClient c(rig.socketPath);
    QVERIFY(c.request(stateRequest()));
    QCOMPARE(c.next().value("display").toString(), QString(""));
    QVERIFY(c.request(R"({"cmd":"wait","display":"","timeout_ms":200})"));
    const QJsonObject answer = c.next();
    QCOMPARE(answer.value("met").toBool(), true);
    QCOMPARE(answer.value("state").toObject().value("display").toString(), QString(""));
}

void TestControlServer::soak()
{
    Rig rig({"--max-clients", "300"});
    std::vector<std::unique_ptr<RawClient>> watchers;
    for (int i = 0; i < 200; ++i) {
        watchers.push_back(std::make_unique<RawClient>(rig.socketPath));
        QVERIFY(watchers.back()->request(R"({"cmd":"watch"})"));
    }
    QVERIFY(watchers.back()->next().value("watching").toBool());
    BulkHost host(rig.linePath);
    QCOMPARE(host.exchangeAll("$NOP", 3), QByteArray("$OK"));
    const long residentBefore = residentKiB(rig.sim.pid());

    // 4,000 clients, fifty at a time, each served, while the host talks.
    constexpr int kRounds = 80, kBatch = 50;
    int served = 0;
    QByteArray hostBack;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<RawClient>> batch;
        for (int i = 0; i < kBatch; ++i) {
            batch.push_back(std::make_unique<RawClient>(rig.socketPath));
            batch.back()->request(i % 2 ? stateRequest() : QByteArray(R"({"cmd":"press","key":"5"})"));
        }
        hostBack += host.exchangeAll(nops(500), 1500 + kBatch / 2, 30000);
        for (auto &c : batch)
            served += c->next().value("ok").toBool() ? 1 : 0;
    }
    QCOMPARE(served, kRounds * kBatch);
    // The line stayed exact: every "$NOP" answered, every key's byte once.
    QCOMPARE(hostBack.count("$OK"), qsizetype(kRounds * 500));
    QCOMPARE(hostBack.count('\x05'), qsizetype(kRounds * kBatch / 2));
    QCOMPARE(hostBack.size(), qsizetype(kRounds * (1500 + kBatch / 2)));
    QVERIFY(host.send("SOAKED"));
    RawClient check(rig.socketPath);
    QVERIFY(check.request(R"({"cmd":"wait","display":"SOAKED","timeout_ms":10000})"));
    QCOMPARE(check.next().value("met").toBool(), true);

    // The watchers that never read were cut off, each told why.
    for (auto &w : watchers) {
        bool eof = false;
        const QByteArray all = w->readToEnd(20000, &eof);
        QVERIFY(eof);
        QVERIFY(all.trimmed().split('\n').last().contains("fell more than"));
    }
    const long residentAfter = residentKiB(rig.sim.pid());
    qInfo("resident memory %ld KiB before, %ld KiB after", residentBefore, residentAfter);
#ifndef KEYPAD_SANITIZED // the sanitizer holds freed memory back on purpose
    QVERIFY2(residentAfter - residentBefore < 64 * 1024,
             qPrintable(QString("resident memory grew from %1 to %2 KiB").arg(residentBefore).arg(residentAfter)));
#endif
    QCOMPARE(rig.sim.stop(), 0);
}

QTEST_GUILESS_MAIN(TestControlServer)
#include "tst_controlserver.moc"
