// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// keypad-sim --headless and keypad-simd: the panel without its window, as a
// host, a test client and a user at a terminal see it, held against the
// program with its window.
#include "PtyLine.h"
#include "RawClient.h"
#include "SimProcess.h"
#include "TcpHost.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstddef>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <memory>
#include <sys/prctl.h>
#include <sys/syscall.h>

namespace {

// No display of any kind, and the X11 platform asked for by name.
QProcessEnvironment withoutDisplay()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("QT_QPA_PLATFORM", "xcb");
    return env;
}

bool waitForFile(const QString &path)
{
    QDeadlineTimer deadline(10000);
    while (!QFileInfo::exists(path) && !deadline.hasExpired())
        QTest::qWait(20);
    return QFileInfo::exists(path);
}

// A headless simulator's surroundings: its control socket in a directory of
// its own, and a pseudo-terminal for a device line. In the arguments,
// DEVICE stands for the device's path and DIR for the directory.
struct Surroundings {
    QTemporaryDir dir;
    QString socket = dir.filePath("kp.sock");
    PtyLine device{LineEnd::Waiting::PollOnly};

    QStringList arguments(QStringList args) const
    {
        args.replaceInStrings(QRegularExpression("^DEVICE$"), device.devicePath());
        args.replaceInStrings(QRegularExpression("^DIR$"), dir.path());
        return QStringList{"--headless", "--control", socket} + args;
    }
};

QByteArray withoutTime(QByteArray line)
{
    static const QRegularExpression time("(\"t_us\":\\d+,)|(,\"t_us\":\\d+)");
    return QString::fromUtf8(line).remove(time).toUtf8();
}

// What one run of the script showed: every control answer, every event
// watched and recorded (without their times), and standard error; the run's
// own paths by fixed names.
struct Transcript {
    QByteArrayList answers;
    QByteArrayList watched;
    QByteArrayList recorded;
    QByteArray standardError;
};

// One dialogue with all the panel does: an error at start (the device is not
// there yet), presses that meet it, dismiss, the device appearing, keys,
// "$NOP", text, backspace, lamps, reset, and the host's text after it.
Transcript runScript(const QStringList &mode, const QString &program = KEYPAD_SIM_BINARY)
{
    Transcript seen;
    QTemporaryDir dir;
    PtyLine line(LineEnd::Waiting::PollOnly);
    const QString link = dir.filePath("ttyKEYPAD");
    const QString socket = dir.filePath("kp.sock");
    const QString record = dir.filePath("run.jsonl");
    SimProcess sim(mode + QStringList{"--seed", "7", "--control", socket, "--record", record, link},
                   SimProcess::offscreen(), program);
    if (!waitForFile(socket))
        return seen;
    RawClient watcher(socket), client(socket);
    watcher.request(R"({"cmd":"watch"})");
    seen.answers << watcher.line();
    const auto ask = [&](const QByteArray &request) {
        client.request(request);
        seen.answers << client.line();
    };
    const auto host = [&](const QByteArray &bytes, const QByteArray &wait) {
        line.send(bytes);
        ask(wait);
    };
    ask(R"({"cmd":"state"})");
    ask(R"({"cmd":"press","key":"1"})");
    ask(R"({"cmd":"dismiss"})");
    ask(R"({"cmd":"dismiss"})");
    ask(R"({"cmd":"press","key":"2"})"); // a box of its own, which the watcher sees
    ask(R"({"cmd":"dismiss"})");
    QFile::link(line.devicePath(), link);
    ask(R"({"cmd":"press","key":"1"})");
    seen.answers << line.receive(1).toHex();
    ask(R"({"cmd":"press","key":"OK"})");
    seen.answers << line.receive(1).toHex();
    line.send("$NOP");
    seen.answers << line.receive(3);
    host("HELLO", R"({"cmd":"wait","display":"HELLO"})");
    host("$L21", R"({"cmd":"wait","lamp":"upper","state":"on"})");
    host("$L11", R"({"cmd":"wait","lamp":"lower","state":"on"})");
    host("\b", R"({"cmd":"wait","display":"HELL"})");
    host("$L20", R"({"cmd":"wait","lamp":"upper","state":"off"})");
    ask(R"({"cmd":"reset"})");
    host("Z", R"({"cmd":"wait","display":"               Z","match":"exact"})");
    ask(R"({"cmd":"state"})");
    for (QByteArray event = watcher.line(); !event.isEmpty(); event = watcher.line()) {
        seen.watched << withoutTime(event);
        if (event.contains("\"event\":\"display\"") && event.contains("Z\""))
            break;
    }
    sim.stop();
    seen.standardError = sim.stderrSoFar();
    QFile in(record);
    if (in.open(QIODevice::ReadOnly)) {
        for (const QByteArray &l : in.readAll().split('\n'))
            seen.recorded << withoutTime(l);
    }
    const auto named = [&](QByteArrayList &lines) {
        for (QByteArray &l : lines)
            l.replace(dir.path().toUtf8(), "DIR").replace(line.devicePath().toUtf8(), "DEVICE");
    };
    named(seen.answers);
    named(seen.watched);
    named(seen.recorded);
    seen.standardError.replace(dir.path().toUtf8(), "DIR");
    return seen;
}

