// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The line stack under the serial port component, on real pseudo-terminals:
// what the port builds through its factory, when it builds it again after a
// loss and what it refuses to open then, what the wrappers do to the bytes,
// and what a line says of itself.
#include "PtyLine.h"
#include "TestLines.h"

#include "line/FaultInjector.h"
#include "line/FaultLine.h"
#include "line/HostSettingsCheck.h"
#include "line/PacedLine.h"
#include "line/SerialDeviceLine.h"
#include "line/TApdComPort.h"
#include "line/VirtualLine.h"
#include "link/FaultParser.h"
#include "link/LineSettings.h"
#include "link/PanelEngine.h"
#include "platform/PseudoTerminal.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace keypad;

Q_DECLARE_METATYPE(keypad::LineStatus)

namespace {

// One line for a row: the simulator's virtual line or a device by path, and
// the host's end of it.
class Rig {
public:
    explicit Rig(bool virtualLine)
    {
        if (virtualLine) {
            m_pair = std::make_unique<PseudoTerminalPair>();
            m_hostFd = ::open(m_pair->hostPath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        } else {
            m_device = std::make_unique<PtyLine>();
        }
    }
    ~Rig()
    {
        if (m_pair)
            ::close(m_hostFd);
    }

    int hostFd() const { return m_pair ? m_hostFd : m_device->hostFd(); }
    QString devicePath() const { return m_pair ? QString() : m_device->devicePath(); }
    std::unique_ptr<Line> baseLine(const LineRequest &request)
    {
        if (m_pair)
            return std::make_unique<VirtualLine>(*m_pair, request.limits);
        return openDeviceByPath(request);
    }

    void send(const QByteArray &bytes)
    {
        for (qsizetype done = 0; done < bytes.size();) {
            const ssize_t n = ::write(hostFd(), bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0)
                done += n;
            else
                PtyLine::pump(5);
        }
    }
    QByteArray receive(qsizetype count)
    {
        QByteArray got;
        QDeadlineTimer deadline(10000);
        while (got.size() < count && !deadline.hasExpired()) {
            char buf[4096];
            const ssize_t n = ::read(hostFd(), buf, size_t(std::min<qsizetype>(sizeof buf, count - got.size())));
            if (n > 0)
                got.append(buf, n);
            else
                PtyLine::pump(5);
        }
        return got;
    }
    QByteArray receiveFor(int ms)
    {
        QByteArray got;
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            char buf[4096];
            const ssize_t n = ::read(hostFd(), buf, sizeof buf);
            if (n > 0)
                got.append(buf, n);
            else
                PtyLine::pump(5);
        }
        return got;
    }

private:
    std::unique_ptr<PseudoTerminalPair> m_pair;
    int m_hostFd = -1;
    std::unique_ptr<PtyLine> m_device;
};

// Everything the port announces, read as the receive handler reads it.
QByteArray readAnnounced(TApdComPort &port, qsizetype count)
{
    QByteArray got;
    QDeadlineTimer deadline(10000);
    auto take = [&](quint16 n) {
        for (int i = 0; i < n; ++i)
            got += char(port.readByte());
    };
    port.setOnTriggerAvail(take);
    while (got.size() < count && !deadline.hasExpired())
        PtyLine::pump(5);
    port.setOnTriggerAvail({});
    return got;
}

// A device named by a link, as /dev/ttyUSB0 names an adapter: removed while
// the adapter is out, made again when it is back.
class AdapterLink {
public:
    AdapterLink() : m_path(m_dir.filePath("ttyADAPTER")) {}
    QString path() const { return m_path; }
    void pointTo(const PtyLine &line)
    {
        QFile::remove(m_path);
        QVERIFY(QFile::link(line.devicePath(), m_path));
    }
    void remove() { QFile::remove(m_path); }

private:
    QTemporaryDir m_dir;
    QString m_path;
};

} // namespace

