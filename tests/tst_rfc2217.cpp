// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The Telnet / COM-PORT-OPTION server engine: byte streams from a client in,
// the terminal's data, the answers and the changes out, whole and cut at
// every byte; the output path; and pyserial's own client against the engine
// behind a real TCP socket.
#include "EngineServer.h"
#include "Rfc2217Bytes.h"

#include "link/Rfc2217Server.h"
#include "link/Telnet.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using namespace keypad;
using namespace keypad::telnet;
using namespace rfc2217bytes;

namespace {

const QByteArray kAgreed = neg(kWill, kComPortOption);
const QByteArray kBinaryIn = neg(kWill, kBinary);
const QByteArray kNoLines = ans(comport::kNotifyModemState, byte(0));

QString lines(const ComPortControl &port)
{
    auto text = [](std::optional<bool> on) { return on ? QString::number(*on) : QStringLiteral("?"); };
    return QStringLiteral("dtr=%1 rts=%2 break=%3 suspended=%4")
        .arg(text(port.dtr()), text(port.rts()), text(breakOn(port)), text(port.outputSuspended()));
}

struct Outcome {
    QByteArray data; // what the terminal gets: a shell that honours purges
    QByteArray reply;
    int changes = 0;
    QString settings;
    QString lines;
    bool operator==(const Outcome &) const = default;
};

char *toString(const Outcome &o)
{
    return qstrdup(QStringLiteral("data %1 reply %2 changes %3 settings \"%4\" %5")
                       .arg(QString::fromLatin1(o.data.toHex(' ')), QString::fromLatin1(o.reply.toHex(' ')))
                       .arg(o.changes)
                       .arg(o.settings, o.lines)
                       .toUtf8()
                       .constData());
}

// A new session fed before (results dropped), then input in pieces ending at cuts.
Outcome run(const QByteArray &before, const QByteArray &input, const QList<qsizetype> &cuts)
{
    Rfc2217Server server;
    server.startSession();
    server.receive(before);
    Outcome o;
    qsizetype start = 0;
    QList<qsizetype> ends = cuts;
    ends << input.size();
    for (qsizetype end : ends) {
        const auto in = server.receive(QByteArrayView(input).sliced(start, end - start));
        if (in.changes & HostChange::PurgeFromHost)
            o.data.clear();
        o.data += in.data;
        o.reply += in.reply;
        o.changes |= int(in.changes);
        start = end;
    }
    o.settings = describeSettings(server.comPort().hostSettings());
    o.lines = lines(server.comPort());
    return o;
}

struct Recorder : TelnetSink {
    QList<QByteArray> parts;
    void telnetData(QByteArrayView b) override { parts << "data " + b.toByteArray(); }
    void telnetCommand(std::uint8_t c) override { parts << "command " + QByteArray::number(c); }
    void telnetNegotiation(std::uint8_t v, std::uint8_t o) override
    {
        parts << "negotiation " + QByteArray::number(v) + " " + QByteArray::number(o);
    }
    void telnetSubnegotiation(std::uint8_t o, QByteArrayView p) override
    {
        parts << "sub " + QByteArray::number(o) + " " + QByteArray::number(p.size());
    }
};

} // namespace

class TestRfc2217 : public QObject {
    Q_OBJECT
private slots:
    void streams_data();
    void streams();
    void unsupportedOptionsRefused_data();
    void unsupportedOptionsRefused();
    void twoServersFallSilent();
    void everyByteValueFromHost_data();
    void everyByteValueFromHost();
    void everyByteValueToHost_data();
    void everyByteValueToHost();
    void modemNotifications_data();
    void modemNotifications();
    void newSessionForgetsTheLast();
    void subnegotiationLimit_data();
    void subnegotiationLimit();
    void pyserialClient();
};

