// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// keypad-ctl, the built program, against the built simulator on a virtual
// line: what a shell script sees of each request, as its exit code and output.
#include "SimProcess.h"

#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

constexpr int kOk = 0, kNotOk = 1, kUsage = 2, kUnreachable = 3;

// A simulator with its control socket in a directory of its own, and a host.
struct Rig {
    QTemporaryDir dir;
    QString socketPath = dir.filePath("kp.sock");
    SimProcess sim{{"--virtual", "--control", socketPath}};
    HostEnd host{sim.firstLine()};
};

struct Run {
    int exitCode = -1;
    QByteArray out, err;
};

Run runCtl(const QStringList &args, const QString &workingDirectory = {})
{
    QProcess ctl;
    ctl.setWorkingDirectory(workingDirectory);
    ctl.start(KEYPAD_CTL_BINARY, args);
    Run run;
    if (!ctl.waitForFinished(20000))
        ctl.kill();
    ctl.waitForFinished(5000);
    run.out = ctl.readAllStandardOutput();
    run.err = ctl.readAllStandardError();
    if (ctl.exitStatus() == QProcess::NormalExit)
        run.exitCode = ctl.exitCode();
    return run;
}

} // namespace

class TestCtl : public QObject {
    Q_OBJECT
private slots:
    void exitCodes_data();
    void exitCodes();
    void watchPrintsEventsUntilInterrupted();
};

void TestCtl::exitCodes_data()
{
    // In args, {sock} stands for the socket's absolute path, {dir} for its
    // directory and {dirname} for that directory's own name; inDir runs
    // keypad-ctl in that directory.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("inDir");
    QTest::addColumn<QByteArray>("hostSends"); // before keypad-ctl runs
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out"); // must appear on standard output
    QTest::addColumn<QByteArray>("err"); // must appear on standard error
    const QByteArray none;
    QTest::newRow("ok") << QStringList{"{sock}", "press", "OK"} << false << none << kOk << QByteArray("\"ok\":true")
                        << none;
    QTest::newRow("answer not ok") << QStringList{"{sock}", "press", "X"} << false << none << kNotOk
                                   << QByteArray("\"ok\":false") << none;
    QTest::newRow("wait met") << QStringList{"{sock}", "wait", "display", "READY", "5000"} << false
                              << QByteArray("READY") << kOk << QByteArray("\"met\":true") << none;
    QTest::newRow("wait timed out") << QStringList{"{sock}", "wait", "display", "NEVER", "100"} << false << none
                                    << kNotOk << QByteArray("timed out") << none;
    QTest::newRow("lamp wait met") << QStringList{"{sock}", "wait", "lamp", "upper", "on"} << false
                                   << QByteArray("$L21") << kOk << QByteArray("\"met\":true") << none;
    QTest::newRow("request as JSON") << QStringList{"{sock}", R"({"cmd":"wait","display":"HI"})"} << false
                                     << QByteArray("HI") << kOk << QByteArray("HI\"") << none;
    QTest::newRow("wait of 2147483647 ms, capped")
        << QStringList{"{sock}", "wait", "display", "LATER", "2147483647"} << false << QByteArray("LATER") << kOk
        << QByteArray("\"met\":true") << none;
    QTest::newRow("wait longer than 64 bits, capped")
        << QStringList{"{sock}", "wait", "display", "LATER", "99999999999999999999999"} << false << QByteArray("LATER")
        << kOk << QByteArray("\"met\":true") << none;
    QTest::newRow("relative path") << QStringList{"kp.sock", "state"} << true << none << kOk
                                   << QByteArray("\"ok\":true") << none;
    QTest::newRow("./ path") << QStringList{"./kp.sock", "state"} << true << none << kOk << QByteArray("\"ok\":true")
                             << none;
    QTest::newRow("path through ..") << QStringList{"../" + QString("{dirname}") + "/kp.sock", "state"} << true << none
                                     << kOk << QByteArray("\"ok\":true") << none;
    QTest::newRow("unknown request") << QStringList{"{sock}", "fly"} << false << none << kUsage << none
                                     << QByteArray("Usage:");
    QTest::newRow("no request") << QStringList{"{sock}"} << false << none << kUsage << none << QByteArray("Usage:");
    QTest::newRow("wait without its text")
        << QStringList{"{sock}", "wait", "display"} << false << none << kUsage << none << QByteArray("Usage:");
    QTest::newRow("negative timeout") << QStringList{"{sock}", "wait", "display", "X", "-5"} << false << none << kUsage
                                      << none << QByteArray("TIMEOUT_MS");
    QTest::newRow("nothing at all") << QStringList{} << false << none << kUsage << none << QByteArray("Usage:");
    QTest::newRow("no simulator there") << QStringList{"{dir}/nobody.sock", "state"} << false << none << kUnreachable
                                        << none << QByteArray("cannot reach");
    QTest::newRow("not a socket") << QStringList{"{dir}", "state"} << false << none << kUnreachable << none
                                  << QByteArray("cannot reach");
    QTest::newRow("path too long for a socket") << QStringList{"{dir}/" + QString(120, u'x'), "state"} << false << none
                                                << kUsage << none << QByteArray("too long for a Unix socket");
    QTest::newRow("--version") << QStringList{"--version"} << false << none << kOk
                               << QByteArray("keypad-ctl " KEYPAD_PROJECT_VERSION "\n") << none;
    QTest::newRow("--help") << QStringList{"--help"} << false << none << kOk << QByteArray("Usage: keypad-ctl") << none;
}

void TestCtl::exitCodes()
{
    QFETCH(QStringList, args);
    QFETCH(bool, inDir);
    QFETCH(QByteArray, hostSends);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    Rig rig;
    const QString dirName = QFileInfo(rig.dir.path()).fileName();
    for (QString &a : args)
        a.replace("{sock}", rig.socketPath).replace("{dirname}", dirName).replace("{dir}", rig.dir.path());
    if (!hostSends.isEmpty())
        QVERIFY(rig.host.send(hostSends));
    const Run run = runCtl(args, inDir ? rig.dir.path() : QString());
    QVERIFY2(run.out.contains(out), run.out.constData());
    QVERIFY2(run.err.contains(err), run.err.constData());
    QCOMPARE(run.exitCode, exitCode);
    if (args.value(1) == "press" && exitCode == kOk)
        QCOMPARE(rig.host.receive(1), QByteArray("\x0b"));
}

void TestCtl::watchPrintsEventsUntilInterrupted()
{
    Rig rig;
    QProcess watch;
    watch.start(KEYPAD_CTL_BINARY, {rig.socketPath, "watch"});
    QByteArray seen;
    const auto waitFor = [&](const QByteArray &needle) {
        QDeadlineTimer deadline(10000);
        while (!seen.contains(needle) && !deadline.hasExpired()) {
            watch.waitForReadyRead(50);
            seen += watch.readAllStandardOutput();
        }
        return seen.contains(needle);
    };
    QVERIFY(waitFor("\"watching\":true"));
    QVERIFY(rig.host.send("A"));
    QVERIFY2(waitFor("\"event\":\"display\""), seen.constData());
    QVERIFY(rig.host.send("B"));
    QVERIFY2(waitFor("AB\""), seen.constData());
    QCOMPARE(watch.state(), QProcess::Running);
    ::kill(pid_t(watch.processId()), SIGINT);
    QVERIFY(watch.waitForFinished(10000));
}

QTEST_GUILESS_MAIN(TestCtl)
#include "tst_ctl.moc"
