// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The built programs from the command line: the simulator's virtual line,
// --link, --trace, --list-ports, --help and usage errors; the demo host's
// options.
#include "PtyLine.h"
#include "SimProcess.h"
#include "SystemTests.h"
#include "TcpHost.h"

#include "link/LineSettings.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct stat lstatOf(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        st.st_ino = 0;
    return st;
}

QStringList entriesOf(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// One request through keypad-ctl, as a host's script sends it.
QJsonObject ctl(const QString &socket, const QStringList &request)
{
    QProcess p;
    p.start(KEYPAD_CTL_BINARY, QStringList{socket} + request);
    p.waitForFinished(20000);
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

} // namespace

class TestCli : public QObject {
    Q_OBJECT
private slots:
    void virtualLineAnswersPresence();
    void hostMayCloseAndReopen();
    void idleWithNoHostAttached();
    void linkPointsToLineAndGoesAtExit();
    void linkNeverReplacesForeignFile_data();
    void linkNeverReplacesForeignFile();
    void linkReplacesStaleLink();
    void linkTemporaryNameIsNobodyElses();
    void staleLinkOfAnotherUserIsKept_data();
    void staleLinkOfAnotherUserIsKept();
    void linkChangedMeanwhileIsLeftAtExit_data();
    void linkChangedMeanwhileIsLeftAtExit();
    void traceShowsEveryByte();
    void paceHoldsOnEveryLine_data();
    void paceHoldsOnEveryLine();
    void lostPseudoTerminalIsNeverOpenedAgain_data();
    void lostPseudoTerminalIsNeverOpenedAgain();
    void listPorts();
    void usage_data();
    void usage();
    void usageErrorIsOneLine_data();
    void usageErrorIsOneLine();
    void numberWithATrailingNewlineIsRefused_data();
    void numberWithATrailingNewlineIsRefused();
    void wildcardAddressGivesAUsableUrl_data();
    void wildcardAddressGivesAUsableUrl();
    void watchEndsUnreachableWhenTheSimulatorGoes();
    void pathNotUtf8IsRefused_data();
    void pathNotUtf8IsRefused();
    void noDisplaySaysSo();
    void hostDemoOptions_data();
    void hostDemoOptions();
};

void TestCli::virtualLineAnswersPresence()
{
    SimProcess sim({"--virtual"});
    const QString path = sim.firstLine();
    QVERIFY2(QFileInfo(path).isAbsolute() && QFileInfo::exists(path), qPrintable(path));
    HostEnd host(path);
    QVERIFY(host.isOpen());
    QVERIFY(host.send("$NOP"));
    QCOMPARE(host.receive(3), QByteArray("$OK"));
    QCOMPARE(sim.stop(), 0);
}

void TestCli::hostMayCloseAndReopen()
{
    SimProcess sim({"--virtual"});
    const QString path = sim.firstLine();
    // Half a command in one session, the rest in the next: the terminal's
    // state outlives the host's sessions.
    {
        HostEnd host(path);
        QVERIFY(host.send("$N"));
    }
    {
        HostEnd host(path);
        QVERIFY(host.send("OP"));
        QCOMPARE(host.receive(3), QByteArray("$OK"));
    }
    // Many quick sessions: a host that opens just as the terminal finds the
    // last one gone must still be read from (once in a few thousand here).
    for (int i = 0; i < 500; ++i) {
        HostEnd host(path);
        QVERIFY(host.send("$NOP"));
        QCOMPARE(host.receive(3), QByteArray("$OK"));
    }
    QCOMPARE(sim.stop(), 0);
}

void TestCli::idleWithNoHostAttached()
{
    SimProcess sim({"--virtual"});
    const QString path = sim.firstLine();
    {
        HostEnd host(path);
        QVERIFY(host.send("$NOP$L2F"));
        QCOMPARE(host.receive(3), QByteArray("$OK"));
    }
    QTest::qWait(300);
    // A process spinning on a hung-up line burns a whole core: ~200 ticks in
    // two seconds. A flashing lamp and the toolkit need next to nothing, but
    // a loaded machine or a sanitizer may make that some tens: the bound is
    // half a core, which only a loop that never sleeps reaches.
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const long before = sim.cpuTicks();
    QTest::qWait(2000);
    const long used = sim.cpuTicks() - before;
    QVERIFY2(used < ticksPerSecond, qPrintable(QString("%1 ticks in 2 s").arg(used)));
    QCOMPARE(sim.stop(), 0);
}

void TestCli::linkPointsToLineAndGoesAtExit()
{
    QTemporaryDir dir;
    const QString link = dir.filePath("keypad");
    SimProcess sim({"--virtual", "--link", link});
    const QString path = sim.firstLine();
    QCOMPARE(QFileInfo(link).symLinkTarget(), path);
    HostEnd host(link);
    QVERIFY(host.send("$NOP"));
    QCOMPARE(host.receive(3), QByteArray("$OK"));
    host.close();
    QCOMPARE(sim.stop(), 0);
    QVERIFY(!QFileInfo(link).isSymLink());
    QVERIFY(!QFileInfo::exists(link));
}

namespace {

// What stands at a path, as far as the link option could harm it: a file and
// what it holds, a directory, a link and where it points.
QString whatIsAt(const QString &path)
{
    const QFileInfo info(path);
    if (info.isSymLink())
        return "link to " + info.symLinkTarget();
    if (info.isDir())
        return "directory";
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? "file holding " + QString::fromUtf8(f.readAll()) : "nothing";
}

// Puts something at path: given the path and a live line's device path.
using MakeAt = std::function<bool(const QString &path, const QString &liveLine)>;

} // namespace

Q_DECLARE_METATYPE(MakeAt)

void TestCli::linkNeverReplacesForeignFile_data()
{
    QTest::addColumn<MakeAt>("make");
    QTest::newRow("regular file") << MakeAt([](const QString &path, const QString &) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write("host configuration") > 0;
    });
    QTest::newRow("directory") << MakeAt([](const QString &path, const QString &) { return QDir().mkdir(path); });
    QTest::newRow("link elsewhere") << MakeAt([](const QString &path, const QString &) {
        return QFile::link(QFileInfo(path).dir().filePath("elsewhere"), path);
    });
    QTest::newRow("link to a live line") << MakeAt(
        [](const QString &path, const QString &live) { return QFile::link(live, path); });
}

