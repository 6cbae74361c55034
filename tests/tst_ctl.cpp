// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// keypad-ctl, the built program, against the built simulator on a virtual
// line: what a shell script sees of each request, as its exit code and output.
#include "SimProcess.h"

#include "link/Event.h"
#include "link/Fault.h"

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

// keypad-ctl watching, and all it has printed so far.
struct Watcher {
    Watcher(const Rig &rig, const QStringList &events)
    {
        process.start(KEYPAD_CTL_BINARY, QStringList{rig.socketPath, "watch"} + events);
    }
    ~Watcher()
    {
        process.kill();
        process.waitForFinished(5000);
    }

    bool waitFor(const QByteArray &needle)
    {
        QDeadlineTimer deadline(10000);
        while (!seen.contains(needle) && !deadline.hasExpired()) {
            process.waitForReadyRead(50);
            seen += process.readAllStandardOutput();
        }
        return seen.contains(needle);
    }

    QProcess process;
    QByteArray seen;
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
    void verbs_data();
    void verbs();
    void watchPrintsEventsUntilInterrupted();
    void watchPrintsOnlyTheNamedEvents();
    void completion_data();
    void completion();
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
    // Misuse: one line that says what is wrong, then where to read more.
    const auto misuse = [&](const char *name, const QStringList &words, const QByteArray &why) {
        QTest::newRow(name) << (words.isEmpty() ? QStringList() : QStringList{"{sock}"} + words) << false << none
                            << kUsage << none << why;
    };
    misuse("nothing at all", {}, "keypad-ctl: SOCKET and REQUEST missing\n");
    QTest::newRow("no request") << QStringList{"{sock}"} << false << none << kUsage << none
                                << QByteArray("keypad-ctl: REQUEST missing after SOCKET\n");
    QTest::newRow("unknown option") << QStringList{"--verbose", "state"} << false << none << kUsage << none
                                    << QByteArray(
                                           "--verbose: unknown option; expected --token-file, --help or --version");
    misuse("unknown request", {"fly"}, "request: expected one of press, reset, dismiss, fault, wait, watch, state");
    misuse("press without a key", {"press"}, "press: KEY missing; expected one or more of 0-9, <, OK");
    misuse("reset with more", {"reset", "now"}, "reset: expected nothing more, got \"now\"");
    misuse("dismiss with more", {"dismiss", "all"}, "dismiss: expected nothing more, got \"all\"");
    misuse("fault without a kind", {"fault"},
           "fault: KIND missing; expected clear or one of no_reply, reply_delay, drop, corrupt, duplicate, bounce, "
           "freeze, unplug");
    misuse("fault field without a value", {"fault", "drop", "every"},
           "fault drop: expected FIELD=VALUE, got \"every\"");
    misuse("fault field without a name", {"fault", "drop", "=3"}, "fault drop: expected FIELD=VALUE, got \"=3\"");
    misuse("fault field twice", {"fault", "drop", "every=1", "every=2"}, "every: given twice");
    misuse("fault clear with more", {"fault", "clear", "drop"}, "fault clear: expected nothing more, got \"drop\"");
    misuse("wait for nothing", {"wait"}, "wait: missing; expected display TEXT or lamp LAMP STATE");
    misuse("wait for something else", {"wait", "door"}, "wait: expected display or lamp, got \"door\"");
    misuse("wait without its text", {"wait", "display"}, "wait display: TEXT missing");
    misuse("lamp wait without anything", {"wait", "lamp"}, "wait lamp: LAMP and STATE missing");
    misuse("lamp wait without a state", {"wait", "lamp", "upper"}, "wait lamp: STATE missing");
    misuse("negative timeout", {"wait", "display", "X", "-5"},
           "TIMEOUT_MS: expected a whole number of milliseconds, got \"-5\"");
    misuse("two timeouts", {"wait", "display", "X", "5", "6"},
           "wait display: expected nothing after TIMEOUT_MS, got \"6\"");
    misuse("--match of no kind", {"wait", "display", "X", "--match", "start"},
           "--match: expected end, exact or contains, got \"start\"");
    misuse("--match= of no kind", {"wait", "display", "X", "--match=start"},
           "--match: expected end, exact or contains, got \"start\"");
    misuse("--match without its value", {"wait", "display", "X", "--match"},
           "--match: missing its value; expected end, exact or contains");
    misuse("--match on a lamp", {"wait", "lamp", "upper", "on", "--match", "end"},
           "--match: goes with wait display, not wait lamp");
    misuse("--since not a number", {"wait", "display", "X", "--since", "soon"},
           "--since: expected a whole number from 0 to 9007199254740991, got \"soon\"");
    misuse("--since too large", {"wait", "display", "X", "--since", "9007199254740992"},
           "--since: expected a whole number from 0 to 9007199254740991, got \"9007199254740992\"");
    misuse("unknown option of wait", {"wait", "display", "X", "--timeout", "5"},
           "--timeout: unknown option of wait display; expected --match or --since");
    misuse("watch of no event", {"watch", "display", "keys"},
           "watch: expected event names (received, sent, press, display, lamp, command, error_box, reset, line, "
           "line_error, dropped, refused, fault), got \"keys\"");
    misuse("state of two fields", {"state", "display", "cells"}, "state: expected nothing more, got \"cells\"");
    misuse("state of no field", {"state", "colour"},
           "state: expected a field of cells, counters, display, error_box, fault_plan, lamps, line, port, seq, got "
           "\"colour\"");
    misuse("broken JSON", {R"({"cmd":"state")"}, "request: not JSON: unterminated string at offset 14");
    misuse("JSON not an object", {R"(["state"])"}, "request: expected a JSON object, got an array");
    misuse("JSON and more", {R"({"cmd":"state"})", "now"}, "a request as JSON: expected nothing more, got \"now\"");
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
    if (exitCode == kUsage && !args.contains("--version")) {
        // The reason and the pointer to --help, and nothing more.
        QVERIFY2(run.err.endsWith("\nTry 'keypad-ctl --help' for more information.\n"), run.err.constData());
        QCOMPARE(run.err.count('\n'), 2);
        QVERIFY2(run.out.isEmpty(), run.out.constData());
    }
    if (args.value(1) == "press" && exitCode == kOk)
        QCOMPARE(rig.host.receive(1), QByteArray("\x0b"));
}