int count(const QByteArrayList &lines, const QByteArray &needle)
{
    return int(std::count_if(lines.begin(), lines.end(), [&](const QByteArray &l) { return l.contains(needle); }));
}

} // namespace

class TestHeadless : public QObject {
    Q_OBJECT
private slots:
    void sameAnswersAsTheWindow();
    void needsNoDisplay_data();
    void needsNoDisplay();
    void flashingLampToggles();
    void everyLineAndOption_data();
    void everyLineAndOption();
    void stopsOnSignalAndCleansUp();
    void recordsAndReplays();
    void usageErrorsStayUsageErrors();
    void readyLineOnEveryLine_data();
    void readyLineOnEveryLine();
    void failFast_data();
    void failFast();
    void daemonSaysItsName();
    void servesWhereTheFineWaitIsRefused_data();
    void servesWhereTheFineWaitIsRefused();
};

void TestHeadless::sameAnswersAsTheWindow()
{
    const Transcript window = runScript({});
    const Transcript headless = runScript({"--headless"});
    // The script did what it says: it met the box, the keys, the lamps and the reset.
    const QByteArray badId = "ie_BadId - Specified comport doesn't exist.";
    QCOMPARE(window.answers.size(), 20);
    QVERIFY2(window.answers[1].contains("\"error_box\":\"" + badId), window.answers[1]);
    QVERIFY2(window.answers[5].contains("\"error\":\"" + badId), window.answers[5]);
    QCOMPARE(window.answers[8], QByteArray("01"));
    QCOMPARE(window.answers[10], QByteArray("0b"));
    QCOMPARE(window.answers[11], QByteArray("$OK"));
    QVERIFY2(window.answers.last().contains("\"display\":\"               Z\""), window.answers.last());
    for (const char *event : {"error_box", "press", "lamp", "reset", "command", "sent", "received"})
        QVERIFY2(count(window.watched, QByteArray("\"event\":\"") + event) > 0, event);
    QVERIFY(window.recorded.size() > window.watched.size()); // the header, and every event since start

    QCOMPARE(headless.answers, window.answers);
    QCOMPARE(headless.watched, window.watched);
    QCOMPARE(headless.recorded, window.recorded);
    // Without a window each box's text is seen on standard error, once, as
    // with the window.
    QCOMPARE(headless.standardError, window.standardError);
    QCOMPARE(count(headless.recorded, "\"event\":\"error_box\""), 2);
    QCOMPARE(headless.standardError.count(badId), 2);

    // The program without windows: the same run, word for word.
    const Transcript daemon = runScript({}, KEYPAD_SIMD_BINARY);
    QCOMPARE(daemon.answers, window.answers);
    QCOMPARE(daemon.watched, window.watched);
    QCOMPARE(daemon.recorded, window.recorded);
    QCOMPARE(daemon.standardError, window.standardError);
}

void TestHeadless::needsNoDisplay_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("mode");
    QTest::addColumn<bool>("answers");
    QTest::newRow("headless") << KEYPAD_SIM_BINARY << QStringList{"--headless"} << true;
    QTest::newRow("window") << KEYPAD_SIM_BINARY << QStringList{} << false;
    QTest::newRow("keypad-simd") << KEYPAD_SIMD_BINARY << QStringList{} << true;
    QTest::newRow("keypad-simd --headless") << KEYPAD_SIMD_BINARY << QStringList{"--headless"} << true;
}

