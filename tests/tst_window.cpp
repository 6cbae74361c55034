// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The real main window under the offscreen platform, on a real
// pseudo-terminal: what a host and a user see it do.
#include "PtyLine.h"
#include "TestLines.h"

#include "app/FormCore.h"
#include "app/TForm1.h"
#include "line/SerialDeviceLine.h"
#include "line/TApdComPort.h"
#include "line/VirtualLine.h"
#include "panel/Beat.h"
#include "platform/PseudoTerminal.h"
#include "widgets/TApdStatusLight.h"
#include "widgets/TButton.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <memory>

#include <poll.h>
#include <sys/resource.h>

using namespace keypad;

namespace {

QString spaces(int n) { return QString(n, u' '); }

// The window on a pseudo-terminal of its own, the host at the other end:
// where most of these tests start.
struct WindowRig {
    PtyLine line;
    TForm1 form{line.devicePath()};

    // Shows the window; waits until it is exposed, or active with the focus.
    [[nodiscard]] bool show(bool active = false)
    {
        form.show();
        return active ? QTest::qWaitForWindowActive(&form) : QTest::qWaitForWindowExposed(&form);
    }
};

// A view that notes, each time the display is shown, whether the host
// could already read something.
class HostWatchingView : public FormView {
public:
    explicit HostWatchingView(int hostFd) : m_hostFd(hostFd) {}
    void showDisplay(const QString &) override
    {
        pollfd p{m_hostFd, POLLIN, 0};
        shownWithReplyWaiting.append(::poll(&p, 1, 0) == 1);
    }
    void showLamp(Lamp, bool) override {}
    void showLine(const QString &) override {}
    void showErrorBox(ErrorBox &) override {}
    QList<bool> shownWithReplyWaiting;

private:
    int m_hostFd;
};

} // namespace

class TestWindow : public QObject {
    Q_OBJECT
private slots:
    void replyIsOnTheLineBeforeThePanelIsShown();
    void toolTipTellsTheLine();
    void windowMadeLaterShowsWhatCameBefore();
    void windowMadeLaterOpensTheBoxStillOpen();
    void layout_data();
    void layout();
    void lampsAndDisplayColours_data();
    void lampsAndDisplayColours();
    void displayStartsEmpty();
    void hostDrivesDisplayAndLamps();
    void timerSleepsWhileNoLampFlashes_data();
    void timerSleepsWhileNoLampFlashes();
    void wokenTimerTicksOnAndFlashes();
    void presenceCheckIsAnswered();
    void everyKeySendsItsCode();
    void enterAndSpaceClickFocusedKey();
    void focusAndTabOrder();
    void userTypingIsReplacedByNextByte();
    void scrollBarsWhenTooSmall();
    void missingPortThenAutoOpen();
    void busyPortShowsAlreadyOpen();
    void fullOutputBufferShowsOneBoxAndRecovers();
    void closingReleasesThePort();
    void lostLineIsReportedOnceAndReopened();
    void clickReopensLostLineAtOnce();
    void lostPseudoTerminalIsNotReopenedBehindTheUsersBack_data();
    void lostPseudoTerminalIsNotReopenedBehindTheUsersBack();
};

namespace {

double cpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The device line, lost on demand: an adapter that can be pulled and plugged
// in again, which a pseudo-terminal cannot play. *made is the latest one.
LineFactory losableDevice(LosableLine **made)
{
    return [made](const LineRequest &request) {
        auto line = std::make_unique<LosableLine>(openDeviceByPath(request));
        *made = line.get();
        return line;
    };
}

// The adapter pulled: the line hangs up and its device node goes away.
void pull(LosableLine &line, const QString &link)
{
    QFile::remove(link);
    line.lose();
}

void repoint(const QString &link, const PtyLine &line)
{
    QFile::remove(link);
    QVERIFY(QFile::link(line.devicePath(), link));
}

} // namespace

void TestWindow::replyIsOnTheLineBeforeThePanelIsShown()
{
    // The host is waiting for "$OK"; the display and the watchers are not.
    PtyLine line;
    HostWatchingView view(line.fd());
    FormCore core(line.devicePath(), {}, nullptr, nullptr, &view);
    QVERIFY(core.ApdComPort1()->Open());
    view.shownWithReplyWaiting.clear();
    QVERIFY(line.send("$NOP"));
    QCOMPARE(line.receive(3), QByteArray("$OK"));
    QTRY_VERIFY(!view.shownWithReplyWaiting.isEmpty());
    QCOMPARE(view.shownWithReplyWaiting.first(), true);
}

