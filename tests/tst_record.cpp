// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// --record and --replay through the real program on a virtual line: the
// transcript of a scripted session, what a killed run leaves, which files
// it replaces (and that a start that fails, or a second run, leaves them as
// they were), which it reads, and a recorded session replayed against a
// host on pyserial, the same one and one changed by a byte.
#include "BulkHost.h"
#include "PyserialHost.h"
#include "RawClient.h"
#include "SimProcess.h"
#include "SystemTests.h"
#include "TranscriptLines.h"

#include "link/ReplayScript.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QJsonObject ask(RawClient &c, const QJsonObject &request)
{
    c.request(QJsonDocument(request).toJson(QJsonDocument::Compact));
    return c.next();
}

// The watched events up to and including the first one named name that
// satisfies met; empty when the watch ended or went quiet first.
template <typename Met>
QList<QJsonObject> watchUntil(RawClient &watcher, QList<QJsonObject> *seen, const QString &name, Met met)
{
    for (;;) {
        const QJsonObject e = watcher.next();
        if (e.isEmpty())
            return {};
        *seen << e;
        if (e.value("event").toString() == name && met(e))
            return *seen;
    }
}

// The host of the record and replay tests, as a child process.
class PythonHost {
public:
    explicit PythonHost(const QString &line, const QStringList &options = {})
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start("/usr/bin/python3", QStringList{ANSWERING_HOST_SCRIPT, line} + options);
        m_process.waitForStarted(10000);
    }
    ~PythonHost()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

private:
    QProcess m_process;
};

// A session with the answering host, recorded: the host greets, then three
// keys with a pause before each, each answered; meanwhile, when given, runs
// after the first key's answer, and its failure fails the session.
bool recordSession(const QTemporaryDir &dir, const QString &recording, const std::function<bool()> &meanwhile = {})
{
    const QString socketPath = dir.filePath("record.sock");
    SimProcess sim({"--virtual", "--control", socketPath, "--record", recording});
    PythonHost host(sim.firstLine());
    RawClient c(socketPath);
    bool ok =
        ask(c, {{"cmd", "wait"}, {"lamp", "upper"}, {"state", "on"}, {"timeout_ms", 10000}}).value("met").toBool();
    for (const auto &[key, shows] : {std::pair{"1", "K1"}, std::pair{"2", "K2"}, std::pair{"OK", "OK"}}) {
        QTest::qWait(400); // the pauses a person makes: long enough that a replay without them shows
        ok = ok && ask(c, {{"cmd", "press"}, {"key", key}}).value("ok").toBool();
        ok = ok && ask(c, {{"cmd", "wait"}, {"display", shows}, {"timeout_ms", 10000}}).value("met").toBool();
        if (meanwhile && qstrcmp(key, "1") == 0)
            ok = ok && meanwhile();
    }
    return sim.stop() == 0 && ok;
}

// A file of the test's own at path, to be kept.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A simulator that must refuse to start: its exit code once it has ended
// (-1 if it did not within the deadline), standard error into *said; it
// must not have served (its first line is the host's path or URL).
int refusedStart(const QStringList &args, QByteArray *said, const QString &program = KEYPAD_SIM_BINARY)
{
    SimProcess sim(args, SimProcess::offscreen(), program);
    if (!sim.process().waitForFinished(10000))
        return -1;
    *said = sim.stderrSoFar();
    if (!sim.process().readAllStandardOutput().isEmpty())
        return -2;
    return sim.process().exitStatus() == QProcess::NormalExit ? sim.process().exitCode() : -1;
}

struct Replayed {
    int exitCode = -1;
    QByteArray stderrText;
};

Replayed replay(const QStringList &args, const QStringList &hostOptions = {})
{
    SimProcess sim(QStringList{"--virtual"} + args);
    PythonHost host(sim.firstLine(), hostOptions);
    Replayed r;
    if (sim.process().waitForFinished(60000) && sim.process().exitStatus() == QProcess::NormalExit)
        r.exitCode = sim.process().exitCode();
    r.stderrText = sim.stderrSoFar();
    return r;
}

} // namespace

