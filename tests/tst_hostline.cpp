// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The virtual line as a host program sees it, through the real program with
// its control channel: hosts on pyserial opening the line at a table of
// settings (what state.line and the line events say of them, and what
// --strict-line lets through), keys pressed with nobody there, what a host
// leaves unread, and whether a host holds the line as hosts come and go.
#include "PyserialHost.h"
#include "RawClient.h"
#include "SimProcess.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

#include <csignal>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

QByteArray compact(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// The simulator on its virtual line, a client of its control channel and a
// watcher of its events.
class Sim {
public:
    explicit Sim(const QStringList &options = {})
        : m_socketPath(m_dir.filePath("kp.sock")), m_sim(QStringList{"--virtual", "--control", m_socketPath} + options),
          m_linePath(m_sim.firstLine()), m_control(m_socketPath), m_watcher(m_socketPath)
    {
        m_watcher.request(R"({"cmd":"watch"})");
        m_watching = m_watcher.next().value("watching").toBool();
    }

    bool up() const { return m_watching && !m_linePath.isEmpty(); }
    const QString &linePath() const { return m_linePath; }
    SimProcess &process() { return m_sim; }

    QJsonObject ask(const QJsonObject &request)
    {
        m_control.request(compact(request));
        return m_control.next();
    }
    QJsonObject state() { return ask({{"cmd", "state"}}); }
    bool press(const QString &key) { return ask({{"cmd", "press"}, {"key", key}}).value("ok").toBool(); }

    // The next event of that name that `accept` takes, skipping the others;
    // empty when none came within 10 s.
    QJsonObject awaitEvent(const QString &name, const std::function<bool(const QJsonObject &)> &accept = {})
    {
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            const QJsonObject e = m_watcher.next(int(std::max<qint64>(1, deadline.remainingTime())));
            if (e.isEmpty())
                break;
            if (e.value("event").toString() == name && (!accept || accept(e)))
                return e;
        }
        return {};
    }
    // The line event that says this of the host, or empty.
    QJsonObject awaitLine(const QString &field, const QJsonValue &value)
    {
        return awaitEvent("line", [&](const QJsonObject &e) { return e.value(field) == value; });
    }
    // Lost bytes reported in one direction, added up until `bytes` or the deadline.
    qint64 awaitLineErrors(const QString &direction, qint64 bytes, QString *reason)
    {
        qint64 lost = 0;
        while (lost < bytes) {
            const QJsonObject e = awaitEvent(
                "line_error", [&](const QJsonObject &e) { return e.value("direction").toString() == direction; });
            if (e.isEmpty())
                break;
            lost += e.value("bytes").toInteger();
            *reason = e.value("reason").toString();
        }
        return lost;
    }

private:
    QTemporaryDir m_dir;
    QString m_socketPath;
    SimProcess m_sim;
    QString m_linePath;
    RawClient m_control;
    RawClient m_watcher;
    bool m_watching = false;
};

QJsonObject pyserial(int baud, int dataBits, const char *parity, int stopBits, bool rtscts = false,
                     bool xonxoff = false)
{
    return {{"baudrate", baud},     {"bytesize", dataBits}, {"parity", parity},
            {"stopbits", stopBits}, {"rtscts", rtscts},     {"xonxoff", xonxoff}};
}

// host_settings as the virtual line can tell them: never the data bits, and
// parity only when it is odd, mark or space.
QJsonObject seen(int baud, const QJsonValue &parity, int stopBits, const char *flow = "none")
{
    return {{"baud", baud}, {"data_bits", QJsonValue()}, {"parity", parity}, {"stop_bits", stopBits}, {"flow", flow}};
}

const QJsonObject kTerminalSettings = pyserial(2400, 8, "N", 1);

} // namespace

class TestHostLine : public QObject {
    Q_OBJECT
private slots:
    void hostSettingsAreReported_data();
    void hostSettingsAreReported();
    void strictLineLosesWhatMismatchedSettingsWould_data();
    void strictLineLosesWhatMismatchedSettingsWould();
    void traceSaysWhenTheSettingsDiffer();
    void keysWithNoHostNeverReachTheNextHost();
    void whatAHostLeftUnreadIsThrownAway();
    void hostBytesSentBeforeClosingAreHandled();
    void hostOpenFollowsOpensAndCloses();
    void unwatchableLineSaysWhyAndServes();
};