void TestCli::linkNeverReplacesForeignFile()
{
    QFETCH(MakeAt, make);
    QTemporaryDir dir;
    const QString path = dir.filePath("taken");
    PtyLine live;
    QVERIFY(make(path, live.devicePath()));
    const QString before = whatIsAt(path);
    SimProcess sim({"--virtual", "--link", path});
    QVERIFY(sim.process().waitForFinished(10000));
    QCOMPARE(sim.process().exitCode(), 1);
    QVERIFY(sim.stderrSoFar().contains("not replacing it"));
    QCOMPARE(whatIsAt(path), before);
}

void TestCli::linkReplacesStaleLink()
{
    QTemporaryDir dir;
    const QString link = dir.filePath("keypad");
    QVERIFY(QFile::link("/dev/pts/999999", link)); // left by a run that was killed
    SimProcess sim({"--virtual", "--link", link});
    const QString path = sim.firstLine();
    QCOMPARE(QFileInfo(link).symLinkTarget(), path);
    QCOMPARE(sim.stop(), 0);
    QVERIFY(!QFileInfo(link).isSymLink());
}

void TestCli::linkTemporaryNameIsNobodyElses()
{
    QTemporaryDir dir;
    const QString link = dir.filePath("keypad");
    QVERIFY(QFile::link("/dev/pts/999999", link)); // stale, ours
    // The shell's process id becomes the simulator's: it plants a file of
    // another user's where a temporary named by that id would go.
    const QString plant = R"(f="$0.keypad-sim-$$"; echo theirs > "$f"; chown 65534:65534 "$f" 2>/dev/null; )"
                          R"(exec "$1" --virtual --link "$0")";
    SimProcess sim({"-c", plant, link, KEYPAD_SIM_BINARY}, SimProcess::offscreen(), "/bin/sh");
    const QString path = sim.firstLine();
    QCOMPARE(QFileInfo(link).symLinkTarget(), path);
    const QString planted = "keypad.keypad-sim-" + QString::number(sim.pid());
    QCOMPARE(entriesOf(dir.path()), QStringList({"keypad", planted})); // nothing of ours left beside it
    QFile f(dir.filePath(planted));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("theirs\n"));
    QCOMPARE(sim.stop(), 0);
    QCOMPARE(entriesOf(dir.path()), QStringList({planted}));
}

