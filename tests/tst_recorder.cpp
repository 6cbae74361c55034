// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// How the transcript is written. In this process, where the test can publish
// faster than any line and end the recorder the moment it has: every event is
// in the file, whole and in order, however far behind the writer was. Through
// the real program: a clean end by signal writes every line, and a write that
// fails ends the transcript at its last whole line while the simulator runs
// on, and a file size limit met by any output (the transcript's first line, a
// trace on standard error) costs that output, never the run or its clean-up.
#include "BulkHost.h"
#include "SimProcess.h"
#include "TranscriptLines.h"

#include "app/EventStream.h"
#include "app/Recorder.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace keypad;

class TestRecorder : public QObject {
    Q_OBJECT
private slots:
    void everyEventIsWrittenByTheEnd_data();
    void everyEventIsWrittenByTheEnd();
    void cleanEndWritesEverything_data();
    void cleanEndWritesEverything();
    void writeErrorEndsAtTheLastWholeLine();
    void fileSizeLimitCostsOnlyTheOutput_data();
    void fileSizeLimitCostsOnlyTheOutput();
};

void TestRecorder::everyEventIsWrittenByTheEnd_data()
{
    QTest::addColumn<int>("passes");
    QTest::addColumn<int>("perPass");
    QTest::addColumn<int>("size");
    // One pass far beyond what may wait for the writer: the loop is held
    // back, nothing is lost. Many passes of small events: order across hand-overs.
    QTest::newRow("one pass of 24 MiB") << 1 << 384 << 65536;
    QTest::newRow("300 passes") << 300 << 20 << 100;
}

void TestRecorder::everyEventIsWrittenByTheEnd()
{
    QFETCH(int, passes);
    QFETCH(int, perPass);
    QFETCH(int, size);
    QTemporaryDir dir;
    const QString path = dir.filePath("t.jsonl");
    EventStream stream;
    QString error;
    auto recorder = std::make_unique<Recorder>(stream, QJsonObject{{"version", "test"}});
    QVERIFY2(recorder->start(path, nullptr, &error), qPrintable(error));
    std::vector<QByteArray> published;
    for (int p = 0; p < passes; ++p) {
        for (int i = 0; i < perPass; ++i) {
            QByteArray bytes(size, Qt::Uninitialized);
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
            published.push_back(bytes);
            stream.publish({"received", {}, bytes});
        }
        QCoreApplication::processEvents(); // the loop's next turn: this pass is handed over
    }
    stream.publish({"reset", {}}, true);
    recorder.reset(); // at once, the writer still far behind

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY(text.endsWith('\n'));
    const QList<QByteArray> lines = text.chopped(1).split('\n');
    QCOMPARE(lines.size(), qsizetype(published.size()) + 2);
    QCOMPARE(QJsonDocument::fromJson(lines.first()).object().value("event").toString(), QString("record"));
    for (std::size_t i = 0; i < published.size(); ++i) {
        const QJsonObject line = QJsonDocument::fromJson(lines[qsizetype(i) + 1]).object();
        QCOMPARE(line.value("event").toString(), QString("received"));
        QCOMPARE(QByteArray::fromHex(line.value("bytes").toString().toLatin1()), published[i]);
    }
    const QJsonObject last = QJsonDocument::fromJson(lines.last()).object();
    QCOMPARE(last.value("event").toString(), QString("reset"));
    QCOMPARE(last.value("seq").toInteger(), 1);
}

void TestRecorder::cleanEndWritesEverything_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

void TestRecorder::cleanEndWritesEverything()
{
    QFETCH(int, signal);
    QTemporaryDir dir;
    const QString recording = dir.filePath("ended.jsonl");
    SimProcess sim({"--virtual", "--record", recording});
    BulkHost host(sim.firstLine());
    // Bursts, each answered; the end comes the moment the last "$OK" is read,
    // while the lines of the last ones may still be on their way to the file.
    const QByteArray burst = QByteArray(60000, 'x') + "$NOP";
    QByteArray sent;
    for (int i = 0; i < 20; ++i) {
        QCOMPARE(host.exchangeAll(burst, 3), QByteArray("$OK"));
        sent += burst;
    }
    QCOMPARE(::kill(pid_t(sim.pid()), signal), 0);
    QVERIFY(sim.process().waitForFinished(10000));
    QCOMPARE(sim.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process().exitCode(), 0);
    QString fault;
    const QList<QJsonObject> lines = transcript(recording, &fault);
    QVERIFY2(!lines.isEmpty(), qPrintable(fault));
    QCOMPARE(bytesOf(lines, "received"), sent);
    QCOMPARE(bytesOf(lines, "sent"), QByteArray("$OK").repeated(20));
    QCOMPARE(named(lines, "command").size(), 20);
}

