// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The replay in-process: a session of the test's own whose presses a host
// of the test's own answers on the event stream, as the line would. The
// presses come in order, never before their scaled times counted from the
// host's first byte, and the outcome is the host's bytes against the
// recording's, however they come.
#include "FakeSession.h"

#include "app/EventStream.h"
#include "app/Replay.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace keypad;

namespace {

// Answers each press with the bytes given for its button, on the next pass
// of the event loop, as a host on the line would after a moment.
class AnsweringSession : public FakeSession {
public:
    AnsweringSession(EventStream &stream) : m_stream(stream) {}
    QHash<int, QList<QByteArray>> answers; // chunks, by button
    QList<qint64> pressedUs;

    QString press(int key) override
    {
        pressedUs << m_stream.elapsedUs();
        for (const QByteArray &chunk : answers.value(key + 1))
            QTimer::singleShot(0, [this, chunk] { hostSends(chunk); });
        return FakeSession::press(key);
    }
    void hostSends(const QByteArray &bytes) { m_stream.publish({"received", {}, bytes}); }

private:
    EventStream &m_stream;
};

// The greeting at 100 ms, "1" at 400 ms answered "K1", "OK" at 700 ms
// answered "OK", the end at 800 ms.
ReplayScript greetingScript()
{
    ReplayScript s;
    s.hostStartUs = 100'000;
    s.chunks = {{100'000, 0}, {410'000, 5}, {710'000, 7}};
    s.hostBytes = "READYK1OK";
    s.presses = {{400'000, 0}, {700'000, 11}}; // keys "1" and "OK"
    s.endUs = 800'000;
    return s;
}

} // namespace

class TestReplay : public QObject {
    Q_OBJECT
private slots:
    void sameHostPasses_data();
    void sameHostPasses();
    void changedHostFails_data();
    void changedHostFails();
    void pressesWaitForTheHostsFirstByte();
    void speedScalesTheTimes_data();
    void speedScalesTheTimes();
    void lateLastBytesAreWaitedFor();
    void pressesFirstAreTimedFromTheStart();
};

void TestReplay::sameHostPasses_data()
{
    QTest::addColumn<QList<QByteArray>>("greeting");
    QTest::addColumn<QList<QByteArray>>("answerToOne");
    QTest::newRow("as recorded") << QList<QByteArray>{"READY"} << QList<QByteArray>{"K1"};
    QTest::newRow("other chunks") << QList<QByteArray>{"RE", "ADYK"} << QList<QByteArray>{"1"};
}

void TestReplay::sameHostPasses()
{
    QFETCH(QList<QByteArray>, greeting);
    QFETCH(QList<QByteArray>, answerToOne);
    EventStream stream;
    AnsweringSession session(stream);
    session.answers = {{1, answerToOne}, {12, {"OK"}}};
    Replay replay(greetingScript(), 1, session, stream);
    QSignalSpy over(&replay, &Replay::over);
    QTimer::singleShot(100, [&] {
        for (const QByteArray &chunk : greeting)
            session.hostSends(chunk);
    });
    QVERIFY(over.wait(10000));
    QCOMPARE(over.first().first().toInt(), 0);
    QCOMPARE(session.calls, QStringList({"press 1", "press 12"}));
}

void TestReplay::changedHostFails_data()
{
    QTest::addColumn<QByteArray>("answerToOne");
    QTest::newRow("one byte changed") << QByteArray("K2");
    QTest::newRow("one byte more") << QByteArray("K1!");
    QTest::newRow("one byte less") << QByteArray("K");
}

void TestReplay::changedHostFails()
{
    QFETCH(QByteArray, answerToOne);
    EventStream stream;
    AnsweringSession session(stream);
    session.answers = {{1, {answerToOne}}, {12, {"OK"}}};
    ReplayScript script = greetingScript();
    Replay replay(script, 1, session, stream, nullptr, 300);
    QSignalSpy over(&replay, &Replay::over);
    QTimer::singleShot(100, [&] { session.hostSends("READY"); });
    QVERIFY(over.wait(10000));
    QCOMPARE(over.first().first().toInt(), 1);
    // Played to the end all the same.
    QCOMPARE(session.calls, QStringList({"press 1", "press 12"}));
    QVERIFY(stream.elapsedUs() >= script.endUs);
}

void TestReplay::pressesWaitForTheHostsFirstByte()
{
    // The host comes much later than it did in the recording: the presses
    // keep their distance from its first byte.
    EventStream stream;
    AnsweringSession session(stream);
    session.answers = {{1, {"K1"}}, {12, {"OK"}}};
    Replay replay(greetingScript(), 1, session, stream);
    QSignalSpy over(&replay, &Replay::over);
    qint64 hostUs = 0;
    QTimer::singleShot(900, [&] {
        QVERIFY(session.calls.isEmpty());
        hostUs = stream.elapsedUs();
        session.hostSends("READY");
    });
    QVERIFY(over.wait(10000));
    QCOMPARE(over.first().first().toInt(), 0);
    QCOMPARE(session.pressedUs.size(), 2);
    QVERIFY(session.pressedUs[0] >= hostUs + 300'000);
    QVERIFY(session.pressedUs[1] >= hostUs + 600'000);
}

void TestReplay::speedScalesTheTimes_data()
{
    QTest::addColumn<double>("speed");
    QTest::newRow("half as fast") << 0.5;
    QTest::newRow("three times as slow") << 1.0 / 3;
}

void TestReplay::speedScalesTheTimes()
{
    QFETCH(double, speed);
    EventStream stream;
    AnsweringSession session(stream);
    session.answers = {{1, {"K1"}}, {12, {"OK"}}};
    Replay replay(greetingScript(), speed, session, stream);
    QSignalSpy over(&replay, &Replay::over);
    qint64 hostUs = 0;
    QTimer::singleShot(0, [&] {
        hostUs = stream.elapsedUs();
        session.hostSends("READY");
    });
    QVERIFY(over.wait(20000));
    QCOMPARE(over.first().first().toInt(), 0);
    QCOMPARE(session.pressedUs.size(), 2);
    QVERIFY(session.pressedUs[0] - hostUs >= qint64(300'000 / speed));
    QVERIFY(session.pressedUs[1] - hostUs >= qint64(600'000 / speed));
    QVERIFY(stream.elapsedUs() - hostUs >= qint64(700'000 / speed));
}

void TestReplay::lateLastBytesAreWaitedFor()
{
    // The answer to the last press comes after the recording's end: still a match.
    EventStream stream;
    AnsweringSession session(stream);
    session.answers = {{1, {"K1"}}};
    Replay replay(greetingScript(), 1, session, stream);
    QSignalSpy over(&replay, &Replay::over);
    QTimer::singleShot(100, [&] { session.hostSends("READY"); });
    QTimer::singleShot(1500, [&] { session.hostSends("OK"); });
    QVERIFY(over.wait(10000));
    QCOMPARE(over.first().first().toInt(), 0);
    QVERIFY(stream.elapsedUs() >= 1'500'000);
}

void TestReplay::pressesFirstAreTimedFromTheStart()
{
    // A recording where a key came before the host said anything: the host
    // may never speak first, so the presses count from the start.
    ReplayScript script;
    script.presses = {{200'000, 2}}; // key "3"
    script.chunks = {{300'000, 0}};
    script.hostBytes = "K3";
    script.endUs = 300'000;
    EventStream stream;
    AnsweringSession session(stream);
    session.answers = {{3, {"K3"}}};
    Replay replay(script, 1, session, stream);
    QSignalSpy over(&replay, &Replay::over);
    QVERIFY(over.wait(10000));
    QCOMPARE(over.first().first().toInt(), 0);
    QCOMPARE(session.calls, QStringList({"press 3"}));
    QVERIFY(session.pressedUs[0] >= 200'000);
}

QTEST_GUILESS_MAIN(TestReplay)
#include "tst_replay.moc"
