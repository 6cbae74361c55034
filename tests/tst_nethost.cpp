// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The built simulator on its network line, with real hosts: pyserial's
// socket:// and rfc2217:// clients, plain TCP connections and socat. What a
// host sees (presence check, every byte value, keys, settings and modem
// lines), one host at a time, sessions that come and go around a panel that
// keeps its state, keys for nobody, pacing and the trace.
#include "NetSim.h"
#include "PyserialHost.h"
#include "Rfc2217Bytes.h"
#include "TcpHost.h"

#include "link/LineSettings.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

using namespace rfc2217bytes;

class TestNetHost : public QObject {
    Q_OBJECT
private slots:
    void firstLineIsTheHostsUrl_data();
    void firstLineIsTheHostsUrl();
    void pyserialPresenceEveryByteAndKeys_data();
    void pyserialPresenceEveryByteAndKeys();
    void hostSettingsOverRfc2217_data();
    void hostSettingsOverRfc2217();
    void modemLinesOverRfc2217();
    void secondHostRefusedWhileTheFirstWorks();
    void reconnectKeepsThePanel();
    void keysWithNobodyConnectedReachNobody();
    void hostDoneSendingThroughSocat();
    void pacedOverTheNetwork();
    void traceOverTheNetwork();
    void resetDropsWhatTheHostSentBefore_data();
    void strictLineJudgesEachByteBySettingsWhereItStands_data();
    void strictLineJudgesEachByteBySettingsWhereItStands();
    void resetDropsWhatTheHostSentBefore();
    void resetKeepsTheTelnetCommandItCuts();
};

void TestNetHost::firstLineIsTheHostsUrl_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("warning");
    QTest::newRow("--tcp PORT") << QStringList{"--tcp", "0"} << R"(socket://127\.0\.0\.1:\d+)" << false;
    QTest::newRow("--rfc2217 PORT") << QStringList{"--rfc2217", "0"} << R"(rfc2217://127\.0\.0\.1:\d+)" << false;
    QTest::newRow("another loopback address")
        << QStringList{"--tcp", "127.0.0.2:0"} << R"(socket://127\.0\.0\.2:\d+)" << false;
    QTest::newRow("IPv6 loopback") << QStringList{"--rfc2217", "[::1]:0"} << R"(rfc2217://\[::1\]:\d+)" << false;
    // Reachable from elsewhere: said so. (Only reached here through loopback.)
    // The URL names an address a client can connect to.
    QTest::newRow("every address") << QStringList{"--tcp", "0.0.0.0:0"} << R"(socket://127\.0\.0\.1:\d+)" << true;
}

void TestNetHost::firstLineIsTheHostsUrl()
{
    QFETCH(QStringList, args);
    QFETCH(QString, url);
    QFETCH(bool, warning);
    NetSim rig(args);
    if (rig.url.isEmpty() && args.last().startsWith("[::1]") && rig.sim.stderrSoFar().contains("cannot"))
        QSKIP("no IPv6 loopback on this machine");
    QVERIFY2(QRegularExpression("^" + url + "$").match(rig.url).hasMatch(), qPrintable(rig.url));
    // Printed once the control socket is ready too.
    QCOMPARE(rig.state().value("ok").toBool(), true);
    QCOMPARE(rig.state().value("port").toObject().value("name").toString(), rig.url);
    QString reachable = rig.url;
    reachable.replace("0.0.0.0", "127.0.0.1");
    TcpHost host(reachable);
    QVERIFY(host.isOpen());
    QVERIFY(host.send("$NOP"));
    QVERIFY(host.receiveUntil("$OK"));
    const QByteArray err = rig.sim.stderrSoFar();
    QCOMPARE(err.contains("anyone who can reach it can drive the panel"), warning);
    if (warning)
        QVERIFY(err.contains("--tcp listens on 0.0.0.0:" + rig.url.section(':', -1).toLatin1()));
    QCOMPARE(rig.sim.stop(), 0);
}

