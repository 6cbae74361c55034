// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The built program in a real window on a real X server, met as a user meets
// it: placed where it belongs, clicked with the mouse, lamps seen in colour.
#include "PtyLine.h"
#include "SimProcess.h"
#include "XServer.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QTest>

class TestXvfb : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void windowIsPlacedAsStored();
    void clicksSendEveryCode();
    void lampsShowTheirColours();
    void outerSizeIsKeptUnderAWindowManager();
    void windowShowsWhatTheHostSentBeforeIt();

private:
    QPoint origin() const { return {235, 194}; } // no window manager: no frame
    XServer m_x;
    PtyLine m_line;
    std::unique_ptr<SimProcess> m_sim; // reaped with the test, however it ends
};

void TestXvfb::initTestCase()
{
    for (const char *tool : {"Xvfb", "xdotool", "xwininfo", "import"}) {
        if (QStandardPaths::findExecutable(tool).isEmpty())
            QFAIL(qPrintable(QString("%1 is not installed").arg(tool)));
    }
    QVERIFY2(m_x.isRunning(), "Xvfb did not start");
    m_sim = std::make_unique<SimProcess>(QStringList{m_line.devicePath()}, m_x.environment());
    m_sim->process().setProcessChannelMode(QProcess::ForwardedChannels);
    QVERIFY(m_sim->isRunning());

    // Mapped means findable by name and viewable.
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        if (m_x.run("xwininfo", {"-name", "Form1"}).contains("IsViewable"))
            return;
        QTest::qWait(100);
    }
    QFAIL("the window never appeared");
}

void TestXvfb::cleanupTestCase()
{
    QVERIFY(m_sim);
    m_sim->process().terminate();
    QVERIFY(m_sim->process().waitForFinished(10000));
    QCOMPARE(m_sim->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_sim->process().exitCode(), 0);
    // The device is free again: another program can take it exclusively.
    QVERIFY(m_line.deviceIsFree());
}

void TestXvfb::windowIsPlacedAsStored()
{
    const QString info = QString::fromUtf8(m_x.run("xwininfo", {"-name", "Form1"}));
    auto value = [&](const char *key) {
        const QRegularExpression re(QString("%1:\\s+(-?\\d+)").arg(key));
        return re.match(info).captured(1).toInt();
    };
    QCOMPARE(value("Absolute upper-left X"), 235);
    QCOMPARE(value("Absolute upper-left Y"), 194);
    QCOMPARE(value("Width"), 200);
    QCOMPARE(value("Height"), 274);
}

