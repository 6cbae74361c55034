// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The built simulator on its network line against hosts meant to break it:
// garbage Telnet negotiation, an endless subnegotiation, a host that never
// reads, floods. It keeps serving whoever comes next, with memory bounded.
#include "NetSim.h"
#include "Rfc2217Bytes.h"
#include "TcpHost.h"

#include <QTest>

using namespace rfc2217bytes;

namespace {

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
            const ssize_t n =
                ::send(host.fd(), out.constData() + done, size_t(std::min<qsizetype>(out.size() - done, 65536)),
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
        case 0: out += lcgBytes(next() % 32, seed); break;
        case 1:
            out += char(kIac);
            out += char(next());
            break;
        case 2: out += neg(std::uint8_t(kWill + next() % 4), next()); break;
        case 3: {
            const std::uint8_t option = next() % 2 ? kComPortOption : next();
            out += "\xFF\xFA" + byte(option) + lcgBytes(next() * (next() % 4 + 1), seed);
            if (next() % 3)
                out += "\xFF\xF0";
            break;
        }
        case 4: out += cmd(next() % 14, lcgBytes(next() % 6, seed)); break;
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

class TestNetAbuse : public QObject {
    Q_OBJECT
private slots:
    void badInputLeavesItServing_data();
    void badInputLeavesItServing();
};

void TestNetAbuse::badInputLeavesItServing_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("abuse");
    QTest::newRow("garbage negotiation") << "--rfc2217"
                                         << "garbage";
    QTest::newRow("endless subnegotiation") << "--rfc2217"
                                            << "endless";
    QTest::newRow("a host that never reads") << "--tcp"
                                             << "never reads";
    QTest::newRow("a host that never reads, over Telnet") << "--rfc2217"
                                                          << "never reads";
    QTest::newRow("a flood") << "--tcp"
                             << "flood";
    QTest::newRow("a flood over Telnet") << "--rfc2217"
                                         << "flood";
    QTest::newRow("a flood on a paced line") << "--tcp"
                                             << "paced flood";
}

void TestNetAbuse::badInputLeavesItServing()
{
    QFETCH(QString, option);
    QFETCH(QString, abuse);
    NetSim rig({option, "0"}, abuse == "paced flood" ? QStringList{"--pace"} : QStringList{});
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

QTEST_GUILESS_MAIN(TestNetAbuse)
#include "tst_netabuse.moc"