void TestNetHost::pyserialPresenceEveryByteAndKeys_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QJsonValue>("settingsMatch");
    QTest::addColumn<QStringList>("extra");
    const QJsonValue unknown(QJsonValue::Null);
    const QStringList strict{"--strict-line"};
    QTest::newRow("socket://") << "--tcp"
                               << "tcp" << unknown << QStringList{};
    QTest::newRow("rfc2217://") << "--rfc2217"
                                << "rfc2217" << QJsonValue(true) << QStringList{};
    // Settings never told are no reason to lose bytes; settings told and
    // equal neither.
    QTest::newRow("socket://, --strict-line") << "--tcp"
                                              << "tcp" << unknown << strict;
    QTest::newRow("rfc2217://, --strict-line") << "--rfc2217"
                                               << "rfc2217" << QJsonValue(true) << strict;
}

void TestNetHost::pyserialPresenceEveryByteAndKeys()
{
    QFETCH(QString, option);
    QFETCH(QString, kind);
    QFETCH(QJsonValue, settingsMatch);
    QFETCH(QStringList, extra);
    NetSim rig({option, "0"}, extra);
    Watcher watcher(rig.socketPath);
    PyserialHost host;
    QVERIFY(host.open(rig.url, 2400));
    QVERIFY(host.write("$NOP"));
    QCOMPARE(host.read(3), QByteArray("$OK"));

    // Every byte value reaches the panel as it was sent, FF included.
    QVERIFY(host.write(all256()));
    QByteArray received;
    while (received.size() < 4 + 256) {
        const QJsonObject e = watcher.next("received");
        QVERIFY(!e.isEmpty());
        received += QByteArray::fromHex(e.value("bytes").toString().toLatin1());
    }
    QCOMPARE(received, "$NOP" + all256());

    // Every key's code reaches the host, in the order pressed.
    for (const char *key : {"1", "2", "3", "4", "5", "6", "7", "8", "9", "<", "0", "OK"})
        QVERIFY(rig.press(key));
    QCOMPARE(host.read(12), QByteArray::fromHex("0102030405060708090A000B"));

    const QJsonObject line = rig.line();
    QCOMPARE(line.value("kind").toString(), kind);
    QCOMPARE(line.value("host_open"), QJsonValue(true));
    // A raw byte stream tells nothing of the host's port; RFC 2217 tells all of it.
    QCOMPARE(line.value("settings_match"), settingsMatch);
    if (settingsMatch.isNull()) {
        QCOMPARE(line.value("host_settings"), QJsonValue(QJsonValue::Null));
        QCOMPARE(line.value("host_dtr"), QJsonValue(QJsonValue::Null));
        QCOMPARE(line.value("host_rts"), QJsonValue(QJsonValue::Null));
    }
    QVERIFY(host.close());
    QVERIFY(rig.waitForLine([](const QJsonObject &l) { return l.value("host_open") == QJsonValue(false); }));
    QCOMPARE(rig.sim.stop(), 0);
}

void TestNetHost::hostSettingsOverRfc2217_data()
{
    QTest::addColumn<bool>("strict");
    QTest::newRow("reported") << false;
    QTest::newRow("--strict-line") << true;
}

void TestNetHost::hostSettingsOverRfc2217()
{
    QFETCH(bool, strict);
    NetSim rig({"--rfc2217", "0"}, strict ? QStringList{"--strict-line"} : QStringList{});
    Watcher watcher(rig.socketPath);
    PyserialHost host;
    QVERIFY(host.open(rig.url, 9600));
    // Every field told, as pyserial sets them all at open.
    const QJsonObject at9600{{"baud", 9600}, {"data_bits", 8}, {"parity", "none"}, {"stop_bits", 1}, {"flow", "none"}};
    QJsonObject e;
    do {
        e = watcher.next("line");
    } while (!e.isEmpty() && e.value("host_settings") != at9600);
    QCOMPARE(e.value("kind").toString(), "rfc2217");
    QCOMPARE(e.value("settings_match"), QJsonValue(false));
    QCOMPARE(rig.line().value("host_settings").toObject(), at9600);
    QCOMPARE(rig.line().value("settings_match"), QJsonValue(false));

    QVERIFY(host.write("$NOP"));
    if (strict) {
        // Lost as between two mismatched UARTs, and said so; nothing answers.
        const QJsonObject lost = watcher.next("line_error");
        QCOMPARE(lost.value("direction").toString(), "rx");
        QVERIFY2(lost.value("reason").toString().contains("host at 9600 8N1"),
                 qPrintable(lost.value("reason").toString()));
        QCOMPARE(host.read(3, 0.5), QByteArray());
        QVERIFY(rig.state().value("display").toString().trimmed().isEmpty());
    } else {
        QCOMPARE(host.read(3), QByteArray("$OK"));
    }

    QVERIFY(host.setSettings({{"baudrate", 2400}}));
    QVERIFY(rig.waitForLine([](const QJsonObject &l) { return l.value("settings_match") == QJsonValue(true); }));
    QVERIFY(host.write("$NOP"));
    QCOMPARE(host.read(3), QByteArray("$OK"));
    QCOMPARE(rig.sim.stop(), 0);
}