class TestRecord : public QObject {
    Q_OBJECT
private slots:
    void recordHoldsTheSessionAsWatchSawIt();
    void recordHoldsErrorBoxesOnADeviceLine();
    void recordHoldsTheLinesStory();
    void recordHoldsTheFaultsAndTheirPlan();
    void recordHoldsEveryByteOfABurstOnce();
    void killedRecordingLeavesWholeLines();
    void eventsReachTheFileWhileTheRunGoesOn_data();
    void eventsReachTheFileWhileTheRunGoesOn();
    void onlyARegularFileIsReplaced_data();
    void onlyARegularFileIsReplaced();
    void anotherUsersFileIsKept_data();
    void anotherUsersFileIsKept();
    void failedStartLeavesTheFileAsItWas_data();
    void failedStartLeavesTheFileAsItWas();
    void secondRecordingIntoTheSameFileIsRefused();
    void replayAgainstTheSameHostPasses_data();
    void replayAgainstTheSameHostPasses();
    void replayAgainstAChangedHostFails();
    void replaySpeedScalesThePresses_data();
    void replaySpeedScalesThePresses();
    void replayOfABadTranscriptIsRefused();
    void replayReadsOnlyARegularFile_data();
    void replayReadsOnlyARegularFile();
    void interruptedReplayIsNoPass();
};

void TestRecord::recordHoldsTheSessionAsWatchSawIt()
{
    QTemporaryDir dir;
    const QString recording = dir.filePath("session.jsonl"), socketPath = dir.filePath("kp.sock");
    QElapsedTimer running;
    running.start();
    SimProcess sim({"--virtual", "--control", socketPath, "--record", recording});
    HostEnd host(sim.firstLine());
    RawClient watcher(socketPath), c(socketPath);
    QVERIFY(ask(watcher, {{"cmd", "watch"}}).value("watching").toBool());

    const QByteArray hostBytes = "HI$L21$L1F";
    QVERIFY(host.send(hostBytes));
    QVERIFY(ask(c, {{"cmd", "wait"}, {"lamp", "lower"}, {"state", "flashing"}}).value("met").toBool());
    QVERIFY(ask(c, {{"cmd", "press"}, {"key", "OK"}}).value("ok").toBool());
    QCOMPARE(host.receive(1), QByteArray("\x0b"));
    QVERIFY(host.send("$NOP"));
    QCOMPARE(host.receive(3), QByteArray("$OK"));
    QList<QJsonObject> watched;
    QByteArray watchedSent;
    while (watchedSent != "\x0b$OK") {
        const QJsonObject e = watcher.next();
        QVERIFY2(!e.isEmpty(), "the watch ended early");
        watched << e;
        if (e.value("event") == "sent")
            watchedSent += QByteArray::fromHex(e.value("bytes").toString().toLatin1());
    }
    QCOMPARE(sim.stop(), 0);
    const qint64 ranUs = running.nsecsElapsed() / 1000;

    QString fault;
    const QList<QJsonObject> lines = transcript(recording, &fault);
    QVERIFY2(!lines.isEmpty(), qPrintable(fault));
    const QJsonObject first = lines.first();
    QCOMPARE(first.value("event").toString(), QString("record"));
    QCOMPARE(first.value("version").toString(), QString(KEYPAD_PROJECT_VERSION));
    QCOMPARE(first.value("line").toString(), QString("virtual"));
    QCOMPARE(first.value("pace").toBool(true), false);
    QCOMPARE(first.value("strict_line").toBool(true), false);
    qint64 lastUs = -1, lastSeq = -1;
    QList<QJsonObject> events;
    for (const QJsonObject &l : lines) {
        QVERIFY2(l.value("t_us").isDouble() && l.value("seq").isDouble(), qPrintable(QJsonDocument(l).toJson()));
        QVERIFY(l.value("t_us").toInteger() >= lastUs);
        QVERIFY(l.value("seq").toInteger() >= lastSeq);
        lastUs = l.value("t_us").toInteger();
        lastSeq = l.value("seq").toInteger();
        QJsonObject e = l;
        e.remove("t_us");
        events << e;
    }
    QVERIFY(lastUs > first.value("t_us").toInteger());
    QVERIFY(lastUs <= ranUs); // the clock starts with the program, not before

    // What the session did, each in its place.
    QCOMPARE(bytesOf(lines, "received"), hostBytes + "$NOP");
    QCOMPARE(bytesOf(lines, "sent"), QByteArray("\x0b$OK"));
    QStringList commands;
    for (const QJsonObject &e : named(lines, "command"))
        commands << e.value("text").toString();
    QCOMPARE(commands, QStringList({"$L21", "$L1F", "$NOP"}));
    QCOMPARE(named(lines, "press").size(), 1);
    QCOMPARE(named(lines, "press").first().value("key").toString(), QString("OK"));
    QCOMPARE(named(lines, "display").first().value("text").toString(), QString(14, ' ') + "HI");
    QVERIFY(!named(lines, "lamp").isEmpty());
    QCOMPARE(named(lines, "line").value(0).value("kind").toString(), QString("virtual"));

    // The lines watch showed, in the same order with the same fields.
    const qsizetype at = events.indexOf(watched.first());
    QVERIFY2(at > 0, qPrintable(QJsonDocument(watched.first()).toJson()));
    QCOMPARE(events.mid(at, watched.size()), watched);
}