void TestHeadless::needsNoDisplay()
{
    QFETCH(QString, program);
    QFETCH(QStringList, mode);
    QFETCH(bool, answers);
    QTemporaryDir dir;
    const QString socket = dir.filePath("kp.sock");
    SimProcess sim(mode + QStringList{"--virtual", "--control", socket}, withoutDisplay(), program);
    if (!answers) {
        // The window cannot open there: said plainly, and the run ends as any
        // failed start does (not by the toolkit's abort).
        QTRY_COMPARE_WITH_TIMEOUT(sim.process().state(), QProcess::NotRunning, 10000);
        QVERIFY(sim.process().readAllStandardOutput().isEmpty());
        QCOMPARE(sim.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(sim.process().exitCode(), 1);
        QVERIFY2(sim.stderrSoFar().contains("no display to open the window on"), sim.stderrSoFar());
        QVERIFY2(sim.stderrSoFar().contains("--headless"), sim.stderrSoFar());
        return;
    }
    const QString path = sim.firstLine();
    QVERIFY(!path.isEmpty());
    HostEnd host(path);
    QVERIFY(host.exchange("$NOP", "$OK"));
    RawClient client(socket);
    QVERIFY(client.request(R"({"cmd":"state"})"));
    QVERIFY(client.line().contains("\"ok\":true"));
    // Nothing of a platform plugin was loaded.
    QFile maps(QString("/proc/%1/maps").arg(sim.pid()));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    QVERIFY(mapped.contains("libQt6Core"));
    QVERIFY2(!mapped.contains("/platforms/"), "a platform plugin is loaded");
    if (program == KEYPAD_SIMD_BINARY)
        QVERIFY2(!mapped.contains("libQt6Gui") && !mapped.contains("libQt6Widgets"), "a GUI library is loaded");
    QCOMPARE(sim.stop(), 0);
}

void TestHeadless::daemonSaysItsName()
{
    SimProcess version({"--version"}, withoutDisplay(), KEYPAD_SIMD_BINARY);
    QVERIFY(version.process().waitForFinished(10000));
    QCOMPARE(version.process().readAllStandardOutput(), QByteArray("keypad-simd " KEYPAD_PROJECT_VERSION "\n"));
    SimProcess wrong({"--no-such-option"}, withoutDisplay(), KEYPAD_SIMD_BINARY);
    QVERIFY(wrong.process().waitForFinished(10000));
    QCOMPARE(wrong.process().exitCode(), 2);
    QVERIFY2(wrong.stderrSoFar().startsWith("keypad-simd: "), wrong.stderrSoFar());
    QVERIFY2(wrong.stderrSoFar().contains("Try 'keypad-simd --help' for more information."), wrong.stderrSoFar());
}

// A kernel before 5.11 has no epoll_pwait2, and a container's system call
// filter that does not know it may refuse it: the loop waits the older way,
// the line is served and the lamps' timer keeps its beat.
void TestHeadless::servesWhereTheFineWaitIsRefused_data()
{
    QTest::addColumn<int>("refusal");
    QTest::newRow("ENOSYS, as an older kernel") << ENOSYS;
    QTest::newRow("EPERM, as a container's filter") << EPERM;
}

void TestHeadless::servesWhereTheFineWaitIsRefused()
{
    QFETCH(int, refusal);
    QTemporaryDir dir;
    const QString socket = dir.filePath("kp.sock");
    const auto refuseFineWait = [refusal] {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_pwait2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (unsigned(refusal) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(126);
    };
    SimProcess sim({"--virtual", "--control", socket}, withoutDisplay(), KEYPAD_SIMD_BINARY, refuseFineWait);
    HostEnd host(sim.firstLine());
    QVERIFY2(host.exchange("$NOP", "$OK"), sim.stderrSoFar());
    RawClient watcher(socket);
    QVERIFY(watcher.request(R"({"cmd":"watch"})"));
    QVERIFY(watcher.line().contains("\"watching\":true"));
    QVERIFY(host.send("$L2F"));
    int toggles = 0;
    for (QJsonObject e = watcher.next(); !e.isEmpty() && toggles < 3; e = watcher.next()) {
        if (e.value("event") == "lamp")
            ++toggles;
    }
    QCOMPARE(toggles, 3);
}

void TestHeadless::flashingLampToggles()
{
    QTemporaryDir dir;
    const QString socket = dir.filePath("kp.sock");
    SimProcess sim({"--headless", "--virtual", "--control", socket}, withoutDisplay());
    HostEnd host(sim.firstLine());
    RawClient watcher(socket);
    QVERIFY(watcher.request(R"({"cmd":"watch"})"));
    QVERIFY(watcher.line().contains("\"watching\":true"));
    QVERIFY(host.send("$L2F"));
    // Set flashing from unlit, then lit and unlit at each tick.
    QList<bool> lit;
    for (QJsonObject e = watcher.next(); !e.isEmpty() && lit.size() < 4; e = watcher.next()) {
        if (e.value("event") != "lamp")
            continue;
        QCOMPARE(e.value("lamp").toString(), QString("upper"));
        QVERIFY(e.value("flashing").toBool());
        lit << e.value("lit").toBool();
    }
    QCOMPARE(lit, (QList<bool>{false, true, false, true}));
    QVERIFY(host.send("$L20"));
    QJsonObject e;
    while ((e = watcher.next()).value("event") != "lamp" && !e.isEmpty()) {
    }
    QCOMPARE(e.value("lit"), QJsonValue(false));
    QCOMPARE(e.value("flashing"), QJsonValue(false));
}

void TestHeadless::everyLineAndOption_data()
{
    // The host's bytes after a client's press of "5" and the host's "$NOP".
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray plain = QByteArray("\x05$OK", 4);
    QTest::newRow("device") << QStringList{"DEVICE"} << plain;
    QTest::newRow("virtual") << QStringList{"--virtual"} << plain;
    QTest::newRow("tcp") << QStringList{"--tcp", "0"} << plain;
    QTest::newRow("paced") << QStringList{"--virtual", "--pace"} << plain;
    QTest::newRow("strict line") << QStringList{"--virtual", "--strict-line"} << plain;
    QTest::newRow("trace") << QStringList{"--virtual", "--trace"} << plain;
    QTest::newRow("bouncing key") << QStringList{"--virtual", "--fault", "bounce:probability=1"}
                                  << QByteArray("\x05\x05$OK", 5);
}

void TestHeadless::everyLineAndOption()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, expected);
    Surroundings around;
    PtyLine &device = around.device;
    const QString &socket = around.socket;
    args = around.arguments(args);
    SimProcess sim(args, withoutDisplay());
    std::unique_ptr<LineEnd> other;
    LineEnd *host = &device;
    const QString where = sim.firstLine();
    if (!args.contains(device.devicePath())) {
        if (where.startsWith("socket://"))
            other = std::make_unique<TcpHost>(where);
        else
            other = std::make_unique<HostEnd>(where);
        host = other.get();
    } else {
        QCOMPARE(where, device.devicePath());
    }
    QVERIFY(host->isOpen());
    RawClient client(socket);
    QVERIFY(client.request(R"({"cmd":"press","key":"5"})"));
    QVERIFY2(client.line().contains("\"ok\":true"), "the press was refused");
    QVERIFY(host->send("$NOP"));
    QCOMPARE(host->receive(expected.size()), expected);
    if (args.contains("--trace"))
        QVERIFY(sim.waitForStderr(" sent 05 |.|"));
}

