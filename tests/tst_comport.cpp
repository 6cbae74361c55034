// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The serial port component on a real pseudo-terminal: opening and its errors,
// reading, the bounded output buffer, and what close leaves behind.
#include "PtyLine.h"
#include "SystemTests.h"

#include "line/TApdComPort.h"
#include "platform/ErrorBox.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace keypad;

// Qt Test runs these private slots as test cases, and a slot ending in _data supplies the rows
// that the slot of the same name fetches. The class has no fields: the tests that need a line
// build their own PtyLine and ports, so no test relies on one before it. PtyLine plays the far
// end, where send feeds the port and receive collects what the port wrote. Reading is driven by
// events: the trigger handler runs while a QTRY macro spins the event loop. The last tests check
// the pure string functions of ErrorBox and open no device.
class TestComPort : public QObject {
    Q_OBJECT
private slots:
    void resolvesPortNames_data();
    void resolvesPortNames();
    void comNumberNamesTtyS();
    void missingDeviceIsBadId();
    void secondOpenIsAlreadyOpen();
    void deviceIsHeldAgainstEveryOpener();
    void permissionDeniedNamesDeviceAndGroup();
    void bytesPassUnchanged();
    void triggerAnnouncesLeftoverBytes();
    void readingEmptyBufferThrows();
    void fullOutputBufferRefusesWholeBlock();
    void closeFreesTheDeviceAtOnce();
    void boxText_data();
    void boxText();
    void applicationTitle_data();
    void applicationTitle();
};

void TestComPort::resolvesPortNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path");
    QTest::newRow("path") << "/dev/ttyUSB0"
                          << "/dev/ttyUSB0";
    QTest::newRow("bare name") << "ttyACM1"
                               << "/dev/ttyACM1";
    QTest::newRow("COM1") << "COM1"
                          << "/dev/ttyS0";
    QTest::newRow("com12 lower case") << "com12"
                                      << "/dev/ttyS11";
    // COM numbers count from 1 and ttyS from 0, so COM1 gives ttyS0 and com12 gives ttyS11. COM0
    // would need ttyS-1, so it falls through to the bare name rule.
    QTest::newRow("COM0 is a bare name") << "COM0"
                                         << "/dev/COM0";
    // One more than the largest 32-bit int. Unlike COM0 it must not fall back to a bare name under
    // /dev; the result is an empty path.
    QTest::newRow("COM number past int names nothing") << "COM2147483648"
                                                       << "";
    QTest::newRow("empty names nothing") << ""
                                         << "";
}

void TestComPort::resolvesPortNames()
{
    QFETCH(QString, name);
    QFETCH(QString, path);
    QCOMPARE(resolvePortName(name), path);
}

void TestComPort::comNumberNamesTtyS()
{
    TApdComPort port;
    port.setComNumber(1);
    QCOMPARE(port.devicePath(), QString("/dev/ttyS0"));
    // The order matters: a device name set after a COM number replaces it.
    port.setDeviceName("/dev/ttyUSB3");
    QCOMPARE(port.devicePath(), QString("/dev/ttyUSB3"));
}

void TestComPort::missingDeviceIsBadId()
{
    TApdComPort port;
    port.setDeviceName("/dev/keypad-sim-no-such-port");
    try {
        port.setOpen(true);
        QFAIL("opened a missing device");
    } catch (const EBadId &e) {
        QCOMPARE(e.message(), QString("ie_BadId - Specified comport doesn't exist"));
    }
    QVERIFY(!port.Open());
    // A write on the closed port tries the whole open again, and fails alike.
    const std::uint8_t b = 1;
    QVERIFY_THROWS_EXCEPTION(EBadId, port.write(&b, 1));
}

void TestComPort::secondOpenIsAlreadyOpen()
{
    PtyLine line;
    TApdComPort first, second;
    first.setDeviceName(line.devicePath());
    second.setDeviceName(line.devicePath());
    first.setOpen(true);
    try {
        second.setOpen(true);
        QFAIL("opened a device that is in use");
    } catch (const EAlreadyOpen &e) {
        QCOMPARE(e.message(), QString("ie_Open - device already open"));
    }
    // The refused open must not disturb the port that already holds the device.
    QVERIFY(first.Open());
    QVERIFY(!second.Open());
}