class TestLineStack : public QObject {
    Q_OBJECT
private slots:
    void pacingHoldsBothWays_data();
    void pacingHoldsBothWays();
    void repliesReachTheLineWhole();
    void lostLineIsRetriedOnceASecond();
    void lostLineReopensOnlyTheSameDevice();
    void lostPseudoTerminalIsNeverOpenedAgain();
    void faultPlanOutlivesTheLine();
    void faultsTakeOnlyPressesForPresses_data();
    void faultsTakeOnlyPressesForPresses();
    void pacedLineLosesWhatIsOnItWhenPulled();
    void lineSaysWhatItIs_data();
    void lineSaysWhatItIs();
    void statusAsJson_data();
    void statusAsJson();
    void discardDropsBothDirections_data();
    void discardDropsBothDirections();
    void closeDropsWhatTheHostHasNotRead();
    void settingsCheckLosesOnlyWhatIsKnownToDiffer_data();
    void settingsCheckLosesOnlyWhatIsKnownToDiffer();
};

void TestLineStack::pacingHoldsBothWays_data()
{
    QTest::addColumn<bool>("virtualLine");
    QTest::newRow("device line") << false;
    QTest::newRow("virtual line") << true;
}

void TestLineStack::pacingHoldsBothWays()
{
    QFETCH(bool, virtualLine);
    Rig rig(virtualLine);
    TApdComPort port([&](const LineRequest &r) { return std::make_unique<PacedLine>(rig.baseLine(r), r.limits); });
    port.setDeviceName(rig.devicePath());
    port.setOpen(true);

    // No byte can have crossed a 2400 baud line sooner than its number of
    // character times after the first one started.
    QByteArray keys;
    for (int i = 0; i < 60; ++i)
        keys += char(i % 12);
    QElapsedTimer clock;
    clock.start();
    port.write(reinterpret_cast<const std::uint8_t *>(keys.constData()), std::size_t(keys.size()));
    QCOMPARE(rig.receive(keys.size()), keys);
    QVERIFY2(clock.nsecsElapsed() >= keys.size() * kRealLineCharacterNs, qPrintable(QString::number(clock.elapsed())));

    const QByteArray text = "PACED TEXT, FORTY BYTES OF IT, IN ORDER.";
    clock.restart();
    rig.send(text);
    QCOMPARE(readAnnounced(port, text.size()), text);
    QVERIFY2(clock.nsecsElapsed() >= text.size() * kRealLineCharacterNs, qPrintable(QString::number(clock.elapsed())));
}

void TestLineStack::repliesReachTheLineWhole()
{
    // "$OK" is three writes; each reply must reach the line in one piece,
    // before the next byte from the host is handled.
    PtyLine line;
    QList<QByteArray> flushes;
    TApdComPort port(
        [&](const LineRequest &r) { return std::make_unique<FlushRecorder>(openDeviceByPath(r), flushes); });
    port.setDeviceName(line.devicePath());
    port.setOpen(true);
    PanelEngine engine;
    engine.resetPanelState();
    port.setOnTriggerAvail([&](quint16 count) { engine.ApdComPort1TriggerAvail(port, count); });

    QByteArray asks;
    for (int i = 0; i < 40; ++i)
        asks += i % 3 ? "$NOP" : "AB$NOPCD";
    line.send(asks);
    QCOMPARE(line.receive(40 * 3), QByteArray("$OK").repeated(40));
    QCOMPARE(flushes.size(), 40);
    for (const QByteArray &f : flushes)
        QCOMPARE(f, QByteArray("$OK"));

    // A key outside any handler goes out at once, on its own.
    const std::uint8_t key = 0x0B;
    port.write(&key, 1);
    QCOMPARE(flushes.size(), 41);
    QCOMPARE(flushes.last(), QByteArray("\x0b"));
}

