// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The transcript's writer in this process, where the test can publish faster
// than any line and end the recorder the moment it has: every event is in the
// file, whole and in order, however far behind the writer was.
#include "app/EventStream.h"
#include "app/Recorder.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace keypad;

class TestRecorder : public QObject {
    Q_OBJECT
private slots:
    void everyEventIsWrittenByTheEnd_data();
    void everyEventIsWrittenByTheEnd();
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
    auto recorder = Recorder::open(path, stream, {{"version", "test"}}, nullptr, &error);
    QVERIFY2(recorder, qPrintable(error));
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

QTEST_GUILESS_MAIN(TestRecorder)
#include "tst_recorder.moc"