void TestRfc2217::streams_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("changes");
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("lines");

    const QString unknown = "? ??? flow ?";
    const QString untouched = "dtr=? rts=? break=0 suspended=0";
    const int none = 0;
    const int settings = int(HostChange::Settings);
    auto row = [&](const char *name, const QByteArray &before, const QByteArray &input, const QByteArray &data,
                   const QByteArray &reply, int changes = 0, const QString &s = {}, const QString &l = {}) {
        QTest::newRow(name) << before << input << data << reply << changes << (s.isEmpty() ? unknown : s)
                            << (l.isEmpty() ? untouched : l);
    };

    // Negotiation, right after the server's offer.
    row("client agrees to every offer", {},
        kBinaryIn + neg(kDo, kBinary) + neg(kWill, kSuppressGoAhead) + neg(kDo, kSuppressGoAhead) + kAgreed, {},
        kNoLines);
    row("pyserial's requests", {},
        neg(kDo, kEcho) + neg(kWill, kSuppressGoAhead) + neg(kDo, kSuppressGoAhead) + kAgreed
            + neg(kDo, kComPortOption),
        {}, neg(kWont, kEcho) + kNoLines + neg(kWill, kComPortOption));
    row("client refuses every offer: no answer", {},
        neg(kWont, kBinary) + neg(kDont, kBinary) + neg(kWont, kSuppressGoAhead) + neg(kDont, kSuppressGoAhead)
            + neg(kWont, kComPortOption),
        {}, {});
    row("refusing the refused is not answered", {}, neg(kWont, kEcho) + neg(kDont, 24), {}, {});
    row("option taken back", kBinaryIn, neg(kWont, kBinary) + neg(kWont, kBinary), {}, neg(kDont, kBinary));
    row("option asked again after refusing", neg(kWont, kBinary), neg(kWill, kBinary) + neg(kWill, kBinary), {},
        neg(kDo, kBinary));
    row("what is on is not answered", kBinaryIn, kBinaryIn, {}, {});
    row("client's DO COM-PORT-OPTION alone", {}, neg(kDo, kComPortOption), {}, neg(kWill, kComPortOption) + kNoLines);

    // COM-PORT-OPTION commands, once agreed.
    row("signature request", kAgreed, cmd(0), {}, ans(0, "keypad-sim"));
    row("client's signature wants no answer", kAgreed, cmd(0, "pyserial"), {}, {});
    row("baud rate", kAgreed, cmd(1, be32(9600)), {}, ans(1, be32(9600)), settings, "9600 ??? flow ?");
    row("baud rate asked before any is set", kAgreed, cmd(1, be32(0)), {}, ans(1, be32(2400)));
    row("baud rate asked after one is set", kAgreed + cmd(1, be32(9600)), cmd(1, be32(0)), {}, ans(1, be32(9600)), none,
        "9600 ??? flow ?");
    row("same baud rate again changes nothing", kAgreed + cmd(1, be32(9600)), cmd(1, be32(9600)), {},
        ans(1, be32(9600)), none, "9600 ??? flow ?");
    row("baud rate with FF bytes, doubled both ways", kAgreed, QByteArray::fromHex("fffa2c010001ffffffffff f0"), {},
        QByteArray::fromHex("fffa2c650001ffffffffff f0"), settings, "131071 ??? flow ?");
    row("baud rate beyond any port refused", kAgreed, cmd(1, be32(0x80000000)), {}, ans(1, be32(2400)));
    row("baud rate of two bytes not answered", kAgreed, cmd(1, "\x25\x80"), {}, {});
    row("data size 7", kAgreed, cmd(2, byte(7)), {}, ans(2, byte(7)), settings, "? 7?? flow ?");
    row("data size asked", kAgreed, cmd(2, byte(0)), {}, ans(2, byte(8)));
    row("data size 9 refused", kAgreed + cmd(2, byte(5)), cmd(2, byte(9)), {}, ans(2, byte(5)), none, "? 5?? flow ?");
    const char *parities[] = {"N", "O", "E", "M", "S"};
    for (int p = 1; p <= 5; ++p)
        row(qPrintable(QStringLiteral("parity %1").arg(parities[p - 1])), kAgreed, cmd(3, byte(p)), {}, ans(3, byte(p)),
            settings, QStringLiteral("? ?%1? flow ?").arg(parities[p - 1]));
    row("parity asked", kAgreed, cmd(3, byte(0)), {}, ans(3, byte(1)));
    row("parity 6 refused", kAgreed, cmd(3, byte(6)), {}, ans(3, byte(1)));
    row("stop bits 2", kAgreed, cmd(4, byte(2)), {}, ans(4, byte(2)), settings, "? ??2 flow ?");
    row("stop bits 1.5 taken as 2", kAgreed, cmd(4, byte(3)) + cmd(4, byte(0)), {}, ans(4, byte(3)) + ans(4, byte(3)),
        settings, "? ??2 flow ?");
    row("stop bits asked", kAgreed, cmd(4, byte(0)), {}, ans(4, byte(1)));
    row("9600 7E1, no flow control, as pyserial sets it", kAgreed,
        cmd(1, be32(9600)) + cmd(2, byte(7)) + cmd(3, byte(3)) + cmd(4, byte(1)) + cmd(5, byte(1)), {},
        ans(1, be32(9600)) + ans(2, byte(7)) + ans(3, byte(3)) + ans(4, byte(1)) + ans(5, byte(1)), settings,
        "9600 7E1");
    row("flow control xon/xoff", kAgreed, cmd(5, byte(2)), {}, ans(5, byte(2)), settings, "? ??? xonxoff");
    row("flow control hardware", kAgreed, cmd(5, byte(3)) + cmd(5, byte(13)), {}, ans(5, byte(3)) + ans(5, byte(16)),
        settings, "? ??? rtscts");
    row("flow control asked", kAgreed, cmd(5, byte(0)) + cmd(5, byte(13)), {}, ans(5, byte(1)) + ans(5, byte(14)));
    row("inbound hardware flow alone", kAgreed + cmd(5, byte(1)), cmd(5, byte(16)) + cmd(5, byte(0)), {},
        ans(5, byte(16)) + ans(5, byte(1)), settings, "? ??? rtscts");
    row("DCD, DTR and DSR flow control refused", kAgreed + cmd(5, byte(2)),
        cmd(5, byte(17)) + cmd(5, byte(18)) + cmd(5, byte(19)), {},
        ans(5, byte(2)) + ans(5, byte(15)) + ans(5, byte(2)), none, "? ??? xonxoff");
    row("break on", kAgreed, cmd(5, byte(5)) + cmd(5, byte(4)), {}, ans(5, byte(5)) + ans(5, byte(5)),
        int(HostChange::Break), {}, "dtr=? rts=? break=1 suspended=0");
    row("break asked", kAgreed, cmd(5, byte(4)), {}, ans(5, byte(6)));
    row("DTR off then on", kAgreed, cmd(5, byte(9)) + cmd(5, byte(7)) + cmd(5, byte(8)), {},
        ans(5, byte(9)) + ans(5, byte(9)) + ans(5, byte(8)), int(HostChange::Dtr), {},
        "dtr=1 rts=? break=0 suspended=0");
    row("DTR asked before any is set: raised", kAgreed, cmd(5, byte(7)), {}, ans(5, byte(8)));
    row("RTS off", kAgreed, cmd(5, byte(12)) + cmd(5, byte(10)), {}, ans(5, byte(12)) + ans(5, byte(12)),
        int(HostChange::Rts), {}, "dtr=? rts=0 break=0 suspended=0");
    row("RTS asked before any is set: raised", kAgreed, cmd(5, byte(10)), {}, ans(5, byte(11)));
    row("unknown control value not answered", kAgreed, cmd(5, byte(20)) + cmd(5, byte(0xFF)), {}, {});
    row("modem state asked", kAgreed, cmd(7), {}, kNoLines);
    row("line state asked", kAgreed, cmd(6), {}, ans(6, byte(0)));
    row("suspend wants no answer", kAgreed, cmd(8) + cmd(8), {}, {}, int(HostChange::Suspend), {},
        "dtr=? rts=? break=0 suspended=1");
    row("suspend and resume", kAgreed, cmd(8) + cmd(9), {}, {}, int(HostChange::Suspend));
    row("line state mask", kAgreed, cmd(10, byte(0x0F)), {}, ans(10, byte(0x0F)), int(HostChange::Masks));
    row("modem state mask", kAgreed, cmd(11, byte(0)), {}, ans(11, byte(0)), int(HostChange::Masks));
    row("modem state mask as it starts", kAgreed, cmd(11, byte(0xFF)), {}, ans(11, byte(0xFF)));
    // As pyserial's reset_input_buffer and reset_output_buffer send them.
    row("purge receive buffer: the terminal's bytes", kAgreed, cmd(12, byte(1)), {}, ans(12, byte(1)),
        int(HostChange::PurgeToHost));
    row("purge transmit buffer: the host's bytes", kAgreed, cmd(12, byte(2)), {}, ans(12, byte(2)),
        int(HostChange::PurgeFromHost));
    row("purge both", kAgreed, cmd(12, byte(3)), {}, ans(12, byte(3)),
        int(HostChange::PurgeToHost | HostChange::PurgeFromHost));
    row("purge 0 and 4 not answered", kAgreed, cmd(12, byte(0)) + cmd(12, byte(4)), {}, {});
    row("purge of the host's bytes drops the data before it", kAgreed + kBinaryIn, "AB" + cmd(12, byte(2)) + "CD", "CD",
        ans(12, byte(2)), int(HostChange::PurgeFromHost));
    row("purge of the terminal's bytes keeps the host's", kAgreed + kBinaryIn, "AB" + cmd(12, byte(1)) + "CD", "ABCD",
        ans(12, byte(1)), int(HostChange::PurgeToHost));
    row("commands before agreement ignored", {}, cmd(1, be32(9600)) + cmd(0), {}, {});
    row("commands after the option is taken back ignored", kAgreed + neg(kWont, kComPortOption), cmd(1, be32(9600)), {},
        {});
    row("unknown commands ignored", kAgreed, cmd(13) + cmd(101, be32(9600)) + cmd(0xFF, "x"), {}, {});
    row("empty subnegotiation ignored", kAgreed, QByteArray::fromHex("fffa2cfff0"), {}, {});
    row("other options' subnegotiations ignored", kAgreed, QByteArray::fromHex("fffa1801fff0"), {}, {});

    // Data.
    row("IAC IAC is one FF", kBinaryIn,
        "A\xFF\xFF"
        "B",
        "A\xFF"
        "B",
        {});
    row("commands vanish from data", kBinaryIn,
        "A\xFF\xF1"
        "B\xFF\xF9"
        "C\xFF\xF6\xFF\xF0",
        "ABC", {});
    row("IAC and an undefined byte vanish", kBinaryIn,
        "\xFF"
        "AB",
        "B", {});
    row("not binary: bare CR comes as CR NUL", {}, QByteArray("A\r\0B\r\nC\0", 8), QByteArray("A\rB\r\nC\0", 7), {});
    row("not binary: CR after CR, NUL after the dropped NUL", {}, QByteArray("\r\r\0\0x\r", 6),
        QByteArray("\r\r\0x\r", 5), {});
    row("not binary: CR NUL around a command", {}, QByteArray("\r\xFF\xF1\0", 4), "\r", {});
    row("binary: CR NUL is two bytes", kBinaryIn, QByteArray("\r\0", 2), QByteArray("\r\0", 2), {});

    // Framing.
    row("subnegotiation not yet ended", kAgreed, cmd(1, be32(9600)).chopped(2), {}, {});
    row("subnegotiation interrupted by a negotiation", kAgreed + kBinaryIn,
        cmd(1, be32(9600)).chopped(2) + neg(kWill, kEcho) + "X", "X", neg(kDont, kEcho));
    row("subnegotiation interrupted by another", kAgreed, cmd(1, be32(9600)).chopped(2) + cmd(2, byte(7)), {},
        ans(2, byte(7)), settings, "? 7?? flow ?");
    row("endless subnegotiation dropped whole", kAgreed + kBinaryIn,
        "\xFF\xFA\x2C" + QByteArray(10000, '\0') + "\xFF\xF0" "hi" + cmd(0), "hi", ans(0, "keypad-sim"));
    row("endless subnegotiation of FF bytes dropped whole", kAgreed + kBinaryIn,
        "\xFF\xFA\x2C\x01" + QByteArray(4000, '\xFF') + "\xFF\xF0" "hi", "hi", {});
}