void TestLineStack::lostLineIsRetriedOnceASecond()
{
    PtyLine line;
    AdapterLink link;
    link.pointTo(line);
    int opens = 0;
    LosableLine *made = nullptr;
    TApdComPort port([&](const LineRequest &r) {
        ++opens;
        auto l = std::make_unique<LosableLine>(openDeviceByPath(r));
        made = l.get();
        return l;
    });
    port.setDeviceName(link.path());
    port.setOpen(true);
    QCOMPARE(opens, 1);

    QElapsedTimer clock;
    clock.start();
    link.remove();
    made->lose();
    QVERIFY(port.reopening());
    // It keeps trying while the line is out, but no two tries can come sooner
    // than a second apart (less a margin: a coarse timer may fire 5% early).
    // Written out, not the port's constant, so that a wrong constant fails.
    QTRY_VERIFY_WITH_TIMEOUT(opens - 1 >= 3, 20000);
    const int tries = opens - 1;
    QVERIFY2(clock.elapsed() >= tries * 900, qPrintable(QString("%1 tries in %2 ms").arg(tries).arg(clock.elapsed())));
    QVERIFY(!port.Open());
}

void TestLineStack::lostLineReopensOnlyTheSameDevice()
{
    auto adapter = std::make_unique<PtyLine>();
    PtyLine other;
    AdapterLink link;
    link.pointTo(*adapter);
    LosableLine *made = nullptr;
    TApdComPort port([&](const LineRequest &r) {
        auto l = std::make_unique<LosableLine>(openDeviceByPath(r));
        made = l.get();
        return l;
    });
    port.setDeviceName(link.path());
    port.setOpen(true);

    // Out; meanwhile its name is given to another device. Neither the retries
    // nor a write open that one.
    link.remove();
    made->lose();
    link.pointTo(other);
    StrangerTerminal stranger(other);
    QTest::qWait(2500);
    QVERIFY(!port.Open());
    QVERIFY(port.reopening());
    const std::uint8_t key = 0x05;
    try {
        port.write(&key, 1);
        QFAIL("opened another device in the lost one's place");
    } catch (const ENotTheLostDevice &e) {
        QCOMPARE(e.message(), QString("%1 now names another device than the line that was lost; it is not "
                                      "opened in its place: restart the simulator to use it")
                                  .arg(link.path()));
    }
    QCOMPARE(stranger.touched(), QString());

    // The device itself back under its name: opened again by itself.
    link.pointTo(*adapter);
    QTRY_VERIFY_WITH_TIMEOUT(port.Open(), 10000);
    QVERIFY(!port.reopening());
    port.write(&key, 1);
    QCOMPARE(adapter->receive(1), QByteArray("\x05"));
}

void TestLineStack::lostPseudoTerminalIsNeverOpenedAgain()
{
    // What the line is decides, not how the path looks: a link to a
    // pseudo-terminal is a pseudo-terminal.
    auto first = std::make_unique<PtyLine>();
    PtyLine second;
    AdapterLink link;
    link.pointTo(*first);
    int opens = 0;
    TApdComPort port([&](const LineRequest &r) {
        ++opens;
        return openDeviceByPath(r);
    });
    port.setDeviceName(link.path());
    port.setOpen(true);
    QSignalSpy lost(&port, &TApdComPort::OnLineLost);
    first->releaseDeviceSide();
    first->closeHost();
    QVERIFY(lost.wait(10000));
    QVERIFY(!port.reopening());

    link.pointTo(second);
    StrangerTerminal stranger(second);
    const std::uint8_t key = 0x05;
    QVERIFY_THROWS_EXCEPTION(ELineLost, port.write(&key, 1));
    QVERIFY_THROWS_EXCEPTION(ELineLost, port.setOpen(true));
    QTest::qWait(2500);
    QCOMPARE(opens, 1);
    QVERIFY(!port.Open());
    QCOMPARE(stranger.touched(), QString());
}