void TestWindow::toolTipTellsTheLine()
{
    // Shown without touching the specified layout: in the display field's tool tip.
    WindowRig onDevice;
    QCOMPARE(onDevice.form.Edit1()->toolTip(),
             QString("Line: %1 (device)\nWhether a host holds the line cannot be told here.\n"
                     "The host's settings cannot be seen on this line.")
                 .arg(onDevice.line.devicePath()));

    PseudoTerminalPair pair;
    TForm1 form({}, [&](const LineRequest &r) { return std::make_unique<VirtualLine>(pair, r.limits); });
    const QString head = QString("Line: %1 (virtual)\n").arg(pair.hostPath());
    QCOMPARE(form.Edit1()->toolTip(), head + "No host holds the line.");
    LineEnd host(::open(pair.hostPath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    termios tio{};
    ::tcgetattr(host.fd(), &tio);
    ::cfsetspeed(&tio, B9600);
    QCOMPARE(::tcsetattr(host.fd(), TCSANOW, &tio), 0);
    QTRY_VERIFY_WITH_TIMEOUT(form.Edit1()->toolTip().contains("9600"), 10000);
    QCOMPARE(form.Edit1()->toolTip(),
             head + "A host holds the line.\nHost at 9600 ??1, terminal at 2400 8N1: they differ, a real terminal "
                    "would not understand this host; \"?\" cannot be told on this line: a pseudo-terminal keeps no "
                    "data bits and shows even parity as none (the network line with RFC 2217 tells every setting).");
    QCOMPARE(form.windowTitle(), QString("Form1"));
}

void TestWindow::windowMadeLaterShowsWhatCameBefore()
{
    // The core serves the host before its window exists; the window then
    // shows everything as though it had been there all along.
    PtyLine line;
    FormCore core(line.devicePath(), {}, nullptr, nullptr, nullptr);
    QVERIFY(line.send("HELLO$L21$L1F$NOP"));
    QCOMPARE(line.receive(3), QByteArray("$OK"));
    QTRY_COMPARE(core.displayText(), spaces(11) + "HELLO");
    QTRY_VERIFY_WITH_TIMEOUT(core.state().lamps[static_cast<int>(Lamp::Lower)].lit, 5000);
    QVERIFY(!core.errorBox().isOpen());

    auto form = std::make_unique<TForm1>(core);
    QVERIFY(form->findChildren<QMessageBox *>().isEmpty());
    QCOMPARE(form->Edit1()->text(), spaces(11) + "HELLO");
    QVERIFY(form->ApdStatusLight1()->Lit());
    QVERIFY(form->ApdStatusLight2()->Lit()); // as the core showed it last
    QCOMPARE(form->Edit1()->toolTip(), QString("Line: %1 (device)\nWhether a host holds the line cannot be told here.\n"
                                               "The host's settings cannot be seen on this line.")
                                           .arg(line.devicePath()));
    QCOMPARE(form->windowTitle(), QString("Form1"));

    // From here on it follows the core, and a click is the core's press.
    QTRY_VERIFY_WITH_TIMEOUT(!form->ApdStatusLight2()->Lit(), 5000);
    QVERIFY(line.send("!"));
    QTRY_COMPARE(form->Edit1()->text(), spaces(10) + "HELLO!");
    form->Button(5)->click();
    QCOMPARE(line.receive(1), QByteArray("\x05"));

    // The window goes, the core serves on.
    form.reset();
    QVERIFY(line.send("$NOP"));
    QCOMPARE(line.receive(3), QByteArray("$OK"));
    QTRY_COMPARE(core.displayText(), spaces(10) + "HELLO!");
}

void TestWindow::windowMadeLaterOpensTheBoxStillOpen()
{
    QTemporaryDir dir;
    FormCore core(dir.filePath("ttyMISSING"), {}, nullptr, nullptr, nullptr);
    QVERIFY(core.errorBox().isOpen());
    TForm1 form(core);
    const QList<QMessageBox *> boxes = form.findChildren<QMessageBox *>();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.first()->text(), QString("ie_BadId - Specified comport doesn't exist."));
    QVERIFY(boxes.first()->isVisible());
    QVERIFY(!form.isVisible());
    // Its OK dismisses the core's box.
    boxes.first()->button(QMessageBox::Ok)->click();
    QTRY_VERIFY(!core.errorBox().isOpen());
}

void TestWindow::layout_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::newRow("1") << "Button1" << QRect(64, 64, 25, 25);
    QTest::newRow("2") << "Button2" << QRect(104, 64, 25, 25);
    QTest::newRow("3") << "Button3" << QRect(144, 64, 25, 25);
    QTest::newRow("4") << "Button4" << QRect(64, 104, 25, 25);
    QTest::newRow("5") << "Button5" << QRect(104, 104, 25, 25);
    QTest::newRow("6") << "Button6" << QRect(144, 104, 25, 25);
    QTest::newRow("7") << "Button7" << QRect(64, 144, 25, 25);
    QTest::newRow("8") << "Button8" << QRect(104, 144, 25, 25);
    QTest::newRow("9") << "Button9" << QRect(144, 144, 25, 25);
    QTest::newRow("<") << "Button10" << QRect(64, 184, 25, 25);
    QTest::newRow("0") << "Button11" << QRect(104, 184, 25, 25);
    QTest::newRow("OK") << "Button12" << QRect(144, 184, 25, 25);
    QTest::newRow("display") << "Edit1" << QRect(8, 16, 169, 26);
    QTest::newRow("upper lamp") << "ApdStatusLight1" << QRect(32, 72, 17, 17);
    QTest::newRow("lower lamp") << "ApdStatusLight2" << QRect(32, 96, 17, 17);
}