void TestRecord::recordHoldsErrorBoxesOnADeviceLine()
{
    QTemporaryDir dir;
    const QString recording = dir.filePath("session.jsonl"), socketPath = dir.filePath("kp.sock");
    SimProcess sim({dir.filePath("ttyMISSING"), "--control", socketPath, "--record", recording});
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socketPath), 10000);
    RawClient c(socketPath);
    QCOMPARE(ask(c, {{"cmd", "press"}, {"key", "1"}}).value("error").toString(),
             QString("ie_BadId - Specified comport doesn't exist."));
    QCOMPARE(sim.stop(), 0);
    const QList<QJsonObject> lines = transcript(recording);
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.first().value("line").toString(), QString("device"));
    const QList<QJsonObject> boxes = named(lines, "error_box");
    QVERIFY(!boxes.isEmpty());
    QCOMPARE(boxes.first().value("text").toString(), QString("ie_BadId - Specified comport doesn't exist."));
    QCOMPARE(named(lines, "press").value(0).value("key").toString(), QString("1"));
}

void TestRecord::recordHoldsTheLinesStory()
{
    QTemporaryDir dir;
    const QString recording = dir.filePath("session.jsonl"), socketPath = dir.filePath("kp.sock");
    SimProcess sim({"--virtual", "--strict-line", "--control", socketPath, "--record", recording});
    const QString linePath = sim.firstLine();
    RawClient watcher(socketPath), c(socketPath);
    QVERIFY(ask(watcher, {{"cmd", "watch"}}).value("watching").toBool());
    QList<QJsonObject> watched;
    const auto any = [](const QJsonObject &) { return true; };

    // A key with nobody there; then a host at other settings, whose presence
    // check is lost; then the same host at the terminal's, answered; then gone.
    QVERIFY(ask(c, {{"cmd", "press"}, {"key", "1"}}).value("ok").toBool());
    QVERIFY(!watchUntil(watcher, &watched, "dropped", any).isEmpty());
    PyserialHost host;
    const auto settings = [](int baud) {
        return QJsonObject{{"baudrate", baud}, {"bytesize", 8}, {"parity", "N"}, {"stopbits", 1}};
    };
    QVERIFY(host.open(linePath, settings(9600)));
    QVERIFY(!watchUntil(watcher, &watched, "line", [](const QJsonObject &e) {
                 return e.value("settings_match") == QJsonValue(false);
             }).isEmpty());
    QVERIFY(host.write("$NOP"));
    qint64 lost = 0;
    while (lost < 4 && !watchUntil(watcher, &watched, "line_error", any).isEmpty())
        lost += watched.last().value("bytes").toInteger();
    QCOMPARE(lost, 4);
    QVERIFY(host.ok({{"settings", settings(2400)}}));
    QVERIFY(!watchUntil(watcher, &watched, "line", [](const QJsonObject &e) {
                 return e.value("settings_match") != QJsonValue(false);
             }).isEmpty());
    QVERIFY(host.write("$NOP"));
    QCOMPARE(host.read(3, 10), QByteArray("$OK"));
    QVERIFY(host.ok({{"close", true}}));
    QVERIFY(!watchUntil(watcher, &watched, "line", [](const QJsonObject &e) {
                 return e.value("host_open") == QJsonValue(false);
             }).isEmpty());
    QCOMPARE(sim.stop(), 0);

    const QList<QJsonObject> lines = transcript(recording);
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.first().value("strict_line").toBool(false), true);
    QCOMPARE(named(lines, "dropped").value(0).value("reason").toString(), QString("no host"));
    QCOMPARE(named(lines, "line_error").value(0).value("direction").toString(), QString("rx"));
    QCOMPARE(bytesOf(lines, "received"), QByteArray("$NOP")); // only what got through
    QCOMPARE(bytesOf(lines, "sent"), QByteArray("\x01$OK"));
    // All that watch saw, in the transcript in the same order with the same fields.
    QList<QJsonObject> events;
    for (QJsonObject l : lines) {
        l.remove("t_us");
        events << l;
    }
    const qsizetype at = events.indexOf(watched.first());
    QVERIFY2(at > 0, qPrintable(QJsonDocument(watched.first()).toJson()));
    QCOMPARE(events.mid(at, watched.size()), watched);
}