void TestLineStack::faultPlanOutlivesTheLine()
{
    PtyLine line;
    AdapterLink link;
    link.pointTo(line);
    FaultInjector faults(1);
    QCOMPARE(faults.add(*parseFault(u"drop:direction=rx,every=2").value), QString());
    int opens = 0;
    LosableLine *made = nullptr;
    TApdComPort port([&](const LineRequest &r) {
        ++opens;
        auto losable = std::make_unique<LosableLine>(openDeviceByPath(r));
        made = losable.get();
        return std::make_unique<FaultLine>(std::move(losable), faults, r.limits);
    });
    port.setDeviceName(link.path());
    port.setOpen(true);
    line.send("A");
    QCOMPARE(readAnnounced(port, 1), QByteArray("A"));

    // A new stack after the loss, over the same plan: it goes on counting,
    // so the next byte is the second and is lost.
    made->lose();
    QTRY_VERIFY_WITH_TIMEOUT(port.Open(), 10000);
    QCOMPARE(opens, 2);
    line.send("BC");
    QCOMPARE(readAnnounced(port, 1), QByteArray("C"));
    QCOMPARE(faults.plan().taken(0), qint64(1));
}

void TestLineStack::faultsTakeOnlyPressesForPresses_data()
{
    QTest::addColumn<bool>("bouncing");
    QTest::newRow("nothing planned") << false;
    QTest::newRow("a bounce planned") << true;
}

void TestLineStack::faultsTakeOnlyPressesForPresses()
{
    // A key's code written as plain bytes is no press, whatever its value:
    // it neither bounces nor counts as one; the same code as a press does.
    QFETCH(bool, bouncing);
    PtyLine line;
    FaultInjector faults(1);
    if (bouncing)
        QCOMPARE(faults.add(*parseFault(u"bounce:probability=1").value), QString());
    TApdComPort port(
        [&](const LineRequest &r) { return std::make_unique<FaultLine>(openDeviceByPath(r), faults, r.limits); });
    port.setDeviceName(line.devicePath());
    port.setOpen(true);
    const std::uint8_t code = 0x05;
    port.write(&code, 1);
    QCOMPARE(line.receive(1), QByteArray("\x05"));
    port.writePress(code);
    const QByteArray press = bouncing ? QByteArray("\x05\x05") : QByteArray("\x05");
    QCOMPARE(line.receive(press.size()), press);
    QCOMPARE(line.receiveFor(100), QByteArray());
    const QJsonObject seen = faults.plan().toJson()["seen"].toObject();
    QCOMPARE(seen["presses"].toInteger(), qint64(1));
    QCOMPARE(seen["tx"].toInteger(), qint64(1 + press.size()));
}

// A pulled cable takes along the bytes still on their way: said lost, not
// kept for the line's return.
void TestLineStack::pacedLineLosesWhatIsOnItWhenPulled()
{
    Rig rig(false);
    LineRequest request;
    request.devicePath = rig.devicePath();
    request.baud = 2400;
    PacedLine line(rig.baseLine(request), request.limits);
    QList<Event> reports;
    connect(&line, &Line::reported, this, [&](const Event &e) { reports << e; });
    QVERIFY_THROWS_NO_EXCEPTION(line.open());
    line.write("ABCDEF", 6);
    line.flush();
    line.unplug();
    QVERIFY(!line.isOpen());
    QCOMPARE(line.bytesToWrite(), 0);
    QCOMPARE(reports.size(), 1);
    QCOMPARE(QLatin1String(reports[0].name), QLatin1String("dropped"));
    QCOMPARE(reports[0].bytes, QByteArray("ABCDEF"));
    QCOMPARE(reports[0].fields.value("direction").toString(), QString("tx"));
    QCOMPARE(reports[0].fields.value("reason").toString(), QString("unplugged"));

    // Back, it carries what is written from then on, and only that.
    QVERIFY_THROWS_NO_EXCEPTION(line.plugIn());
    QVERIFY(line.isOpen());
    line.write("Z", 1);
    line.flush();
    QCOMPARE(rig.receive(1), QByteArray("Z"));
    QCOMPARE(rig.receiveFor(100), QByteArray());
}