void TestWindow::layout()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    WindowRig rig;
    QVERIFY(rig.show());
    QCOMPARE(rig.form.windowTitle(), QString("Form1"));
    QCOMPARE(rig.form.frameGeometry(), QRect(235, 194, 200, 274)); // no frame offscreen
    auto *control = rig.form.findChild<QWidget *>(name);
    QVERIFY(control);
    QCOMPARE(control->geometry(), geometry);
    // The client area's origin is the window's: no scrolling at this size.
    QCOMPARE(control->mapTo(&rig.form, QPoint(0, 0)), geometry.topLeft());
}

void TestWindow::lampsAndDisplayColours_data()
{
    QTest::addColumn<QString>("lamp");
    QTest::addColumn<QByteArray>("command"); // lights it
    QTest::addColumn<QColor>("lit");
    QTest::addColumn<QColor>("notLit");
    QTest::newRow("upper") << "ApdStatusLight1" << QByteArray("$L21") << QColor(0, 255, 0) << QColor(0, 128, 0);
    QTest::newRow("lower") << "ApdStatusLight2" << QByteArray("$L11") << QColor(255, 0, 0) << QColor(128, 0, 0);
}

void TestWindow::lampsAndDisplayColours()
{
    QFETCH(QString, lamp);
    QFETCH(QByteArray, command);
    QFETCH(QColor, lit);
    QFETCH(QColor, notLit);
    WindowRig rig;
    QVERIFY(rig.show());
    auto *light = rig.form.findChild<TApdStatusLight *>(lamp);
    QVERIFY(light);
    const QPoint middle(8, 8);
    QCOMPARE(light->grab().toImage().pixelColor(middle), notLit);
    rig.line.send(command);
    QTRY_VERIFY(light->Lit());
    QCOMPARE(light->grab().toImage().pixelColor(middle), lit);
    QCOMPARE(rig.form.Edit1()->palette().color(QPalette::Base), QColor(128, 128, 0));
}

void TestWindow::displayStartsEmpty()
{
    WindowRig rig;
    QVERIFY(rig.show());
    QCOMPARE(rig.form.Edit1()->text(), QString());
    QVERIFY(!rig.form.errorBox().isOpen());
    QVERIFY(rig.form.ApdComPort1()->Open());
    QCOMPARE(rig.form.ApdComPort1()->Baud(), 2400);
    // The stored display text is the reset one, so the first byte shows normally.
    rig.line.send("A");
    QTRY_COMPARE(rig.form.Edit1()->text(), spaces(15) + "A");
}

