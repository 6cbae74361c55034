// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// What a host under development does to the terminal: floods it, stops
// reading, and the user closes the window in the middle of it all.
#include "FakePort.h"
#include "PtyLine.h"
#include "SimProcess.h"

#include "app/TForm1.h"
#include "line/TApdComPort.h"
#include "widgets/TButton.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace keypad;

namespace {

#ifdef KEYPAD_SANITIZED
constexpr bool kMeasureMemory = false; // the sanitizers' quarantine keeps freed memory resident
#else
constexpr bool kMeasureMemory = true;
#endif

// Random bytes of every value, dense in "$", backspace and whole commands.
QByteArray hostileStream(qsizetype size, quint32 seed)
{
    static const char *commands[] = {"$NOP", "$L2F", "$L21", "$L20", "$L1F", "$L11", "$L10"};
    QRandomGenerator rng(seed);
    QByteArray s;
    s.reserve(size + 8);
    while (s.size() < size) {
        const int r = rng.bounded(100);
        if (r < 40)
            s += char(rng.bounded(256));
        else if (r < 60)
            s += '$';
        else if (r < 75)
            s += '\b';
        else if (r < 90)
            s += commands[rng.bounded(7)];
        else
            s += '\0';
    }
    s.truncate(size);
    return s;
}

qint64 residentKiB()
{
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Writes as much as the line takes; returns how much that was.
qsizetype writeSome(int fd, const QByteArray &bytes, qsizetype from)
{
    const ssize_t n = ::write(fd, bytes.constData() + from, size_t(std::min<qsizetype>(bytes.size() - from, 65536)));
    return n > 0 ? n : 0;
}

void readSome(int fd, QByteArray &into)
{
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        into.append(buf, n);
}

} // namespace

class TestFaults : public QObject {
    Q_OBJECT
private slots:
    void floodIsServedExactly();
    void closingTheWindowMidFlood();
    void programEndsPromptlyMidFlood();
};

void TestFaults::floodIsServedExactly()
{
    PtyLine line;
    TForm1 form(line.devicePath());
    form.show();
    const QByteArray flood = hostileStream(10 * 1024 * 1024, 5);
    const qint64 baseline = residentKiB();

    // Clicks and ticks must get their turn while the host keeps the line busy.
    int clicks = 0;
    QTimer clicker;
    connect(&clicker, &QTimer::timeout, this, [&] {
        if (!form.errorBox().isOpen()) { // a box would make the click a retry
            QTest::mouseClick(form.Button(5), Qt::LeftButton);
            ++clicks;
        }
    });
    clicker.start(20);
    QSignalSpy ticks(form.Timer1(), &QTimer::timeout);

    // What the protocol gives for exactly the bytes sent, worked out as they go.
    PanelEngine reference;
    reference.resetPanelState();
    FakePort port;
    qsizetype expectedReplies = 0;

    // Every reply whole; a key code only ever between two replies.
    qsizetype replies = 0, keys = 0;
    QByteArray pending;
    bool garbage = false;
    auto take = [&] {
        readSome(line.hostFd(), pending);
        while (!pending.isEmpty() && !garbage) {
            if (pending.startsWith("$OK")) {
                ++replies;
                pending.remove(0, 3);
            } else if (pending.front() == '\x05') {
                ++keys;
                pending.remove(0, 1);
            } else if (QByteArray("$OK").startsWith(pending)) {
                break; // the rest of a reply is on its way
            } else {
                garbage = true;
            }
        }
    };

    // After one whole pass the line is kept as busy with text while a lamp
    // flashes: Timer1 runs only while one does, and in the hostile stream no
    // lamp stays flashing from one beat to the next.
    const QByteArray flashingText = "$L1F" + QByteArray(256 * 1024, 'x');
    const QByteArray *source = &flood;
    qsizetype sent = 0, pos = 0;
    qint64 peak = 0;
    QElapsedTimer elapsed;
    elapsed.start();
    // At least one whole pass, and on until ticks and clicks were seen.
    while ((sent < flood.size() || ticks.size() < 2 || clicks < 5) && elapsed.elapsed() < 120000) {
        if (source == &flood && sent >= flood.size()) {
            source = &flashingText;
            pos = 0;
        }
        const qsizetype n = writeSome(line.hostFd(), *source, pos);
        port.unread = QByteArray(source->constData() + pos, n);
        while (!port.unread.isEmpty())
            reference.ApdComPort1TriggerAvail(port, std::uint16_t(std::min<qsizetype>(port.unread.size(), 8192)));
        expectedReplies += port.written.size() / 3;
        port.written.clear();
        sent += n;
        pos = (pos + n) % source->size();
        take();
        QCoreApplication::processEvents();
        peak = std::max(peak, residentKiB());
    }
    clicker.stop();
    QVERIFY2(ticks.size() >= 2 && clicks >= 5,
             qPrintable(QString("clicks and ticks starved by the flood: %1 ticks, %2 clicks, box: %3, lamps flashing: "
                                "%4 %5, sent %6")
                            .arg(ticks.size())
                            .arg(clicks)
                            .arg(form.errorBox().text())
                            .arg(form.engine().lamps().flashing(Lamp::Upper))
                            .arg(form.engine().lamps().flashing(Lamp::Lower))
                            .arg(sent)));

    QTRY_COMPARE_WITH_TIMEOUT(form.engine().display().DisplayBuffer(), reference.display().DisplayBuffer(), 30000);
    QCOMPARE(form.engine().LastFour(), reference.LastFour());
    QCOMPARE(form.Edit1()->text(), reference.display().shownText());
    for (Lamp lamp : {Lamp::Upper, Lamp::Lower}) {
        QCOMPARE(form.engine().lamps().flashing(lamp), reference.lamps().flashing(lamp));
        if (!reference.lamps().flashing(lamp)) // a flashing one's phase is the timer's
            QCOMPARE(form.engine().lamps().lit(lamp), reference.lamps().lit(lamp));
    }
    QVERIFY(!form.errorBox().isOpen());

    QDeadlineTimer deadline(30000);
    while ((replies < expectedReplies || keys < qsizetype(clicks)) && !garbage && !deadline.hasExpired()) {
        take();
        PtyLine::pump(5);
    }
    QVERIFY2(!garbage, pending.left(16).toHex(' ').constData());
    QCOMPARE(replies, expectedReplies);
    QCOMPARE(keys, qsizetype(clicks));

    if (kMeasureMemory)
        QVERIFY2(peak - baseline < 8 * 1024, qPrintable(QString("grew by %1 KiB").arg(peak - baseline)));
}

void TestFaults::closingTheWindowMidFlood()
{
    PtyLine line;
    const QByteArray flood = hostileStream(4 * 1024 * 1024, 9);
    auto form = std::make_unique<TForm1>(line.devicePath());
    form->show();
    qsizetype pos = 0;
    QByteArray ignored;
    for (int i = 0; i < 200 && pos < flood.size(); ++i) {
        pos += writeSome(line.hostFd(), flood, pos);
        readSome(line.hostFd(), ignored);
        QCoreApplication::processEvents();
    }
    QVERIFY(pos < flood.size()); // still flooding
    form->close();
    form.reset();
    // The port is free at once for the next program.
    TApdComPort next;
    next.setDeviceName(line.devicePath());
    next.setOpen(true);
    QVERIFY(next.Open());
}

void TestFaults::programEndsPromptlyMidFlood()
{
    PtyLine line;
    SimProcess sim({line.devicePath()});
    const QByteArray flood = hostileStream(16 * 1024 * 1024, 13);
    qsizetype pos = 0;
    QByteArray replies;
    QDeadlineTimer started(10000);
    while (replies.isEmpty() && !started.hasExpired()) { // it is up and serving
        pos += writeSome(line.hostFd(), flood, pos);
        readSome(line.hostFd(), replies);
    }
    QVERIFY(!replies.isEmpty());
    for (int i = 0; i < 50; ++i) {
        pos += writeSome(line.hostFd(), flood, pos);
        readSome(line.hostFd(), replies);
        ::usleep(1000);
    }
    sim.process().terminate(); // as closing the window: the event loop ends
    QDeadlineTimer deadline(10000);
    while (sim.process().state() != QProcess::NotRunning && !deadline.hasExpired()) {
        writeSome(line.hostFd(), flood, pos % flood.size());
        readSome(line.hostFd(), replies);
        sim.process().waitForFinished(10);
    }
    QCOMPARE(sim.process().state(), QProcess::NotRunning);
    QCOMPARE(sim.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process().exitCode(), 0);
    QVERIFY(line.deviceIsFree());
}

QTEST_MAIN(TestFaults)
#include "tst_faults.moc"