void TestComPort::deviceIsHeldAgainstEveryOpener()
{
    // Not only against another port object, which also respects the lock
    // file: against a program that opens the device itself. The kernel's
    // exclusive mode does not stop root; the lock on the open device does.
    PtyLine line;
    // Checked before the open, so that the busy result further down can only come from the port.
    QVERIFY(line.deviceIsFree());
    TApdComPort port;
    port.setDeviceName(line.devicePath());
    port.setOpen(true);
    QVERIFY(!line.deviceIsFree());
    port.setOpen(false);
    QVERIFY(line.deviceIsFree());
}

void TestComPort::permissionDeniedNamesDeviceAndGroup()
{
    if (!systemTestsAllowed())
        QSKIP(kSystemTestsSkipped);
    if (::geteuid() != 0)
        QSKIP("needs root to make a device that an unprivileged user may not open");
    PtyLine line;
    const QByteArray dev = line.devicePath().toLocal8Bit();
    QCOMPARE(::chown(dev.constData(), 0, 20 /* dialout on Debian */), 0);
    // Owner root, group 20 and no rights for others: a user outside the group is refused, which is
    // the case the message describes.
    QCOMPARE(::chmod(dev.constData(), 0660), 0);

    // The open runs as nobody in a child, which reports what it was told.
    int fds[2];
    QCOMPARE(::pipe(fds), 0);
    // Dropping root cannot be undone, so a child does it and the parent keeps its rights for the
    // tests that follow. The child must end with _exit; returning would run the remaining tests a
    // second time.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Stays as it is if the open succeeds, so the comparison in the parent then fails with a
        // readable text.
        QByteArray what = "opened";
        // The user id goes last, since changing the groups needs root. Clearing the supplementary
        // groups ensures that membership of group 20 is not inherited.
        if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
            TApdComPort port;
            port.setDeviceName(line.devicePath());
            try {
                port.setOpen(true);
            } catch (const EAPDException &e) {
                what = e.message().toUtf8();
            }
        } else {
            what = "could not drop privileges";
        }
        (void)!::write(fds[1], what.constData(), size_t(what.size()));
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now. Otherwise the read loop would never see end
    // of file after the child exits.
    QByteArray got;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        got.append(buf, n);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);

    // The name for group 20 differs between systems, so it is looked up here; the bare number
    // stands in when the group has no entry.
    const group *g = ::getgrgid(20);
    const QString groupName = g ? QString::fromLocal8Bit(g->gr_name) : QString("20");
    QCOMPARE(QString::fromUtf8(got), QString("Permission denied - cannot open %1; add your user to its group %2 "
                                             "(sudo usermod -aG %2 $USER) and log in again")
                                         .arg(line.devicePath(), groupName));
}

void TestComPort::bytesPassUnchanged()
{
    PtyLine line;
    TApdComPort port;
    port.setDeviceName(line.devicePath());
    port.setBaud(2400);
    port.setOpen(true);

    QByteArray all;
    // All 256 values, because a terminal in its usual mode would translate or act on some of them,
    // such as carriage return, Ctrl-C and XON/XOFF.
    for (int b = 0; b < 256; ++b)
        all += char(b);
    for (int b = 0; b < 256; ++b)
        port.write(reinterpret_cast<const std::uint8_t *>(all.constData()) + b, 1);
    QCOMPARE(line.receive(256), all);

    QByteArray got;
    // Reads exactly the announced number of bytes. A count larger than what is buffered would make
    // readByte throw.
    port.setOnTriggerAvail([&](quint16 count) {
        for (int i = 0; i < count; ++i)
            got += char(port.readByte());
    });
    line.send(all);
    QTRY_COMPARE_WITH_TIMEOUT(got, all, 10000);
}

void TestComPort::triggerAnnouncesLeftoverBytes()
{
    PtyLine line;
    TApdComPort port;
    port.setDeviceName(line.devicePath());
    port.setOpen(true);
    QList<quint16> counts;
    // Read only one byte per event: the rest must be announced again, with no
    // new byte arriving.
    port.setOnTriggerAvail([&](quint16 count) {
        counts << count;
        port.readByte();
    });
    line.send("ABC");
    // If the three bytes arrive together the counts are 3, 2, 1. They may also arrive in pieces,
    // for example 1, 2, 1, so only the number of events and the last count are fixed.
    QTRY_COMPARE_WITH_TIMEOUT(counts.size(), 3, 10000);
    QCOMPARE(counts.last(), quint16(1));
    QVERIFY_THROWS_EXCEPTION(EBufferIsEmpty, port.readByte());
}

