// The built simulator on its network line, with real hosts: pyserial's
// socket:// and rfc2217:// clients, plain TCP connections and socat. What a
// host sees (presence check, every byte value, keys, settings and modem
// lines), one host at a time, sessions that come and go around a panel that
// keeps its state, keys for nobody, and input meant to break it.
#include "PyHost.h"
#include "RawClient.h"
#include "Rfc2217Bytes.h"
#include "SimProcess.h"
#include "TcpHost.h"

#include "link/LineSettings.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace rfc2217bytes;

namespace {

// A simulator on a network line with its control socket in a fresh directory.
struct Rig {
    explicit Rig(const QStringList &line, const QStringList &extra = {})
        : sim(line + QStringList{"--control", socketPath} + extra)
    {
    }
    QJsonObject ask(const QByteArray &request)
    {
        RawClient client(socketPath);
        client.request(request);
        return client.next(20000);
    }
    QJsonObject state() { return ask(R"({"cmd":"state"})"); }
    QJsonObject line() { return state().value("line").toObject(); }
    bool waitForLine(const std::function<bool(const QJsonObject &)> &met)
    {
        const QDeadlineTimer deadline(10000);
        while (!met(line()) && !deadline.hasExpired())
            QTest::qWait(20);
        return met(line());
    }
    bool waitForDisplay(const QString &text)
    {
        return ask(QStringLiteral(R"({"cmd":"wait","display":"%1","timeout_ms":10000})").arg(text).toUtf8())
            .value("met")
            .toBool();
    }
    bool press(const char *key) { return ask(QByteArray(R"({"cmd":"press","key":")") + key + "\"}").value("ok").toBool(); }
    long residentKiB() const
    {
        QFile status(QString("/proc/%1/status").arg(sim.pid()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &l : status.readAll().split('\n'))
            if (l.startsWith("VmRSS:"))
                return l.mid(6).trimmed().split(' ').value(0).toLong();
        return -1;
    }

    QTemporaryDir dir;
    QString socketPath = dir.filePath("kp.sock");
    SimProcess sim;
    QString url = sim.firstLine();
};

// A watcher on the control channel: the events as they come.
struct Watcher {
    explicit Watcher(const QString &socketPath) : client(socketPath)
    {
        client.request(R"({"cmd":"watch"})");
        client.next();
    }
    // The next event with that name, or {} when none came in time.
    QJsonObject next(const QString &name, int timeoutMs = 10000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            const QJsonObject e = client.next(int(std::max<qint64>(1, deadline.remainingTime())));
            if (e.value("event").toString() == name)
                return e;
        }
        return {};
    }
    RawClient client;
};

// Writes all of out while taking in whatever comes back, as a host with a
// reader thread does; what came back. Stops at the deadline.
QByteArray sendReading(LineEnd &host, const QByteArray &out, int timeoutMs = 60000, qint64 *sent = nullptr)
{
    QByteArray in;
    qsizetype done = 0;
    const QDeadlineTimer deadline(timeoutMs);
    while (done < out.size() && !deadline.hasExpired()) {
        pollfd p{host.fd(), short(POLLIN | POLLOUT), 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        if (p.revents & POLLIN) {
            char buf[65536];
            const ssize_t n = ::recv(host.fd(), buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                in.append(buf, n);
        }
        if (p.revents & POLLOUT) {
            const ssize_t n = ::send(host.fd(), out.constData() + done, size_t(std::min<qsizetype>(out.size() - done, 65536)),
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                done += n;
        }
        if (p.revents & (POLLERR | POLLHUP))
            break;
    }
    if (sent)
        *sent = done;
    return in;
}

// Everything that comes until nothing has for quietMs; *quiet tells whether
// that happened before the deadline.
QByteArray readUntilQuiet(LineEnd &host, int quietMs, int timeoutMs, bool *quiet)
{
    QByteArray in;
    const QDeadlineTimer deadline(timeoutMs);
    *quiet = false;
    while (!deadline.hasExpired()) {
        const QByteArray some = host.receiveFor(quietMs);
        if (some.isEmpty()) {
            *quiet = true;
            break;
        }
        in += some;
    }
    return in;
}

QByteArray lcgBytes(qsizetype n, quint32 seed)
{
    QByteArray out(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        out[i] = char(seed >> 16);
    }
    return out;
}

// Telnet that means nothing good: stray IACs, every verb on every option,
// subnegotiations of any option and length, ended or not, COM-PORT-OPTION
// commands with any values.
QByteArray garbageNegotiation(qsizetype size)
{
    QByteArray out;
    quint32 seed = 2217;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return std::uint8_t(seed >> 16);
    };
    for (int verb = kWill; verb <= kDont; ++verb)
        for (int option = 0; option < 256; ++option)
            out += neg(std::uint8_t(verb), std::uint8_t(option)).repeated(2);
    while (out.size() < size) {
        switch (next() % 5) {
        case 0:
            out += lcgBytes(next() % 32, seed);
            break;
        case 1:
            out += char(kIac);
            out += char(next());
            break;
        case 2:
            out += neg(std::uint8_t(kWill + next() % 4), next());
            break;
        case 3: {
            const std::uint8_t option = next() % 2 ? kComPortOption : next();
            out += "\xFF\xFA" + byte(option) + lcgBytes(next() * (next() % 4 + 1), seed);
            if (next() % 3)
                out += "\xFF\xF0";
            break;
        }
        case 4:
            out += cmd(next() % 14, lcgBytes(next() % 6, seed));
            break;
        }
    }
    return out;
}

#ifdef KEYPAD_SANITIZED
constexpr qsizetype kFloodBytes = 8 * 1024 * 1024;
#else
constexpr qsizetype kFloodBytes = 32 * 1024 * 1024;
#endif
constexpr long kMemoryGrowthKiB = 16 * 1024;

} // namespace

class TestNetHost : public QObject {
    Q_OBJECT
private slots:
    void firstLineIsTheHostsUrl_data();
    void firstLineIsTheHostsUrl();
    void pyserialPresenceEveryByteAndKeys_data();
    void pyserialPresenceEveryByteAndKeys();
    void hostSettingsOverRfc2217();
    void modemLinesOverRfc2217();
    void secondHostRefusedWhileTheFirstWorks();
    void reconnectKeepsThePanel();
    void keysWithNobodyConnectedReachNobody();
    void badInputLeavesItServing_data();
    void badInputLeavesItServing();
    void hostDoneSendingThroughSocat();
    void pacedOverTheNetwork();
    void traceOverTheNetwork();
};

void TestNetHost::firstLineIsTheHostsUrl_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("warning");
    QTest::newRow("--tcp PORT") << QStringList{"--tcp", "0"} << R"(socket://127\.0\.0\.1:\d+)" << false;
    QTest::newRow("--rfc2217 PORT") << QStringList{"--rfc2217", "0"} << R"(rfc2217://127\.0\.0\.1:\d+)" << false;
    QTest::newRow("another loopback address") << QStringList{"--tcp", "127.0.0.2:0"} << R"(socket://127\.0\.0\.2:\d+)"
                                              << false;
    QTest::newRow("IPv6 loopback") << QStringList{"--rfc2217", "[::1]:0"} << R"(rfc2217://\[::1\]:\d+)" << false;
    // Reachable from elsewhere: said so. (Only reached here through loopback.)
    QTest::newRow("every address") << QStringList{"--tcp", "0.0.0.0:0"} << R"(socket://0\.0\.0\.0:\d+)" << true;
}

void TestNetHost::firstLineIsTheHostsUrl()
{
    QFETCH(QStringList, args);
    QFETCH(QString, url);
    QFETCH(bool, warning);
    Rig rig(args);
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
    QTest::newRow("socket://") << "--tcp" << "tcp";
    QTest::newRow("rfc2217://") << "--rfc2217" << "rfc2217";
}

void TestNetHost::pyserialPresenceEveryByteAndKeys()
{
    QFETCH(QString, option);
    QFETCH(QString, kind);
    Rig rig({option, "0"});
    Watcher watcher(rig.socketPath);
    PyHost host;
    QVERIFY(host.ok("open " + rig.url.toLatin1() + " 2400"));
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
    QVERIFY(host.ok("close"));
    QVERIFY(rig.waitForLine([](const QJsonObject &l) { return l.value("host_open") == QJsonValue(false); }));
    QCOMPARE(rig.sim.stop(), 0);
}

void TestNetHost::hostSettingsOverRfc2217()
{
    Rig rig({"--rfc2217", "0"});
    Watcher watcher(rig.socketPath);
    PyHost host;
    QVERIFY(host.ok("open " + rig.url.toLatin1() + " 9600"));
    QVERIFY(rig.waitForLine([](const QJsonObject &l) { return l.value("settings_match") == QJsonValue(false); }));
    QJsonObject settings = rig.line().value("host_settings").toObject();
    QCOMPARE(settings.value("baud").toInt(), 9600);
    QCOMPARE(settings.value("data_bits").toInt(), 8);
    QCOMPARE(settings.value("parity").toString(), "none");
    QCOMPARE(settings.value("stop_bits").toInt(), 1);
    QCOMPARE(settings.value("flow").toString(), "none");
    // The same in the line's events.
    QJsonObject e;
    do {
        e = watcher.next("line");
    } while (!e.isEmpty() && e.value("host_settings").toObject().value("baud").toInt() != 9600);
    QCOMPARE(e.value("settings_match"), QJsonValue(false));

    QVERIFY(host.ok("baud 2400"));
    QVERIFY(rig.waitForLine([](const QJsonObject &l) { return l.value("settings_match") == QJsonValue(true); }));
    QVERIFY(host.write("$NOP"));
    QCOMPARE(host.read(3), QByteArray("$OK"));
    QCOMPARE(rig.sim.stop(), 0);
}

void TestNetHost::modemLinesOverRfc2217()
{
    Rig rig({"--rfc2217", "0"});
    PyHost host;
    QVERIFY(host.ok("open " + rig.url.toLatin1() + " 2400"));
    // The terminal raises DTR and RTS: through a null-modem cable the host
    // sees DSR and CD, and CTS.
    const QJsonObject lines = host.ask("lines");
    QCOMPARE(lines.value("cts"), QJsonValue(true));
    QCOMPARE(lines.value("dsr"), QJsonValue(true));
    QCOMPARE(lines.value("cd"), QJsonValue(true));
    QCOMPARE(lines.value("ri"), QJsonValue(false));
    // The host's own lines, as it sets them.
    for (const auto &[dtr, rts] : {std::pair{false, true}, std::pair{true, false}, std::pair{false, false}}) {
        QVERIFY(host.ok(QByteArray("dtr ") + (dtr ? "1" : "0")));
        QVERIFY(host.ok(QByteArray("rts ") + (rts ? "1" : "0")));
        QVERIFY(rig.waitForLine([dtr, rts](const QJsonObject &l) {
            return l.value("host_dtr") == QJsonValue(dtr) && l.value("host_rts") == QJsonValue(rts);
        }));
    }
    QCOMPARE(rig.sim.stop(), 0);
}

void TestNetHost::secondHostRefusedWhileTheFirstWorks()
{
    Rig rig({"--tcp", "0"});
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
    Rig rig({"--tcp", "0"});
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
    Rig rig({"--rfc2217", "0"});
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

    PyHost host;
    QVERIFY(host.ok("open " + rig.url.toLatin1() + " 2400"));
    QVERIFY(host.ok("timeout 0.3"));
    QCOMPARE(host.read(1), QByteArray());
    QVERIFY(host.ok("timeout 10"));
    QVERIFY(rig.press("3"));
    QCOMPARE(host.read(1), QByteArray("\x03"));
    QCOMPARE(rig.sim.stop(), 0);
}

void TestNetHost::badInputLeavesItServing_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("abuse");
    QTest::newRow("garbage negotiation") << "--rfc2217" << "garbage";
    QTest::newRow("endless subnegotiation") << "--rfc2217" << "endless";
    QTest::newRow("a host that never reads") << "--tcp" << "never reads";
    QTest::newRow("a host that never reads, over Telnet") << "--rfc2217" << "never reads";
    QTest::newRow("a flood") << "--tcp" << "flood";
    QTest::newRow("a flood over Telnet") << "--rfc2217" << "flood";
    QTest::newRow("a flood on a paced line") << "--tcp" << "paced flood";
}

