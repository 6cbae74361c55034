// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The network line under the serial port component, in this process over
// real loopback sockets: where it listens, one host at a time, what happens
// to bytes nobody can receive, the bounds of its buffers both ways, the
// Telnet side's settings, lines, suspends and purges as the port sees them,
// and pyserial's own clients passing every byte value both ways.
#include "PyserialHost.h"
#include "Rfc2217Bytes.h"
#include "TcpHost.h"

#include "line/NetworkLine.h"
#include "line/NetworkListener.h"
#include "line/PacedLine.h"
#include "line/TApdComPort.h"
#include "link/Rfc2217Server.h"
#include "platform/NetworkAddress.h"

#include <QSignalSpy>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>

using namespace keypad;
using namespace keypad::telnet;
using namespace rfc2217bytes;

// QSignalSpy keeps signal arguments as QVariant, so Event has to be a metatype before reportsNamed
// can take it back out with value<Event>().
Q_DECLARE_METATYPE(keypad::Event)

namespace {

using Protocol = NetworkListener::Protocol;

// Port 0 lets the system pick a free port, so tests don't collide on a fixed one; they read the
// real number back through url() or port(). The parse result goes unchecked here because the "port
// 0" row of addresses() covers this very text.
ListenAddress loopback()
{
    ListenAddress a;
    QString error;
    parseListenAddress(QStringLiteral("0"), &a, &error);
    return a;
}

// The listener and a port over it, as main composes them (paced if asked),
// with a receive handler that keeps what it reads; the host connects.
struct Rig {
    // The port gets its Line from this factory, which builds a NetworkLine over the Rig's own
    // listener. It captures this, so a Rig must stay where it was built.
    explicit Rig(Protocol protocol, bool paced = false)
        : listener(loopback(), protocol), port([this, paced](const LineRequest &r) {
              std::unique_ptr<Line> line = std::make_unique<NetworkLine>(listener, r.limits);
              // PacedLine takes ownership of the NetworkLine and stands in front of it, so the
              // port sees a plain Line either way.
              if (paced)
                  line = std::make_unique<PacedLine>(std::move(line), r.limits);
              return line;
          })
    {
        // Takes exactly the n bytes announced, one readByte() each. An answer is written from
        // inside the handler, so output starts while the rest of the same batch is still unread.
        port.setOnTriggerAvail([this](quint16 n) {
            for (int i = 0; i < n; ++i) {
                const char c = char(port.readByte());
                received += c;
                if (c == '?' && answering) // a reply, as "$NOP" gets one
                    write("!");
            }
        });
        // Opened last, so that the handler is in place before the port can deliver anything.
        port.setOpen(true);
    }
    // A host on a plain socket; over RFC 2217 it has agreed to the option
    // and to binary both ways.
    std::unique_ptr<TcpHost> connect(int receiveBuffer = 0)
    {
        auto host = std::make_unique<TcpHost>(listener.url(), LineEnd::Waiting::RunEvents, receiveBuffer);
        // A TCP connect can succeed from the backlog before the listener has accepted, so this
        // waits for the listener's own view. A null result means it did not come in time; callers
        // check for it.
        if (!waitFor([this] { return listener.hostConnected(); }))
            return {};
        // The status has no hostSettings until the host agrees to the COM port option, so their
        // appearance shows that the negotiation was taken in. Tests that need the state before
        // that make a TcpHost themselves.
        if (listener.status().kind == "rfc2217") {
            host->send(neg(kWill, kComPortOption) + neg(kWill, kBinary) + neg(kDo, kBinary));
            waitFor([this] { return listener.status().hostSettings.has_value(); });
        }
        return host;
    }
    void write(const QByteArray &bytes)
    {
        // The length is passed explicitly, so zero bytes go out like all others.
        port.write(reinterpret_cast<const std::uint8_t *>(bytes.constData()), std::size_t(bytes.size()));
    }
    // The next count bytes the receive handler read (fewer if they did not come).
    QByteArray read(qsizetype count)
    {
        // The handler fills received while waitFor runs events. The long timeout leaves room for
        // the 4 MiB of the flood test. Bytes beyond count stay for the next call, so a test can
        // check that received is empty to prove nothing extra came.
        waitFor([&] { return received.size() >= count; }, 30000);
        const QByteArray got = received.left(count);
        received.remove(0, got.size());
        return got;
    }
    // Runs events between checks, since the listener and port make progress through the event
    // loop; a plain sleep would stall them. The condition is checked once more at the end, so one
    // met during the last pump still counts.
    static bool waitFor(const std::function<bool()> &met, int timeoutMs = 10000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!met() && !deadline.hasExpired())
            LineEnd::pump(2);
        return met();
    }