void TestRfc2217::streams()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, reply);
    QFETCH(int, changes);
    QFETCH(QString, settings);
    QFETCH(QString, lines);
    const Outcome want{data, reply, changes, settings, lines};

    QCOMPARE(run(before, input, {}), want);
    QList<qsizetype> everyByte;
    for (qsizetype i = 1; i < input.size(); ++i) {
        QCOMPARE(run(before, input, {i}), want);
        everyByte << i;
    }
    QCOMPARE(run(before, input, everyByte), want);
}

void TestRfc2217::unsupportedOptionsRefused_data()
{
    QTest::addColumn<int>("option");
    for (int option = 0; option < 256; ++option)
        if (option != kBinary && option != kSuppressGoAhead && option != kComPortOption)
            QTest::addRow("option %d", option) << option;
}

void TestRfc2217::unsupportedOptionsRefused()
{
    QFETCH(int, option);
    const auto o = std::uint8_t(option);
    Rfc2217Server server;
    server.startSession();
    QCOMPARE(server.receive(neg(kWill, o)).reply, neg(kDont, o));
    QCOMPARE(server.receive(neg(kDo, o)).reply, neg(kWont, o));
    QCOMPARE(server.receive(neg(kWont, o)).reply, QByteArray());
    QCOMPARE(server.receive(neg(kDont, o)).reply, QByteArray());
    QVERIFY(!server.options().local(o));
    QVERIFY(!server.options().remote(o));
}