void TestHeadless::stopsOnSignalAndCleansUp()
{
    QTemporaryDir dir;
    const QString socket = dir.filePath("kp.sock");
    const QString link = dir.filePath("keypad");
    SimProcess sim({"--headless", "--virtual", "--link", link, "--control", socket}, withoutDisplay());
    QVERIFY(!sim.firstLine().isEmpty());
    HostEnd host(link);
    QVERIFY(host.exchange("$NOP", "$OK"));
    QCOMPARE(sim.stop(), 0);
    QVERIFY(!QFileInfo(link).isSymLink());
    QVERIFY(!QFileInfo::exists(socket));
}

void TestHeadless::recordsAndReplays()
{
    // The host greets, a client presses "3", the host asks "$NOP" on seeing
    // the key; replayed, the press comes by itself.
    QTemporaryDir dir;
    const QString recording = dir.filePath("session.jsonl");
    {
        const QString socket = dir.filePath("kp.sock");
        SimProcess sim({"--headless", "--virtual", "--control", socket, "--record", recording}, withoutDisplay());
        HostEnd host(sim.firstLine());
        QVERIFY(host.send("HI"));
        RawClient client(socket);
        QVERIFY(client.request("{\"cmd\":\"wait\",\"display\":\"HI\"}"));
        QVERIFY(client.line().contains("\"met\":true"));
        QVERIFY(client.request("{\"cmd\":\"press\",\"key\":\"3\"}"));
        QCOMPARE(host.receive(1), QByteArray("\x03"));
        QVERIFY(host.exchange("$NOP", "$OK"));
        QCOMPARE(sim.stop(), 0);
    }
    SimProcess sim({"--headless", "--virtual", "--replay", recording}, withoutDisplay());
    HostEnd host(sim.firstLine());
    QVERIFY(host.send("HI"));
    QCOMPARE(host.receive(1), QByteArray("\x03"));
    // Its answer may be cut off: the replay ends as soon as the host has said all.
    QVERIFY(host.send("$NOP"));
    QTRY_COMPARE_WITH_TIMEOUT(sim.process().state(), QProcess::NotRunning, 20000);
    QVERIFY2(sim.process().exitCode() == 0, sim.stderrSoFar().constData());
    QVERIFY2(sim.stderrSoFar().contains("the host's 6 bytes matched the recording"), sim.stderrSoFar().constData());
}