void TestLineStack::lineSaysWhatItIs_data()
{
    QTest::addColumn<bool>("virtualLine");
    QTest::addColumn<bool>("paced");
    QTest::addColumn<LineStatus>("status");
    QTest::addColumn<bool>("canReturn");
    // Nothing can see the far end of a device line: unknown, not guessed. The
    // virtual line sees its host (the rig holds it open, raw at the terminal's
    // speed), but never the data bits, nor even parity from none. The rig
    // holds the device's other side, and no other process has it open.
    const LineStatus device{"device", {}, {}, {}, {}, QList<ProcessRef>{}};
    const LineStatus hostThere{"virtual", true, LineSettings{2400, {}, {}, 1, FlowControl::None}};
    // A device line here is a pseudo-terminal, which never comes back.
    QTest::newRow("device") << false << false << device << false;
    QTest::newRow("paced device") << false << true << device << false;
    QTest::newRow("virtual") << true << false << hostThere << true;
    QTest::newRow("paced virtual") << true << true << hostThere << true;
}

void TestLineStack::lineSaysWhatItIs()
{
    QFETCH(bool, virtualLine);
    QFETCH(bool, paced);
    QFETCH(LineStatus, status);
    QFETCH(bool, canReturn);
    Rig rig(virtualLine);
    Line *top = nullptr;
    TApdComPort port([&](const LineRequest &r) {
        std::unique_ptr<Line> l = rig.baseLine(r);
        if (paced)
            l = std::make_unique<PacedLine>(std::move(l), r.limits);
        top = l.get();
        return l;
    });
    port.setDeviceName(rig.devicePath());
    QSignalSpy changed(&port, &TApdComPort::lineStatusChanged);
    QCOMPARE(port.lineStatus(), LineStatus{});
    port.setOpen(true);
    QCOMPARE(top->canReturnAfterLoss(), canReturn);
    QCOMPARE(port.lineStatus(), status);
    QCOMPARE(changed.size(), 1);
    // Reopened: the same line, no change to report.
    port.setOpen(false);
    port.setOpen(true);
    QTest::qWait(100);
    QCOMPARE(port.lineStatus(), status);
    QCOMPARE(changed.size(), 1);
}

void TestLineStack::statusAsJson_data()
{
    QTest::addColumn<LineStatus>("status");
    QTest::addColumn<QByteArray>("json");
    LineSettings fast = kTerminalLine;
    fast.baud = 9600;
    LineSettings unknownParity = kTerminalLine;
    unknownParity.parity.reset();
    QTest::newRow("no line")
        << LineStatus{}
        << QByteArray(
               R"({"also_open_by":null,"host_dtr":null,"host_open":null,"host_rts":null,"host_settings":null,"kind":null,"settings_match":null})");
    QTest::newRow("device")
        << LineStatus{"device", {}, {}}
        << QByteArray(
               R"({"also_open_by":null,"host_dtr":null,"host_open":null,"host_rts":null,"host_settings":null,"kind":"device","settings_match":null})");
    QTest::newRow("host at the terminal's settings")
        << LineStatus{"virtual", true, kTerminalLine}
        << QByteArray(
               R"({"also_open_by":null,"host_dtr":null,"host_open":true,"host_rts":null,"host_settings":{"baud":2400,"data_bits":8,"flow":"none","parity":"none","stop_bits":1},"kind":"virtual","settings_match":true})");
    QTest::newRow("host too fast")
        << LineStatus{"virtual", false, fast}
        << QByteArray(
               R"({"also_open_by":null,"host_dtr":null,"host_open":false,"host_rts":null,"host_settings":{"baud":9600,"data_bits":8,"flow":"none","parity":"none","stop_bits":1},"kind":"virtual","settings_match":false})");
    QTest::newRow("host's parity unknown")
        << LineStatus{"virtual", true, unknownParity}
        << QByteArray(
               R"({"also_open_by":null,"host_dtr":null,"host_open":true,"host_rts":null,"host_settings":{"baud":2400,"data_bits":8,"flow":"none","parity":null,"stop_bits":1},"kind":"virtual","settings_match":null})");
    QTest::newRow("network host, its lines set, nothing else")
        << LineStatus{"rfc2217", true, LineSettings{}, false, true}
        << QByteArray(
               R"({"also_open_by":null,"host_dtr":false,"host_open":true,"host_rts":true,"host_settings":{"baud":null,"data_bits":null,"flow":null,"parity":null,"stop_bits":null},"kind":"rfc2217","settings_match":null})");
    LineStatus shared{"device", {}, {}};
    shared.alsoOpenBy = QList<ProcessRef>{{4321, "cat"}, {4322, ""}};
    QTest::newRow("device open in other processes too")
        << shared
        << QByteArray(
               R"({"also_open_by":[{"command":"cat","pid":4321},{"command":null,"pid":4322}],"host_dtr":null,"host_open":null,"host_rts":null,"host_settings":null,"kind":"device","settings_match":null})");
    LineStatus alone{"device", {}, {}};
    alone.alsoOpenBy = QList<ProcessRef>{};
    QTest::newRow("device open in no other process")
        << alone
        << QByteArray(
               R"({"also_open_by":[],"host_dtr":null,"host_open":null,"host_rts":null,"host_settings":null,"kind":"device","settings_match":null})");
}