void TestRfc2217::twoServersFallSilent()
{
    // Two servers answer each other's offers; were an answer ever answered,
    // they would talk for ever.
    Rfc2217Server a, b;
    QByteArray toB = a.startSession();
    QByteArray toA = b.startSession();
    QByteArray afterOffers[2];
    int rounds = 0;
    while (!toA.isEmpty() || !toB.isEmpty()) {
        QVERIFY2(++rounds < 5, qPrintable(toA.toHex(' ') + " / " + toB.toHex(' ')));
        const QByteArray fromB = b.receive(toB).reply;
        toB = a.receive(toA).reply;
        toA = fromB;
        afterOffers[0] += toB;
        afterOffers[1] += toA;
    }
    // Each answers the other's DO COM-PORT-OPTION and reports its lines, and
    // says nothing else: every other offer was answered by the other's own.
    for (const QByteArray &sent : afterOffers)
        QCOMPARE(sent, neg(kWill, kComPortOption) + kNoLines);
    for (const Rfc2217Server *s : {&a, &b}) {
        for (std::uint8_t option : {kBinary, kSuppressGoAhead}) {
            QVERIFY(s->options().local(option));
            QVERIFY(s->options().remote(option));
        }
        QVERIFY(s->comPortActive());
    }
}

void TestRfc2217::everyByteValueFromHost_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("binary");
    for (int b = 0; b < 256; ++b) {
        QTest::addRow("%02X binary", b) << b << true;
        QTest::addRow("%02X not binary", b) << b << false;
    }
}