void TestHeadless::usageErrorsStayUsageErrors()
{
    SimProcess sim({"--headless", "--link", "/tmp/nowhere"}, withoutDisplay());
    QVERIFY(sim.process().waitForFinished(10000));
    QCOMPARE(sim.process().exitCode(), 2);
    QVERIFY(sim.stderrSoFar().contains("--link: goes with --virtual"));
}

void TestHeadless::readyLineOnEveryLine_data()
{
    QTest::addColumn<QStringList>("args"); // DEVICE: a pseudo-terminal's device path
    QTest::addColumn<QString>("ready");    // the first line, as a pattern
    QTest::newRow("device") << QStringList{"DEVICE"} << "^DEVICE$";
    QTest::newRow("virtual") << QStringList{"--virtual"} << "^/dev/pts/[0-9]+$";
    QTest::newRow("tcp") << QStringList{"--tcp", "0"} << "^socket://127\\.0\\.0\\.1:[0-9]+$";
    QTest::newRow("rfc2217") << QStringList{"--rfc2217", "0"} << "^rfc2217://127\\.0\\.0\\.1:[0-9]+$";
    QTest::newRow("a device that does not open")
        << QStringList{"/dev/keypad-no-such-port"} << "^/dev/keypad-no-such-port$";
}

void TestHeadless::readyLineOnEveryLine()
{
    // A script reads the first line and then uses the control socket at once.
    QFETCH(QStringList, args);
    QFETCH(QString, ready);
    Surroundings around;
    ready.replace("DEVICE", QRegularExpression::escape(around.device.devicePath()));
    SimProcess sim(around.arguments(args), withoutDisplay());
    const QString &socket = around.socket;
    const QString first = sim.firstLine();
    QVERIFY2(QRegularExpression(ready).match(first).hasMatch(),
             qPrintable(first + " | " + QString::fromLocal8Bit(sim.stderrSoFar())));
    RawClient client(socket);
    QVERIFY(client.connected());
    QVERIFY(client.request(R"({"cmd":"state"})"));
    QVERIFY(client.line().contains("\"ok\":true"));
}

void TestHeadless::failFast_data()
{
    QTest::addColumn<QStringList>("args");       // DEVICE: a pseudo-terminal's device path, DIR: a directory
    QTest::addColumn<int>("exitCode");           // -1: it serves on
    QTest::addColumn<QList<QByteArray>>("said"); // on standard error, in this order
    QTest::newRow("no such device") << QStringList{"--fail-fast", "/dev/keypad-no-such-port"} << 1
                                    << QList<QByteArray>{
                                           "cannot open /dev/keypad-no-such-port: No such file or directory",
                                           "--fail-fast: /dev/keypad-no-such-port did not open; ending\n"};
    QTest::newRow("a directory") << QStringList{"--fail-fast", "DIR"} << 1
                                 << QList<QByteArray>{"is a directory", "--fail-fast: DIR did not open; ending\n"};
    QTest::newRow("a device that opens") << QStringList{"--fail-fast", "DEVICE"} << -1 << QList<QByteArray>{};
    QTest::newRow("without it, no device serves on")
        << QStringList{"/dev/keypad-no-such-port"} << -1
        << QList<QByteArray>{"cannot open /dev/keypad-no-such-port: No such file or directory"};
}

void TestHeadless::failFast()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QList<QByteArray>, said);
    Surroundings around;
    for (QByteArray &s : said)
        s.replace("DIR", around.dir.path().toLocal8Bit());
    args = around.arguments(args);
    const QString &socket = around.socket;
    SimProcess sim(args, withoutDisplay());
    if (exitCode < 0) {
        QCOMPARE(sim.firstLine(), args.last());
        QVERIFY(sim.isRunning());
        QCOMPARE(sim.stop(), 0);
    } else {
        QVERIFY(sim.process().waitForFinished(10000));
        QCOMPARE(sim.process().exitCode(), exitCode);
        QCOMPARE(sim.process().readAllStandardOutput(), QByteArray()); // no ready line
        QVERIFY(!QFileInfo::exists(socket));                           // nor a socket for a run that is not
    }
    const QByteArray err = sim.stderrSoFar();
    qsizetype at = 0;
    for (const QByteArray &s : std::as_const(said)) {
        at = err.indexOf(s, at);
        QVERIFY2(at >= 0, err.constData());
    }
}

QTEST_GUILESS_MAIN(TestHeadless)
#include "tst_headless.moc"