void TestLineStack::statusAsJson()
{
    QFETCH(LineStatus, status);
    QFETCH(QByteArray, json);
    QCOMPARE(QJsonDocument(lineStatusToJson(status)).toJson(QJsonDocument::Compact), json);
}

void TestLineStack::discardDropsBothDirections_data()
{
    QTest::addColumn<bool>("virtualLine");
    // On a device line that is a pseudo-terminal, what was sent is at the
    // far end at once: only the direction in can be checked there.
    QTest::addColumn<bool>("sentCanBeDropped");
    QTest::newRow("device line") << false << false;
    QTest::newRow("virtual line") << true << true;
}

void TestLineStack::discardDropsBothDirections()
{
    QFETCH(bool, virtualLine);
    QFETCH(bool, sentCanBeDropped);
    Rig rig(virtualLine);
    TApdComPort port([&](const LineRequest &r) { return rig.baseLine(r); });
    port.setDeviceName(rig.devicePath());
    port.setOpen(true);
    int announced = 0;
    port.setOnTriggerAvail([&](quint16) { ++announced; });

    // Queued while nobody takes it in, here and at the host.
    const QByteArray keys(200, '\x05');
    port.write(reinterpret_cast<const std::uint8_t *>(keys.constData()), std::size_t(keys.size()));
    rig.send("STALE$NOP");
    ::usleep(50'000); // for the kernel to carry it across; no events run meanwhile
    port.discardQueued();
    if (sentCanBeDropped)
        QCOMPARE(rig.receiveFor(300), QByteArray());
    else
        rig.receiveFor(300);
    QCOMPARE(announced, 0);
    QVERIFY_THROWS_EXCEPTION(EBufferIsEmpty, port.readByte());

    // The line itself goes on.
    rig.send("NEW");
    QCOMPARE(readAnnounced(port, 3), QByteArray("NEW"));
    const std::uint8_t key = 0x0B;
    port.write(&key, 1);
    QCOMPARE(rig.receive(1), QByteArray("\x0b"));
}

void TestLineStack::closeDropsWhatTheHostHasNotRead()
{
    Rig rig(true);
    TApdComPort port([&](const LineRequest &r) { return rig.baseLine(r); });
    port.setOpen(true);
    const QByteArray keys(100, '\x07');
    port.write(reinterpret_cast<const std::uint8_t *>(keys.constData()), std::size_t(keys.size()));
    port.setOpen(false);
    // The pair lives on for the next open, without the old bytes.
    QCOMPARE(rig.receiveFor(300), QByteArray());
    port.setOpen(true);
    const std::uint8_t key = 0x01;
    port.write(&key, 1);
    QCOMPARE(rig.receive(1), QByteArray("\x01"));
}

void TestLineStack::settingsCheckLosesOnlyWhatIsKnownToDiffer_data()
{
    QTest::addColumn<bool>("virtualLine");
    QTest::addColumn<int>("hostSpeed"); // set by the host on the virtual line; 0: left as it is
    QTest::addColumn<bool>("paced");
    QTest::addColumn<QString>("reason"); // empty: the bytes pass
    // A device line cannot tell its far end's settings: nothing is claimed, nothing lost.
    QTest::newRow("device line") << false << 0 << false << "";
    QTest::newRow("virtual line, host at 2400") << true << 0 << false << "";
    QTest::newRow("virtual line, host at 9600") << true << 9600 << false << "host at 9600 ??1, terminal at 2400 8N1";
    QTest::newRow("paced virtual line, host at 1200")
        << true << 1200 << true << "host at 1200 ??1, terminal at 2400 8N1";
}

void TestLineStack::settingsCheckLosesOnlyWhatIsKnownToDiffer()
{
    QFETCH(bool, virtualLine);
    QFETCH(int, hostSpeed);
    QFETCH(bool, paced);
    QFETCH(QString, reason);
    Rig rig(virtualLine);
    if (hostSpeed) {
        termios tio{};
        ::tcgetattr(rig.hostFd(), &tio);
        ::cfsetspeed(&tio, hostSpeed == 9600 ? B9600 : B1200);
        QCOMPARE(::tcsetattr(rig.hostFd(), TCSANOW, &tio), 0);
    }
    TApdComPort port([&](const LineRequest &r) {
        std::unique_ptr<Line> l = std::make_unique<HostSettingsCheck>(rig.baseLine(r), r.limits);
        if (paced)
            l = std::make_unique<PacedLine>(std::move(l), r.limits);
        return l;
    });
    port.setDeviceName(rig.devicePath());
    QList<Event> reports;
    connect(&port, &TApdComPort::lineReported, this, [&](const Event &e) { reports << e; });
    port.setOpen(true);
    if (virtualLine)
        QTRY_COMPARE_WITH_TIMEOUT(port.lineStatus().hostSettings.value_or(LineSettings{}).baud,
                                  std::optional<int>(hostSpeed ? hostSpeed : 2400), 10000);
    const auto lost = [&](const char *direction) {
        qint64 n = 0;
        for (const Event &e : std::as_const(reports)) {
            if (e.fields.value("direction").toString() == QLatin1String(direction))
                n += e.fields.value("bytes").toInteger();
        }
        return n;
    };

    int announced = 0;
    port.setOnTriggerAvail([&](quint16) { ++announced; });
    const QByteArray text = "HELLO$NOP";
    const std::uint8_t key = 0x05;
    rig.send(text);
    if (reason.isEmpty()) {
        QCOMPARE(readAnnounced(port, text.size()), text);
        port.write(&key, 1);
        QCOMPARE(rig.receive(1), QByteArray("\x05"));
        QVERIFY(reports.isEmpty());
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(lost("rx"), text.size(), 10000);
    port.write(&key, 1);
    QTRY_COMPARE_WITH_TIMEOUT(lost("tx"), 1, 10000);
    QCOMPARE(rig.receiveFor(300), QByteArray());
    QCOMPARE(announced, 0);
    QCOMPARE(port.bytesToWrite(), 0);
    for (const Event &e : std::as_const(reports)) {
        QCOMPARE(QLatin1String(e.name), QLatin1String("line_error"));
        QCOMPARE(e.fields.value("reason").toString(), reason);
    }
}

QTEST_GUILESS_MAIN(TestLineStack)
#include "tst_linestack.moc"