void TestHostLine::hostSettingsAreReported_data()
{
    QTest::addColumn<QJsonObject>("host");
    QTest::addColumn<QJsonObject>("reported");
    QTest::addColumn<QJsonValue>("match");
    const QJsonValue unknown;
    QTest::newRow("2400 8N1") << kTerminalSettings << seen(2400, unknown, 1) << unknown;
    QTest::newRow("9600 8N1") << pyserial(9600, 8, "N", 1) << seen(9600, unknown, 1) << QJsonValue(false);
    QTest::newRow("2400 7E1, which looks like 8N1") << pyserial(2400, 7, "E", 1) << seen(2400, unknown, 1) << unknown;
    QTest::newRow("2400 8O1") << pyserial(2400, 8, "O", 1) << seen(2400, "odd", 1) << QJsonValue(false);
    QTest::newRow("2400 8M1") << pyserial(2400, 8, "M", 1) << seen(2400, "mark", 1) << QJsonValue(false);
    QTest::newRow("2400 8N2") << pyserial(2400, 8, "N", 2) << seen(2400, unknown, 2) << QJsonValue(false);
    QTest::newRow("2400 8N1 RTS/CTS") << pyserial(2400, 8, "N", 1, true) << seen(2400, unknown, 1, "rtscts")
                                      << QJsonValue(false);
    QTest::newRow("2400 8N1 XON/XOFF") << pyserial(2400, 8, "N", 1, false, true) << seen(2400, unknown, 1, "xonxoff")
                                       << QJsonValue(false);
    QTest::newRow("250000 8N1") << pyserial(250000, 8, "N", 1) << seen(250000, unknown, 1) << QJsonValue(false);
}

void TestHostLine::hostSettingsAreReported()
{
    QFETCH(QJsonObject, host);
    QFETCH(QJsonObject, reported);
    QFETCH(QJsonValue, match);
    Sim sim;
    QVERIFY(sim.up());
    PyserialHost pyHost;
    QVERIFY(pyHost.open(sim.linePath(), host));
    const QJsonObject event = sim.awaitLine("host_settings", reported);
    QVERIFY2(!event.isEmpty(), compact(sim.state().value("line").toObject()).constData());
    // A pseudo-terminal carries no modem lines: the host's DTR and RTS cannot be seen.
    const QJsonObject expected{{"kind", "virtual"},
                               {"host_open", true},
                               {"host_settings", reported},
                               {"settings_match", match},
                               {"host_dtr", QJsonValue::Null},
                               {"host_rts", QJsonValue::Null},
                               {"also_open_by", QJsonValue::Null}}; // a device line's question
    for (const QString &key : expected.keys())
        QCOMPARE(event.value(key), expected.value(key));
    QCOMPARE(sim.state().value("line").toObject(), expected);
    // Without --strict-line the bytes pass whatever the settings.
    QVERIFY(pyHost.write("$NOP"));
    QCOMPARE(pyHost.read(3, 10), QByteArray("$OK"));
}

void TestHostLine::strictLineLosesWhatMismatchedSettingsWould_data()
{
    QTest::addColumn<QJsonObject>("host");
    QTest::addColumn<QString>("reason"); // empty: nothing is known to differ, so nothing is lost
    QTest::newRow("9600 8N1") << pyserial(9600, 8, "N", 1) << "host at 9600 ??1, terminal at 2400 8N1";
    QTest::newRow("2400 8O1") << pyserial(2400, 8, "O", 1) << "host at 2400 ?O1, terminal at 2400 8N1";
    QTest::newRow("2400 8N2") << pyserial(2400, 8, "N", 2) << "host at 2400 ??2, terminal at 2400 8N1";
    QTest::newRow("2400 8N1 RTS/CTS") << pyserial(2400, 8, "N", 1, true)
                                      << "host at 2400 ??1 rtscts, terminal at 2400 8N1";
    QTest::newRow("2400 7E1, which cannot be told") << pyserial(2400, 7, "E", 1) << "";
    QTest::newRow("2400 8N1") << kTerminalSettings << "";
}

