// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The demo host against the simulator on a virtual line, through the real
// programs: the presence check passes, and a key clicked in the real window
// reaches the demo host, which answers on the display.
#include "PtyLine.h"
#include "SimProcess.h"
#include "XServer.h"

#include <QTest>

class TestDemo : public QObject {
    Q_OBJECT
private slots:
    void keyReachesDemoHostWhichAnswers();
    void demoHostGivesUpWithoutTerminal();
    void demoHostSetsTheTerminalsLine();
};

namespace {

bool waitForOutput(QProcess &p, QByteArray &seen, const QByteArray &needle, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!seen.contains(needle) && !deadline.hasExpired()) {
        p.waitForReadyRead(100);
        seen += p.readAllStandardOutput();
    }
    return seen.contains(needle);
}

} // namespace

void TestDemo::keyReachesDemoHostWhichAnswers()
{
    XServer x;
    QVERIFY2(x.isRunning(), "Xvfb did not start");
    SimProcess sim({"--virtual", "--trace"}, x.environment());
    const QString path = sim.firstLine();
    QVERIFY(!path.isEmpty());

    QProcess demo;
    demo.start(KEYPAD_HOST_DEMO_BINARY, {path});
    QByteArray out;
    QVERIFY2(waitForOutput(demo, out, "the terminal answers"), out.constData());
    QVERIFY2(waitForOutput(demo, out, "press the keys"), out.constData());

    // Key "5" at its place in the window (no window manager, so no frame).
    const QPoint centre = QPoint(235, 194) + QPoint(104 + 12, 104 + 12);
    int rc = -1;
    x.run("xdotool", {"mousemove", "--sync", QString::number(centre.x()), QString::number(centre.y()), "click", "1"},
          &rc);
    QCOMPARE(rc, 0);
    QVERIFY2(waitForOutput(demo, out, "host <- 05 |.|   key 5"), out.constData());
    // The answer, the digit as text, came back to the simulator.
    QVERIFY(sim.waitForStderr(" received 35 |5|"));

    demo.terminate();
    QVERIFY(demo.waitForFinished(10000));
    QCOMPARE(demo.exitCode(), 0);
    QCOMPARE(sim.stop(), 0);
}

void TestDemo::demoHostGivesUpWithoutTerminal()
{
    // A line with nobody on the other end: a pseudo-terminal nobody serves.
    PtyLine line;
    QProcess demo;
    demo.start(KEYPAD_HOST_DEMO_BINARY, {line.devicePath()});
    QVERIFY(demo.waitForFinished(20000));
    QCOMPARE(demo.exitCode(), 1);
    QVERIFY(demo.readAllStandardError().contains("is keypad-sim running"));
}

void TestDemo::demoHostSetsTheTerminalsLine()
{
    // Its end of the line as the terminal's: 2400 baud, 8N1, no flow control.
    PtyLine line;
    QProcess demo;
    demo.start(KEYPAD_HOST_DEMO_BINARY, {line.devicePath()});
    QByteArray out;
    QVERIFY2(waitForOutput(demo, out, "presence check"), out.constData()); // open and set up by now
    const termios tio = line.deviceSettings();
    QCOMPARE(::cfgetospeed(&tio), speed_t(B2400));
    QCOMPARE(::cfgetispeed(&tio), speed_t(B2400));
    QCOMPARE(tio.c_cflag & CSIZE, tcflag_t(CS8));
    QCOMPARE(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), tcflag_t(0));
    QCOMPARE(tio.c_iflag & (IXON | IXOFF | INPCK), tcflag_t(0));
    QVERIFY(demo.waitForFinished(20000));
}

QTEST_GUILESS_MAIN(TestDemo)
#include "tst_demo.moc"