void TestNetHost::modemLinesOverRfc2217()
{
    NetSim rig({"--rfc2217", "0"});
    PyserialHost host;
    QVERIFY(host.open(rig.url, 2400));
    // The terminal raises DTR and RTS: through a null-modem cable the host
    // sees DSR and CD, and CTS.
    QCOMPARE(host.modem("cts"), QJsonValue(true));
    QCOMPARE(host.modem("dsr"), QJsonValue(true));
    QCOMPARE(host.modem("cd"), QJsonValue(true));
    QCOMPARE(host.modem("ri"), QJsonValue(false));
    // The host's own lines, as it sets them.
    for (const auto &[dtr, rts] : {std::pair{false, true}, std::pair{true, false}, std::pair{false, false}}) {
        QVERIFY(host.setModem("dtr", dtr));
        QVERIFY(host.setModem("rts", rts));
        QVERIFY(rig.waitForLine([dtr, rts](const QJsonObject &l) {
            return l.value("host_dtr") == QJsonValue(dtr) && l.value("host_rts") == QJsonValue(rts);
        }));
    }
    QCOMPARE(rig.sim.stop(), 0);
}

void TestNetHost::secondHostRefusedWhileTheFirstWorks()
{
    NetSim rig({"--tcp", "0"});
    Watcher watcher(rig.socketPath);
    TcpHost first(rig.url);
    QVERIFY(first.send("$NOP"));
    QCOMPARE(first.receive(3), QByteArray("$OK"));
    TcpHost second(rig.url);
    QVERIFY(second.closedByPeer());
    const QJsonObject refused = watcher.next("refused");
    QCOMPARE(refused.value("reason").toString(), "another host holds the line");
    QVERIFY(refused.value("peer").toString().startsWith("127.0.0.1:"));
    QCOMPARE(rig.line().value("host_open"), QJsonValue(true));
    QVERIFY(first.send("$NOP"));
    QCOMPARE(first.receive(3), QByteArray("$OK"));
    QVERIFY(rig.press("5"));
    QCOMPARE(first.receive(1), QByteArray("\x05"));
    QCOMPARE(rig.sim.stop(), 0);
}

void TestNetHost::reconnectKeepsThePanel()
{
    NetSim rig({"--tcp", "0"});
    {
        TcpHost first(rig.url);
        QVERIFY(first.send("HELLO$L21"));
        QVERIFY(rig.waitForDisplay("HELLO"));
    }
    QVERIFY(rig.waitForLine([](const QJsonObject &l) { return l.value("host_open") == QJsonValue(false); }));
    const QJsonObject after = rig.state();
    QCOMPARE(after.value("display").toString(), "           HELLO");
    QCOMPARE(after.value("lamps").toObject().value("upper").toObject().value("lit"), QJsonValue(true));
    QCOMPARE(after.value("error_box"), QJsonValue(QJsonValue::Null));
    QCOMPARE(after.value("port").toObject().value("open"), QJsonValue(true));

    TcpHost next(rig.url);
    QVERIFY(next.send("$NOP"));
    QCOMPARE(next.receive(3), QByteArray("$OK"));
    QVERIFY(next.send("!"));
    QVERIFY(rig.waitForDisplay("HELLO!"));
    QCOMPARE(rig.state().value("lamps").toObject().value("upper").toObject().value("lit"), QJsonValue(true));
    QCOMPARE(rig.sim.stop(), 0);
}