void TestRfc2217::everyByteValueFromHost()
{
    QFETCH(int, value);
    QFETCH(bool, binary);
    Rfc2217Server server;
    server.startSession();
    server.receive(neg(binary ? kWill : kWont, kBinary));
    QByteArray wire;
    appendData(wire, byte(value) + "x" + byte(value), binary);
    QCOMPARE(wire.size(), value == kIac || (!binary && value == kCr) ? 5 : 3);
    const auto in = server.receive(wire);
    QCOMPARE(in.data, byte(value) + "x" + byte(value));
    QCOMPARE(in.reply, QByteArray());
}

void TestRfc2217::everyByteValueToHost_data()
{
    QTest::addColumn<bool>("binary");
    QTest::newRow("binary") << true;
    QTest::newRow("not binary") << false;
}

void TestRfc2217::everyByteValueToHost()
{
    QFETCH(bool, binary);
    Rfc2217Server server;
    server.startSession();
    server.receive(neg(binary ? kDo : kDont, kBinary));
    const QByteArray wire = server.toNetwork(all256() + all256());
    QByteArray expected;
    for (int round = 0; round < 2; ++round)
        for (int b = 0; b < 256; ++b)
            expected += b == kIac ? QByteArray("\xFF\xFF") : (!binary && b == kCr ? QByteArray("\r\0", 2) : byte(b));
    QCOMPARE(wire, expected);

    // A peer that reads it the same way gets every value back.
    Rfc2217Server peer;
    peer.startSession();
    peer.receive(neg(binary ? kWill : kWont, kBinary));
    QCOMPARE(peer.receive(wire).data, all256() + all256());
}

void TestRfc2217::modemNotifications_data()
{
    QTest::addColumn<QByteArray>("before"); // after the option is agreed
    QTest::addColumn<QList<bool>>("opens");
    QTest::addColumn<QByteArray>("sent");

    const auto notify = [](int v) { return ans(comport::kNotifyModemState, byte(v)); };
    QTest::newRow("open") << QByteArray() << QList<bool>{true} << notify(0xBB);
    QTest::newRow("open, close") << QByteArray() << QList<bool>{true, false} << notify(0xBB) + notify(0x0B);
    QTest::newRow("open twice") << QByteArray() << QList<bool>{true, true} << notify(0xBB);
    QTest::newRow("close while closed") << QByteArray() << QList<bool>{false} << QByteArray();
    QTest::newRow("mask CTS") << cmd(11, byte(0x10)) << QList<bool>{true, false} << notify(0x10);
    QTest::newRow("mask CTS and its change")
        << cmd(11, byte(0x11)) << QList<bool>{true, false} << notify(0x11) + notify(0x01);
    QTest::newRow("mask 0") << cmd(11, byte(0)) << QList<bool>{true, false} << QByteArray();
    QTest::newRow("mask RI: never rings") << cmd(11, byte(0x44)) << QList<bool>{true, false} << QByteArray();
    QTest::newRow("option taken back") << neg(kWont, kComPortOption) << QList<bool>{true} << QByteArray();
}