void TestXvfb::clicksSendEveryCode()
{
    for (int i = 0; i < 12; ++i) {
        const QPoint centre = origin() + QPoint(64 + 40 * (i % 3) + 12, 64 + 40 * (i / 3) + 12);
        int rc = -1;
        m_x.run("xdotool",
                {"mousemove", "--sync", QString::number(centre.x()), QString::number(centre.y()), "click", "1"}, &rc);
        QCOMPARE(rc, 0);
    }
    QCOMPARE(m_line.receive(12), QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x00\x0b", 12));
}

void TestXvfb::lampsShowTheirColours()
{
    m_line.send("$L21$L11");
    const QPoint upper = origin() + QPoint(32, 72), lower = origin() + QPoint(32, 96);
    QImage shot;
    QDeadlineTimer deadline(10000);
    do {
        QTest::qWait(100);
        shot = m_x.screenshot();
    } while (!deadline.hasExpired() && !shot.isNull()
             && !(shot.pixelColor(upper + QPoint(8, 8)) == QColor(0, 255, 0)
                  && shot.pixelColor(lower + QPoint(8, 8)) == QColor(255, 0, 0)));
    QVERIFY(!shot.isNull());
    const QColor white(255, 255, 255), gray(128, 128, 128);
    for (const auto &[corner, lit] : {std::pair{upper, QColor(0, 255, 0)}, std::pair{lower, QColor(255, 0, 0)}}) {
        QCOMPARE(shot.pixelColor(corner + QPoint(8, 8)), lit);
        QCOMPARE(shot.pixelColor(corner + QPoint(16, 0)), white); // top row
        QCOMPARE(shot.pixelColor(corner + QPoint(0, 16)), white); // left column
        QCOMPARE(shot.pixelColor(corner + QPoint(16, 8)), gray);  // right column
        QCOMPARE(shot.pixelColor(corner + QPoint(8, 16)), gray);  // bottom row
    }
    // The display field: olive, and blank, since only commands came.
    QCOMPARE(shot.pixelColor(origin() + QPoint(8 + 30, 16 + 13)), QColor(128, 128, 0));

    m_line.send("$L20$L10");
    deadline.setRemainingTime(10000);
    do {
        QTest::qWait(100);
        shot = m_x.screenshot();
    } while (!deadline.hasExpired() && shot.pixelColor(upper + QPoint(8, 8)) != QColor(0, 128, 0));
    QCOMPARE(shot.pixelColor(upper + QPoint(8, 8)), QColor(0, 128, 0));
    QCOMPARE(shot.pixelColor(lower + QPoint(8, 8)), QColor(128, 0, 0));
}

void TestXvfb::outerSizeIsKeptUnderAWindowManager()
{
    // Its own server, with a window manager that draws a frame: the window
    // is made once the manager has taken the screen, which it says on the
    // root window.
    XServer x;
    QVERIFY(x.isRunning());
    if (QStandardPaths::findExecutable("openbox").isEmpty())
        QFAIL("openbox is not installed");
    SimProcess wm({}, x.environment(), "openbox");
    QVERIFY(wm.isRunning());
    QTRY_VERIFY_WITH_TIMEOUT(x.run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id"), 20000);
    PtyLine line;
    SimProcess sim({line.devicePath()}, x.environment());
    QVERIFY(sim.isRunning());

    // The frame is the window manager's parent window of ours.
    auto geometry = [&](const QStringList &args) {
        const QString info = QString::fromUtf8(x.run("xwininfo", args));
        auto value = [&](const char *key) {
            return QRegularExpression(QString("%1:\\s+(-?\\d+)").arg(key)).match(info).captured(1).toInt();
        };
        return QRect(value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height"));
    };
    QRect outer;
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        const QString tree = QString::fromUtf8(x.run("xwininfo", {"-name", "Form1", "-tree"}));
        const QString parent = QRegularExpression("Parent window id: (0x[0-9a-f]+)").match(tree).captured(1);
        if (!parent.isEmpty()) {
            outer = geometry({"-id", parent});
            if (outer.size() == QSize(200, 274))
                break;
        }
        QTest::qWait(100);
    }
    QCOMPARE(outer, QRect(235, 194, 200, 274));
    const QRect client = geometry({"-name", "Form1"});
    QVERIFY2(client.width() < 200 && client.height() < 274, "the frame comes out of the stored size");
    sim.process().terminate();
    QVERIFY(sim.process().waitForFinished(10000));
}

void TestXvfb::windowShowsWhatTheHostSentBeforeIt()
{
    // Sent before the program starts, so waiting in the line at its first
    // read: the host is answered, and the window, made after that, shows the
    // text and the lamps.
    XServer x;
    QVERIFY(x.isRunning());
    PtyLine line;
    QVERIFY(line.send("WWWWWWWWWWWWWWWW$L21$L11$NOP"));
    SimProcess sim({line.devicePath()}, x.environment());
    QVERIFY(sim.isRunning());
    QCOMPARE(line.receive(3), QByteArray("$OK"));

    QTRY_VERIFY_WITH_TIMEOUT(x.run("xwininfo", {"-name", "Form1"}).contains("IsViewable"), 20000);
    const QPoint upper = origin() + QPoint(32 + 8, 72 + 8), lower = origin() + QPoint(32 + 8, 96 + 8);
    const QRect field(origin() + QPoint(8 + 4, 16 + 4), QSize(169 - 8, 26 - 8)); // inside the border
    const auto textPixels = [&field](const QImage &shot, int fromX, int toX) {
        int n = 0;
        for (int px = fromX; px < toX; ++px) {
            for (int py = field.top(); py <= field.bottom(); ++py)
                n += qGray(shot.pixel(px, py)) < 40;
        }
        return n;
    };
    QImage shot;
    QDeadlineTimer deadline(10000);
    do {
        QTest::qWait(100);
        shot = x.screenshot();
    } while (!deadline.hasExpired() && !shot.isNull()
             && !(shot.pixelColor(upper) == QColor(0, 255, 0) && shot.pixelColor(lower) == QColor(255, 0, 0)));
    QVERIFY(!shot.isNull());
    QCOMPARE(shot.pixelColor(upper), QColor(0, 255, 0));
    QCOMPARE(shot.pixelColor(lower), QColor(255, 0, 0));
    // Sixteen characters fill the field: drawn at both ends of it.
    QVERIFY(textPixels(shot, field.left(), field.center().x()) > 0);
    QVERIFY(textPixels(shot, field.center().x(), field.right() + 1) > 0);
    sim.process().terminate();
    QVERIFY(sim.process().waitForFinished(10000));
}

QTEST_GUILESS_MAIN(TestXvfb)
#include "tst_xvfb.moc"