void TestNetHost::keysWithNobodyConnectedReachNobody()
{
    NetSim rig({"--rfc2217", "0"});
    Watcher watcher(rig.socketPath);
    QVERIFY(rig.press("1"));
    QVERIFY(rig.press("2"));
    for (const char *bytes : {"01", "02"}) {
        const QJsonObject dropped = watcher.next("dropped");
        QCOMPARE(dropped.value("direction").toString(), "tx");
        QCOMPARE(dropped.value("bytes").toString(), bytes);
        QCOMPARE(dropped.value("reason").toString(), "no host");
    }
    QCOMPARE(rig.state().value("error_box"), QJsonValue(QJsonValue::Null));

    PyserialHost host;
    QVERIFY(host.open(rig.url, 2400));
    QCOMPARE(host.read(1, 0.3), QByteArray());
    QVERIFY(rig.press("3"));
    QCOMPARE(host.read(1), QByteArray("\x03"));
    QCOMPARE(rig.sim.stop(), 0);
}

void TestNetHost::hostDoneSendingThroughSocat()
{
    NetSim rig({"--tcp", "0"});
    QProcess socat;
    socat.start("socat", {"-t", "5", "-", "TCP:127.0.0.1:" + rig.url.section(':', -1)});
    QVERIFY(socat.waitForStarted(10000));
    socat.write("HI$NOP");
    socat.closeWriteChannel(); // socat then stops sending, and reads on for its answer
    QVERIFY(socat.waitForFinished(20000));
    QCOMPARE(socat.readAllStandardOutput(), QByteArray("$OK"));
    QVERIFY(rig.waitForDisplay("HI"));
    QVERIFY(rig.waitForLine([](const QJsonObject &l) { return l.value("host_open") == QJsonValue(false); }));
    QCOMPARE(rig.sim.stop(), 0);
}

void TestNetHost::pacedOverTheNetwork()
{
    NetSim rig({"--tcp", "0"}, {"--pace"});
    TcpHost host(rig.url);
    QVERIFY(host.send("$NOP"));
    QCOMPARE(host.receive(3), QByteArray("$OK"));
    // The last reply cannot be complete before every byte of the asks has
    // crossed a 2400 baud line, and every byte of the replies after it.
    const QByteArray asks = QByteArray("$NOP").repeated(30);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(host.send(asks));
    QCOMPARE(host.receive(90, 20000), QByteArray("$OK").repeated(30));
    QVERIFY2(clock.nsecsElapsed() >= asks.size() * keypad::kCharacterNs, qPrintable(QString::number(clock.elapsed())));
    // Keys too: twelve presses take twelve characters' time to arrive.
    clock.restart();
    for (int i = 0; i < 12; ++i)
        QVERIFY(rig.press("OK"));
    QCOMPARE(host.receive(12, 20000), QByteArray(12, '\x0b'));
    QVERIFY(clock.nsecsElapsed() >= 11 * keypad::kCharacterNs);
    QCOMPARE(rig.sim.stop(), 0);
}

void TestNetHost::traceOverTheNetwork()
{
    NetSim rig({"--rfc2217", "0"}, {"--trace"});
    PyserialHost host;
    QVERIFY(host.open(rig.url, 9600));
    QVERIFY(host.write("$NOP"));
    QCOMPARE(host.read(3), QByteArray("$OK"));
    QVERIFY(host.close());
    QVERIFY(rig.sim.waitForStderr("host_open=false"));
    QCOMPARE(rig.sim.stop(), 0);
    const QByteArray trace = rig.sim.stderrSoFar();
    QVERIFY(trace.contains(" received 24 4E 4F 50 |$NOP|\n"));
    QVERIFY(trace.contains(" sent 4B |K|\n"));
    static const QRegularExpression connected(
        R"(\d+ line also_open_by=null host_dtr=(true|false|null) host_open=true host_rts=\S+ host_settings=\{"baud":9600,[^\n]*kind="rfc2217" settings_match=false -- [^\n]*they differ[^\n]*\n)");
    QVERIFY2(connected.match(QString::fromUtf8(trace)).hasMatch(), trace.constData());
}

