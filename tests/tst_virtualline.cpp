// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The virtual line between two passes of the event loop: what it knows of
// its host when a key's bytes are flushed, and when the host's own bytes
// are announced, right after the host changed something; whether or not
// the host's changes are reported to the master as packets.
#include "line/VirtualLine.h"
#include "link/LineSettings.h"
#include "platform/PseudoTerminal.h"

#include <QScopeGuard>
#include <QTest>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

using namespace keypad;

class TestVirtualLine : public QObject {
    Q_OBJECT
private slots:
    void aFlushSeesTheHostAsItIsNow_data();
    void aFlushSeesTheHostAsItIsNow();
    void justWrittenIsUnreadByTheHost();
};

void TestVirtualLine::aFlushSeesTheHostAsItIsNow_data()
{
    QTest::addColumn<bool>("silentChanges"); // the host cleared EXTPROC: no packet tells
    QTest::addColumn<bool>("hostCloses");
    QTest::addColumn<bool>("byData"); // else by a key's flush
    QTest::newRow("speed changed, reported; a flush") << false << false << false;
    QTest::newRow("speed changed silently; a flush") << true << false << false;
    QTest::newRow("host closed; a flush") << false << true << false;
    QTest::newRow("speed changed, reported; the host's bytes") << false << false << true;
    QTest::newRow("speed changed silently; the host's bytes") << true << false << true;
}

void TestVirtualLine::aFlushSeesTheHostAsItIsNow()
{
    // A key's flush between two passes of the event loop, right after the
    // host did something, or the data event of bytes the host sent after a
    // change: the line's status is the host's as it is then.
    QFETCH(bool, silentChanges);
    QFETCH(bool, hostCloses);
    QFETCH(bool, byData);
    PseudoTerminalPair pair;
    int host = ::open(pair.hostPath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(host >= 0);
    termios tio{};
    ::tcgetattr(host, &tio);
    if (silentChanges) {
        tio.c_lflag &= ~tcflag_t(EXTPROC);
        QCOMPARE(::tcsetattr(host, TCSANOW, &tio), 0);
    }
    VirtualLine line(pair, kLineLimits);
    line.open();
    QTRY_COMPARE(line.status().hostOpen, std::optional<bool>(true));
    QTest::qWait(50); // everything the host did so far is seen
    QCOMPARE(line.status().hostSettings.value_or(LineSettings{}).baud, std::optional<int>(2400));

    if (hostCloses) {
        ::close(host);
        host = -1;
    } else {
        ::cfsetspeed(&tio, B9600);
        QCOMPARE(::tcsetattr(host, TCSANOW, &tio), 0);
    }
    if (byData) {
        std::optional<LineSettings> seen;
        line.onReadyRead([&] { seen = line.status().hostSettings; });
        QCOMPARE(::write(host, "A", 1), ssize_t(1));
        QTRY_VERIFY(seen.has_value());
        QCOMPARE(seen->baud, std::optional<int>(9600));
        ::close(host);
        return;
    }
    line.write("\x05", 1);
    line.flush();
    if (hostCloses)
        QCOMPARE(line.status().hostOpen, std::optional<bool>(false));
    else
        QCOMPARE(line.status().hostSettings.value_or(LineSettings{}).baud, std::optional<int>(9600));
    if (host >= 0)
        ::close(host);
}

// What the panel has just written counts as unread the moment the write is
// done: a replay that is over asks this to know whether it may end, and an
// answer still on its way to the host's queue would be thrown away with the
// line.
void TestVirtualLine::justWrittenIsUnreadByTheHost()
{
    PseudoTerminalPair pair;
    const int host = ::open(pair.hostPath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(host >= 0);
    const auto closeHost = qScopeGuard([host] { ::close(host); });
    // The kernel hands the bytes over on a worker of its own, mostly after
    // the write has returned; a few turns make a lucky one unlikely.
    for (int turn = 0; turn < 20; ++turn) {
        QCOMPARE(::write(pair.masterFd(), "$OK", 3), ssize_t(3));
        QCOMPARE(pair.unreadByHost(), qint64(3));
        char got[8];
        QCOMPARE(::read(host, got, sizeof got), ssize_t(3));
        QCOMPARE(pair.unreadByHost(), qint64(0));
    }
}

QTEST_GUILESS_MAIN(TestVirtualLine)
#include "tst_virtualline.moc"