void TestRecord::recordHoldsTheFaultsAndTheirPlan()
{
    QTemporaryDir dir;
    const QString recording = dir.filePath("session.jsonl");
    const QStringList faults{"no_reply:count=1", "drop:direction=tx,every=1,count=1"};
    SimProcess sim({"--virtual", "--seed", "42", "--fault", faults[0], "--fault", faults[1], "--record", recording});
    HostEnd host(sim.firstLine());
    // The first presence check goes unanswered; the first byte of the answer to the second is lost.
    QVERIFY(host.send("$NOP"));
    QCOMPARE(host.receiveFor(300), QByteArray());
    QVERIFY(host.send("$NOP"));
    QCOMPARE(host.receive(2), QByteArray("OK"));
    QCOMPARE(sim.stop(), 0);

    const QList<QJsonObject> lines = transcript(recording);
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.first().value("seed").toInteger(), 42);
    QCOMPARE(lines.first().value("faults").toArray(), QJsonArray::fromStringList(faults));
    QStringList taken;
    for (const QJsonObject &f : named(lines, "fault"))
        taken << f.value("kind").toString() + "#" + QString::number(f.value("index").toInt());
    QCOMPARE(taken, QStringList({"no_reply#0", "drop#1"}));
    QCOMPARE(named(lines, "fault").first().value("byte").toString(), QString("24"));
    // What the panel wrote; the faults tell what the line made of it.
    QCOMPARE(bytesOf(lines, "sent"), QByteArray("$OK$OK"));
}

// A burst comes in many reads, each announced while the panel is still
// reading the one before: every byte is in the transcript once, in order.
void TestRecord::recordHoldsEveryByteOfABurstOnce()
{
    QTemporaryDir dir;
    const QString recording = dir.filePath("burst.jsonl");
    SimProcess sim({"--virtual", "--record", recording});
    BulkHost host(sim.firstLine());
    QByteArray burst;
    for (int i = 0; i < 256 * 1024; ++i)
        burst += char('A' + (i * 7 + i / 26) % 26);
    burst += "$NOP";
    QCOMPARE(host.exchangeAll(burst, 3), QByteArray("$OK"));
    QCOMPARE(sim.stop(), 0);
    QString fault;
    const QList<QJsonObject> lines = transcript(recording, &fault);
    QVERIFY2(!lines.isEmpty(), qPrintable(fault));
    QVERIFY(named(lines, "received").size() > 1);
    QCOMPARE(bytesOf(lines, "received"), burst);
}

void TestRecord::killedRecordingLeavesWholeLines()
{
    QTemporaryDir dir;
    const QString recording = dir.filePath("killed.jsonl");
    SimProcess sim({"--virtual", "--record", recording});
    BulkHost host(sim.firstLine());
    // A flood of presence checks, each a few lines, until the transcript is
    // well under way; the kill comes while the simulator is busy with more.
    const QByteArray flood = QByteArray("$NOP").repeated(2000);
    QDeadlineTimer deadline(30000);
    while (QFileInfo(recording).size() < 512 * 1024 && !deadline.hasExpired())
        host.exchangeAll(flood, flood.size() / 4 * 3, 2000);
    QVERIFY(QFileInfo(recording).size() >= 512 * 1024);
    QVERIFY(host.send(flood));
    QCOMPARE(::kill(pid_t(sim.pid()), SIGKILL), 0);
    QVERIFY(sim.process().waitForFinished(10000));
    // Whole lines, but for the part of one whose write the kill cut short.
    const QByteArray text = readAll(recording);
    const qsizetype wholeLines = text.lastIndexOf('\n') + 1;
    QVERIFY(wholeLines > 0);
    QFile whole(dir.filePath("whole.jsonl"));
    QVERIFY(whole.open(QIODevice::WriteOnly) && whole.write(text.first(wholeLines)) == wholeLines);
    whole.close();
    QString fault;
    const QList<QJsonObject> lines = transcript(whole.fileName(), &fault);
    QVERIFY2(!lines.isEmpty(), qPrintable(fault));
    for (const QJsonObject &l : lines)
        QVERIFY(l.contains("event") && l.contains("t_us") && l.contains("seq"));
    // And a replay takes it as it is.
    QString error;
    const std::optional<keypad::ReplayScript> script = keypad::parseTranscript(text, &error);
    QVERIFY2(script, qPrintable(error));
    QCOMPARE(script->cutOffLine.has_value(), wholeLines < text.size());
    QVERIFY(!script->hostBytes.isEmpty());
}