void TestHostLine::strictLineLosesWhatMismatchedSettingsWould()
{
    QFETCH(QJsonObject, host);
    QFETCH(QString, reason);
    Sim sim({"--strict-line"});
    QVERIFY(sim.up());
    PyserialHost pyHost;
    QVERIFY(pyHost.open(sim.linePath(), host));
    if (reason.isEmpty()) {
        QVERIFY(pyHost.write("$NOP"));
        QCOMPARE(pyHost.read(3, 10), QByteArray("$OK"));
        QVERIFY(sim.press("4"));
        QCOMPARE(pyHost.read(1, 10), QByteArray("\x04"));
        return;
    }
    QVERIFY(!sim.awaitLine("settings_match", false).isEmpty());

    // The host's text and presence check are lost on the way in, the key on the way out.
    const QByteArray text("HI$NOP");
    QVERIFY(pyHost.write(text));
    QString said;
    QCOMPARE(sim.awaitLineErrors("rx", text.size(), &said), text.size());
    QCOMPARE(said, reason);
    QVERIFY(sim.press("5"));
    QCOMPARE(sim.awaitLineErrors("tx", 1, &said), 1);
    QCOMPARE(said, reason);
    QCOMPARE(pyHost.read(4, 0.5), QByteArray()); // no "$OK", no key
    const QJsonObject state = sim.state();
    QCOMPARE(state.value("display").toString(), QString());
    const QJsonObject lost = state.value("counters").toObject().value("line_error").toObject();
    QCOMPARE(lost, (QJsonObject{{"rx", text.size()}, {"tx", 1}}));

    // At the terminal's settings again, everything flows.
    QVERIFY(pyHost.ok({{"settings", kTerminalSettings}}));
    QVERIFY(!sim.awaitLine("settings_match", QJsonValue()).isEmpty());
    QVERIFY(pyHost.write("OK$NOP"));
    QCOMPARE(pyHost.read(3, 10), QByteArray("$OK"));
    QVERIFY(sim.ask({{"cmd", "wait"}, {"display", "OK"}}).value("met").toBool());
    QVERIFY(sim.press("7"));
    QCOMPARE(pyHost.read(1, 10), QByteArray("\x07"));
    QCOMPARE(sim.state().value("counters").toObject().value("line_error").toObject(), lost);
}

void TestHostLine::traceSaysWhenTheSettingsDiffer()
{
    Sim sim({"--trace", "--strict-line"});
    QVERIFY(sim.up());
    QVERIFY(sim.press("1")); // nobody there yet
    PyserialHost pyHost;
    QVERIFY(pyHost.open(sim.linePath(), pyserial(9600, 8, "N", 1)));
    QVERIFY(pyHost.write("$NOP"));
    SimProcess &p = sim.process();
    QVERIFY(
        p.waitForStderr(" line_error bytes=4 direction=\"rx\" reason=\"host at 9600 ??1, terminal at 2400 8N1\"\n"));
    const QByteArray trace = p.stderrSoFar();
    QVERIFY2(trace.contains(" dropped 01 |.| direction=\"tx\" reason=\"no host\"\n"), trace.constData());
    QVERIFY2(trace.contains("settings_match=false -- host at 9600 ??1, terminal at 2400 8N1: they differ, a real "
                            "terminal would not understand this host; \"?\" cannot be told on this line: a "
                            "pseudo-terminal keeps no data bits and shows even parity as none"),
             trace.constData());
}

void TestHostLine::keysWithNoHostNeverReachTheNextHost()
{
    Sim sim;
    QVERIFY(sim.up());
    QCOMPARE(sim.state().value("line").toObject().value("host_open"), QJsonValue(false));
    for (const char *key : {"1", "2", "OK"})
        QVERIFY(sim.press(key));
    for (const char *code : {"01", "02", "0B"}) {
        const QJsonObject dropped = sim.awaitEvent("dropped");
        QCOMPARE(compact(dropped), compact({{"event", "dropped"},
                                            {"direction", "tx"},
                                            {"bytes", code},
                                            {"reason", "no host"},
                                            {"seq", dropped.value("seq")}}));
    }
    QCOMPARE(sim.state().value("counters").toObject().value("dropped").toObject(), (QJsonObject{{"rx", 0}, {"tx", 3}}));
    // A host that opens the line as it is, without flushing it first: only
    // the key pressed after it opened.
    HostEnd host(sim.linePath());
    QVERIFY(sim.press("3"));
    QCOMPARE(host.receive(1), QByteArray("\x03"));
    QCOMPARE(host.receiveFor(300), QByteArray());
}

void TestHostLine::whatAHostLeftUnreadIsThrownAway()
{
    Sim sim;
    QVERIFY(sim.up());
    {
        HostEnd first(sim.linePath());
        QVERIFY(!sim.awaitLine("host_open", true).isEmpty());
        // Each answered once its key is on the line.
        for (const char *key : {"4", "5", "6"})
            QVERIFY(sim.press(key));
    } // gone without reading them
    QVERIFY(!sim.awaitLine("host_open", false).isEmpty());
    HostEnd next(sim.linePath());
    QVERIFY(!sim.awaitLine("host_open", true).isEmpty());
    QCOMPARE(next.receiveFor(300), QByteArray());
    QVERIFY(sim.press("9"));
    QCOMPARE(next.receive(1), QByteArray("\x09"));
}