void TestRecorder::writeErrorEndsAtTheLastWholeLine()
{
    if (QStandardPaths::findExecutable("prlimit").isEmpty())
        QSKIP("needs prlimit");
    // A file size limit stands for a disk that fills: past it, every write fails.
    constexpr qint64 limit = 300000;
    QTemporaryDir dir;
    const QString recording = dir.filePath("cut.jsonl");
    SimProcess sim({QString("--fsize=%1").arg(limit), KEYPAD_SIM_BINARY, "--virtual", "--record", recording},
                   SimProcess::offscreen(), "prlimit");
    BulkHost host(sim.firstLine());
    const QByteArray burst = QByteArray(20000, 'x') + "$NOP";
    const QByteArray said = "--record: " + recording.toLocal8Bit() + ": File too large; the transcript ends here";
    for (int i = 0; i < 20 && !sim.stderrSoFar().contains(said); ++i)
        QCOMPARE(host.exchangeAll(burst, 3), QByteArray("$OK"));
    QVERIFY2(sim.waitForStderr(said), sim.stderrSoFar().constData());
    // The simulator runs on, and the file stays as it was cut.
    const qint64 cutAt = QFileInfo(recording).size();
    for (int i = 0; i < 3; ++i)
        QCOMPARE(host.exchangeAll(burst, 3), QByteArray("$OK"));
    QCOMPARE(sim.stop(), 0);
    QCOMPARE(sim.stderrSoFar().count(said), 1);
    QCOMPARE(QFileInfo(recording).size(), cutAt);
    QVERIFY(cutAt > 0 && cutAt <= limit);
    QString fault;
    const QList<QJsonObject> lines = transcript(recording, &fault);
    QVERIFY2(!lines.isEmpty(), qPrintable(fault));
    QCOMPARE(lines.first().value("event").toString(), QString("record"));
    // Whole lines up to the cut: what the host sent, from its start, as far as it goes.
    const QByteArray received = bytesOf(lines, "received");
    QVERIFY(!received.isEmpty());
    QCOMPARE(received, burst.repeated(20).first(received.size()));
}

void TestRecorder::fileSizeLimitCostsOnlyTheOutput_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<QByteArray>("said"); // on standard error, when that is not where the limit was met
    // Smaller than the first line: the limit is met before the run serves.
    QTest::newRow("the transcript's first line")
        << "record" << qint64(100) << QByteArray(": File too large; the transcript ends here");
    // Standard error a file: the note has nowhere to go but the file that is full.
    QTest::newRow("a trace on standard error") << "trace" << qint64(20000) << QByteArray();
}

void TestRecorder::fileSizeLimitCostsOnlyTheOutput()
{
    QFETCH(QString, output);
    QFETCH(qint64, limit);
    QFETCH(QByteArray, said);
    if (QStandardPaths::findExecutable("prlimit").isEmpty())
        QSKIP("needs prlimit");
    QTemporaryDir dir;
    const QString link = dir.filePath("keypad"), socketPath = dir.filePath("kp.sock");
    const QString outFile = dir.filePath("out");
    const QByteArray nativeOut = QFile::encodeName(outFile);
    QStringList args{
        QString("--fsize=%1").arg(limit), KEYPAD_SIM_BINARY, "--virtual", "--link", link, "--control", socketPath};
    std::function<void()> inChild;
    if (output == "record") {
        args << "--record" << outFile;
    } else {
        args << "--trace";
        inChild = [nativeOut] {
            const int fd = ::open(nativeOut.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0)
                ::_exit(126);
        };
    }
    SimProcess sim(args, SimProcess::offscreen(), "prlimit", inChild);
    const QString linePath = sim.firstLine();
    QVERIFY2(!linePath.isEmpty(), qPrintable(QString("exit status %1, code %2: %3")
                                                 .arg(int(sim.process().exitStatus()))
                                                 .arg(sim.process().exitCode())
                                                 .arg(QString::fromLocal8Bit(sim.stderrSoFar()))));
    BulkHost host(linePath);
    // Traffic enough to take any output past its limit, each burst answered:
    // the simulator runs on whatever its outputs meet.
    const QByteArray burst = QByteArray(2000, 'x') + "$NOP";
    for (int i = 0; i < 10; ++i)
        QCOMPARE(host.exchangeAll(burst, 3), QByteArray("$OK"));
    QCOMPARE(QFileInfo(outFile).size(),
             output == "record" ? 0 : limit); // what fitted: no whole line, or up to the limit
    if (!said.isEmpty())
        QVERIFY2(sim.waitForStderr(outFile.toLocal8Bit() + said), sim.stderrSoFar().constData());
    // And it ends as it should, having removed what it made.
    QCOMPARE(sim.stop(), 0);
    QVERIFY(!QFileInfo(link).isSymLink());
    QVERIFY(!QFileInfo::exists(socketPath));
}

QTEST_GUILESS_MAIN(TestRecorder)
#include "tst_recorder.moc"