void TestRecord::eventsReachTheFileWhileTheRunGoesOn_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("with the window") << QStringList();
    QTest::newRow("--headless") << QStringList{"--headless"};
}

void TestRecord::eventsReachTheFileWhileTheRunGoesOn()
{
    // One exchange, then quiet: its events are written as the loop waits for
    // more, not held for a later pass or the end.
    QFETCH(QStringList, options);
    QTemporaryDir dir;
    const QString recording = dir.filePath("running.jsonl");
    SimProcess sim(QStringList{"--virtual", "--record", recording} + options);
    HostEnd host(sim.firstLine());
    QVERIFY(host.exchange("$NOP", "$OK"));
    QDeadlineTimer deadline(10000);
    QByteArray sent;
    while (sent != "$OK" && !deadline.hasExpired()) {
        QTest::qWait(20);
        sent = bytesOf(transcript(recording), "sent");
    }
    QCOMPARE(sent, "$OK");
    QVERIFY(sim.isRunning());
}

void TestRecord::onlyARegularFileIsReplaced_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("refusal"); // empty: replaced
    QTest::newRow("no file yet") << "none" << QByteArray();
    QTest::newRow("regular file") << "file" << QByteArray();
    QTest::newRow("symbolic link to a file") << "link" << QByteArray("is a symbolic link");
    QTest::newRow("dangling symbolic link") << "dangling" << QByteArray("is a symbolic link");
    QTest::newRow("directory") << "dir" << QByteArray("is a directory");
    QTest::newRow("FIFO") << "fifo" << QByteArray("is a FIFO");
    QTest::newRow("device") << "device" << QByteArray("is a device");
    QTest::newRow("file with another name") << "hardlink" << QByteArray("other names");
    // A regular file to stat, but the kernel's: here the simulator's own name.
    QTest::newRow("file on proc") << "proc" << QByteArray("is on proc, a file system of the kernel's");
}

void TestRecord::onlyARegularFileIsReplaced()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, refusal);
    QTemporaryDir dir;
    QString path = dir.filePath("session.jsonl");
    const QString target = dir.filePath("target");
    const QByteArray kept = QByteArray("not to be lost\n").repeated(1000);
    QFile t(target);
    QVERIFY(t.open(QIODevice::WriteOnly) && t.write(kept) == kept.size());
    t.close();
    const QByteArray native = QFile::encodeName(path);
    if (kind == "file")
        QVERIFY(QFile::copy(target, path));
    else if (kind == "link")
        QCOMPARE(::symlink(QFile::encodeName(target).constData(), native.constData()), 0);
    else if (kind == "dangling")
        QCOMPARE(::symlink(QFile::encodeName(dir.filePath("nowhere")).constData(), native.constData()), 0);
    else if (kind == "dir")
        QVERIFY(QDir().mkdir(path));
    else if (kind == "fifo")
        QCOMPARE(::mkfifo(native.constData(), 0600), 0);
    else if (kind == "device")
        path = "/dev/null";
    else if (kind == "proc")
        path = "/proc/self/comm";
    else if (kind == "hardlink")
        QCOMPARE(::link(QFile::encodeName(target).constData(), native.constData()), 0);

    SimProcess sim({"--virtual", "--record", path});
    if (refusal.isEmpty()) {
        QVERIFY(!sim.firstLine().isEmpty());
        QCOMPARE(sim.stop(), 0);
        const QList<QJsonObject> lines = transcript(path);
        QVERIFY(!lines.isEmpty());
        QCOMPARE(lines.first().value("event").toString(), QString("record"));
        QVERIFY(!readAll(path).contains("not to be lost"));
    } else {
        QVERIFY(sim.process().waitForFinished(10000));
        QCOMPARE(sim.process().exitCode(), 1);
        QVERIFY2(sim.stderrSoFar().contains(refusal), sim.stderrSoFar().constData());
        QVERIFY(sim.process().readAllStandardOutput().isEmpty()); // it never served
    }
    // Whatever a link or another name led to is as it was.
    QCOMPARE(readAll(target), kept);
    QVERIFY(!QFileInfo::exists(dir.filePath("nowhere")));
    if (kind == "link" || kind == "dangling")
        QVERIFY(QFileInfo(path).isSymLink());
}