void TestHostLine::hostBytesSentBeforeClosingAreHandled()
{
    Sim sim;
    QVERIFY(sim.up());
    // All of it before the simulator can look: otherwise it may answer while
    // the host is still there, and the kernel throws the answer away at the close.
    const qint64 pid = sim.process().pid();
    QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
    {
        HostEnd host(sim.linePath());
        QVERIFY(host.send("BYE$NOP"));
    }
    QCOMPARE(::kill(pid_t(pid), SIGCONT), 0);
    QVERIFY(sim.ask({{"cmd", "wait"}, {"display", "BYE"}}).value("met").toBool());
    // Its answer found nobody.
    const QJsonObject dropped = sim.awaitEvent("dropped");
    QCOMPARE(dropped.value("bytes").toString(), QString("244F4B"));
    QCOMPARE(dropped.value("reason").toString(), QString("no host"));
}

void TestHostLine::hostOpenFollowsOpensAndCloses()
{
    Sim sim;
    QVERIFY(sim.up());
    const auto hostOpen = [&] { return sim.state().value("line").toObject().value("host_open"); };
    QCOMPARE(hostOpen(), QJsonValue(false));
    // Two opens in a row and one close: a host still holds the line.
    auto first = std::make_unique<HostEnd>(sim.linePath());
    HostEnd second(sim.linePath());
    QVERIFY(!sim.awaitLine("host_open", true).isEmpty());
    first.reset();
    QVERIFY(second.send("$NOP"));
    QCOMPARE(second.receive(3), QByteArray("$OK"));
    QCOMPARE(hostOpen(), QJsonValue(true));
    QVERIFY(sim.press("8"));
    QCOMPARE(second.receive(1), QByteArray("\x08"));
    QCOMPARE(sim.state().value("counters").toObject().value("dropped").toObject().value("tx").toInteger(), 0);

    // A host on pyserial, opened and closed again and again.
    for (int i = 0; i < 3; ++i) {
        PyserialHost pyHost;
        QVERIFY(pyHost.open(sim.linePath(), kTerminalSettings));
        QVERIFY(pyHost.write("$NOP"));
        QCOMPARE(pyHost.read(3, 10), QByteArray("$OK"));
        QVERIFY(pyHost.ok({{"close", true}}));
    }
    QCOMPARE(hostOpen(), QJsonValue(true)); // the second is still there
    second.close();
    QVERIFY(!sim.awaitLine("host_open", false).isEmpty());
    QCOMPARE(hostOpen(), QJsonValue(false));
    QCOMPARE(sim.state().value("line").toObject().value("host_settings"), QJsonValue());
}

// A user who holds all the inotify instances the kernel grants one user (a
// thousand simulators may): the simulator cannot watch its line, says why,
// says host_open null rather than a guess, and still serves the host.
void TestHostLine::unwatchableLineSaysWhyAndServes()
{
    if (::geteuid() != 0)
        QSKIP("needs root to run the simulator as a user of its own");
    SimProcess sim({"--virtual", "--trace"}, SimProcess::offscreen(), KEYPAD_SIM_BINARY, [] {
        // A user nothing else runs as, so that no other test shares its count;
        // the instances are inherited through the exec, so the simulator's own
        // is one too many.
        rlimit files{65536, 65536};
        ::setrlimit(RLIMIT_NOFILE, &files);
        if (::setgroups(0, nullptr) != 0 || ::setgid(61234) != 0 || ::setuid(61234) != 0)
            ::_exit(126);
        while (::inotify_init() >= 0) {
        }
    });
    const QString linePath = sim.firstLine();
    QVERIFY2(!linePath.isEmpty(), sim.stderrSoFar().constData());
    HostEnd host(linePath);
    QVERIFY(host.send("$NOP"));
    QCOMPARE(host.receive(3), QByteArray("$OK"));
    const QByteArray err = sim.stderrSoFar();
    QVERIFY2(err.contains("keypad-sim: warning: --virtual: whether a host holds the line cannot be told (inotify: "
                          "Too many open files (raise /proc/sys/fs/inotify/max_user_instances)); host_open stays "
                          "null\n"),
             err.constData());
    QVERIFY2(err.contains(" line ") && err.contains("host_open=null"), err.constData());
    QVERIFY(!err.contains("host_open=true"));
}

QTEST_GUILESS_MAIN(TestHostLine)
#include "tst_hostline.moc"