void TestWindow::hostDrivesDisplayAndLamps()
{
    WindowRig rig;
    QVERIFY(rig.show());
    rig.line.send("HELLO\bP$L21$L1F");
    QTRY_COMPARE(rig.form.Edit1()->text(), spaces(11) + "HELLP");
    QTRY_VERIFY(rig.form.ApdStatusLight1()->Lit());
    QVERIFY(rig.form.engine().lamps().flashing(Lamp::Lower));
    // The lower lamp flashes on the timer; the upper one stays lit.
    QTRY_VERIFY_WITH_TIMEOUT(rig.form.ApdStatusLight2()->Lit(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.form.ApdStatusLight2()->Lit(), 5000);
    QVERIFY(rig.form.ApdStatusLight1()->Lit());
    rig.line.send("$L10");
    QTRY_VERIFY(!rig.form.engine().lamps().flashing(Lamp::Lower));
    QVERIFY(!rig.form.ApdStatusLight2()->Lit());
}

void TestWindow::timerSleepsWhileNoLampFlashes_data()
{
    QTest::addColumn<QByteArray>("commands");
    QTest::addColumn<bool>("ticking");
    QTest::newRow("at start") << QByteArray() << false;
    QTest::newRow("upper flashing") << QByteArray("$L2F") << true;
    QTest::newRow("lower flashing") << QByteArray("$L1F") << true;
    QTest::newRow("flashing, then steady on") << QByteArray("$L2F$L21") << false;
    QTest::newRow("flashing, then steady off") << QByteArray("$L1F$L10") << false;
    QTest::newRow("the other lamp set steady") << QByteArray("$L2F$L11") << true;
    QTest::newRow("both, one stopped") << QByteArray("$L1F$L2F$L10") << true;
    QTest::newRow("both, both stopped") << QByteArray("$L1F$L2F$L10$L20") << false;
}

void TestWindow::timerSleepsWhileNoLampFlashes()
{
    QFETCH(QByteArray, commands);
    QFETCH(bool, ticking);
    PtyLine line;
    TForm1 form(line.devicePath());
    form.show();
    line.send(commands + "$NOP"); // answered once all of it is handled
    QCOMPARE(line.receive(3), QByteArray("$OK"));
    QCOMPARE(form.Timer1()->isActive(), ticking);
    // A reset leaves both lamps steady off.
    QVERIFY(form.core().reset().isEmpty());
    QVERIFY(!form.Timer1()->isActive());
}

void TestWindow::wokenTimerTicksOnAndFlashes()
{
    using namespace std::chrono_literals;
    PtyLine line;
    TForm1 form(line.devicePath());
    form.show();
    const FormCore &core = form.core();
    // Timer1 armed for the core's next beat, not for an interval from now or
    // from a late tick. The clock is read before the timer is asked, so the
    // asking can only shorten what remains; beside the rounding up (a
    // millisecond on each side), room for a pause between the core reading
    // the clock and arming.
    const auto armedForTheNextBeat = [&core] {
        const auto now = FormCore::steadyNow();
        const auto remaining = std::chrono::milliseconds(core.Timer1()->remainingTime());
        return core.Timer1()->isActive()
               && remaining <= untilNextBeat(core.timer1Origin(), FormCore::kTimer1Interval, now) + 20ms;
    };
    // Halfway between two beats, where an interval from now is far from the beat.
    QTest::qWait(int(
        std::chrono::ceil<std::chrono::milliseconds>(untilNextBeat(core.timer1Origin() + FormCore::kTimer1Interval / 2,
                                                                   FormCore::kTimer1Interval, FormCore::steadyNow()))
            .count()));
    line.send("$L2F$NOP");
    QCOMPARE(line.receive(3), QByteArray("$OK"));
    // A coarse timer may move each tick by up to 5 %.
    QCOMPARE(form.Timer1()->timerType(), Qt::PreciseTimer);
    QVERIFY(armedForTheNextBeat());
    // Then armed for each beat after; the lamp changes at each tick.
    QSignalSpy ticks(form.Timer1(), &QTimer::timeout);
    bool lit = form.ApdStatusLight1()->Lit();
    for (int i = 0; i < 3; ++i) {
        QVERIFY(ticks.wait(5000));
        QCOMPARE(form.ApdStatusLight1()->Lit(), !lit);
        lit = !lit;
        QVERIFY(armedForTheNextBeat());
    }
    line.send("$L20$NOP");
    QCOMPARE(line.receive(3), QByteArray("$OK"));
    QVERIFY(!form.Timer1()->isActive());
    QVERIFY(!form.ApdStatusLight1()->Lit());
}

void TestWindow::presenceCheckIsAnswered()
{
    WindowRig rig;
    rig.line.send("AB$NOPCD");
    QCOMPARE(rig.line.receive(3), QByteArray("$OK"));
    QTRY_COMPARE(rig.form.Edit1()->text(), spaces(12) + "ABCD");
    QCOMPARE(rig.line.receiveFor(100), QByteArray()); // exactly one reply
}

void TestWindow::everyKeySendsItsCode()
{
    WindowRig rig;
    QVERIFY(rig.show());
    for (int n = 1; n <= 12; ++n)
        QTest::mouseClick(rig.form.Button(n), Qt::LeftButton);
    QCOMPARE(rig.line.receive(12), QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x00\x0b", 12));
    // A key sends and changes nothing locally: "8" is not a backspace here.
    QCOMPARE(rig.form.Edit1()->text(), QString());
}

void TestWindow::enterAndSpaceClickFocusedKey()
{
    WindowRig rig;
    QVERIFY(rig.show(true));
    rig.form.Button(5)->setFocus();
    QTest::keyClick(rig.form.Button(5), Qt::Key_Return);
    QTest::keyClick(rig.form.Button(5), Qt::Key_Enter);
    QTest::keyClick(rig.form.Button(5), Qt::Key_Space);
    QCOMPARE(rig.line.receive(3), QByteArray("\x05\x05\x05"));
    QCOMPARE(rig.line.receiveFor(100), QByteArray());
}

void TestWindow::focusAndTabOrder()
{
    WindowRig rig;
    QVERIFY(rig.show(true));
    QTRY_COMPARE(QApplication::focusWidget(), rig.form.Button(1));

    QList<QWidget *> order;
    for (int n = 2; n <= 12; ++n)
        order << rig.form.Button(n);
    order << rig.form.Edit1() << rig.form.Button(1);
    for (QWidget *expected : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), expected);
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), rig.form.Edit1());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), rig.form.Button(12));

    for (auto *light : {rig.form.ApdStatusLight1(), rig.form.ApdStatusLight2()})
        QCOMPARE(light->focusPolicy(), Qt::NoFocus);
    for (int n = 1; n <= 12; ++n) {
        QVERIFY(!rig.form.Button(n)->isDefault());
        QVERIFY(!rig.form.Button(n)->autoDefault());
        QVERIFY(!rig.form.Button(n)->autoRepeat());
        QVERIFY(!rig.form.Button(n)->text().contains(u'&'));
    }
}