void TestCli::staleLinkOfAnotherUserIsKept_data()
{
    QTest::addColumn<bool>("runAsNobody");
    QTest::addColumn<uint>("linkOwner");
    QTest::newRow("root, another user's link") << false << 65534u;
    QTest::newRow("unprivileged user, root's link") << true << 0u;
}

void TestCli::staleLinkOfAnotherUserIsKept()
{
    QFETCH(bool, runAsNobody);
    QFETCH(uint, linkOwner);
    if (!systemTestsAllowed())
        QSKIP(kSystemTestsSkipped);
    if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("needs root (and setpriv) to give the link to another user");
    QTemporaryDir dir;
    // Writable by everybody and not sticky: only the rule keeps the link.
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0777) == 0);
    const QString link = dir.filePath("keypad");
    QVERIFY(QFile::link("/dev/pts/999999", link));
    QCOMPARE(::lchown(QFile::encodeName(link).constData(), linkOwner, linkOwner), 0);
    const ino_t before = lstatOf(link).st_ino;
    QStringList program{KEYPAD_SIM_BINARY};
    if (runAsNobody)
        program = QStringList{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KEYPAD_SIM_BINARY};
    SimProcess sim(program.mid(1) + QStringList{"--virtual", "--link", link}, SimProcess::offscreen(), program[0]);
    QVERIFY(sim.process().waitForFinished(10000));
    QCOMPARE(sim.process().exitCode(), 1);
    QVERIFY2(sim.stderrSoFar().contains("not replacing it"), sim.stderrSoFar().constData());
    QCOMPARE(lstatOf(link).st_ino, before);
    QCOMPARE(lstatOf(link).st_uid, linkOwner);
    QCOMPARE(QFileInfo(link).symLinkTarget(), QString("/dev/pts/999999"));
    QCOMPARE(entriesOf(dir.path()), QStringList({"keypad"}));
}

void TestCli::linkChangedMeanwhileIsLeftAtExit_data()
{
    QTest::addColumn<bool>("sameTarget");
    QTest::newRow("now pointing elsewhere") << false;
    QTest::newRow("made anew by somebody, to the same line") << true;
}

void TestCli::linkChangedMeanwhileIsLeftAtExit()
{
    QFETCH(bool, sameTarget);
    QTemporaryDir dir;
    const QString link = dir.filePath("keypad");
    SimProcess sim({"--virtual", "--link", link});
    const QString path = sim.firstLine();
    QCOMPARE(QFileInfo(link).symLinkTarget(), path);
    const QString target = sameTarget ? path : dir.filePath("elsewhere");
    QVERIFY(QFile::remove(link));
    QVERIFY(QFile::link(target, link));
    const ino_t theirs = lstatOf(link).st_ino;
    QCOMPARE(sim.stop(), 0);
    QCOMPARE(lstatOf(link).st_ino, theirs);
    QCOMPARE(QFileInfo(link).symLinkTarget(), target);
}

void TestCli::traceShowsEveryByte()
{
    SimProcess sim({"--virtual", "--trace"});
    HostEnd host(sim.firstLine());
    const QByteArray sent("HI$NOP\x00\xff", 8);
    QVERIFY(host.send(sent));
    QCOMPARE(host.receive(3), QByteArray("$OK"));
    QVERIFY(sim.waitForStderr(" sent 4B |K|"));
    QCOMPARE(sim.stop(), 0);

    const QList<QByteArray> lines = sim.stderrSoFar().split('\n');
    static const QRegularExpression header("^\\d+ trace seed=\\d+ version=\"" KEYPAD_PROJECT_VERSION "\"$");
    QVERIFY2(header.match(QString::fromUtf8(lines.value(0))).hasMatch(), lines.value(0).constData());
    // Time in microseconds, the event, hex and printable text: put the bytes back together.
    static const QRegularExpression line(R"(^(\d+) (received|sent) ((?:[0-9A-F]{2} ?)+) \|(.*)\|$)");
    QByteArray rx, tx;
    qint64 lastTime = 0;
    for (const QByteArray &l : lines) {
        const auto m = line.match(QString::fromLatin1(l));
        if (!m.hasMatch())
            continue;
        QVERIFY(m.captured(1).toLongLong() >= lastTime);
        lastTime = m.captured(1).toLongLong();
        const QByteArray bytes = QByteArray::fromHex(m.captured(3).remove(' ').toLatin1());
        QCOMPARE(m.captured(4).size(), bytes.size());
        (m.captured(2) == "received" ? rx : tx) += bytes;
    }
    QCOMPARE(rx, sent);
    QCOMPARE(tx, QByteArray("$OK"));
    QVERIFY(sim.stderrSoFar().contains(" received 48 49 24 4E 4F 50 00 FF |HI$NOP..|\n"));
}