void TestCtl::verbs_data()
{
    QTest::addColumn<QStringList>("words");    // after the socket
    QTest::addColumn<QByteArray>("hostSends"); // before keypad-ctl runs
    QTest::addColumn<QStringList>("settle");   // a wait for the panel to show them first
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");      // must appear on standard output
    QTest::addColumn<QByteArray>("hostGets"); // what the host then reads
    const QByteArray none;
    QTest::newRow("press several keys, in order")
        << QStringList{"press", "1", "<", "0", "OK"} << none << QStringList() << kOk
        << QByteArray("{\"key\":\"OK\",\"ok\":true") << QByteArray("\x01\x0a\x00\x0b", 4);
    QTest::newRow("press stops at a key the terminal lacks")
        << QStringList{"press", "2", "X", "3"} << none << QStringList() << kNotOk << QByteArray("\"ok\":false")
        << QByteArray("\x02");
    QTest::newRow("reset") << QStringList{"reset"} << QByteArray("HI") << QStringList{"wait", "display", "HI"} << kOk
                           << QByteArray("\"display\":\"\",\"error_box\"") << none;
    QTest::newRow("dismiss with no box") << QStringList{"dismiss"} << none << QStringList() << kNotOk
                                         << QByteArray("no error box is open") << none;
    QTest::newRow("fault with fields") << QStringList{"fault", "drop", "direction=tx", "every=1"} << none
                                       << QStringList() << kOk << QByteArray("\"index\":0") << none;
    QTest::newRow("fault with a fractional field")
        << QStringList{"fault", "corrupt", "direction=rx", "probability=0.5"} << none << QStringList() << kOk
        << QByteArray("\"probability\":0.5") << none;
    QTest::newRow("fault the simulator refuses")
        << QStringList{"fault", "drop", "direction=tx", "every=often"} << none << QStringList() << kNotOk
        << QByteArray("every: expected a whole number from 1 to 2147483647, got \\\"often\\\"") << none;
    QTest::newRow("fault of no kind") << QStringList{"fault", "flood"} << none << QStringList() << kNotOk
                                      << QByteArray("kind: expected") << none;
    QTest::newRow("fault clear") << QStringList{"fault", "clear"} << none << QStringList() << kOk
                                 << QByteArray("\"faults\":[]") << none;
    QTest::newRow("wait --match exact met")
        << QStringList{"wait", "display", "SIXTEEN CELLS OK", "--match", "exact"} << QByteArray("SIXTEEN CELLS OK")
        << QStringList() << kOk << QByteArray("\"met\":true") << none;
    QTest::newRow("wait --match exact not met")
        << QStringList{"wait", "display", "READY", "--match", "exact", "200"} << QByteArray("NOT READY")
        << QStringList() << kNotOk << QByteArray("timed out after 200 ms") << none;
    QTest::newRow("wait --match=contains met")
        << QStringList{"wait", "display", "EAD", "--match=contains"} << QByteArray("READY!") << QStringList() << kOk
        << QByteArray("\"met\":true") << none;
    QTest::newRow("wait --since a later seq")
        << QStringList{"wait", "display", "A", "--since", "1000000", "200"} << QByteArray("A") << QStringList()
        << kNotOk << QByteArray("timed out") << none;
    QTest::newRow("wait --since 0") << QStringList{"wait", "display", "A", "--since", "0"} << QByteArray("A")
                                    << QStringList() << kOk << QByteArray("\"met\":true") << none;
    QTest::newRow("wait lamp --since with a timeout")
        << QStringList{"wait", "lamp", "lower", "flashing", "--since", "0", "5000"} << QByteArray("$L1F")
        << QStringList() << kOk << QByteArray("\"met\":true") << none;
    QTest::newRow("wait for a text that begins with --")
        << QStringList{"wait", "display", "--", "--OK"} << QByteArray("--OK") << QStringList() << kOk
        << QByteArray("\"met\":true") << none;
    QTest::newRow("state") << QStringList{"state"} << none << QStringList() << kOk << QByteArray("\"lamps\":") << none;
    QTest::newRow("state of a text field") << QStringList{"state", "display"} << QByteArray("HI")
                                           << QStringList{"wait", "display", "HI"} << kOk << QByteArray("HI\n") << none;
    QTest::newRow("state of a nested field")
        << QStringList{"state", "lamps.upper"} << QByteArray("$L21") << QStringList{"wait", "lamp", "upper", "on"}
        << kOk << QByteArray("{\"flashing\":false,\"lit\":true}\n") << none;
    QTest::newRow("state of a boolean") << QStringList{"state", "lamps.lower.lit"} << none << QStringList() << kOk
                                        << QByteArray("false\n") << none;
    QTest::newRow("state of null") << QStringList{"state", "error_box"} << none << QStringList() << kOk
                                   << QByteArray("null\n") << none;
}