void TestWindow::userTypingIsReplacedByNextByte()
{
    WindowRig rig;
    QVERIFY(rig.show(true));
    rig.line.send("AB");
    QTRY_COMPARE(rig.form.Edit1()->text(), spaces(14) + "AB");
    rig.form.Edit1()->setFocus();
    QTest::keyClicks(rig.form.Edit1(), "typed");
    QVERIFY(rig.form.Edit1()->text().endsWith("typed"));
    rig.line.send("$L2"); // changes nothing on the display, still refreshes it
    QTRY_COMPARE(rig.form.Edit1()->text(), spaces(14) + "AB");
}

void TestWindow::scrollBarsWhenTooSmall()
{
    WindowRig rig;
    QVERIFY(rig.show());
    auto *scroll = rig.form.findChild<QScrollArea *>();
    QVERIFY(scroll);
    QVERIFY(!scroll->horizontalScrollBar()->isVisible());
    rig.form.resize(120, 120);
    QTRY_VERIFY(scroll->horizontalScrollBar()->isVisible());
    QVERIFY(scroll->verticalScrollBar()->isVisible());
    rig.form.resize(400, 400);
    QTRY_VERIFY(!scroll->verticalScrollBar()->isVisible());
    QCOMPARE(rig.form.Button(12)->mapTo(&rig.form, QPoint(0, 0)), QPoint(144, 184));
}