void TestCli::paceHoldsOnEveryLine_data()
{
    QTest::addColumn<bool>("virtualLine");
    QTest::newRow("virtual line") << true;
    QTest::newRow("device line") << false;
}

void TestCli::paceHoldsOnEveryLine()
{
    QFETCH(bool, virtualLine);
    PtyLine device;
    SimProcess sim(virtualLine ? QStringList{"--virtual", "--pace"} : QStringList{"--pace", device.devicePath()});
    std::unique_ptr<HostEnd> host;
    if (virtualLine)
        host = std::make_unique<HostEnd>(sim.firstLine());
    auto send = [&](const QByteArray &b) {
        if (virtualLine)
            QVERIFY(host->send(b));
        else
            device.send(b);
    };
    auto receive = [&](qsizetype n) { return virtualLine ? host->receive(n) : device.receive(n); };
    send("$NOP");
    QCOMPARE(receive(3), QByteArray("$OK")); // up and serving

    // The last reply cannot be complete before every byte of the asks has
    // crossed a 2400 baud line, one after the other.
    const QByteArray asks = QByteArray("$NOP").repeated(30);
    QElapsedTimer clock;
    clock.start();
    send(asks);
    QCOMPARE(receive(90), QByteArray("$OK").repeated(30));
    QVERIFY2(clock.nsecsElapsed() >= asks.size() * kRealLineCharacterNs, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(sim.stop(), 0);
}

void TestCli::lostPseudoTerminalIsNeverOpenedAgain_data()
{
    QTest::addColumn<bool>("sameNumber");
    QTest::newRow("link re-pointed to another terminal") << false;
    QTest::newRow("number given to a new terminal") << true;
}

void TestCli::lostPseudoTerminalIsNeverOpenedAgain()
{
    // A port named by a link to a pseudo-terminal. Once its far end closes,
    // whatever the link names next is somebody else's terminal.
    QFETCH(bool, sameNumber);
    QTemporaryDir dir;
    const QString link = dir.filePath("ttyKEYPAD");
    const QString socket = dir.filePath("kp.sock");
    auto first = std::make_unique<PtyLine>();
    const QString number = first->devicePath();
    QVERIFY(QFile::link(number, link));
    SimProcess sim({"--control", socket, link});
    first->send("$NOP");
    QCOMPARE(first->receive(3), QByteArray("$OK"));
    first->releaseDeviceSide();
    first->closeHost();
    const QString lost = QString(
                             "Lost the line to %1 (a pseudo-terminal whose other end closed); it is not opened "
                             "again, as its number soon names another program's terminal: restart the "
                             "simulator on a new line.")
                             .arg(link);
    QTRY_COMPARE_WITH_TIMEOUT(ctl(socket, {"state"}).value("error_box").toString(), lost, 10000);

    std::vector<std::unique_ptr<PtyLine>> others;
    PtyLine *stranger = nullptr;
    if (sameNumber) {
        // The simulator has let go of it: the number is free for the next
        // terminal anybody opens.
        for (int i = 0; i < 50 && !stranger; ++i) {
            others.push_back(std::make_unique<PtyLine>());
            if (others.back()->devicePath() == number)
                stranger = others.back().get();
        }
        if (!stranger)
            QSKIP("no new pseudo-terminal got the number in 50 tries");
    } else {
        others.push_back(std::make_unique<PtyLine>());
        stranger = others.back().get();
        QVERIFY(QFile::remove(link));
        QVERIFY(QFile::link(stranger->devicePath(), link));
    }
    StrangerTerminal watch(*stranger);
    QTest::qWait(3500); // several retry intervals

    // Nor on a click.
    QVERIFY(ctl(socket, {"dismiss"}).value("ok").toBool());
    const QJsonObject press = ctl(socket, {"press", "1"});
    QVERIFY(!press.value("ok").toBool());
    QCOMPARE(press.value("error").toString(), lost);
    QCOMPARE(watch.touched(), QString());
    QVERIFY(!ctl(socket, {"state"}).value("port").toObject().value("open").toBool());
    QCOMPARE(sim.stop(), 0);
}

void TestCli::listPorts()
{
    SimProcess sim({"--list-ports"});
    QVERIFY(sim.process().waitForFinished(10000));
    QCOMPARE(sim.process().exitCode(), 0);
    const QList<QByteArray> lines = sim.process().readAllStandardOutput().split('\n');
    for (const QByteArray &l : lines) {
        if (!l.isEmpty())
            QVERIFY2(l.startsWith("/dev/"), l.constData());
    }
}

void TestCli::usage_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out"); // must appear on stdout
    QTest::addColumn<QByteArray>("err"); // must appear on stderr
    QTest::newRow("help") << QStringList{"--help"} << 0 << QByteArray("--virtual") << QByteArray();
    QTest::newRow("short help") << QStringList{"-h"} << 0 << QByteArray("--list-ports") << QByteArray();
    QTest::newRow("help on --strict-line")
        << QStringList{"--help"} << 0 << QByteArray("  --strict-line  While the host's line settings") << QByteArray();
    QTest::newRow("version") << QStringList{"--version"} << 0 << QByteArray("keypad-sim " KEYPAD_PROJECT_VERSION "\n")
                             << QByteArray();
    QTest::newRow("unknown option") << QStringList{"--frobnicate"} << 2 << QByteArray()
                                    << QByteArray("--frobnicate: unknown option");
    QTest::newRow("two ports") << QStringList{"ttyS0", "ttyS1"} << 2 << QByteArray()
                               << QByteArray("more than one port");
    QTest::newRow("link without virtual")
        << QStringList{"--link", "/tmp/x"} << 2 << QByteArray() << QByteArray("--link: goes with --virtual");
    QTest::newRow("virtual with a port") << QStringList{"--virtual", "ttyS0"} << 2 << QByteArray()
                                         << QByteArray("give no PORT");
    QTest::newRow("link missing its path")
        << QStringList{"--virtual", "--link"} << 2 << QByteArray() << QByteArray("--link: missing its value");
    QTest::newRow("link given twice") << QStringList{"--virtual", "--link", "/tmp/a", "--link", "/tmp/b"} << 2
                                      << QByteArray() << QByteArray("--link: given more than once");
    QTest::newRow("control given twice") << QStringList{"--virtual", "--control", "/tmp/a", "--control=/tmp/b"} << 2
                                         << QByteArray() << QByteArray("--control: given more than once");
    QTest::newRow("link with an empty path") << QStringList{"--virtual", "--link", ""} << 2 << QByteArray()
                                             << QByteArray("--link: expected a path, got an empty one");
    QTest::newRow("empty port")
        << QStringList{""} << 2 << QByteArray()
        << QByteArray("PORT: expected a device (/dev/ttyUSB0), or none for /dev/ttyS0, got an empty one");
    QTest::newRow("COM number too large")
        << QStringList{"COM99999999999"} << 2 << QByteArray() << QByteArray("COM99999999999 names no port");
    QTest::newRow("COM number just past int")
        << QStringList{"com2147483648"} << 2 << QByteArray() << QByteArray("com2147483648 names no port");
    QTest::newRow("the pseudo-terminal multiplexer")
        << QStringList{"/dev/ptmx"} << 2 << QByteArray() << QByteArray("multiplexer");
    QTest::newRow("the multiplexer by a bare name")
        << QStringList{"ptmx"} << 2 << QByteArray() << QByteArray("multiplexer");
    QTest::newRow("record given twice") << QStringList{"--virtual", "--record", "/tmp/a", "--record", "/tmp/b"} << 2
                                        << QByteArray() << QByteArray("--record: given more than once");
    QTest::newRow("record with an empty path") << QStringList{"--virtual", "--record="} << 2 << QByteArray()
                                               << QByteArray("--record: expected a file, got an empty one");
    QTest::newRow("replay speed without replay") << QStringList{"--virtual", "--replay-speed", "2"} << 2 << QByteArray()
                                                 << QByteArray("--replay-speed: goes with --replay");
    for (const char *speed : {"0", "-1", "fast", "inf", "nan", "1001", "2x"})
        QTest::newRow(qPrintable(QString("replay speed %1").arg(speed)))
            << QStringList{"--virtual", "--replay", "/nonexistent", "--replay-speed", speed} << 2 << QByteArray()
            << QByteArray("--replay-speed: expected a number above 0 and at most 1000");
    for (const char *speed : {"1e-300", "0.0009", " 2", "2 ", "+2", "1.", ".5", "1e", "1e+", "1.e2"})
        QTest::newRow(qPrintable(QString("replay speed \"%1\"").arg(speed)))
            << QStringList{"--virtual", "--replay", "/nonexistent", "--replay-speed", speed} << 2 << QByteArray()
            << QByteArray("--replay-speed: expected a number above 0 and at most 1000, from 0.001 on");
    for (const char *speed : {"0.001", "1.5E+2", "25e-1", "7"})
        QTest::newRow(qPrintable(QString("replay speed %1 is taken").arg(speed)))
            << QStringList{"--virtual", "--replay", "/nonexistent", "--replay-speed", speed} << 1 << QByteArray()
            << QByteArray("--replay: cannot read /nonexistent");
    for (const char *count : {" 5", "5 ", "+5", "0x10", "5.0", "5e1"})
        QTest::newRow(qPrintable(QString("max clients \"%1\"").arg(count)))
            << QStringList{"--virtual", "--control", "/nonexistent/kp.sock", "--max-clients", count} << 2
            << QByteArray()
            << QByteArray("--max-clients: expected a whole number from 1 to 65536, got \"" + QByteArray(count) + "\"");
    QTest::newRow("tcp with an empty address")
        << QStringList{"--tcp", ""} << 2 << QByteArray() << QByteArray("--tcp: expected an address, got an empty one");
    for (const char *address : {"255.255.255.255:0", "224.0.0.1:0", "239.255.255.250:0", "[ff02::1]:0"})
        QTest::newRow(qPrintable(QString("tcp on %1").arg(address)))
            << QStringList{"--tcp", address} << 2 << QByteArray() << QByteArray("which no host can connect to");
    QTest::newRow("a long bad fault is quoted in part")
        << QStringList{"--virtual", "--fault", QString(100000, 'x')} << 2 << QByteArray()
        << QByteArray("--fault " + QByteArray(60, 'x') + "... (100000 characters): ");
    for (const char *fd : {"-1", "3x", " 3", "99999999999"})
        QTest::newRow(qPrintable(QString("exit-with-fd %1").arg(fd)))
            << QStringList{"--virtual", "--exit-with-fd", fd} << 2 << QByteArray()
            << QByteArray("--exit-with-fd: expected a file descriptor, a whole number from 0, got \"" + QByteArray(fd)
                          + "\"");
    QTest::newRow("exit-with-fd of no open descriptor")
        << QStringList{"--virtual", "--exit-with-fd", "999"} << 2 << QByteArray()
        << QByteArray("--exit-with-fd: 999 is not an open file descriptor");
    QTest::newRow("replay of no file") << QStringList{"--virtual", "--replay", "/nonexistent/session.jsonl"} << 1
                                       << QByteArray()
                                       << QByteArray("--replay: cannot read /nonexistent/session.jsonl");
}