    // Declared before port, so it is built first and destroyed last: the port's line refers to it
    // for as long as it exists.
    NetworkListener listener;
    TApdComPort port;
    // Bytes the handler has taken from the port that read() has not handed out yet.
    QByteArray received;
    bool answering = false; // "!" for every "?"
};

// What a host reads of the line's bytes: over Telnet the data, answers apart.
struct HostReader {
    // Uses an Rfc2217Server as the host's Telnet decoder. It is told that the other end sends
    // binary, and whatever it would answer is discarded, so it puts nothing on the wire. The
    // protocol comes as an int because the test tables hold it that way.
    explicit HostReader(int protocol) : telnet(Protocol(protocol) == Protocol::Rfc2217)
    {
        peer.startSession();
        peer.receive(neg(kWill, kBinary));
    }
    // The decoder keeps state between calls, as a command may be split across two reads. One
    // reader therefore serves one connection and must be given its bytes in order, even those
    // whose data the test ignores.
    QByteArray data(const QByteArray &wire) { return telnet ? peer.receive(wire).data.toByteArray() : wire; }
    bool telnet;
    Rfc2217Server peer;
};

// Picks the events of one name out of a spy, in the order they were signalled. The result is a
// copy, so it outlives a later clear() of the spy.
QList<Event> reportsNamed(const QSignalSpy &spy, const char *name)
{
    QList<Event> found;
    for (const QList<QVariant> &args : spy) {
        const auto event = args.at(0).value<Event>();
        if (qstrcmp(event.name, name) == 0)
            found << event;
    }
    return found;
}

} // namespace

// Qt Test runs the private slots in the order declared, and a slot ending in _data supplies the
// rows for the test of the same name. Tests that need a port build their own Rig, so no connection
// or buffer carries over from one to the next.
class TestNetLine : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { qRegisterMetaType<Event>(); }
    void addresses_data();
    void addresses();
    void listensWhereAsked();
    void everyByteValueBothWays_data();
    void everyByteValueBothWays();
    void oneHostAtATime_data();
    void oneHostAtATime();
    void hostLeavingIsTheHostClosing();
    void bytesForNobodyAreDropped_data();
    void bytesForNobodyAreDropped();
    void hostThatNeverReadsFillsTheOutputBuffer_data();
    void hostThatNeverReadsFillsTheOutputBuffer();
    void floodArrivesWholeAndInOrder_data();
    void floodArrivesWholeAndInOrder();
    void hostDoneSendingGetsItsAnswers_data();
    void hostDoneSendingGetsItsAnswers();
    void nextHostEndsTheOneDoneSending();
    void telnetSettingsAndLinesInStatus();
    void modemLinesFollowThePort();
    void portClosedDropsTheHostsData_data();
    void portClosedDropsTheHostsData();
    void suspendHoldsEverythingBack();
    void purges();
};