void TestWindow::missingPortThenAutoOpen()
{
    // The device appears later at the path named: a link made after start-up.
    PtyLine line;
    QTemporaryDir dir;
    const QString path = dir.filePath("ttyLATER");
    TForm1 form(path);
    QVERIFY(form.errorBox().isOpen());
    QCOMPARE(form.errorBox().text(), QString("ie_BadId - Specified comport doesn't exist."));
    QVERIFY(!form.ApdComPort1()->Open());
    form.errorBox().dismiss();
    QTRY_VERIFY(!form.errorBox().isOpen());
    form.show();

    // Every click retries the open and shows the same box while it fails.
    QTest::mouseClick(form.Button(12), Qt::LeftButton);
    QTRY_VERIFY(form.errorBox().isOpen());
    QCOMPARE(form.errorBox().text(), QString("ie_BadId - Specified comport doesn't exist."));
    form.errorBox().dismiss();
    QTRY_VERIFY(!form.errorBox().isOpen());

    QVERIFY(QFile::link(line.devicePath(), path));
    QTest::mouseClick(form.Button(1), Qt::LeftButton);
    QCOMPARE(line.receive(1), QByteArray("\x01"));
    QVERIFY(form.ApdComPort1()->Open());
    QVERIFY(!form.errorBox().isOpen());
    // The panel was reset at start-up although the open failed: text shows at once.
    line.send("HI");
    QTRY_COMPARE(form.Edit1()->text(), spaces(14) + "HI");
}

void TestWindow::busyPortShowsAlreadyOpen()
{
    PtyLine line;
    TApdComPort holder;
    holder.setDeviceName(line.devicePath());
    holder.setOpen(true);
    TForm1 form(line.devicePath());
    QVERIFY(form.errorBox().isOpen());
    QCOMPARE(form.errorBox().text(), QString("ie_Open - device already open."));
    form.errorBox().dismiss();
    QTRY_VERIFY(!form.errorBox().isOpen());
    form.show();
    holder.setOpen(false);
    QTest::mouseClick(form.Button(2), Qt::LeftButton);
    QCOMPARE(line.receive(1), QByteArray("\x02"));
}

void TestWindow::fullOutputBufferShowsOneBoxAndRecovers()
{
    WindowRig rig;
    QVERIFY(rig.show());
    QSignalSpy boxes(&rig.form.errorBox(), &ErrorBox::shown);

    // The host asks and asks but never reads the answers.
    QByteArray asks;
    for (int i = 0; i < 512; ++i)
        asks += "$NOP";
    for (int round = 0; round < 100 && boxes.isEmpty(); ++round)
        rig.line.send(asks);
    QTRY_COMPARE(boxes.size(), 1);
    QCOMPARE(rig.form.errorBox().text(), QString("Output buffer too small for block."));
    // More refusals while the box is up add no second box.
    for (int round = 0; round < 10; ++round)
        rig.line.send(asks);
    QTest::qWait(200);
    QCOMPARE(boxes.size(), 1);
    QVERIFY(rig.form.ApdComPort1()->bytesToWrite() <= kLineLimits.outSize);

    // The host reads again: the box goes, and a new check is answered.
    rig.form.errorBox().dismiss();
    QTRY_VERIFY(!rig.form.errorBox().isOpen());
    while (!rig.line.receiveFor(300).isEmpty()) {
    }
    rig.line.send("$NOP");
    QCOMPARE(rig.line.receive(3), QByteArray("$OK"));
}

void TestWindow::closingReleasesThePort()
{
    PtyLine line;
    auto form = std::make_unique<TForm1>(line.devicePath());
    form->show();
    QSignalSpy closed(form.get(), &TForm1::closed);
    form->close();
    QCOMPARE(closed.size(), 1);
    form.reset();
    TApdComPort next;
    next.setDeviceName(line.devicePath());
    next.setOpen(true);
    QVERIFY(next.Open());
}