void TestCli::usage()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    SimProcess sim(args);
    QVERIFY(sim.process().waitForFinished(10000));
    QCOMPARE(sim.process().exitCode(), exitCode);
    QVERIFY(sim.process().readAllStandardOutput().contains(out));
    QVERIFY2(sim.stderrSoFar().contains(err), sim.stderrSoFar().left(2000).constData());
    QVERIFY(sim.stderrSoFar().size() < 20000); // an error line, not what was given
    if (exitCode == 2) {
        // One line that says what is wrong, and where to read more.
        QVERIFY2(sim.stderrSoFar().startsWith("keypad-sim: "), sim.stderrSoFar().left(2000).constData());
        QVERIFY2(sim.stderrSoFar().endsWith("\nTry 'keypad-sim --help' for more information.\n"),
                 sim.stderrSoFar().left(2000).constData());
        QCOMPARE(sim.stderrSoFar().count('\n'), 2);
    }
}

void TestCli::usageErrorIsOneLine_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("line"); // what is wrong, after the program's name
    const auto row = [](const char *program, const QStringList &args, const QByteArray &line) {
        QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(program, args.join(u' ')))) << program << args << line;
    };
    row("keypad-sim", {"--frobnicate"}, "--frobnicate: unknown option");
    row("keypad-sim", {"--virtual", "--link"}, "--link: missing its value");
    row("keypad-sim", {"--seed", "soon"}, "--seed: expected a whole number from 0 to 4294967295, got \"soon\"");
    row("keypad-sim", {"--virtual", "--max-clients", "0", "--control", "kp.sock"},
        "--max-clients: expected a whole number from 1 to 65536, got \"0\"");
    row("keypad-sim", {"ttyS0", "ttyS1"}, "more than one port given");
    row("keypad-sim", {"--link", "/tmp/x"}, "--link: goes with --virtual");
    row("keypad-ctl", {}, "SOCKET and REQUEST missing");
    row("keypad-ctl", {"--frobnicate"}, "--frobnicate: unknown option; expected --token-file, --help or --version");
    row("keypad-ctl", {"--token-file"}, "--token-file: missing its value; expected a file");
    row("keypad-ctl", {"kp.sock"}, "REQUEST missing after SOCKET");
    row("keypad-ctl", {"kp.sock", "reset", "now"}, "reset: expected nothing more, got \"now\"");
    row("keypad-host-demo", {}, "PORT missing");
    row("keypad-host-demo", {"--frobnicate"}, "--frobnicate: unknown option; expected --help or --version");
    row("keypad-host-demo", {"/dev/ttyS0", "/dev/ttyS1"}, "expected nothing after PORT, got \"/dev/ttyS1\"");
    row("keypad-host-demo", {"--version", "/dev/ttyS0"}, "expected nothing after --version, got \"/dev/ttyS0\"");
    row("keypad-host-demo", {""}, "PORT: expected a path, got an empty one");
}