void TestCtl::verbs()
{
    QFETCH(QStringList, words);
    QFETCH(QByteArray, hostSends);
    QFETCH(QStringList, settle);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, hostGets);
    Rig rig;
    if (!hostSends.isEmpty())
        QVERIFY(rig.host.send(hostSends));
    if (!settle.isEmpty())
        QCOMPARE(runCtl(QStringList{rig.socketPath} + settle).exitCode, kOk);
    const Run run = runCtl(QStringList{rig.socketPath} + words);
    QVERIFY2(run.out.contains(out), run.out.constData());
    QVERIFY2(run.err.isEmpty(), run.err.constData());
    QCOMPARE(run.exitCode, exitCode);
    if (!hostGets.isEmpty())
        QCOMPARE(rig.host.receive(hostGets.size()), hostGets);
}

void TestCtl::watchPrintsEventsUntilInterrupted()
{
    Rig rig;
    Watcher watcher(rig, {});
    QProcess &watch = watcher.process;
    QByteArray &seen = watcher.seen;
    const auto waitFor = [&](const QByteArray &needle) { return watcher.waitFor(needle); };
    QVERIFY(waitFor("\"watching\":true"));
    QVERIFY(rig.host.send("A"));
    QVERIFY2(waitFor("\"event\":\"display\""), seen.constData());
    QVERIFY(rig.host.send("B"));
    QVERIFY2(waitFor("AB\""), seen.constData());
    QCOMPARE(watch.state(), QProcess::Running);
    ::kill(pid_t(watch.processId()), SIGINT);
    QVERIFY(watch.waitForFinished(10000));
}