void TestWindow::lostLineIsReportedOnceAndReopened()
{
    // A device by a stable name, as /dev/ttyUSB0 is for an adapter that is
    // pulled and plugged in again.
    QTemporaryDir dir;
    const QString link = dir.filePath("ttyADAPTER");
    PtyLine adapter;
    repoint(link, adapter);
    LosableLine *line = nullptr;
    TForm1 form(link, losableDevice(&line));
    form.show();
    QSignalSpy boxes(&form.errorBox(), &ErrorBox::shown);
    adapter.send("AB$N");
    QTRY_COMPARE(form.Edit1()->text(), spaces(14) + "AB");

    pull(*line, link);
    QTRY_VERIFY(boxes.size() == 1);
    QCOMPARE(form.errorBox().text(), QString("Lost the line to %1 (device disconnected or hung up); "
                                             "it is reopened as soon as the same device is back.")
                                         .arg(link));
    QVERIFY(!form.ApdComPort1()->Open());
    QVERIFY(form.ApdComPort1()->reopening());

    // Gone for a while: quiet retries, no busy loop, no further boxes.
    const double before = cpuSeconds();
    QTest::qWait(2500);
    QVERIFY2(cpuSeconds() - before < 0.5, qPrintable(QString::number(cpuSeconds() - before)));
    QCOMPARE(boxes.size(), 1);
    form.errorBox().dismiss();

    // Back: opened again by itself; the terminal's state is as it was.
    repoint(link, adapter);
    QTRY_VERIFY_WITH_TIMEOUT(form.ApdComPort1()->Open(), 5000);
    adapter.send("OPCD");
    QCOMPARE(adapter.receive(3), QByteArray("$OK"));
    QTRY_COMPARE(form.Edit1()->text(), spaces(12) + "ABCD");
    QTest::mouseClick(form.Button(3), Qt::LeftButton);
    QCOMPARE(adapter.receive(1), QByteArray("\x03"));
    QCOMPARE(boxes.size(), 1);
}

void TestWindow::clickReopensLostLineAtOnce()
{
    QTemporaryDir dir;
    const QString link = dir.filePath("ttyADAPTER");
    PtyLine adapter;
    repoint(link, adapter);
    LosableLine *line = nullptr;
    TForm1 form(link, losableDevice(&line));
    form.show();
    pull(*line, link);
    QTRY_VERIFY(form.errorBox().isOpen());
    form.errorBox().dismiss();
    QTRY_VERIFY(!form.errorBox().isOpen());
    repoint(link, adapter);
    QTest::mouseClick(form.Button(12), Qt::LeftButton); // before the next quiet retry
    QCOMPARE(adapter.receive(1), QByteArray("\x0b"));
    QVERIFY(!form.errorBox().isOpen());
}

void TestWindow::lostPseudoTerminalIsNotReopenedBehindTheUsersBack_data()
{
    QTest::addColumn<bool>("byLink");
    QTest::newRow("named by its number") << false;
    QTest::newRow("named by a link") << true;
}

void TestWindow::lostPseudoTerminalIsNotReopenedBehindTheUsersBack()
{
    // A pseudo-terminal whose far end closed is gone for good, whatever path
    // names it: the next one with that number is somebody else's terminal,
    // and so is whatever a link to it is pointed at next.
    QFETCH(bool, byLink);
    QTemporaryDir dir;
    auto line = std::make_unique<PtyLine>();
    const QString device = byLink ? dir.filePath("ttyLINK") : line->devicePath();
    if (byLink)
        repoint(device, *line);
    TForm1 form(device);
    form.show();
    line->releaseDeviceSide();
    line->closeHost();
    QTRY_VERIFY(form.errorBox().isOpen());
    const QString lost = QString(
                             "Lost the line to %1 (a pseudo-terminal whose other end closed); it is not opened "
                             "again, as its number soon names another program's terminal: restart the "
                             "simulator on a new line.")
                             .arg(device);
    QCOMPARE(form.errorBox().text(), lost);
    QVERIFY(!form.ApdComPort1()->Open());
    QVERIFY(!form.ApdComPort1()->reopening());

    PtyLine other;
    if (byLink)
        repoint(device, other);
    StrangerTerminal stranger(other);
    form.errorBox().dismiss();
    QTRY_VERIFY(!form.errorBox().isOpen());
    QCOMPARE(form.core().press(0), lost);
    QVERIFY(!form.ApdComPort1()->Open());
    QCOMPARE(stranger.touched(), QString());
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