void TestCli::usageErrorIsOneLine()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(QByteArray, line);
    const QHash<QString, QString> binaries{{"keypad-sim", KEYPAD_SIM_BINARY},
                                           {"keypad-ctl", KEYPAD_CTL_BINARY},
                                           {"keypad-host-demo", KEYPAD_HOST_DEMO_BINARY}};
    QProcess p;
    p.start(binaries.value(program), args);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 2);
    QCOMPARE(p.readAllStandardOutput(), QByteArray());
    const QByteArray name = program.toLatin1();
    QCOMPARE(p.readAllStandardError(), name + ": " + line + "\nTry '" + name + " --help' for more information.\n");
}

void TestCli::numberWithATrailingNewlineIsRefused_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("err");
    QTest::newRow("max-clients") << QStringList{"--virtual", "--control", "/nonexistent/kp.sock", "--max-clients",
                                                "5\n"}
                                 << QByteArray("--max-clients: expected a whole number from 1 to 65536, got \"5\n\"");
    QTest::newRow("replay-speed") << QStringList{"--virtual", "--replay", "/nonexistent", "--replay-speed", "2\n"}
                                  << QByteArray("--replay-speed: expected a number above 0");
    QTest::newRow("exit-with-fd") << QStringList{"--virtual", "--exit-with-fd", "999\n"}
                                  << QByteArray("--exit-with-fd: expected a file descriptor, a whole number from 0");
}