void TestNetLine::addresses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host"); // empty: refused
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("loopback");
    QTest::newRow("port alone") << "5000"
                                << "127.0.0.1" << 5000 << true;
    QTest::newRow("port 0") << "0"
                            << "127.0.0.1" << 0 << true;
    QTest::newRow("highest port") << "65535"
                                  << "127.0.0.1" << 65535 << true;
    QTest::newRow("loopback address") << "127.0.0.1:7"
                                      << "127.0.0.1" << 7 << true;
    QTest::newRow("another loopback address") << "127.8.9.10:7"
                                              << "127.8.9.10" << 7 << true;
    QTest::newRow("localhost") << "localhost:7"
                               << "127.0.0.1" << 7 << true;
    QTest::newRow("IPv6 loopback") << "[::1]:7"
                                   << "[::1]" << 7 << true;
    // The wildcard address also takes connections from other machines, so it does not count as
    // loopback.
    QTest::newRow("every IPv4 address") << "0.0.0.0:7"
                                        << "0.0.0.0" << 7 << false;
    QTest::newRow("every IPv6 address") << "[::]:7"
                                        << "[::]" << 7 << false;
    QTest::newRow("a private address") << "192.168.1.5:7"
                                       << "192.168.1.5" << 7 << false;
    // A mapped address is judged by the IPv4 address inside it, yet stays an IPv6 socket address,
    // as the brackets in the expected host show.
    QTest::newRow("IPv4-mapped loopback") << "[::ffff:127.0.0.1]:7"
                                          << "[::ffff:127.0.0.1]" << 7 << true;
    QTest::newRow("IPv4-mapped other") << "[::ffff:10.0.0.1]:7"
                                       << "[::ffff:10.0.0.1]" << 7 << false;
    // Among these are a port one past 65535, a number too big for 32 bits, a name other than
    // localhost, an IPv6 address without brackets, where the port can't be told apart, and an IPv4
    // address inside them. The last two columns are fillers, as addresses() returns before it
    // looks at them.
    for (const char *bad : {"", "65536", "-1", "5000x", "x", "127.0.0.1:", ":5000", "host.example:5000", "::1:5000",
                            "[::1]5000", "[::1]", "[127.0.0.1]:5", "1.2.3:5", "127.0.0.1:5:6", "99999999999", " 5000"})
        QTest::addRow("refused: \"%s\"", bad) << QString::fromLatin1(bad) << QString() << 0 << false;
}

void TestNetLine::addresses()
{
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, loopback);
    ListenAddress a;
    QString error;
    const bool ok = parseListenAddress(text, &a, &error);
    QCOMPARE(ok, !host.isEmpty());
    if (!ok) {
        // The message leads with the refused text; for the empty text that leaves just the colon.
        QVERIFY(error.startsWith(text + ':'));
        return;
    }
    QCOMPARE(a.host, host);
    QCOMPARE(portOf(a.socket), port);
    QCOMPARE(a.loopback, loopback);
    // The bracket in the expected host decides the family, and the length must be that of the
    // family's own structure, not of the larger storage that holds either.
    QCOMPARE(a.socket.ss_family, host.startsWith('[') ? AF_INET6 : AF_INET);
    QCOMPARE(a.length, socklen_t(host.startsWith('[') ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)));
}

void TestNetLine::listensWhereAsked()
{
    NetworkListener raw(loopback(), Protocol::Raw);
    QVERIFY(raw.port() > 0);
    QCOMPARE(raw.url(), QStringLiteral("socket://127.0.0.1:%1").arg(raw.port()));
    QCOMPARE(raw.status().kind, "tcp");
    QCOMPARE(raw.status().hostOpen, false);

    ListenAddress same;
    QString error;
    QVERIFY(parseListenAddress(QString::number(raw.port()), &same, &error));
    QVERIFY_THROWS_EXCEPTION(EAPDException, NetworkListener(same, Protocol::Rfc2217));
    // The macro above shows that the constructor throws but doesn't hand over the exception, so it
    // is provoked again to compare the message.
    try {
        NetworkListener taken(same, Protocol::Rfc2217);
    } catch (const EAPDException &e) {
        QCOMPARE(e.message(), QStringLiteral("cannot listen on 127.0.0.1:%1: %2")
                                  .arg(raw.port())
                                  .arg(QString::fromLocal8Bit(std::strerror(EADDRINUSE))));
    }
    NetworkListener telnet(loopback(), Protocol::Rfc2217);
    QCOMPARE(telnet.url(), QStringLiteral("rfc2217://127.0.0.1:%1").arg(telnet.port()));
    QCOMPARE(telnet.status().kind, "rfc2217");

    ListenAddress v6;
    QVERIFY(parseListenAddress("[::1]:0", &v6, &error));
    // On a machine without ::1 the listener can't be made; that is logged and the test still
    // passes.
    try {
        NetworkListener six(v6, Protocol::Raw);
        QCOMPARE(six.url(), QStringLiteral("socket://[::1]:%1").arg(six.port()));
        TcpHost host(six.url(), LineEnd::Waiting::RunEvents);
        QVERIFY(host.isOpen());
        QVERIFY(Rig::waitFor([&] { return six.hostConnected(); }));
    } catch (const EAPDException &e) {
        qInfo("no IPv6 loopback here: %s", qPrintable(e.message()));
    }
}