void TestRecord::anotherUsersFileIsKept_data()
{
    QTest::addColumn<bool>("runAsNobody");
    QTest::addColumn<uint>("fileOwner");
    QTest::newRow("root, another user's file") << false << 65534u;
    QTest::newRow("unprivileged user, root's file") << true << 0u;
}

void TestRecord::anotherUsersFileIsKept()
{
    QFETCH(bool, runAsNobody);
    QFETCH(uint, fileOwner);
    if (!systemTestsAllowed())
        QSKIP(kSystemTestsSkipped);
    if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("needs root (and setpriv) to give the file to another user");
    QTemporaryDir dir;
    // Writable by everybody and not sticky, with a file open to all in it:
    // only the rule keeps the file its owner's.
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0777) == 0);
    const QString path = dir.filePath("session.jsonl");
    const QByteArray kept = "theirs\n";
    QVERIFY(writeFile(path, kept));
    const QByteArray native = QFile::encodeName(path);
    QCOMPARE(::chown(native.constData(), fileOwner, fileOwner), 0);
    QCOMPARE(::chmod(native.constData(), 0666), 0);
    QStringList program{KEYPAD_SIM_BINARY};
    if (runAsNobody)
        program = QStringList{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KEYPAD_SIM_BINARY};
    QByteArray said;
    QCOMPARE(refusedStart(program.mid(1) + QStringList{"--virtual", "--record", path}, &said, program[0]), 1);
    QVERIFY2(said.contains(native + " belongs to another user (uid " + QByteArray::number(fileOwner) + ")"),
             said.constData());
    QCOMPARE(readAll(path), kept);
    struct stat st {};
    QCOMPARE(::stat(native.constData(), &st), 0);
    QCOMPARE(st.st_uid, fileOwner);
}

void TestRecord::failedStartLeavesTheFileAsItWas_data()
{
    QTest::addColumn<QString>("taken");  // what another has already
    QTest::addColumn<bool>("fileThere"); // else none, and none is made
    QTest::addColumn<QByteArray>("refusal");
    QTest::newRow("a busy --tcp port") << "tcp" << true << QByteArray("--tcp: ");
    QTest::newRow("a --control path in use") << "control" << true << QByteArray("--control: ");
    QTest::newRow("a --link path in use") << "link" << false << QByteArray("--link: ");
}