void TestRfc2217::modemNotifications()
{
    QFETCH(QByteArray, before);
    QFETCH(QList<bool>, opens);
    QFETCH(QByteArray, sent);
    Rfc2217Server server;
    server.startSession();
    QCOMPARE(server.receive(kAgreed).reply, kNoLines);
    server.receive(before);
    QByteArray out;
    for (bool open : opens)
        out += server.setPortOpen(open);
    QCOMPARE(out, sent);
    QCOMPARE(server.comPort().modemState(), opens.last() ? 0xB0 : 0);
}

void TestRfc2217::newSessionForgetsTheLast()
{
    Rfc2217Server server;
    const QByteArray offer = server.startSession();
    QCOMPARE(offer, neg(kWill, kBinary) + neg(kDo, kBinary) + neg(kWill, kSuppressGoAhead) + neg(kDo, kSuppressGoAhead)
                        + neg(kDo, kComPortOption));
    server.setPortOpen(true);
    server.receive(kAgreed + kBinaryIn + cmd(1, be32(9600)) + cmd(5, byte(9)) + cmd(5, byte(5)) + cmd(8)
                   + cmd(10, byte(1)) + cmd(11, byte(0)));
    QCOMPARE(server.startSession(), offer);
    const ComPortControl &port = server.comPort();
    QCOMPARE(port.hostSettings(), LineSettings{});
    QCOMPARE(lines(port), "dtr=? rts=? break=0 suspended=0");
    QCOMPARE(port.lineStateMask(), 0);
    QCOMPARE(port.modemStateMask(), 0xFF);
    QVERIFY(!server.comPortActive());
    QVERIFY(!server.options().remote(kBinary));
    QVERIFY(port.portOpen()); // the terminal's port is not the session's
    QCOMPARE(server.receive(kAgreed).reply, ans(comport::kNotifyModemState, byte(0xB0)));
}

void TestRfc2217::subnegotiationLimit_data()
{
    QTest::addColumn<QByteArray>("payload"); // as on the wire, after the option byte
    QTest::addColumn<QList<QByteArray>>("parts");
    const QByteArray next = "data next";
    QTest::newRow("255") << QByteArray(255, 'a') << QList<QByteArray>{"sub 44 255", next};
    QTest::newRow("256") << QByteArray(256, 'a') << QList<QByteArray>{"sub 44 256", next};
    QTest::newRow("256 doubled FF") << QByteArray(512, '\xFF') << QList<QByteArray>{"sub 44 256", next};
    QTest::newRow("257") << QByteArray(257, 'a') << QList<QByteArray>{next};
    QTest::newRow("a million") << QByteArray(1'000'000, 'a') << QList<QByteArray>{next};
}

void TestRfc2217::subnegotiationLimit()
{
    QFETCH(QByteArray, payload);
    QFETCH(QList<QByteArray>, parts);
    TelnetParser parser;
    Recorder sink;
    parser.feed("\xFF\xFA\x2C" + payload + "\xFF\xF0" "next", sink);
    QCOMPARE(sink.parts, parts);
}

void TestRfc2217::pyserialClient()
{
    EngineServer server;
    QVERIFY(server.port() != 0);
    QProcess host;
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QSignalSpy finished(&host, &QProcess::finished);
    const QString url = QStringLiteral("rfc2217://127.0.0.1:%1").arg(server.port());
    host.start("/usr/bin/python3", {RFC2217_CLIENT_SCRIPT, url});
    QVERIFY(finished.wait(30000));
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 0);
    const QJsonObject result = QJsonDocument::fromJson(host.readAllStandardOutput()).object();
    qInfo("pyserial's open took %.3f s", result["open_seconds"].toDouble());

    QCOMPARE(describeSettings(server.engine().comPort().hostSettings()), "9600 7E1");
    QCOMPARE(server.engine().comPort().hostSettings(), (LineSettings{9600, 7, Parity::Even, 1, FlowControl::None}));
    QCOMPARE(server.dtr, (QList<bool>{true, false, true}));
    QCOMPARE(server.rts, (QList<bool>{true, false, true}));
    for (const char *line : {"cts", "dsr", "cd"})
        QVERIFY2(result[line].toBool(), line);
    QVERIFY(!result["ri"].toBool());
    QCOMPARE(server.received, all256());
    QCOMPARE(result["echo"].toString(), QString::fromLatin1(all256().toHex()));
}

QTEST_GUILESS_MAIN(TestRfc2217)
#include "tst_rfc2217.moc"