// Digits as written: a newline after them is not a number either (a line
// read from a file and passed on whole).
void TestCli::numberWithATrailingNewlineIsRefused()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, err);
    SimProcess sim(args);
    QVERIFY(sim.process().waitForFinished(10000));
    QCOMPARE(sim.process().exitCode(), 2);
    QVERIFY2(sim.stderrSoFar().contains(err), sim.stderrSoFar().left(2000).constData());
}

void TestCli::wildcardAddressGivesAUsableUrl_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("scheme");
    QTest::newRow("tcp") << "--tcp"
                         << "socket";
    QTest::newRow("rfc2217") << "--rfc2217"
                             << "rfc2217";
}

void TestCli::wildcardAddressGivesAUsableUrl()
{
    QFETCH(QString, option);
    QFETCH(QString, scheme);
    SimProcess sim({"--headless", option, "0.0.0.0:0"});
    const QString url = sim.firstLine();
    QVERIFY2(url.startsWith(scheme + "://127.0.0.1:"), qPrintable(url));
    QVERIFY(sim.waitForStderr(
        QString("%1 listens on 0.0.0.0:%2, every address of this machine").arg(option, url.section(':', -1)).toUtf8()));
    TcpHost host(url);
    QVERIFY(host.isOpen());
    QCOMPARE(sim.stop(), 0);
}

void TestCli::watchEndsUnreachableWhenTheSimulatorGoes()
{
    QTemporaryDir dir;
    const QString socket = dir.filePath("kp.sock");
    SimProcess sim({"--virtual", "--control", socket});
    QVERIFY(!sim.firstLine().isEmpty());
    SimProcess watch({socket, "watch"}, SimProcess::offscreen(), KEYPAD_CTL_BINARY);
    QDeadlineTimer deadline(10000);
    while (!watch.process().canReadLine() && !deadline.hasExpired())
        watch.process().waitForReadyRead(100);
    QVERIFY(watch.process().readLine().contains("\"ok\":true"));
    QCOMPARE(sim.stop(), 0);
    QVERIFY(watch.process().waitForFinished(10000));
    QCOMPARE(watch.process().exitCode(), 3);
    QVERIFY2(watch.stderrSoFar().contains("cannot reach"), watch.stderrSoFar().constData());
}