void TestCtl::watchPrintsOnlyTheNamedEvents()
{
    Rig rig;
    Watcher watcher(rig, {"lamp", "command"});
    QProcess &watch = watcher.process;
    QByteArray &seen = watcher.seen;
    const auto waitFor = [&](const QByteArray &needle) { return watcher.waitFor(needle); };
    QVERIFY(waitFor("\"watching\":true"));
    // Text first: its received and display events come before the lamp's.
    QVERIFY(rig.host.send("AB$L21"));
    QVERIFY2(waitFor("\"event\":\"lamp\""), seen.constData());
    QVERIFY2(waitFor("\"event\":\"command\""), seen.constData());
    QVERIFY2(!seen.contains("\"event\":\"received\""), seen.constData());
    QVERIFY2(!seen.contains("\"event\":\"display\""), seen.constData());
    ::kill(pid_t(watch.processId()), SIGINT);
    QVERIFY(watch.waitForFinished(10000));
}

void TestCtl::completion_data()
{
    QTest::addColumn<QString>("line"); // up to the cursor
    QTest::addColumn<QStringList>("offered");
    QStringList kinds{"clear"}, events;
    for (int i = 0; i < keypad::kFaultKindCount; ++i)
        kinds << keypad::faultKindName(keypad::FaultKind(i));
    for (std::string_view e : keypad::kEventNames)
        events << QString::fromLatin1(e.data(), qsizetype(e.size()));
    QTest::newRow("verbs") << "keypad-ctl kp.sock "
                           << QStringList{"dismiss", "fault", "press", "reset", "state", "wait", "watch"};
    QTest::newRow("verbs from a prefix") << "keypad-ctl kp.sock w" << QStringList{"wait", "watch"};
    QTest::newRow("keys") << "keypad-ctl kp.sock press 1 "
                          << QStringList{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "<", "OK"};
    QTest::newRow("every fault kind") << "keypad-ctl kp.sock fault " << kinds;
    QTest::newRow("a fault's direction") << "keypad-ctl kp.sock fault drop direction=r" << QStringList{"direction=rx"};
    QTest::newRow("wait's kinds") << "keypad-ctl kp.sock wait " << QStringList{"display", "lamp"};
    QTest::newRow("--match's values") << "keypad-ctl kp.sock wait display X --match "
                                      << QStringList{"contains", "end", "exact"};
    QTest::newRow("a lamp's states") << "keypad-ctl kp.sock wait lamp upper " << QStringList{"flashing", "off", "on"};
    QTest::newRow("every event") << "keypad-ctl kp.sock watch " << events;
    QTest::newRow("--help") << "keypad-ctl --h" << QStringList{"--help"};
    QTest::newRow("options") << "keypad-ctl --" << QStringList{"--help", "--token-file", "--version"};
    QTest::newRow("verbs after a token file")
        << "keypad-ctl --token-file t tcp://127.0.0.1:5001 re" << QStringList{"reset"};
    QTest::newRow("a lamp's states after a token file")
        << "keypad-ctl --token-file t tcp://127.0.0.1:5001 wait lamp upper " << QStringList{"flashing", "off", "on"};
}

void TestCtl::completion()
{
    QFETCH(QString, line);
    QFETCH(QStringList, offered);
    // Bash as an interactive shell completes it: bash-completion's own
    // functions, then the file the package installs, asked for the last word.
    const QString script = QStringLiteral(
        "source /usr/share/bash-completion/bash_completion\n"
        "source \"$1\"\n"
        "COMP_LINE=$2; COMP_POINT=${#COMP_LINE}\n"
        // Split as bash does: ':' and '=' are words of their own.
        "read -ra COMP_WORDS <<< \"$(sed 's/[:=]/ & /g' <<< \"$COMP_LINE\")\"\n"
        "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n"
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
        "_keypad_ctl keypad-ctl \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
    QProcess bash;
    bash.start("bash", {"-c", script, "bash", KEYPAD_CTL_COMPLETION, line});
    QVERIFY(bash.waitForFinished(10000));
    QVERIFY2(bash.readAllStandardError().isEmpty(), qPrintable(line));
    QStringList got = QString::fromUtf8(bash.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    got.sort();
    offered.sort();
    QCOMPARE(got, offered);
}

QTEST_GUILESS_MAIN(TestCtl)
#include "tst_ctl.moc"