// Also the table for the other tests that run over both protocols; their _data slots call this
// one.
void TestNetLine::everyByteValueBothWays_data()
{
    QTest::addColumn<int>("protocol");
    QTest::newRow("socket://") << int(Protocol::Raw);
    QTest::newRow("rfc2217://") << int(Protocol::Rfc2217);
}

void TestNetLine::everyByteValueBothWays()
{
    QFETCH(int, protocol);
    Rig rig{Protocol(protocol)};
    // Its waits must run events, because the listener it talks to is served by this same thread.
    PyserialHost host(PyserialHost::Waiting::RunEvents);
    QVERIFY(host.open(rig.listener.url(), 2400));
    QVERIFY(host.write(all256()));
    QCOMPARE(rig.read(256), all256());
    rig.write(all256());
    QCOMPARE(host.read(256), all256());
    QVERIFY(host.close());
}

void TestNetLine::oneHostAtATime_data() { everyByteValueBothWays_data(); }

void TestNetLine::oneHostAtATime()
{
    QFETCH(int, protocol);
    Rig rig{Protocol(protocol)};
    QSignalSpy reports(&rig.port, &TApdComPort::lineReported);
    auto first = rig.connect();
    QVERIFY(first);
    HostReader reader(protocol);
    // Takes the opening negotiation off the socket. Left there, it would be what the receive(1)
    // further down gets instead of the data byte.
    reader.data(first->receiveFor(100));

    TcpHost second(rig.listener.url(), LineEnd::Waiting::RunEvents);
    QVERIFY(second.isOpen()); // taken from the backlog, then closed
    QVERIFY(second.closedByPeer());
    QCOMPARE(second.beforeClose(), QByteArray()); // not even the offer
    const QList<Event> refused = reportsNamed(reports, "refused");
    QCOMPARE(refused.size(), 1);
    QCOMPARE(refused[0].fields.value("reason").toString(), "another host holds the line");
    // The rest is the port the system gave the second host, which the test can't know beforehand.
    QVERIFY(refused[0].fields.value("peer").toString().startsWith("127.0.0.1:"));

    // The first host works on, both ways.
    QVERIFY(first->send("still here"));
    QCOMPARE(rig.read(10), QByteArray("still here"));
    // A value Telnet does not double, so the host can expect exactly one byte on the wire with
    // either protocol.
    rig.write("\x0b");
    QCOMPARE(reader.data(first->receive(1)), QByteArray("\x0b"));
    QCOMPARE(rig.listener.status().hostOpen, true);
}

void TestNetLine::hostLeavingIsTheHostClosing()
{
    Rig rig(Protocol::Raw);
    QSignalSpy lost(&rig.port, &TApdComPort::OnLineLost);
    QSignalSpy changed(&rig.port, &TApdComPort::lineStatusChanged);
    auto host = rig.connect();
    QVERIFY(host);
    QCOMPARE(rig.port.lineStatus().hostOpen, true);
    QVERIFY(host->send("LAST"));
    // Closes the socket, possibly before the listener has read what was sent.
    host.reset();
    // What it sent before it went is still the terminal's.
    QCOMPARE(rig.read(4), QByteArray("LAST"));
    QVERIFY(Rig::waitFor([&] { return rig.port.lineStatus().hostOpen == false; }));
    // A host that leaves is not a lost line: the port stays open and no OnLineLost is signalled.
    QVERIFY(lost.isEmpty());
    QVERIFY(rig.port.Open());
    // One change for the host that came and one for its going.
    QCOMPARE(changed.size(), 2);

    // The next connection is the next host.
    auto next = rig.connect();
    QVERIFY(next);
    QCOMPARE(rig.port.lineStatus().hostOpen, true);
    rig.write("\x01");
    QCOMPARE(next->receive(1), QByteArray("\x01"));
}