void TestRecord::failedStartLeavesTheFileAsItWas()
{
    QFETCH(QString, taken);
    QFETCH(bool, fileThere);
    QFETCH(QByteArray, refusal);
    QTemporaryDir dir;
    const QString recording = dir.filePath("session.jsonl"), inUse = dir.filePath("in-use");
    const QByteArray kept = QByteArray("an earlier session\n").repeated(100);
    if (fileThere)
        QVERIFY(writeFile(recording, kept));
    QStringList args{"--record", recording};
    const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(listening >= 0);
    const auto closeListening = qScopeGuard([listening] { ::close(listening); });
    if (taken == "tcp") {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        QCOMPARE(::bind(listening, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        QCOMPARE(::listen(listening, 1), 0);
        QCOMPARE(::getsockname(listening, reinterpret_cast<sockaddr *>(&addr), &size), 0);
        args << "--tcp" << QString("127.0.0.1:%1").arg(ntohs(addr.sin_port));
    } else {
        QVERIFY(writeFile(inUse, "somebody's\n"));
        args << "--virtual"
             << "--" + taken << inUse;
    }
    QByteArray said;
    QCOMPARE(refusedStart(args, &said), 1);
    QVERIFY2(said.startsWith("keypad-sim: " + refusal), said.constData());
    if (fileThere)
        QCOMPARE(readAll(recording), kept);
    else
        QVERIFY(!QFileInfo::exists(recording));
}

void TestRecord::secondRecordingIntoTheSameFileIsRefused()
{
    QTemporaryDir dir;
    const QString recording = dir.filePath("session.jsonl");
    // Midway through a recorded session, a second simulator is given the
    // same file: it is refused and the first one's transcript is untouched.
    QByteArray said, before;
    const bool recorded = recordSession(dir, recording, [&] {
        before = readAll(recording);
        const int code = refusedStart({"--virtual", "--record", recording}, &said);
        return code == 1 && readAll(recording).startsWith(before);
    });
    QVERIFY2(said.contains("--record: " + recording.toLocal8Bit() + " is being written by another process"),
             said.constData());
    QVERIFY(recorded);
    QVERIFY(before.contains("\"event\":\"press\""));
    QCOMPARE(named(transcript(recording), "record").size(), 1);
    // Whole, and replayable as if nothing had happened.
    const Replayed r = replay({"--replay", recording});
    QVERIFY2(r.exitCode == 0, r.stderrText.constData());
    QVERIFY2(r.stderrText.contains("the host's 19 bytes matched the recording"), r.stderrText.constData());
}

void TestRecord::replayAgainstTheSameHostPasses_data()
{
    QTest::addColumn<bool>("cutOff");
    QTest::newRow("as recorded") << false;
    // As a run killed while writing one more line leaves it.
    QTest::newRow("last line cut off") << true;
}

void TestRecord::replayAgainstTheSameHostPasses()
{
    QFETCH(bool, cutOff);
    QTemporaryDir dir;
    const QString recording = dir.filePath("session.jsonl");
    QVERIFY(recordSession(dir, recording));
    const QList<QJsonObject> lines = transcript(recording);
    QCOMPARE(bytesOf(lines, "received"), QByteArray("READY$L21K1K2$L2FOK"));
    QCOMPARE(named(lines, "press").size(), 3);
    if (cutOff) {
        QFile f(recording);
        QVERIFY(f.open(QIODevice::Append));
        QVERIFY(f.write("{\"event\":\"received\",\"bytes\":\"4B3") > 0);
    }

    const Replayed r = replay({"--replay", recording});
    QVERIFY2(r.exitCode == 0, r.stderrText.constData());
    QVERIFY2(r.stderrText.contains("the host's 19 bytes matched the recording"), r.stderrText.constData());
    const QByteArray note = QString("session.jsonl: line %1 is cut off").arg(lines.size() + 1).toUtf8();
    QCOMPARE(r.stderrText.contains(note), cutOff);
}

void TestRecord::replayAgainstAChangedHostFails()
{
    QTemporaryDir dir;
    const QString recording = dir.filePath("session.jsonl");
    QVERIFY(recordSession(dir, recording));
    // Its answer to the second key is "K3" instead of "K2".
    const Replayed r = replay({"--replay", recording}, {"--change", "2"});
    QVERIFY2(r.exitCode == 1, r.stderrText.constData());
    const QByteArray expected =
        "the host's bytes differ from the recording at byte 12: expected 32 24 4C 32 46 4F 4B "
        "|2$L2FOK| (recorded at ";
    QVERIFY2(r.stderrText.contains(expected), r.stderrText.constData());
    // And what came instead, as far as it came by the end.
    QVERIFY2(r.stderrText.contains("received 33 "), r.stderrText.constData());
}

void TestRecord::replaySpeedScalesThePresses_data()
{
    QTest::addColumn<double>("speed");
    QTest::newRow("half as fast") << 0.5;
    QTest::newRow("twice as fast") << 2.0;
}

void TestRecord::replaySpeedScalesThePresses()
{
    QFETCH(double, speed);
    QTemporaryDir dir;
    const QString recording = dir.filePath("session.jsonl"), again = dir.filePath("again.jsonl");
    QVERIFY(recordSession(dir, recording));
    const Replayed r = replay({"--replay", recording, "--replay-speed", QString::number(speed), "--record", again});
    QVERIFY2(r.exitCode == 0, r.stderrText.constData());

    // Each press is at least its recorded distance from the host's first
    // byte, scaled: never sooner.
    const auto offsets = [](const QString &path) {
        const QList<QJsonObject> lines = transcript(path);
        const qint64 host = named(lines, "received").value(0).value("t_us").toInteger();
        QList<qint64> out;
        for (const QJsonObject &p : named(lines, "press"))
            out << p.value("t_us").toInteger() - host;
        return out;
    };
    const QList<qint64> recorded = offsets(recording), replayed = offsets(again);
    QCOMPARE(replayed.size(), recorded.size());
    for (qsizetype i = 0; i < recorded.size(); ++i)
        QVERIFY2(replayed[i] >= qint64(double(recorded[i]) / speed) - 1,
                 qPrintable(QString("press %1: %2 us, recorded %3 us").arg(i).arg(replayed[i]).arg(recorded[i])));
}

void TestRecord::replayOfABadTranscriptIsRefused()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("bad.jsonl");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(R"({"event":"record","t_us":0,"seq":0,"version":"0.1.0"})"
            "\n"
            R"({"event":"press","key":"X","t_us":5})"
            "\n");
    f.close();
    SimProcess sim({"--virtual", "--replay", path, "--record", dir.filePath("unused.jsonl")});
    QVERIFY(sim.process().waitForFinished(10000));
    QCOMPARE(sim.process().exitCode(), 1);
    QVERIFY2(sim.stderrSoFar().contains("bad.jsonl: line 2: a press of no key"), sim.stderrSoFar().constData());
    // Refused before anything was made: no transcript of a run that never was.
    QVERIFY(!QFileInfo::exists(dir.filePath("unused.jsonl")));

    // Nor is the transcript being replayed ever written over.
    const QString recording = dir.filePath("session.jsonl");
    QVERIFY(recordSession(dir, recording));
    const QByteArray before = readAll(recording);
    SimProcess same({"--virtual", "--replay", recording, "--record", recording});
    QVERIFY(same.process().waitForFinished(10000));
    QCOMPARE(same.process().exitCode(), 1);
    QVERIFY2(same.stderrSoFar().contains("is the transcript being replayed"), same.stderrSoFar().constData());
    QCOMPARE(readAll(recording), before);
}

void TestRecord::replayReadsOnlyARegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("refusal");
    // Each would be read without end, or block the open until a writer came.
    QTest::newRow("/dev/zero") << "/dev/zero" << QByteArray("/dev/zero is a device, not a regular file");
    QTest::newRow("/dev/urandom") << "/dev/urandom" << QByteArray("/dev/urandom is a device, not a regular file");
    QTest::newRow("FIFO") << "fifo" << QByteArray("is a FIFO, not a regular file");
    QTest::newRow("file on proc") << "/proc/self/status" << QByteArray("is on proc, a file system of the kernel's");
    // Taken a line at a time, and no line without bound.
    QTest::newRow("a line one byte too long") << "long" << QByteArray("line 2: longer than 16 MiB");
}

