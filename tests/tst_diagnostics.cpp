// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// What the built simulator tells a user on standard error when it cannot use
// the line it was given, and when other programs use it too: after the error
// box's own text, the device, the system's reason and who is in the way. Run
// as root, and as an unprivileged user where ownership matters.
#include "PtyLine.h"
#include "RawClient.h"
#include "SimProcess.h"
#include "SystemTests.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray kBadId = "keypad-sim: ie_BadId - Specified comport doesn't exist.\n";
const QByteArray kBusy = "keypad-sim: ie_Open - device already open.\n";

const QStringList kAsNobody{"--reuid=65534", "--regid=65534", "--clear-groups", KEYPAD_SIM_BINARY};

// Puts something at a path in dir; returns the path to give the simulator.
using MakeAt = std::function<QString(const QDir &dir)>;

QString groupName(gid_t gid)
{
    const group *g = ::getgrgid(gid);
    return g ? QString::fromLocal8Bit(g->gr_name) : QString::number(gid);
}

// The lock file a serial program takes for a device: /run/lock/LCK..pts_3.
QString lockFileOf(const QString &device) { return "/run/lock/LCK.." + device.mid(5).replace('/', '_'); }

// Waits until the simulator has said text on standard error; fails with all it said.
#define QVERIFY_SAID(sim, text)                                                                                        \
    QVERIFY2((sim).waitForStderr(text), qPrintable("expected:\n" + QString::fromUtf8(text) + "\ngot:\n"                \
                                                   + QString::fromUtf8((sim).stderrSoFar())))

// A process that holds the device open, took no lock and reads nothing.
class Sleeper {
public:
    explicit Sleeper(const QString &device)
    {
        m_process.start("sh", {"-c", "exec sleep 60 < \"$0\"", device});
        m_process.waitForStarted(10000);
        // Open once its standard input is the device.
        const QString fd0 = QString("/proc/%1/fd/0").arg(m_process.processId());
        QDeadlineTimer deadline(10000);
        while (QFileInfo(fd0).symLinkTarget() != device && !deadline.hasExpired())
            QTest::qWait(10);
    }
    ~Sleeper()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
};

} // namespace

Q_DECLARE_METATYPE(MakeAt)

class TestDiagnostics : public QObject {
    Q_OBJECT
private slots:
    void pathThatIsNoSerialDevice_data();
    void pathThatIsNoSerialDevice();
    void busyDeviceNamesTheLockFilesProcess();
    void busyDeviceNamesTheLocksHolder();
    void otherHoldersAreSaidOnceAndShownInState_data();
    void otherHoldersAreSaidOnceAndShownInState();
    void laterOpenLooksForHoldersAgain();
    void otherBoxesGoToStandardErrorToo();
    void permissionAdviceFitsTheDevice_data();
    void permissionAdviceFitsTheDevice();
    void staleLockFileOfAnotherUserIsNamed();
};

void TestDiagnostics::pathThatIsNoSerialDevice_data()
{
    QTest::addColumn<MakeAt>("make");
    QTest::addColumn<QString>("detail"); // {path} for the path, {dir} for the folder
    QTest::newRow("nothing there") << MakeAt([](const QDir &dir) { return dir.filePath("ttyUSB7"); })
                                   << "cannot open {path}: No such file or directory";
    QTest::newRow("a link to nothing") << MakeAt([](const QDir &dir) {
        return QFile::link(dir.filePath("gone"), dir.filePath("keypad")) ? dir.filePath("keypad") : QString();
    }) << "cannot open {path}: No such file or directory (it is a link to {dir}/gone, which does not exist)";
    QTest::newRow("a directory") << MakeAt([](const QDir &dir) {
        return dir.mkdir("tty") ? dir.filePath("tty") : QString();
    }) << "cannot open {path}: it is a directory, not a serial device";
    QTest::newRow("a regular file") << MakeAt([](const QDir &dir) {
        QFile f(dir.filePath("ttyS9"));
        return f.open(QIODevice::WriteOnly) ? f.fileName() : QString();
    }) << "cannot open {path}: it is a regular file, not a serial device";
    QTest::newRow("a FIFO") << MakeAt([](const QDir &dir) {
        return ::mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0600) == 0 ? dir.filePath("fifo")
                                                                                        : QString();
    }) << "cannot open {path}: it is a FIFO (named pipe), not a serial device";
    QTest::newRow("/dev/null") << MakeAt([](const QDir &) { return QString("/dev/null"); })
                               << "cannot open {path}: it is a device, but not a serial one (no terminal)";
}