void TestNetLine::bytesForNobodyAreDropped_data() { everyByteValueBothWays_data(); }

void TestNetLine::bytesForNobodyAreDropped()
{
    QFETCH(int, protocol);
    Rig rig{Protocol(protocol)};
    QSignalSpy reports(&rig.port, &TApdComPort::lineReported);
    rig.write("\x01\x02");
    QList<Event> dropped = reportsNamed(reports, "dropped");
    QCOMPARE(dropped.size(), 1);
    QCOMPARE(dropped[0].fields, (QJsonObject{{"direction", "tx"}, {"reason", "no host"}}));
    QCOMPARE(dropped[0].bytes, QByteArray("\x01\x02"));
    // Nothing is kept back for a host that might connect later.
    QCOMPARE(rig.port.bytesToWrite(), 0);

    // A host that reads nothing and goes, leaving the port's buffer full.
    auto slow = rig.connect(4096);
    QVERIFY(slow);
    qint64 accepted = 0;
    try {
        // No events run in this loop, and the 4 MiB bound ends it even if no write is refused.
        for (; accepted < 4 * 1024 * 1024; ++accepted)
            rig.write("\x07");
    } catch (const EOutputBufferTooSmall &) {
    }
    // Without something still waiting in the port, the drop checked below would have nothing to
    // report.
    QVERIFY(rig.port.bytesToWrite() > 0);
    // The drop from the start of the test would otherwise be counted again.
    reports.clear();
    slow.reset();
    QVERIFY(Rig::waitFor([&] { return rig.port.lineStatus().hostOpen == false; }));
    QCOMPARE(rig.port.bytesToWrite(), 0);
    dropped = reportsNamed(reports, "dropped");
    // The whole leftover buffer makes one report, not one per byte.
    QCOMPARE(dropped.size(), 1);
    QCOMPARE(dropped[0].fields.value("reason").toString(), "no host");

    // The next host gets none of it, only what is written for it.
    auto next = rig.connect();
    QVERIFY(next);
    HostReader reader(protocol);
    // The reader strips any Telnet negotiation, so whatever remained here would be a stale 07.
    QCOMPARE(reader.data(next->receiveFor(300)), QByteArray());
    rig.write("\x03");
    QCOMPARE(reader.data(next->receive(1)), QByteArray("\x03"));
}

void TestNetLine::hostThatNeverReadsFillsTheOutputBuffer_data() { everyByteValueBothWays_data(); }

void TestNetLine::hostThatNeverReadsFillsTheOutputBuffer()
{
    QFETCH(int, protocol);
    Rig rig{Protocol(protocol)};
    auto host = rig.connect(4096);
    QVERIFY(host);
    // One byte at a time, as keys and replies go, numbered so that order
    // shows; FF and CR among them, which Telnet sends as two.
    QByteArray accepted;
    bool refused = false;
    while (!refused && accepted.size() < 4 * 1024 * 1024) {
        // Counts from 5 to 255 and starts over: size 8 gives CR (13), size 250 gives FF (255),
        // size 251 gives 5 again. As 251 doesn't divide the usual buffer sizes, a lost chunk
        // shows: 4096 missing bytes shift the pattern by 4096 % 251 = 80.
        const char b = char(accepted.size() % 251 + 5);
        try {
            rig.write(QByteArray(1, b));
            // Recorded after write() has returned, so a refused byte is left out and must not
            // reach the host either.
            accepted += b;
        } catch (const EOutputBufferTooSmall &) {
            refused = true;
        }
        if (accepted.size() % 4096 == 0)
            LineEnd::pump(1); // the line gets its turn, as between the host's requests
    }
    QVERIFY2(refused, "the host never read, yet every byte was taken");
    qInfo("taken before the output buffer was full: %lld bytes", qint64(accepted.size()));
    // The socket buffers may take bytes as well, so the count can exceed the port's own buffer but
    // must not fall short of it.
    QVERIFY(accepted.size() >= kLineLimits.outSize);

    // Once the host reads, it gets every byte taken, in order, and nothing else.
    HostReader reader(protocol);
    QByteArray got;
    const QDeadlineTimer deadline(20000);
    while (got.size() < accepted.size() && !deadline.hasExpired()) {
        QByteArray some;
        if (host->receiveSome(some, 1000))
            got += reader.data(some);
    }
    // The sizes are compared first, as a wrong count says more than a bare mismatch of long
    // arrays.
    QCOMPARE(got.size(), accepted.size());
    QVERIFY(got == accepted);
    // Once drained, the line takes writes again after its refusal.
    rig.write("\x0b");
    QCOMPARE(reader.data(host->receive(1)), QByteArray("\x0b"));
}