void TestRecord::replayReadsOnlyARegularFile()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, refusal);
    QTemporaryDir dir;
    QString path = kind;
    if (kind == "fifo") {
        path = dir.filePath("fifo");
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == "long") {
        path = dir.filePath("long.jsonl");
        // A line fit to play but for its length (the rest is blanks, which JSON allows).
        const QByteArray event = R"({"event":"received","t_us":1,"bytes":"4B31"})";
        const QByteArray line = event + QByteArray(16 * 1024 * 1024 + 1 - event.size(), ' ');
        QVERIFY(writeFile(path, R"({"event":"record","t_us":0,"seq":0,"version":"0.1.0"})"
                                "\n" + line
                                    + "\n"));
    }
    QByteArray said;
    QCOMPARE(refusedStart({"--virtual", "--replay", path}, &said), 1);
    QVERIFY2(said.startsWith("keypad-sim: --replay: ") && said.contains(refusal), said.constData());
}

void TestRecord::interruptedReplayIsNoPass()
{
    QTemporaryDir dir;
    const QString recording = dir.filePath("session.jsonl");
    QVERIFY(recordSession(dir, recording));
    SimProcess sim({"--virtual", "--replay", recording, "--replay-speed", "0.01"});
    PythonHost host(sim.firstLine());
    QCOMPARE(sim.stop(), 1);
    QVERIFY2(sim.stderrSoFar().contains("stopped before the end of the recording"), sim.stderrSoFar().constData());
}

QTEST_GUILESS_MAIN(TestRecord)
#include "tst_record.moc"