void TestDiagnostics::pathThatIsNoSerialDevice()
{
    // The box says what the component always said; standard error says what is there.
    QFETCH(MakeAt, make);
    QFETCH(QString, detail);
    QTemporaryDir dir;
    const QString path = make(QDir(dir.path()));
    QVERIFY(!path.isEmpty());
    SimProcess sim({path});
    QVERIFY_SAID(sim,
                 kBadId + "keypad-sim: " + detail.replace("{path}", path).replace("{dir}", dir.path()).toUtf8() + '\n');
}

void TestDiagnostics::busyDeviceNamesTheLockFilesProcess()
{
    PtyLine line;
    SimProcess holder({line.devicePath()});
    QDeadlineTimer up(10000); // it holds the port once it answers
    while (!up.hasExpired()) {
        line.send("$NOP");
        if (line.receive(3, 100) == "$OK")
            break;
    }
    SimProcess sim({line.devicePath()});
    QVERIFY_SAID(sim, kBusy
                          + QString("keypad-sim: cannot open %1: it is in use: locked by process %2 (keypad-sim) "
                                    "(lock file %3)\n")
                                .arg(line.devicePath())
                                .arg(holder.pid())
                                .arg(lockFileOf(line.devicePath()))
                                .toUtf8());
}

void TestDiagnostics::busyDeviceNamesTheLocksHolder()
{
    // A program that locks the device it opened, without a lock file: here
    // this test itself.
    PtyLine line;
    const int fd = ::open(QFile::encodeName(line.devicePath()).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    SimProcess sim({line.devicePath()});
    QVERIFY_SAID(sim, kBusy
                          + QString("keypad-sim: cannot open %1: it is in use: locked by process %2 "
                                    "(tst_diagnostics)\n")
                                .arg(line.devicePath())
                                .arg(::getpid())
                                .toUtf8());
    ::close(fd);
}

void TestDiagnostics::otherHoldersAreSaidOnceAndShownInState_data()
{
    QTest::addColumn<bool>("sleeper");
    // This test holds both sides of the pseudo-terminal: it is the line's
    // owner, as socat is of its pairs, and no stranger.
    QTest::newRow("only the pair's owner") << false;
    QTest::newRow("another program too") << true;
}

void TestDiagnostics::otherHoldersAreSaidOnceAndShownInState()
{
    QFETCH(bool, sleeper);
    PtyLine line;
    std::unique_ptr<Sleeper> other;
    QJsonArray expected;
    if (sleeper) {
        other = std::make_unique<Sleeper>(line.devicePath());
        expected.append(QJsonObject{{"pid", other->pid()}, {"command", "sleep"}});
    }
    QTemporaryDir dir;
    const QString socket = dir.filePath("kp.sock");
    SimProcess sim({"--control", socket, line.devicePath()});
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 10000);
    RawClient client(socket);
    // Unknown (null) until the look begun at the start is over; then the list.
    QJsonValue openBy;
    QTRY_VERIFY_WITH_TIMEOUT(client.request(R"({"cmd":"state"})")
                                 && !(openBy = client.next().value("line").toObject().value("also_open_by")).isNull(),
                             10000);
    QCOMPARE(openBy.toArray(), expected);

    // It carries on, and says it no more than once.
    line.send("$NOP");
    QCOMPARE(line.receive(3), QByteArray("$OK"));
    QVERIFY(client.request(R"({"cmd":"press","key":"OK"})"));
    QVERIFY(client.next().value("ok").toBool());
    QCOMPARE(line.receive(1), QByteArray("\x0b"));
    QCOMPARE(sim.stop(), 0);
    const QByteArray notice = QString(
                                  "keypad-sim: %1 is also open in process %2 (sleep), which took no lock on it: "
                                  "the simulator carries on, but the two share what the line brings\n")
                                  .arg(line.devicePath())
                                  .arg(other ? other->pid() : 0)
                                  .toUtf8();
    QCOMPARE(sim.stderrSoFar().count(notice), sleeper ? 1 : 0);
    QVERIFY2(sleeper || !sim.stderrSoFar().contains("also open"), sim.stderrSoFar().constData());
}

void TestDiagnostics::laterOpenLooksForHoldersAgain()
{
    // Who holds the device is first looked for as the program starts; an open
    // that comes later (here a click once the lock is gone) must say who holds
    // it then, not who did at the start.
    PtyLine line;
    const int fd = ::open(QFile::encodeName(line.devicePath()).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    QTemporaryDir dir;
    const QString socket = dir.filePath("kp.sock");
    SimProcess sim({"--control", socket, line.devicePath()});
    QVERIFY_SAID(sim, kBusy);
    Sleeper other(line.devicePath());
    ::close(fd);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 10000);
    RawClient client(socket);
    QVERIFY(client.request(R"({"cmd":"dismiss"})"));
    QVERIFY(client.next().value("ok").toBool());
    QVERIFY(client.request(R"({"cmd":"press","key":"OK"})"));
    QVERIFY(client.next().value("ok").toBool());
    QCOMPARE(line.receive(1), QByteArray("\x0b"));
    QVERIFY(client.request(R"({"cmd":"state"})"));
    const QJsonArray expected{QJsonObject{{"pid", other.pid()}, {"command", "sleep"}}};
    QCOMPARE(client.next().value("line").toObject().value("also_open_by").toArray(), expected);
    QCOMPARE(sim.stop(), 0);
}