void TestNetLine::floodArrivesWholeAndInOrder_data() { everyByteValueBothWays_data(); }

void TestNetLine::floodArrivesWholeAndInOrder()
{
    QFETCH(int, protocol);
    Rig rig{Protocol(protocol)};
    auto host = rig.connect();
    QVERIFY(host);
    // Every byte value, FF and CR among them, far more than any buffer holds.
    QByteArray flood(4 * 1024 * 1024, Qt::Uninitialized);
    // As 7 is odd, each block of 256 holds every value once, and i / 256 shifts each block by one
    // more: i = 0 gives 0, i = 256 gives 1793 % 256 = 1. A block lost or swapped with its
    // neighbour therefore shows.
    for (qsizetype i = 0; i < flood.size(); ++i)
        flood[i] = char((i * 7 + i / 256) % 256);
    QByteArray wire;
    // The Telnet form is longer than the data, as some bytes go as two; the raw protocol sends
    // flood as it is.
    appendData(wire, flood, true);
    QVERIFY(host->send(protocol == int(Protocol::Raw) ? flood : wire, 60000));
    const QByteArray got = rig.read(flood.size());
    QCOMPARE(got.size(), flood.size());
    QVERIFY(got == flood);
}

void TestNetLine::hostDoneSendingGetsItsAnswers_data()
{
    QTest::addColumn<bool>("paced");
    QTest::newRow("as fast as the line allows") << false;
    QTest::newRow("paced") << true;
}

void TestNetLine::hostDoneSendingGetsItsAnswers()
{
    QFETCH(bool, paced);
    Rig rig(Protocol::Raw, paced);
    rig.answering = true;
    auto host = rig.connect();
    QVERIFY(host);
    QVERIFY(host->send("????"));
    // Ends only the host's sending side. The listener sees the end of input but must keep the
    // other direction open until the four answers are out, and then close. When paced, those
    // answers come later, so closing too early would cut them off.
    host->shutdownWrite();
    QCOMPARE(host->receive(4), QByteArray("!!!!"));
    QVERIFY(host->closedByPeer());
    QCOMPARE(host->beforeClose(), QByteArray());
    QCOMPARE(rig.read(4), QByteArray("????"));
    QVERIFY(Rig::waitFor([&] { return rig.port.lineStatus().hostOpen == false; }));
}

void TestNetLine::nextHostEndsTheOneDoneSending()
{
    Rig rig(Protocol::Raw);
    QSignalSpy reports(&rig.port, &TApdComPort::lineReported);
    // The small receive buffer and the unread output leave bytes pending, which is what keeps this
    // connection open after shutdownWrite().
    auto done = rig.connect(4096);
    QVERIFY(done);
    // It reads nothing more and is done sending: it would hold the line for
    // the grace, but the next host takes it at once.
    try {
        for (int i = 0; i < 1024 * 1024; ++i)
            rig.write("\x05");
    } catch (const EOutputBufferTooSmall &) {
    }
    done->shutdownWrite();
    // Runs events, so the listener can notice the end of input before the check that the host
    // still holds the line.
    QTest::qWait(50);
    QCOMPARE(rig.port.lineStatus().hostOpen, true);
    QSignalSpy changed(&rig.port, &TApdComPort::lineStatusChanged);
    TcpHost next(rig.listener.url(), LineEnd::Waiting::RunEvents);
    QVERIFY(Rig::waitFor([&] { return changed.size() == 2; })); // the one ended, the next begun
    QCOMPARE(rig.port.lineStatus().hostOpen, true);
    // A host that is still sending makes the listener turn the next one away, as oneHostAtATime
    // shows; one that is done sending does not.
    QVERIFY(reportsNamed(reports, "refused").isEmpty());
    rig.write("\x06");
    // The first byte is the new one: none of the 05 bytes meant for the earlier host come through.
    QCOMPARE(next.receive(1), QByteArray("\x06"));
}