void TestComPort::readingEmptyBufferThrows()
{
    PtyLine line;
    TApdComPort port;
    port.setDeviceName(line.devicePath());
    port.setOpen(true);
    // The port is open and nothing was sent, so readByte has to throw at once instead of waiting
    // for a byte.
    try {
        port.readByte();
        QFAIL("read a byte that was never sent");
    } catch (const EBufferIsEmpty &e) {
        QCOMPARE(e.message(), QString("Buffer is empty"));
    }
}

void TestComPort::fullOutputBufferRefusesWholeBlock()
{
    PtyLine line; // the host never reads until the end
    TApdComPort port;
    port.setDeviceName(line.devicePath());
    port.setOpen(true);

    const QByteArray block(1000, 'x');
    const auto *data = reinterpret_cast<const std::uint8_t *>(block.constData());
    qint64 accepted = 0;
    bool refused = false;
    // The kernel's queue fills first, then our 4096 bytes.
    for (int i = 0; i < 10000 && !refused; ++i) {
        try {
            port.write(data, std::size_t(block.size()));
            // Reached only when write returns normally, so a refused block is not counted.
            accepted += block.size();
        } catch (const EOutputBufferTooSmall &e) {
            QCOMPARE(e.message(), QString("Output buffer too small for block"));
            refused = true;
        }
    }
    QVERIFY(refused);
    QVERIFY(port.bytesToWrite() <= kLineLimits.outSize);
    // Together with the check above this pins down the refusal: with 4096 bytes of room and blocks
    // of 1000, between 3097 and 4096 bytes must be waiting. At 3500, for instance, another block
    // would make 4500.
    QVERIFY(port.bytesToWrite() + block.size() > kLineLimits.outSize);
    // What was accepted goes out, all of it and nothing of the refused block.
    QCOMPARE(line.receive(accepted).size(), accepted);
    // Had part of the refused block been queued, it would turn up here as extra bytes.
    QCOMPARE(line.receiveFor(200).size(), 0);
}

void TestComPort::closeFreesTheDeviceAtOnce()
{
    PtyLine line;
    {
        TApdComPort port;
        port.setDeviceName(line.devicePath());
        port.setOpen(true);
        const QByteArray pending(3000, 'p');
        // The host side does not read these bytes, and the port goes out of scope without
        // setOpen(false). Its destructor alone has to release the device, whatever is still
        // unsent, or the open below throws.
        port.write(reinterpret_cast<const std::uint8_t *>(pending.constData()), std::size_t(pending.size()));
    }
    TApdComPort next;
    next.setDeviceName(line.devicePath());
    next.setOpen(true);
    QVERIFY(next.Open());
}

// The rows fix one rule: a full stop is added only when the last character sorts after the full
// stop itself. Letters do; space, exclamation mark and comma do not, so those texts stay
// unchanged.
void TestComPort::boxText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter") << "ie_BadId - Specified comport doesn't exist"
                            << "ie_BadId - Specified comport doesn't exist.";
    QTest::newRow("full stop") << "Done."
                               << "Done.";
    QTest::newRow("space") << "Done "
                           << "Done ";
    QTest::newRow("exclamation") << "Done!"
                                 << "Done!";
    QTest::newRow("comma") << "Done,"
                           << "Done,";
    // Hyphen is 0x2D, directly below the full stop at 0x2E, and slash in the next row is 0x2F,
    // directly above it. The two rows mark the exact boundary.
    QTest::newRow("hyphen sorts before") << "x-"
                                         << "x-";
    QTest::newRow("slash sorts after") << "x/"
                                       << "x/.";
    // There is no last character to look at, and no lone full stop may appear.
    QTest::newRow("empty") << ""
                           << "";
}

void TestComPort::boxText()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(ErrorBox::boxText(message), shown);
}

void TestComPort::applicationTitle_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("title");
    QTest::newRow("plain") << "/usr/bin/keypad-sim"
                           << "keypad-sim";
    QTest::newRow("extension") << "C:/tools/Project1.exe"
                               << "Project1";
    // The title ends at the first dot, not the last, so SIM goes as well. A name in capitals keeps
    // only its first one, while the mixed and lower case names above are left alone.
    QTest::newRow("upper case, two dots") << "/opt/KEYPAD.SIM.EXE"
                                          << "Keypad";
}

void TestComPort::applicationTitle()
{
    QFETCH(QString, program);
    QFETCH(QString, title);
    QCOMPARE(ErrorBox::applicationTitle(program), title);
}

// Creates a QCoreApplication, which provides the event loop without needing a display. The moc
// file is included below because the Q_OBJECT class is declared in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestComPort)
#include "tst_comport.moc"