void TestDiagnostics::otherBoxesGoToStandardErrorToo()
{
    // A host that asks and asks but never reads the answers, then goes away.
    PtyLine line;
    SimProcess sim({line.devicePath()});
    QByteArray asks;
    for (int i = 0; i < 512; ++i)
        asks += "$NOP";
    QDeadlineTimer deadline(10000);
    while (!sim.stderrSoFar().contains("Output buffer") && !deadline.hasExpired())
        line.send(asks, 100);
    QVERIFY_SAID(sim, QString("keypad-sim: Output buffer too small for block.\nkeypad-sim: %1: the output buffer "
                              "holds 4096 of its 4096 bytes, which the host has not taken yet, and has no room for "
                              "1 more\n")
                          .arg(line.devicePath())
                          .toUtf8());
}

void TestDiagnostics::permissionAdviceFitsTheDevice_data()
{
    QTest::addColumn<gid_t>("group");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("advice"); // {group}: the group's name
    QTest::addColumn<QString>("shownMode");
    const QString owner =
        "it belongs to root (group {group}, %1) and joining its group would not let you in: a udev "
        "rule or the device's owner must grant you access";
    QTest::newRow("its group may read and write") << gid_t(20) << 0660
                                                  << "add your user to its group {group} (sudo usermod -aG {group} "
                                                     "$USER) and log in again"
                                                  << "crw-rw----";
    QTest::newRow("only its owner may") << gid_t(0) << 0600 << owner.arg("crw-------") << "crw-------";
    QTest::newRow("root's group may") << gid_t(0) << 0660 << owner.arg("crw-rw----") << "crw-rw----";
    QTest::newRow("its group may only write") << gid_t(5) << 0620 << owner.arg("crw--w----") << "crw--w----";
}

void TestDiagnostics::permissionAdviceFitsTheDevice()
{
    QFETCH(gid_t, group);
    QFETCH(int, mode);
    QFETCH(QString, advice);
    QFETCH(QString, shownMode);
    if (!systemTestsAllowed())
        QSKIP(kSystemTestsSkipped);
    if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("needs root and setpriv to run the simulator as an unprivileged user");
    PtyLine line;
    const QByteArray native = QFile::encodeName(line.devicePath());
    QCOMPARE(::chown(native.constData(), 0, group), 0);
    QCOMPARE(::chmod(native.constData(), mode_t(mode)), 0);
    SimProcess sim(kAsNobody + QStringList{line.devicePath()}, SimProcess::offscreen(), "setpriv");
    advice.replace("{group}", groupName(group));
    QVERIFY_SAID(sim, QString("keypad-sim: Permission denied - cannot open %1; %2.\n"
                              "keypad-sim: cannot open %1: Permission denied (owner root, group %3, mode %4)\n")
                          .arg(line.devicePath(), advice, groupName(group), shownMode)
                          .toUtf8());
}

void TestDiagnostics::staleLockFileOfAnotherUserIsNamed()
{
    // A lock file that root's killed run left behind: the port would remove
    // it, were it not root's in a directory where only owners remove files.
    if (!systemTestsAllowed())
        QSKIP(kSystemTestsSkipped);
    if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("needs root and setpriv to run the simulator as an unprivileged user");
    PtyLine line;
    QCOMPARE(::chmod(QFile::encodeName(line.devicePath()).constData(), 0666), 0);
    const QString lock = lockFileOf(line.devicePath());
    QFile pidMax("/proc/sys/kernel/pid_max");
    QVERIFY(pidMax.open(QIODevice::ReadOnly));
    const qint64 gone = pidMax.readAll().trimmed().toLongLong() + 1; // no process can have it
    {
        QFile f(lock);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray::number(gone).rightJustified(10, ' ') + '\n');
    }
    const auto removeLock = qScopeGuard([&] { QFile::remove(lock); });
    SimProcess sim(kAsNobody + QStringList{line.devicePath()}, SimProcess::offscreen(), "setpriv");
    QVERIFY_SAID(sim, kBusy
                          + QString("keypad-sim: cannot open %1: it is in use: its lock file %2 names process %3, "
                                    "which no longer runs, and is not this user's to remove (sudo rm %2)\n")
                                .arg(line.devicePath(), lock)
                                .arg(gone)
                                .toUtf8());
}

QTEST_GUILESS_MAIN(TestDiagnostics)
#include "tst_diagnostics.moc"
