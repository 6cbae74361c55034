// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The faults among the other parts of the line stack, through the real
// program: over the settings check (what the host's mismatched UART loses
// never reaches them), over pacing (a freeze and an unplug on a line at the
// real line's speed), over the network line, and their events under the same
// name in the trace as in watch.
#include "FaultRig.h"
#include "NetSim.h"
#include "TcpHost.h"

#include <QElapsedTimer>
#include <QTest>

#include <poll.h>
#include <termios.h>

namespace {

bool setHostSpeed(int fd, speed_t speed)
{
    termios tio{};
    return ::tcgetattr(fd, &tio) == 0 && ::cfsetspeed(&tio, speed) == 0 && ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

qint64 total(const QList<QJsonObject> &events)
{
    qint64 n = 0;
    for (const QJsonObject &e : events)
        n += e["bytes"].toInteger();
    return n;
}

} // namespace

class TestFaultStack : public QObject {
    Q_OBJECT
private slots:
    void settingsCheckLosesBeforeTheFaults();
    void freezeOnAPacedLine();
    void unplugOnAPacedLine();
    void unplugOnTheNetworkLine();
    void faultEventsInTheTrace();
};

// The check stands for the host's UART: the host's bytes it loses never get
// to the cable's faults, so they are neither counted nor struck; the
// terminal's bytes are judged as they leave it, and what is left of them is
// lost at the host.
void TestFaultStack::settingsCheckLosesBeforeTheFaults()
{
    FaultRig rig(false, {"--strict-line", "--fault", "corrupt:direction=rx,every=1,count=2", "--fault",
                         "drop:direction=tx,every=2,count=1"});
    QVERIFY(rig.ready());
    QVERIFY(setHostSpeed(rig.host().fd(), B9600));
    QVERIFY(within(10000, [&] { return rig.state().value("line")["settings_match"] == QJsonValue(false); }));

    QVERIFY(rig.host().send("ABCD"));
    QCOMPARE(total(rig.events({"line_error"}, 1)), 4);
    QCOMPARE(rig.press(0x01)["ok"], QJsonValue(true));
    QCOMPARE(rig.press(0x02)["ok"], QJsonValue(true));
    const auto errors = rig.events({"line_error"}, 2);
    QCOMPARE(errors.value(1)["direction"].toString(), QString("tx"));
    QCOMPARE(total(errors), 5); // the second key was dropped on the cable before the host could lose it
    QCOMPARE(rig.host().receiveFor(200), QByteArray());

    const QJsonObject mismatched = rig.state();
    QCOMPARE(mismatched["fault_plan"]["seen"]["rx"].toInteger(), 0);
    QCOMPARE(mismatched["fault_plan"]["seen"]["tx"].toInteger(), 2);
    QCOMPARE(mismatched["fault_plan"]["counters"]["corrupt"].toInteger(), 0);
    QCOMPARE(mismatched["fault_plan"]["counters"]["drop"].toInteger(), 1);
    QCOMPARE(mismatched["display"].toString(), QString());

    // Once the settings agree, the host's bytes reach the cable's faults: the
    // first two the host sends now are the first two struck.
    QVERIFY(setHostSpeed(rig.host().fd(), B2400));
    QVERIFY(within(10000, [&] { return rig.state().value("line")["settings_match"] != QJsonValue(false); }));
    QVERIFY(rig.host().send("EFG"));
    const QJsonObject matched = rig.settled(3);
    QCOMPARE(matched["fault_plan"]["counters"]["corrupt"].toInteger(), 2);
    const auto struck = rig.events({"fault"}, 3);
    QCOMPARE(struck.value(1)["offset"].toInteger(), 0);
    QCOMPARE(struck.value(2)["offset"].toInteger(), 1);
    QCOMPARE(matched["display"].toString().right(1), QString("G"));
    QVERIFY(!matched["display"].toString().contains("E"));
    QCOMPARE(matched["counters"]["line_error"]["rx"].toInteger(), 4);
}

// On a line at the real line's speed a freeze begins when its byte has come
// all the way; what comes after it waits, none of it read, and all of it is
// handled once the freeze is over.
void TestFaultStack::freezeOnAPacedLine()
{
    constexpr int kMs = 1500;
    FaultRig rig(false, {"--pace", "--fault", QStringLiteral("freeze:ms=%1,after=3").arg(kMs)});
    QVERIFY(rig.ready());
    QElapsedTimer began;
    began.start();
    QVERIFY(rig.host().send("ABC$NOPDEFGH"));
    QCOMPARE(rig.events({"fault"}, 1).value(0)["byte"].toString(), QString("43"));
    const QJsonObject during = rig.state();
    if (began.elapsed() < kMs) {
        QCOMPARE(during["fault_plan"]["seen"]["rx"].toInteger(), 3);
        QCOMPARE(during["display"].toString(), QString(13, u' ') + "ABC");
        QCOMPARE(rig.host().receiveFor(200), QByteArray());
    }
    QCOMPARE(rig.host().receive(3), QByteArray("$OK"));
    QVERIFY(began.elapsed() >= kMs);
    QCOMPARE(rig.settled(12)["display"].toString(), QString(8, u' ') + "ABCDEFGH");
}

// A pulled cable on a paced line: what had reached the host came in order,
// what the terminal still had on its way is said lost, and the line comes
// back. (The kernel's own queue toward the host is flushed as the device
// closes, with nothing to tell what it held: hence "at most".)
void TestFaultStack::unplugOnAPacedLine()
{
    FaultRig rig(true, {"--pace", "--fault", "unplug:ms=1000,after=17"});
    QVERIFY(rig.ready());
    // Each "$NOP" takes as long on the line as its "$OK" and a third more:
    // the last answer is still under way as the seventeenth byte arrives.
    QVERIFY(rig.host().send("$NOP$NOP$NOP$NOPX"));
    QCOMPARE(rig.events({"fault"}, 1).value(0)["byte"].toString(), QString("58"));
    const auto hungUp = [&] {
        pollfd p{rig.host().fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
    };
    QByteArray reached;
    QVERIFY(within(10000, [&] {
        reached += rig.host().receiveFor(20);
        return hungUp();
    }));
    reached += rig.host().receiveFor(0);
    QByteArray lost;
    for (const QJsonObject &e : rig.events(
             {"dropped"}, [](const QList<QJsonObject> &) { return false; }, 300))
        lost += QByteArray::fromHex(e["bytes"].toString().toLatin1());
    const QByteArray answers = "$OK$OK$OK$OK";
    QVERIFY2(answers.startsWith(reached) && answers.endsWith(lost) && reached.size() + lost.size() <= answers.size(),
             (reached + " | " + lost).constData());
    QCOMPARE(rig.state().value("counters")["dropped"]["tx"].toInteger(), lost.size());

    // And back, at the line's speed.
    QVERIFY(within(10000, [&] { return !hungUp(); }));
    QCOMPARE(askUntilAnswered(rig.host()), QByteArray("$OK"));
    QCOMPARE(rig.state().value("display").toString(), QString(15, u' ') + "X");
}

// The network line's host keeps its connection while the cable is out, as at
// a serial server whose serial cable is pulled: silence, and its bytes lost.
void TestFaultStack::unplugOnTheNetworkLine()
{
    NetSim sim({"--tcp", "127.0.0.1:0"}, {"--fault", "unplug:ms=1500,after=5"});
    Watcher watcher(sim.socketPath);
    TcpHost host(sim.url);
    QVERIFY(host.isOpen());
    QVERIFY(sim.waitForLine([](const QJsonObject &l) { return l.value("host_open") == QJsonValue(true); }));
    QVERIFY(host.send("$L21X"));
    QCOMPARE(watcher.next("fault").value("byte").toString(), QString("58"));

    QVERIFY(host.send("$NOPY"));
    const QJsonObject lost = watcher.next("dropped");
    QCOMPARE(lost.value("direction").toString(), QString("rx"));
    QCOMPARE(lost.value("bytes").toString(), QString("244E4F5059"));
    QCOMPARE(lost.value("reason").toString(), QString("unplugged"));
    QVERIFY(sim.press("1"));
    const QJsonObject unsent = watcher.next("dropped");
    QCOMPARE(unsent.value("direction").toString(), QString("tx"));
    QCOMPARE(unsent.value("reason").toString(), QString("unplugged"));
    QCOMPARE(host.receiveFor(200), QByteArray());

    QCOMPARE(askUntilAnswered(host), QByteArray("$OK"));
    QVERIFY(!host.closedByPeer(200));
    const QJsonObject state = sim.state();
    QCOMPARE(state.value("display").toString(), QString(15, u' ') + "X");
    QCOMPARE(state.value("error_box"), QJsonValue());
    QCOMPARE(state.value("counters")["dropped"]["tx"].toInteger(), 1);
}

// What a watcher sees as a fault, the trace writes as one under the same name.
void TestFaultStack::faultEventsInTheTrace()
{
    FaultRig rig(false, {"--trace", "--seed", "3", "--fault", "corrupt:direction=rx,every=2,count=1"});
    QVERIFY(rig.ready());
    QVERIFY(rig.host().send("AB"));
    const QJsonObject watched = rig.events({"fault"}, 1).value(0);
    QCOMPARE(watched["kind"].toString(), QString("corrupt"));
    const QByteArray line =
        QStringLiteral(" fault bit=%1 byte=\"42\" direction=\"rx\" index=0 kind=\"corrupt\" offset=1\n")
            .arg(watched["bit"].toInt())
            .toLatin1();
    QVERIFY2(rig.sim().waitForStderr(line), rig.sim().stderrSoFar().constData());
}

QTEST_GUILESS_MAIN(TestFaultStack)
#include "tst_faultstack.moc"