void TestNetLine::telnetSettingsAndLinesInStatus()
{
    Rig rig(Protocol::Rfc2217);
    // Connected without Rig::connect(), which would agree to the option straight away.
    TcpHost host(rig.listener.url(), LineEnd::Waiting::RunEvents);
    QVERIFY(Rig::waitFor([&] { return rig.port.lineStatus().hostOpen == true; }));
    // Not speaking the option yet: nothing is known of its port.
    QVERIFY(!rig.port.lineStatus().hostSettings);
    QVERIFY(!rig.port.lineStatus().hostDtr);
    QVERIFY(host.send(neg(kWill, kComPortOption)));
    QVERIFY(Rig::waitFor([&] { return rig.port.lineStatus().hostSettings.has_value(); }));
    // Agreeing to the option alone gives the default settings, before the host has set any.
    QCOMPARE(*rig.port.lineStatus().hostSettings, LineSettings{});

    QSignalSpy changed(&rig.port, &TApdComPort::lineStatusChanged);
    using namespace comport;
    // Parity 3 is even. The three control values are no flow control (1), DTR off (9) and RTS on
    // (11), as the status checked below shows.
    QVERIFY(host.send(cmd(kSetBaudRate, be32(9600)) + cmd(kSetDataSize, byte(7)) + cmd(kSetParity, byte(3))
                      + cmd(kSetStopSize, byte(1)) + cmd(kSetControl, byte(1)) + cmd(kSetControl, byte(9))
                      + cmd(kSetControl, byte(11))));
    // Commands are handled in order, so the answer to the last one means the earlier ones have
    // taken effect.
    QVERIFY(host.receiveUntil(ans(kSetControl, byte(11))));
    const LineStatus status = rig.port.lineStatus();
    QCOMPARE(status.hostSettings, (LineSettings{9600, 7, Parity::Even, 1, FlowControl::None}));
    QCOMPARE(status.hostDtr, false);
    QCOMPARE(status.hostRts, true);
    QVERIFY(changed.size() >= 1);
    QCOMPARE(lineStatusToJson(status).value("settings_match"), QJsonValue(false));

    host.close();
    QVERIFY(Rig::waitFor([&] { return rig.port.lineStatus().hostOpen == false; }));
    // Settings and lines go with the host, so nothing of them is left for the next one.
    QCOMPARE(rig.port.lineStatus(), (LineStatus{"rfc2217", false, {}}));
}

void TestNetLine::modemLinesFollowThePort()
{
    Rig rig(Protocol::Rfc2217);
    TcpHost host(rig.listener.url(), LineEnd::Waiting::RunEvents);
    using namespace comport;
    QVERIFY(host.send(neg(kWill, kComPortOption)));
    // Through a null-modem cable: the terminal's DTR is the host's DSR and
    // CD, its RTS the host's CTS, raised while its port is open.
    QVERIFY(host.receiveUntil(ans(kNotifyModemState, byte(kCarrierDetect | kDataSetReady | kClearToSend))));
    rig.port.setOpen(false);
    // The delta bits alone: all three lines changed and all are now down.
    QVERIFY(
        host.receiveUntil(ans(kNotifyModemState, byte(kDeltaCarrierDetect | kDeltaDataSetReady | kDeltaClearToSend))));
    // Reporting the deltas clears them, so asking again without a change gives 0.
    QVERIFY(host.send(cmd(kNotifyModemState)));
    QVERIFY(host.receiveUntil(ans(kNotifyModemState, byte(0))));
    rig.port.setOpen(true);
    // All three lines up and all three changed: 80, 20 and 10 for CD, DSR and CTS, plus 08, 02 and
    // 01 for their deltas, make BB in hex.
    QVERIFY(host.receiveUntil(ans(kNotifyModemState, byte(0xBB))));
}

void TestNetLine::portClosedDropsTheHostsData_data() { everyByteValueBothWays_data(); }