void TestNetHost::badInputLeavesItServing()
{
    QFETCH(QString, option);
    QFETCH(QString, abuse);
    Rig rig({option, "0"}, abuse == "paced flood" ? QStringList{"--pace"} : QStringList{});
    {
        TcpHost warmUp(rig.url);
        QVERIFY(warmUp.send("$NOP"));
        QVERIFY(warmUp.receiveUntil("$OK"));
    }
    QVERIFY(rig.waitForLine([](const QJsonObject &l) { return l.value("host_open") == QJsonValue(false); }));
    const long before = rig.residentKiB();

    if (abuse == "garbage") {
        TcpHost host(rig.url);
        const QByteArray garbage = garbageNegotiation(512 * 1024);
        QByteArray back = sendReading(host, garbage);
        bool quiet = false;
        back += readUntilQuiet(host, 500, 30000, &quiet);
        // Answered at most in proportion, and then silent: no negotiation
        // goes on by itself.
        QVERIFY(quiet);
        QVERIFY2(back.size() <= 4 * garbage.size(), qPrintable(QString::number(back.size())));
        QCOMPARE(rig.state().value("ok").toBool(), true);
    } else if (abuse == "endless") {
        TcpHost host(rig.url);
        const QByteArray endless = "\xFF\xFA\x2C\x01" + QByteArray("xxxx$NOP").repeated(kFloodBytes / 8);
        const QByteArray back = sendReading(host, endless);
        QVERIFY(!back.contains("$OK")); // all of it inside the one subnegotiation
        QCOMPARE(rig.state().value("ok").toBool(), true);
        QVERIFY(host.send("\xFF\xF0$NOP"));
        QVERIFY(host.receiveUntil("$OK"));
    } else if (abuse == "never reads") {
        // Its receive buffer is soon full: the answers have nowhere to go.
        TcpHost host(rig.url, LineEnd::Waiting::PollOnly, 4096);
        QVERIFY(host.send(QByteArray("$NOP").repeated(256 * 1024), 60000));
        const QDeadlineTimer deadline(10000);
        QJsonObject s;
        do {
            s = rig.state();
        } while (s.value("error_box").isNull() && !deadline.hasExpired());
        QCOMPARE(s.value("error_box").toString(), "Output buffer too small for block.");
        // Once it reads, its answers flow again.
        host.drain();
        QVERIFY(rig.ask(R"({"cmd":"dismiss"})").value("ok").toBool());
        host.receiveFor(500);
        QVERIFY(host.send("$NOP"));
        QVERIFY(host.receiveUntil("$OK"));
    } else if (abuse == "flood" || abuse == "paced flood") {
        TcpHost host(rig.url);
        QByteArray text = QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZ").repeated(kFloodBytes / 26);
        text += "FLOODED";
        qint64 sent = 0;
        sendReading(host, text, abuse == "flood" ? 120000 : 3000, &sent);
        qInfo("%lld bytes taken from the host", sent);
        if (abuse == "flood") {
            QCOMPARE(sent, text.size());
            QVERIFY(rig.waitForDisplay("FLOODED"));
            QVERIFY(host.send("$NOP"));
            QVERIFY(host.receiveUntil("$OK"));
        } else {
            // Taken as fast as the panel takes it: it is still busy with a
            // few seconds' worth, the rest waits with the host.
            QVERIFY(sent < text.size());
            QCOMPARE(rig.state().value("ok").toBool(), true);
            QVERIFY(rig.ask(R"({"cmd":"reset"})").value("ok").toBool());
        }
    }
    const long after = rig.residentKiB();
    qInfo("resident memory %ld KiB before, %ld KiB after", before, after);
#ifndef KEYPAD_SANITIZED // the sanitizer holds freed memory back on purpose
    QVERIFY2(after - before < kMemoryGrowthKiB, qPrintable(QString("grew by %1 KiB").arg(after - before)));
#endif
    QVERIFY(rig.sim.isRunning());
    if (abuse == "paced flood") {
        // What the host sent before it went is the panel's to take, at the
        // line's pace: minutes of it.
        QCOMPARE(rig.sim.stop(), 0);
        return;
    }
    // Whoever comes next is served.
    QVERIFY(rig.waitForLine([](const QJsonObject &l) { return l.value("host_open") == QJsonValue(false); }));
    TcpHost next(rig.url);
    QVERIFY(next.send("$NOP"));
    QVERIFY(next.receiveUntil("$OK"));
    QVERIFY(rig.sim.isRunning());
    QCOMPARE(rig.sim.stop(), 0);
}