void TestCli::pathNotUtf8IsRefused_data()
{
    QTest::addColumn<QString>("options"); // before the path
    QTest::newRow("PORT") << "";
    QTest::newRow("--link") << "--virtual --link";
    QTest::newRow("--control") << "--virtual --control";
    QTest::newRow("--record") << "--virtual --record";
}

void TestCli::pathNotUtf8IsRefused()
{
    QFETCH(QString, options);
    QTemporaryDir dir;
    // A byte that is not UTF-8, which no QString can carry: the shell makes it.
    const QString run = QString(R"sh(exec "$0" %1 "$(printf '%s/k\377' "$1")")sh").arg(options);
    SimProcess sim({"-c", run, KEYPAD_SIM_BINARY, dir.path()}, SimProcess::offscreen(), "/bin/sh");
    QVERIFY(sim.process().waitForFinished(10000));
    QCOMPARE(sim.process().exitCode(), 2);
    QVERIFY2(sim.stderrSoFar().contains("not valid UTF-8"), sim.stderrSoFar().constData());
    QVERIFY(sim.stderrSoFar().contains("/k\\xFF")); // the path as given, escaped
    QCOMPARE(entriesOf(dir.path()), QStringList()); // nothing made under another name
}

void TestCli::noDisplaySaysSo()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    SimProcess sim({"--virtual"}, env);
    QVERIFY(sim.process().waitForFinished(10000));
    QCOMPARE(sim.process().exitCode(), 1);
    QVERIFY(sim.stderrSoFar().contains("no display"));
    QVERIFY(sim.process().readAllStandardOutput().isEmpty()); // no line was made
}

void TestCli::hostDemoOptions_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out"); // how stdout begins; empty: nothing on it
    QTest::addColumn<QByteArray>("err"); // how stderr begins; empty: nothing on it
    const QByteArray usage("Usage: keypad-host-demo PORT\n");
    const QByteArray version("keypad-host-demo " KEYPAD_PROJECT_VERSION "\n");
    QTest::newRow("help") << QStringList{"--help"} << 0 << usage << QByteArray();
    QTest::newRow("short help") << QStringList{"-h"} << 0 << usage << QByteArray();
    QTest::newRow("version") << QStringList{"--version"} << 0 << version << QByteArray();
    QTest::newRow("short version") << QStringList{"-v"} << 0 << version << QByteArray();
    QTest::newRow("no port") << QStringList{} << 2 << QByteArray() << QByteArray("keypad-host-demo: PORT missing\n");
    QTest::newRow("unknown option") << QStringList{"--frobnicate"} << 2 << QByteArray()
                                    << QByteArray("keypad-host-demo: --frobnicate: unknown option");
    QTest::newRow("two ports") << QStringList{"/dev/ttyS0", "/dev/ttyS1"} << 2 << QByteArray()
                               << QByteArray("keypad-host-demo: expected nothing after PORT");
    QTest::newRow("version and a port") << QStringList{"--version", "/dev/ttyS0"} << 2 << QByteArray()
                                        << QByteArray("keypad-host-demo: expected nothing after --version");
    // Named as given, not as the serial port library shortens it.
    QTest::newRow("missing port") << QStringList{"/dev/keypad-no-such-port"} << 1 << QByteArray()
                                  << QByteArray("keypad-host-demo: cannot open /dev/keypad-no-such-port: ");
}

void TestCli::hostDemoOptions()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QProcess demo;
    demo.start(KEYPAD_HOST_DEMO_BINARY, args);
    QVERIFY(demo.waitForFinished(10000));
    QCOMPARE(demo.exitCode(), exitCode);
    const QByteArray stdoutText = demo.readAllStandardOutput(), stderrText = demo.readAllStandardError();
    QVERIFY2(out.isEmpty() ? stdoutText.isEmpty() : stdoutText.startsWith(out), stdoutText.constData());
    QVERIFY2(err.isEmpty() ? stderrText.isEmpty() : stderrText.startsWith(err), stderrText.constData());
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