void TestNetLine::portClosedDropsTheHostsData()
{
    QFETCH(int, protocol);
    Rig rig{Protocol(protocol)};
    auto host = rig.connect();
    QVERIFY(host);
    // Watches the listener itself, which goes on serving the host while the port is closed.
    QSignalSpy reports(&rig.listener, &NetworkListener::reported);
    rig.port.setOpen(false);
    QVERIFY(host->send("lost"));
    QVERIFY(Rig::waitFor([&] { return !reportsNamed(reports, "dropped").isEmpty(); }));
    QCOMPARE(reportsNamed(reports, "dropped")[0].fields, (QJsonObject{{"direction", "rx"}, {"reason", "port closed"}}));
    QCOMPARE(reportsNamed(reports, "dropped")[0].bytes, QByteArray("lost"));
    if (protocol == int(Protocol::Rfc2217)) { // answered all the same
        QVERIFY(host->send(cmd(comport::kSignature)));
        QVERIFY(host->receiveUntil(ans(comport::kSignature, "keypad-sim")));
    }
    rig.port.setOpen(true);
    QVERIFY(host->send("kept"));
    QCOMPARE(rig.read(4), QByteArray("kept"));
    // The dropped bytes were not kept for the reopened port, neither before "kept" nor after it.
    QCOMPARE(rig.received, QByteArray());
}

void TestNetLine::suspendHoldsEverythingBack()
{
    Rig rig(Protocol::Rfc2217);
    auto host = rig.connect();
    QVERIFY(host);
    // Clears the negotiation away, since the checks below compare the raw wire, Telnet answers
    // included.
    host->receiveFor(100);
    using namespace comport;
    // The x is a marker: it follows the suspend in the stream, so once the terminal has read it,
    // the suspend is in force and "AB" has to wait.
    QVERIFY(host->send(cmd(kFlowControlSuspend) + "x"));
    QCOMPARE(rig.read(1), QByteArray("x"));
    rig.write("AB");
    QVERIFY(host->send(cmd(kSignature) + "y"));
    QCOMPARE(rig.read(1), QByteArray("y"));
    // Both the signature answer and "AB" are being held at this point.
    QCOMPARE(host->receiveFor(300), QByteArray());
    // Answers first, then data, as they were held.
    QVERIFY(host->send(cmd(kFlowControlResume)));
    const QByteArray expected = ans(kSignature, "keypad-sim") + "AB";
    QCOMPARE(host->receive(expected.size()), expected);
}

void TestNetLine::purges()
{
    Rig rig(Protocol::Rfc2217);
    auto host = rig.connect();
    QVERIFY(host);
    host->receiveFor(100);
    using namespace comport;
    // The terminal's bytes not yet gone to the host, as reset_input_buffer asks.
    QVERIFY(host->send(cmd(kFlowControlSuspend) + "x"));
    QCOMPARE(rig.read(1), QByteArray("x"));
    rig.write("STALE");
    QCOMPARE(rig.port.bytesToWrite(), 5);
    // The purge comes before the resume, so the five held bytes are gone before sending is allowed
    // again. The y marks that both commands have been handled.
    QVERIFY(host->send(cmd(kPurgeData, byte(1)) + cmd(kFlowControlResume) + "y"));
    QCOMPARE(rig.read(1), QByteArray("y"));
    QCOMPARE(rig.port.bytesToWrite(), 0);
    // Seven bytes are the whole answer: IAC SB, the option, the command, its value, IAC SE. With
    // these read, the next three can be compared directly.
    QCOMPARE(host->receive(7), ans(kPurgeData, byte(1)));
    rig.write("NEW");
    QCOMPARE(host->receive(3), QByteArray("NEW"));

    // The host's bytes not yet taken, as reset_output_buffer asks: what came
    // before the purge in the same read had not reached the terminal.
    QVERIFY(host->send("old" + cmd(kPurgeData, byte(2)) + "new"));
    QCOMPARE(rig.read(3), QByteArray("new"));
    QCOMPARE(host->receive(7), ans(kPurgeData, byte(2)));
}

// Gives the tests a QCoreApplication, and with it the event loop the sockets need, without a
// display. The moc include below is needed because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestNetLine)
#include "tst_netline.moc"