void TestNetHost::hostDoneSendingThroughSocat()
{
    Rig rig({"--tcp", "0"});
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
    Rig rig({"--tcp", "0"}, {"--pace"});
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
    Rig rig({"--rfc2217", "0"}, {"--trace"});
    PyHost host;
    QVERIFY(host.ok("open " + rig.url.toLatin1() + " 9600"));
    QVERIFY(host.write("$NOP"));
    QCOMPARE(host.read(3), QByteArray("$OK"));
    QVERIFY(host.ok("close"));
    QVERIFY(rig.sim.waitForStderr("host_open=false"));
    QCOMPARE(rig.sim.stop(), 0);
    const QByteArray trace = rig.sim.stderrSoFar();
    QVERIFY(trace.contains(" received 24 4E 4F 50 |$NOP|\n"));
    QVERIFY(trace.contains(" sent 4B |K|\n"));
    static const QRegularExpression connected(
        R"(\d+ line host_dtr=(true|false|null) host_open=true host_rts=\S+ host_settings=\{"baud":9600,[^\n]*kind="rfc2217" settings_match=false -- [^\n]*they differ[^\n]*\n)");
    QVERIFY2(connected.match(QString::fromUtf8(trace)).hasMatch(), trace.constData());
}

QTEST_GUILESS_MAIN(TestNetHost)
#include "tst_nethost.moc"
