// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// keypad-bench as its users run it: its usage, and its children (the
// references and simulators it measures), which end with it however it ends.
#include "SimProcess.h"

#include <QDir>
#include <QtTest>

#include <csignal>
#include <utility>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

struct Child {
    qint64 pid = 0;
    QByteArray started; // its start time, so that a reused number is not taken for it

    friend bool operator==(const Child &, const Child &) = default;
};

// Fields after the command in /proc/PID/stat: state is the first, the
// parent's pid the second, the start time the twentieth.
QList<QByteArray> statFields(qint64 pid)
{
    QFile f(QString("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = f.readAll();
    return text.mid(text.lastIndexOf(')') + 2).split(' ');
}

QList<Child> childrenOf(qint64 parent)
{
    QList<Child> found;
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        const QList<QByteArray> f = number ? statFields(pid) : QList<QByteArray>{};
        if (f.size() > 19 && f[1].toLongLong() == parent)
            found.append({pid, f[19]});
    }
    return found;
}

// Gone, or a zombie that nobody has reaped yet: either way no longer running.
bool ended(const Child &c)
{
    const QList<QByteArray> f = statFields(c.pid);
    return f.size() <= 19 || f[19] != c.started || f[0] == "Z" || f[0] == "X";
}

} // namespace

class TestBench : public QObject {
    Q_OBJECT
private slots:
    void usage_data();
    void usage();
    void childrenEndWithIt_data();
    void childrenEndWithIt();
};

void TestBench::usage_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::newRow("--help") << QStringList{"--help"} << 0 << QByteArray("Usage: keypad-bench [--quick]")
                            << QByteArray();
    QTest::newRow("-h names the groups")
        << QStringList{"-h"} << 0
        << QByteArray(
               "roundtrip, faults, keyclick, control, bursts, idle, beat, startup, pace, many, thousand, web, limits")
        << QByteArray();
    QTest::newRow("an unknown group") << QStringList{"--only", "startup,nope"} << 2 << QByteArray()
                                      << QByteArray("keypad-bench: unknown group nope\nUsage: keypad-bench");
    QTest::newRow("an unknown option") << QStringList{"--quick", "--fast"} << 2 << QByteArray()
                                       << QByteArray("keypad-bench: unknown option --fast\nUsage: keypad-bench");
    QTest::newRow("--only without groups") << QStringList{"--only"} << 2 << QByteArray()
                                           << QByteArray("keypad-bench: no groups after --only\nUsage: keypad-bench");
}

void TestBench::usage()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    SimProcess bench(args, SimProcess::offscreen(), KEYPAD_BENCH_BINARY);
    QVERIFY(bench.process().waitForFinished(60000));
    QCOMPARE(bench.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(bench.process().exitCode(), exitCode);
    const QByteArray stdoutText = bench.process().readAllStandardOutput();
    const QByteArray stderrText = bench.stderrSoFar();
    if (out.isEmpty())
        QCOMPARE(stdoutText, QByteArray()); // nothing measured, no table begun
    else
        QVERIFY2(stdoutText.contains(out), stdoutText.constData());
    QVERIFY2(stderrText.contains(err), stderrText.constData());
    if (exitCode == 0)
        QVERIFY2(!stderrText.contains("keypad-bench:"), stderrText.constData());
}

void TestBench::childrenEndWithIt_data()
{
    QTest::addColumn<bool>("killed");
    QTest::newRow("killed") << true;
    QTest::newRow("its reader gone") << false;
}

void TestBench::childrenEndWithIt()
{
    QFETCH(bool, killed);
    // Its standard output: a pipe of the test's own, whose read end stays here.
    int out[2];
    QCOMPARE(::pipe2(out, O_CLOEXEC), 0);
    const int w = out[1];
    SimProcess bench({"--quick"}, SimProcess::offscreen(), KEYPAD_BENCH_BINARY, [w] { ::dup2(w, 1); });
    ::close(out[1]);
    QVERIFY(bench.isRunning());
    // All six responders of the round trips up (it starts them one by one).
    QList<Child> children;
    QTRY_VERIFY_WITH_TIMEOUT((children = childrenOf(bench.pid())).size() >= 6, 60000);
    if (killed) {
        QCOMPARE(::kill(pid_t(bench.pid()), SIGKILL), 0);
    } else {
        // Like `keypad-bench | head -1`, gone before the first row.
        ::close(std::exchange(out[0], -1));
    }
    QVERIFY(bench.process().waitForFinished(120000));
    if (killed) {
        QCOMPARE(bench.process().exitStatus(), QProcess::CrashExit);
    } else {
        // It ended by itself, of the closed pipe, not killed by SIGPIPE.
        QCOMPARE(bench.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(bench.process().exitCode(), 1);
    }
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(children.cbegin(), children.cend(), ended), 30000);
    if (out[0] >= 0)
        ::close(out[0]);
}

QTEST_GUILESS_MAIN(TestBench)
#include "tst_bench.moc"
