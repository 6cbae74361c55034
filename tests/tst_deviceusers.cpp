// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The look for a device's other holders begun ahead of its open: what it
// hands over, when, and to whom.
#include "PtyLine.h"

#include "platform/DeviceUsers.h"

#include <QFile>
#include <QTest>

#include <sys/stat.h>

using namespace keypad;

class TestDeviceUsers : public QObject {
    Q_OBJECT
private slots:
    void lookAheadHandsOverWhatALookFinds_data();
    void lookAheadHandsOverWhatALookFinds();
    void lookAheadIsForItsOwnDeviceOnly();
    void lookAheadTellsNoContextThatIsGone();
};

namespace {

dev_t deviceOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_rdev : 0;
}

} // namespace

void TestDeviceUsers::lookAheadHandsOverWhatALookFinds_data()
{
    QTest::addColumn<bool>("askedBeforeItBegan");
    QTest::addColumn<bool>("askedAfterTheLook");
    QTest::newRow("asked before it began") << true << false;
    QTest::newRow("asked while it looks") << false << false;
    QTest::newRow("asked once it is over") << false << true;
}

void TestDeviceUsers::lookAheadHandsOverWhatALookFinds()
{
    QFETCH(bool, askedBeforeItBegan);
    QFETCH(bool, askedAfterTheLook);
    PtyLine line;
    const dev_t device = deviceOf(line.devicePath());
    QVERIFY(device != 0);
    HoldersLookAhead ahead(line.devicePath());
    if (!askedBeforeItBegan)
        ahead.begin();
    if (askedAfterTheLook)
        QTest::qWait(500); // its answer posted and taken in meanwhile
    QObject context;
    int calls = 0;
    QList<ProcessRef> found{{-1, QStringLiteral("not yet")}};
    QVERIFY(ahead.whenFound(device, &context, [&](QList<ProcessRef> holders) {
        ++calls;
        found = std::move(holders);
    }));
    if (askedAfterTheLook)
        QCOMPARE(calls, 1); // at once
    if (askedBeforeItBegan) {
        QTest::qWait(200);
        QCOMPARE(calls, 0); // nothing is looked at until it begins
        ahead.begin();
        ahead.begin(); // once only
    }
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 10000);
    QCOMPARE(found, otherProcessesHolding(device));
    // Once only.
    QVERIFY(!ahead.whenFound(device, &context, [&](QList<ProcessRef>) { ++calls; }));
    QTest::qWait(50);
    QCOMPARE(calls, 1);
}

void TestDeviceUsers::lookAheadIsForItsOwnDeviceOnly()
{
    PtyLine looked, other;
    HoldersLookAhead ahead(looked.devicePath());
    ahead.begin();
    QObject context;
    bool called = false;
    QVERIFY(!ahead.whenFound(deviceOf(other.devicePath()), &context, [&](QList<ProcessRef>) { called = true; }));
    QTest::qWait(200);
    QVERIFY(!called);
}

void TestDeviceUsers::lookAheadTellsNoContextThatIsGone()
{
    PtyLine line;
    HoldersLookAhead ahead(line.devicePath());
    ahead.begin();
    bool called = false;
    {
        QObject context;
        QVERIFY(ahead.whenFound(deviceOf(line.devicePath()), &context, [&](QList<ProcessRef>) { called = true; }));
    }
    QTest::qWait(500);
    QVERIFY(!called);
}

QTEST_GUILESS_MAIN(TestDeviceUsers)
#include "tst_deviceusers.moc"