void TestNetHost::resetDropsWhatTheHostSentBefore_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<bool>("paced");
    QTest::newRow("tcp, host not reading") << "--tcp" << false;
    QTest::newRow("tcp, paced") << "--tcp" << true;
    QTest::newRow("rfc2217, host not reading") << "--rfc2217" << false;
    QTest::newRow("rfc2217, paced") << "--rfc2217" << true;
}

void TestNetHost::resetDropsWhatTheHostSentBefore()
{
    QFETCH(QString, option);
    QFETCH(bool, paced);
    NetSim rig({option, "0"}, paced ? QStringList{"--pace"} : QStringList{});
    // A host that reads no answers holds the simulator's reading up once
    // they have filled every buffer toward it; a paced line holds it up anyway.
    TcpHost host(rig.url, LineEnd::Waiting::PollOnly, 4096);
    QVERIFY(host.isOpen());
    // Presence checks until nobody takes any more of them: the simulator's
    // queues and the kernel's on both sides are full of them.
    const QByteArray asks = QByteArray("$NOP").repeated(16 * 1024);
    qint64 sent = 0;
    for (;;) {
        const ssize_t n = ::send(host.fd(), asks.constData(), size_t(asks.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += n; // a check cut short here is finished by the next, or by the reset
            continue;
        }
        QVERIFY(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        pollfd p{host.fd(), POLLOUT, 0};
        if (::poll(&p, 1, 1000) == 0)
            break; // nothing taken for a second: held up
    }
    qInfo("%lld bytes sent before the reset", sent);
    QVERIFY2(sent > 1024 * 1024, qPrintable(QString::number(sent)));

    Watcher watcher(rig.socketPath);
    QVERIFY(rig.ask(R"({"cmd":"reset"})").value("ok").toBool());
    QVERIFY(!watcher.next("reset").isEmpty());
    // Afterwards the first command handled is the first one sent after the
    // reset, and the presence check behind it is answered.
    QVERIFY(host.send("$L21$NOP"));
    QCOMPARE(watcher.next("command").value("text").toString(), "$L21");
    QCOMPARE(watcher.next("command").value("text").toString(), "$NOP");
    QVERIFY(host.receiveUntil("$OK", 20000));
    QCOMPARE(rig.state().value("lamps").toObject().value("upper").toObject().value("lit").toBool(), true);
    QCOMPARE(rig.sim.stop(), 0);
}

void TestNetHost::resetKeepsTheTelnetCommandItCuts()
{
    NetSim rig({"--rfc2217", "0"}, {"--pace"});
    TcpHost host(rig.url);
    QVERIFY(host.isOpen());
    QVERIFY(host.send(neg(kWill, kComPortOption)));
    QVERIFY(rig.waitForLine([](const QJsonObject &l) { return !l.value("host_settings").isNull(); }));
    // Text the paced line is still busy with, and after it the first half of
    // a SET-BAUDRATE: both from before the reset.
    QVERIFY(host.send(QByteArray(16 * 1024, 'A') + QByteArray("\xFF\xFA\x2C\x01\x00\x00", 6)));
    Watcher watcher(rig.socketPath);
    QVERIFY(rig.ask(R"({"cmd":"reset"})").value("ok").toBool());
    QVERIFY(!watcher.next("reset").isEmpty());
    // Its second half after it ends the command, and is no text.
    QVERIFY(host.send("\x25\x80\xFF\xF0$NOP"));
    QByteArray back;
    while (!back.endsWith("$OK") && host.receiveSome(back, 20000))
        ;
    QVERIFY2(back.contains(ans(comport::kSetBaudRate, be32(9600))), back.toHex(' ').constData());
    QVERIFY2(back.endsWith("$OK"), back.toHex(' ').constData());
    QCOMPARE(rig.line().value("host_settings").toObject().value("baud").toInt(), 9600);
    QCOMPARE(rig.state().value("display").toString().trimmed(), QString());
    QCOMPARE(rig.sim.stop(), 0);
}

namespace {

QByteArray setBaud(quint32 baud) { return cmd(comport::kSetBaudRate, be32(baud)); }

// The events a host's settings change, the bytes lost to them and the
// commands handled, in a line each: "line 9600 false", "line_error rx 4",
// "command $NOP".
QString eventLine(const QJsonObject &e)
{
    const QString name = e.value("event").toString();
    if (name == "line")
        return QStringLiteral("line %1 %2")
            .arg(e.value("host_settings").toObject().value("baud").toInt())
            .arg(e.value("settings_match").toBool() ? "true" : "false");
    if (name == "line_error")
        return QStringLiteral("line_error %1 %2").arg(e.value("direction").toString()).arg(e.value("bytes").toInt());
    if (name == "command")
        return "command " + e.value("text").toString();
    return {};
}

} // namespace

void TestNetHost::strictLineJudgesEachByteBySettingsWhereItStands_data()
{
    // Each row's bytes go in one TCP segment, from a host at the terminal's
    // own 2400 8N1 and back there by its end.
    QTest::addColumn<QByteArray>("segment");
    QTest::addColumn<QStringList>("events");
    QTest::newRow("sent at 9600, then 2400") << setBaud(9600) + "$NOP" + setBaud(2400)
                                             << QStringList{"line 9600 false", "line_error rx 4", "line 2400 true"};
    QTest::newRow("sent at 2400, then 9600, then 2400")
        << "$NOP" + setBaud(9600) + "$L21" + setBaud(2400)
        << QStringList{"line 9600 false", "line_error rx 4", "line 2400 true", "command $NOP"};
    QTest::newRow("9600 and 2400 with nothing between, then sent")
        << setBaud(9600) + setBaud(2400) + "$NOP" << QStringList{"command $NOP"};
}

void TestNetHost::strictLineJudgesEachByteBySettingsWhereItStands()
{
    QFETCH(QByteArray, segment);
    QFETCH(QStringList, events);
    NetSim rig({"--rfc2217", "0"}, {"--strict-line"});
    TcpHost host(rig.url);
    QVERIFY(host.isOpen());
    Watcher watcher(rig.socketPath);
    QVERIFY(host.send(neg(kWill, kComPortOption) + setBaud(2400) + cmd(comport::kSetDataSize, byte(8))
                      + cmd(comport::kSetParity, byte(1)) + cmd(comport::kSetStopSize, byte(1))
                      + cmd(comport::kSetControl, byte(1)) + cmd(comport::kSetControl, byte(14))));
    QVERIFY(rig.waitForLine([](const QJsonObject &l) { return l.value("settings_match") == QJsonValue(true); }));
    QJsonObject e;
    do
        e = watcher.next("line");
    while (!e.isEmpty() && e.value("settings_match") != QJsonValue(true));
    QVERIFY(!e.isEmpty());

    QCOMPARE(::send(host.fd(), segment.constData(), size_t(segment.size()), MSG_NOSIGNAL), ssize_t(segment.size()));
    QVERIFY(host.send("$L10$NOP")); // at 2400: handled and answered, whatever came before
    QStringList seen;
    const QDeadlineTimer deadline(10000);
    while (!seen.contains("command $L10") || seen.last() != "command $NOP") {
        QVERIFY2(!deadline.hasExpired(), qPrintable(seen.join(", ")));
        const QString line = eventLine(watcher.client.next(int(std::max<qint64>(1, deadline.remainingTime()))));
        if (!line.isEmpty())
            seen << line;
    }
    const QStringList expected = events + QStringList{"command $L10", "command $NOP"};
    QCOMPARE(seen, expected);
    const int answers = int(events.count("command $NOP")) + 1;
    QByteArray back;
    while (back.count("$OK") < answers && host.receiveSome(back))
        ;
    QCOMPARE(back.count("$OK"), answers);
    QCOMPARE(rig.sim.stop(), 0);
}

QTEST_GUILESS_MAIN(TestNetHost)
#include "tst_nethost.moc"
