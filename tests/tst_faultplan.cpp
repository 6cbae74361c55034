// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The fault plan's decisions on byte streams between a host and a real panel
// engine: where each kind strikes, what the panel makes of what arrives, the
// seed's part, the counters and the plan's JSON.
#include "PlanWire.h"

#include "link/FaultParser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

#include <functional>

using namespace keypad;

namespace {

QString spaces(int n) { return QString(n, u' '); }

using Change = std::function<void(FaultPlan &)>;

// Which of n host bytes a plan drops, as a row of '.' (arrived) and 'x'.
QString dropPattern(quint32 seed, const QString &fault, int n)
{
    FaultPlan plan(seed);
    plan.add(*parseFault(fault).value);
    QString pattern;
    for (int i = 0; i < n; ++i)
        pattern += plan.judgeHostByte(std::uint8_t(i)).lost ? u'x' : u'.';
    return pattern;
}

} // namespace

Q_DECLARE_METATYPE(Change)

class TestFaultPlan : public QObject {
    Q_OBJECT
private slots:
    void decisions_data();
    void decisions();
    void corruptFlipsOneBit();
    void replyDelay_data();
    void replyDelay();
    void outageBegins_data();
    void outageBegins();
    void probabilityIsStableForASeed();
    void probabilityRate_data();
    void probabilityRate();
    void sameSeedSameDecisions();
    void faultsDoNotDisturbEachOther();
    void likeFaultsDrawApart();
    void countersAndJson();
    void clearKeepsSeedAndCounters();
    void bytesPassedUnjudgedCountInOffsets();
    void planHasACap();
    void jsonFollowsEveryChange_data();
    void jsonFollowsEveryChange();
    void refusesFaultsTheParserWouldNot();
};

void TestFaultPlan::decisions_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QByteArray>("host");    // sent by the host first
    QTest::addColumn<QByteArray>("presses"); // then these keys' codes
    QTest::addColumn<QByteArray>("toPanel");
    QTest::addColumn<QByteArray>("toHost");
    QTest::addColumn<QString>("display");
    QTest::addColumn<QStringList>("events");

    QTest::newRow("no plan") << QStringList() << QByteArray("AB$NOP") << QByteArray("\x0b") << QByteArray("AB$NOP")
                             << QByteArray("$OK\x0b") << spaces(14) + "AB" << QStringList();
    QTest::newRow("third $NOP gets no reply")
        << QStringList{"no_reply:count=1,after=6"} << QByteArray("$NOP$NOP$NOP$NOP") << QByteArray()
        << QByteArray("$NOP$NOP$NOP$NOP") << QByteArray("$OK$OK$OK") << spaces(16) << QStringList{"no_reply#0 tx 24@6"};
    QTest::newRow("two replies withheld, then the count is used up")
        << QStringList{"no_reply:count=2"} << QByteArray("$NOP$NOP$NOP") << QByteArray() << QByteArray("$NOP$NOP$NOP")
        << QByteArray("$OK") << spaces(16) << QStringList{"no_reply#0 tx 24@0", "no_reply#0 tx 24@3"};
    QTest::newRow("no_reply lets key codes through")
        << QStringList{"no_reply:count=5"} << QByteArray("$NOP") << QByteArray("\x01\x0b", 2) << QByteArray("$NOP")
        << QByteArray("\x01\x0b") << spaces(16) << QStringList{"no_reply#0 tx 24@0"};
    QTest::newRow("drop every third host byte")
        << QStringList{"drop:direction=rx,every=3"} << QByteArray("ABCDEFGHI") << QByteArray() << QByteArray("ABDEGH")
        << QByteArray() << spaces(10) + "ABDEGH" << QStringList{"drop#0 rx 43@2", "drop#0 rx 46@5", "drop#0 rx 49@8"};
    QTest::newRow("drop after two, three times")
        << QStringList{"drop:direction=rx,every=1,after=2,count=3"} << QByteArray("ABCDEFGH") << QByteArray()
        << QByteArray("ABFGH") << QByteArray() << spaces(11) + "ABFGH"
        << QStringList{"drop#0 rx 43@2", "drop#0 rx 44@3", "drop#0 rx 45@4"};
    QTest::newRow("a dropped byte breaks the command")
        << QStringList{"drop:direction=rx,every=2"} << QByteArray("$NOP$L21") << QByteArray() << QByteArray("$O$2")
        << QByteArray() << spaces(16)
        << QStringList{"drop#0 rx 4E@1", "drop#0 rx 50@3", "drop#0 rx 4C@5", "drop#0 rx 31@7"};
    QTest::newRow("drop every second panel byte")
        << QStringList{"drop:direction=tx,every=2"} << QByteArray("$NOP$NOP") << QByteArray() << QByteArray("$NOP$NOP")
        << QByteArray("$KO") << spaces(16) << QStringList{"drop#0 tx 4F@1", "drop#0 tx 24@3", "drop#0 tx 4B@5"};
    QTest::newRow("duplicate every fourth host byte")
        << QStringList{"duplicate:direction=rx,every=4"} << QByteArray("ABCDEFGH") << QByteArray()
        << QByteArray("ABCDDEFGHH") << QByteArray() << spaces(6) + "ABCDDEFGHH"
        << QStringList{"duplicate#0 rx 44@3", "duplicate#0 rx 48@7"};
    QTest::newRow("a doubled dollar: the command completes all the same")
        << QStringList{"duplicate:direction=rx,every=1,count=1"} << QByteArray("$NOPA") << QByteArray()
        << QByteArray("$$NOPA") << QByteArray("$OK") << spaces(15) + "A" << QStringList{"duplicate#0 rx 24@0"};
    QTest::newRow("duplicate the first reply byte")
        << QStringList{"duplicate:direction=tx,every=1,count=1"} << QByteArray("$NOP") << QByteArray()
        << QByteArray("$NOP") << QByteArray("$$OK") << spaces(16) << QStringList{"duplicate#0 tx 24@0"};
    // Counted in one sequence, the fifth byte would be the first reply's "$".
    QTest::newRow("both directions counted on their own")
        << QStringList{"duplicate:direction=both,every=5"} << QByteArray("$NOPX$NOP") << QByteArray()
        << QByteArray("$NOPXX$NOP") << QByteArray("$OK$OOK") << spaces(14) + "XX"
        << QStringList{"duplicate#0 rx 58@4", "duplicate#0 tx 4F@4"};
    QTest::newRow("bounce twice") << QStringList{"bounce:probability=1,count=2"} << QByteArray()
                                  << QByteArray("\x01\x02\x03") << QByteArray() << QByteArray("\x01\x01\x02\x02\x03")
                                  << spaces(16) << QStringList{"bounce#0 tx 01@p0", "bounce#0 tx 02@p1"};
    QTest::newRow("bounce after a press")
        << QStringList{"bounce:probability=1,after=1,count=1"} << QByteArray() << QByteArray("\x05\x06\x07")
        << QByteArray() << QByteArray("\x05\x06\x06\x07") << spaces(16) << QStringList{"bounce#0 tx 06@p1"};
    QTest::newRow("bounce never") << QStringList{"bounce:probability=0"} << QByteArray() << QByteArray("\x00\x0b", 2)
                                  << QByteArray() << QByteArray("\x00\x0b", 2) << spaces(16) << QStringList();
    QTest::newRow("a bounced code is two bytes on the line")
        << QStringList{"bounce:probability=1,count=1", "drop:direction=tx,every=2"} << QByteArray()
        << QByteArray("\x04") << QByteArray() << QByteArray("\x04") << spaces(16)
        << QStringList{"bounce#0 tx 04@p0", "drop#1 tx 04@1"};
    QTest::newRow("a withheld reply never reaches the line")
        << QStringList{"drop:direction=tx,every=2", "no_reply:count=1"} << QByteArray("$NOP") << QByteArray("\x01\x02")
        << QByteArray("$NOP") << QByteArray("\x01") << spaces(16)
        << QStringList{"no_reply#1 tx 24@0", "drop#0 tx 02@4"};
    QTest::newRow("a loss wins over a duplicate")
        << QStringList{"duplicate:direction=rx,every=1", "drop:direction=rx,every=2"} << QByteArray("ABCD")
        << QByteArray() << QByteArray("AACC") << QByteArray() << spaces(12) + "AACC"
        << QStringList{"duplicate#0 rx 41@0", "drop#1 rx 42@1", "duplicate#0 rx 43@2", "drop#1 rx 44@3"};
    QTest::newRow("a withheld reply is not also late")
        << QStringList{"reply_delay:ms=100", "no_reply:count=1"} << QByteArray("$NOP$NOP") << QByteArray()
        << QByteArray("$NOP$NOP") << QByteArray("$OK") << spaces(16)
        << QStringList{"no_reply#1 tx 24@0", "reply_delay#0 tx 24@3 100ms"};
    QTest::newRow("the first of two duplicates takes the byte")
        << QStringList{"duplicate:direction=rx,every=1", "duplicate:direction=rx,every=1"} << QByteArray("AB")
        << QByteArray() << QByteArray("AABB") << QByteArray() << spaces(12) + "AABB"
        << QStringList{"duplicate#0 rx 41@0", "duplicate#0 rx 42@1"};
    QTest::newRow("freeze after the fourth host byte")
        << QStringList{"freeze:ms=500,after=4"} << QByteArray("$NOPAB") << QByteArray() << QByteArray("$NOPAB")
        << QByteArray("$OK") << spaces(14) + "AB" << QStringList{"freeze#0 both 50@3 500ms"};
    QTest::newRow("unplug at once") << QStringList{"unplug:ms=1000"} << QByteArray("A") << QByteArray()
                                    << QByteArray("A") << QByteArray() << spaces(15) + "A"
                                    << QStringList{"unplug#0 both -@- 1000ms"};
}

void TestFaultPlan::decisions()
{
    QFETCH(QStringList, faults);
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, presses);
    QFETCH(QByteArray, toPanel);
    QFETCH(QByteArray, toHost);
    QFETCH(QString, display);
    QFETCH(QStringList, events);

    PlanWire wire;
    QVERIFY(wire.add(faults));
    wire.hostSends(host);
    for (char code : presses)
        wire.press(std::uint8_t(code));

    QCOMPARE(wire.toPanel, toPanel);
    QCOMPARE(wire.toHost, toHost);
    QCOMPARE(wire.engine.display().shownText(), display);
    QCOMPARE(wire.eventLines(), events);
}

void TestFaultPlan::corruptFlipsOneBit()
{
    PlanWire wire(20261222);
    QVERIFY(wire.add({"corrupt:direction=rx,every=1"}));
    QByteArray sent;
    for (int b = 0; b < 256; ++b)
        sent += char(b);
    wire.hostSends(sent);

    QCOMPARE(wire.toPanel.size(), sent.size());
    QCOMPARE(wire.events.size(), sent.size());
    QSet<int> bits;
    for (int i = 0; i < sent.size(); ++i) {
        const int bit = wire.events[i].fields["bit"].toInt(-1);
        QVERIFY(bit >= 0 && bit < 8);
        QCOMPARE(std::uint8_t(wire.toPanel[i]), std::uint8_t(sent[i] ^ (1 << bit)));
        bits.insert(bit);
    }
    QCOMPARE(bits.size(), 8); // the bit is drawn, not fixed
}

void TestFaultPlan::replyDelay_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("least");
    QTest::addColumn<int>("most");

    QTest::newRow("fixed") << "reply_delay:ms=250" << 250 << 250;
    QTest::newRow("jitter") << "reply_delay:ms=100,jitter_ms=50" << 100 << 150;
    QTest::newRow("jitter only") << "reply_delay:ms=0,jitter_ms=1000" << 0 << 1000;
}

void TestFaultPlan::replyDelay()
{
    QFETCH(QString, fault);
    QFETCH(int, least);
    QFETCH(int, most);

    PlanWire wire;
    QVERIFY(wire.add({fault}));
    constexpr int kReplies = 40;
    for (int i = 0; i < kReplies; ++i) {
        wire.hostSends("$NOP");
        wire.press(0x0B);
    }
    QCOMPARE(wire.toHost, QByteArray("$OK\x0b").repeated(kReplies));
    QSet<int> delays;
    for (int i = 0; i < kReplies; ++i) {
        const int ms = wire.hostDelays[4 * i];
        QVERIFY2(ms >= least && ms <= most, qPrintable(QString::number(ms)));
        // The whole reply leaves together; the key code behind it is not delayed itself.
        QCOMPARE(wire.hostDelays.mid(4 * i, 4), QList<int>({ms, ms, ms, 0}));
        QCOMPARE(wire.events[i].fields["ms"].toInt(), ms);
        delays.insert(ms);
    }
    QCOMPARE(wire.events.size(), kReplies);
    QCOMPARE(delays.size() > 1, most > least);
}

void TestFaultPlan::outageBegins_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("afterByte"); // -1: at once, when added

    QTest::newRow("freeze at once") << "freeze:ms=300" << -1;
    QTest::newRow("unplug at once") << "unplug:ms=300" << -1;
    QTest::newRow("freeze after one") << "freeze:ms=300,after=1" << 0;
    QTest::newRow("unplug after nine") << "unplug:ms=300,after=9" << 8;
}

void TestFaultPlan::outageBegins()
{
    QFETCH(QString, fault);
    QFETCH(int, afterByte);

    FaultPlan plan(5);
    const Fault f = *parseFault(fault).value;
    const AddResult added = plan.add(f);
    QList<int> begunAfter;
    if (!added.outages.isEmpty())
        begunAfter << -1;
    // Panel bytes and presses do not count towards `after`.
    plan.judgePanelByte('$');
    plan.judgePress(1);
    for (int i = 0; i < 20; ++i) {
        const ByteVerdict v = plan.judgeHostByte('A');
        QCOMPARE(v.lost, false);
        for (const Outage &o : v.outages) {
            QCOMPARE(o.kind, f.kind);
            QCOMPARE(o.ms, 300);
            QCOMPARE(o.index, 0);
            begunAfter << i;
        }
    }
    QCOMPARE(begunAfter, QList<int>{afterByte}); // exactly once
    QCOMPARE(plan.taken(0), qint64(1));
    QVERIFY(plan.spent(0));
    QCOMPARE(plan.counter(f.kind), qint64(1));
}

void TestFaultPlan::probabilityIsStableForASeed()
{
    // The same seed gives the same faults in every build, so a seed written
    // down in a host's bug report still reproduces it.
    QCOMPARE(dropPattern(7, "drop:direction=rx,probability=0.5", 64),
             QString(".x.x.....xx....xxxxx.x......x.xx.xx.xx.x..xx.x.xx..xxx...x.x...."));
    QCOMPARE(dropPattern(7, "drop:direction=rx,probability=0.5", 64),
             dropPattern(7, "drop:direction=rx,probability=0.5", 64));
    QVERIFY(dropPattern(7, "drop:direction=rx,probability=0.5", 64)
            != dropPattern(8, "drop:direction=rx,probability=0.5", 64));
}

void TestFaultPlan::probabilityRate_data()
{
    QTest::addColumn<double>("probability");
    QTest::addColumn<int>("least");
    QTest::addColumn<int>("most");

    // Fixed seeds, so no flakiness: the bounds are five standard deviations wide.
    QTest::newRow("never") << 0.0 << 0 << 0;
    QTest::newRow("a quarter") << 0.25 << 2284 << 2716;
    QTest::newRow("nine tenths") << 0.9 << 8850 << 9150;
    QTest::newRow("always") << 1.0 << 10000 << 10000;
}

void TestFaultPlan::probabilityRate()
{
    QFETCH(double, probability);
    QFETCH(int, least);
    QFETCH(int, most);
    const QString pattern =
        dropPattern(123, QStringLiteral("drop:direction=rx,probability=%1").arg(probability), 10000);
    const int lost = int(pattern.count(u'x'));
    QVERIFY2(lost >= least && lost <= most, qPrintable(QString::number(lost)));
}

void TestFaultPlan::sameSeedSameDecisions()
{
    const QStringList faults{"drop:direction=both,probability=0.1",      "corrupt:direction=both,probability=0.1",
                             "duplicate:direction=both,probability=0.1", "bounce:probability=0.3",
                             "reply_delay:ms=10,jitter_ms=90,count=7",   "no_reply:count=2,after=30"};
    auto run = [&faults](quint32 seed) {
        PlanWire wire(seed);
        if (!wire.add(faults))
            return QStringList{"bad plan"};
        for (int i = 0; i < 40; ++i) {
            wire.hostSends(QByteArray("HI$NOP$L2F").left(2 + i % 9));
            wire.press(std::uint8_t(i % 12));
        }
        return QStringList{wire.toPanel.toHex(), wire.toHost.toHex(), wire.eventLines().join(';'),
                           QJsonDocument(wire.plan.toJson()).toJson()};
    };
    QCOMPARE(run(42), run(42));
    QVERIFY(run(42)[1] != run(43)[1]);
    QVERIFY(run(42)[2] != run(43)[2]);
}

void TestFaultPlan::faultsDoNotDisturbEachOther()
{
    // A drop's decisions stay where they were when other faults join the
    // plan after it: each fault has its own random stream. (Its decisions on
    // the panel's bytes do change: the panel gets other bytes, so it answers
    // others.)
    auto drops = [](const QStringList &faults) {
        PlanWire wire(99);
        if (!wire.add(faults))
            return QStringList{"bad plan"};
        for (int i = 0; i < 50; ++i)
            wire.hostSends("$NOP1");
        QStringList lines = wire.eventLines();
        return lines.filter(QRegularExpression("^drop#0 rx "));
    };
    const QStringList alone = drops({"drop:direction=both,probability=0.3"});
    QVERIFY(alone.size() > 10);
    QCOMPARE(drops({"drop:direction=both,probability=0.3", "corrupt:direction=both,probability=0.5",
                    "duplicate:direction=rx,every=2", "drop:direction=rx,probability=0.5"}),
             alone);
}

void TestFaultPlan::likeFaultsDrawApart()
{
    // Two faults alike still strike different bytes: the second takes some
    // of those the first let pass.
    FaultPlan plan(2024);
    const Fault fault = *parseFault(u"duplicate:direction=rx,probability=0.5").value;
    plan.add(fault);
    plan.add(fault);
    int doubled = 0;
    for (int i = 0; i < 1000; ++i)
        doubled += plan.judgeHostByte('A').doubled;
    QVERIFY(plan.taken(0) > 400 && plan.taken(0) < 600);
    QVERIFY(plan.taken(1) > 150 && plan.taken(1) < 350);
    QCOMPARE(doubled, plan.taken(0) + plan.taken(1));
}

void TestFaultPlan::countersAndJson()
{
    PlanWire wire(31337);
    QVERIFY(wire.add({"drop:direction=rx,every=2", "no_reply:count=1", "corrupt:direction=tx,every=1,count=2",
                      "freeze:ms=40,after=100"}));
    wire.hostSends("$NOP$NOP$NOP"); // rx: N, P, N, P, N, P dropped; nothing decoded
    wire.hostSends("$$NNOOPP");     // every second byte dropped: "$NOP" arrives; its reply is withheld
    wire.hostSends("$$NNOOPP");     // and this one's reply is corrupted twice
    QCOMPARE(wire.toPanel, QByteArray("$O$O$O$NOP$NOP"));

    const QJsonObject json = wire.plan.toJson();
    QCOMPARE(json["seed"].toInteger(), qint64(31337));
    const QJsonObject counters = json["counters"].toObject();
    QCOMPARE(counters.size(), kFaultKindCount);
    QCOMPARE(counters["drop"].toInteger(), qint64(14));
    QCOMPARE(counters["no_reply"].toInteger(), qint64(1));
    QCOMPARE(counters["corrupt"].toInteger(), qint64(2));
    QCOMPARE(counters["freeze"].toInteger(), qint64(0));
    QCOMPARE(counters["bounce"].toInteger(), qint64(0));
    // Two replies written, one of them withheld: the panel wrote them all the same.
    QCOMPARE(json["seen"].toObject(), QJsonObject({{"rx", 28}, {"tx", 6}, {"presses", 0}}));

    const QJsonArray faults = json["faults"].toArray();
    QCOMPARE(faults.size(), 4);
    QCOMPARE(faults[0].toObject(), QJsonObject({{"kind", "drop"},
                                                {"direction", "rx"},
                                                {"every", 2},
                                                {"after", 0},
                                                {"index", 0},
                                                {"taken", 14},
                                                {"spent", false}}));
    QCOMPARE(
        faults[1].toObject(),
        QJsonObject({{"kind", "no_reply"}, {"after", 0}, {"count", 1}, {"index", 1}, {"taken", 1}, {"spent", true}}));
    QCOMPARE(faults[2].toObject(), QJsonObject({{"kind", "corrupt"},
                                                {"direction", "tx"},
                                                {"every", 1},
                                                {"after", 0},
                                                {"count", 2},
                                                {"index", 2},
                                                {"taken", 2},
                                                {"spent", true}}));
    QCOMPARE(
        faults[3].toObject(),
        QJsonObject({{"kind", "freeze"}, {"ms", 40}, {"after", 100}, {"index", 3}, {"taken", 0}, {"spent", false}}));

    // Every fault taken is one event, and the counters say as much.
    for (int k = 0; k < kFaultKindCount; ++k) {
        const QString kind = faultKindName(FaultKind(k));
        const auto events = std::count_if(wire.events.begin(), wire.events.end(),
                                          [&](const Event &e) { return e.fields["kind"].toString() == kind; });
        QCOMPARE(qint64(events), counters[kind].toInteger());
    }
    for (const Event &e : wire.events)
        QCOMPARE(e.name, "fault");
}

void TestFaultPlan::bytesPassedUnjudgedCountInOffsets()
{
    // A line with nothing planned does not ask; what went by still counts.
    PlanWire wire;
    wire.plan.passHostBytes(5);
    wire.plan.passPanelBytes(7, 2);
    QVERIFY(wire.add({"drop:direction=both,every=1,count=1", "bounce:probability=1,count=1"}));
    wire.hostSends("A");
    wire.press(0x03);
    QCOMPARE(wire.eventLines(), QStringList({"drop#0 rx 41@5", "bounce#1 tx 03@p2", "drop#0 tx 03@7"}));
    QCOMPARE(wire.plan.toJson()["seen"].toObject(), QJsonObject({{"rx", 6}, {"tx", 9}, {"presses", 3}}));
}

void TestFaultPlan::clearKeepsSeedAndCounters()
{
    PlanWire wire(77);
    QVERIFY(wire.add({"drop:direction=rx,probability=0.5", "duplicate:direction=rx,every=3"}));
    wire.hostSends(QByteArray(30, 'A'));
    const qint64 drops = wire.plan.counter(FaultKind::Drop);
    QVERIFY(drops > 0);
    wire.plan.clear();
    QCOMPARE(wire.plan.size(), 0);
    QCOMPARE(wire.plan.seed(), quint32(77));
    QCOMPARE(wire.plan.counter(FaultKind::Drop), drops);
    QCOMPARE(wire.plan.toJson()["faults"].toArray().size(), 0);

    // Nothing strikes any more; a fault added afresh strikes as in a new plan
    // with the same seed.
    const int before = int(wire.events.size());
    wire.hostSends(QByteArray(10, 'B'));
    QCOMPARE(wire.events.size(), before);
    QVERIFY(wire.add({"drop:direction=rx,probability=0.5"}));
    QString pattern;
    for (int i = 0; i < 64; ++i)
        pattern += wire.plan.judgeHostByte('C').lost ? u'x' : u'.';
    QCOMPARE(pattern, dropPattern(77, "drop:direction=rx,probability=0.5", 64));
}

void TestFaultPlan::planHasACap()
{
    FaultPlan plan(1);
    const Fault fault = *parseFault(u"duplicate:direction=rx,every=1").value;
    for (int i = 0; i < FaultPlan::kMaxFaults; ++i)
        QVERIFY(plan.add(fault).error.isEmpty());
    const QJsonObject full = plan.toJson();
    const AddResult refused = plan.add(fault);
    QVERIFY2(refused.error.startsWith("fault: the plan holds 64 faults"), qPrintable(refused.error));
    QCOMPARE(plan.size(), FaultPlan::kMaxFaults);
    QCOMPARE(plan.toJson(), full);
}

// The JSON kept from the last call is given again only while nothing in it
// changed: a plan asked before a change writes what one never asked writes.
void TestFaultPlan::jsonFollowsEveryChange_data()
{
    QTest::addColumn<Change>("change");
    const auto add = [](FaultPlan &plan, const QString &fault) { QVERIFY(plan.add(*parseFault(fault).value).error.isEmpty()); };
    QTest::newRow("nothing") << Change([](FaultPlan &) {});
    QTest::newRow("a host byte judged") << Change([](FaultPlan &plan) { plan.judgeHostByte('A'); });
    QTest::newRow("host bytes passed unjudged") << Change([](FaultPlan &plan) { plan.passHostBytes(3); });
    QTest::newRow("a press passed unjudged") << Change([](FaultPlan &plan) { plan.passPanelBytes(1, 1); });
    QTest::newRow("a fault taken") << Change([](FaultPlan &plan) { plan.judgePanelByte('$'); });
    QTest::newRow("a fault added") << Change([add](FaultPlan &plan) { add(plan, "bounce:probability=0"); });
    QTest::newRow("cleared") << Change([](FaultPlan &plan) { plan.clear(); });
    QTest::newRow("cleared, another fault in its place") << Change([add](FaultPlan &plan) {
        plan.clear();
        add(plan, "drop:direction=rx,every=5");
    });
}

void TestFaultPlan::jsonFollowsEveryChange()
{
    QFETCH(Change, change);
    const auto planned = [] {
        FaultPlan plan(5);
        plan.add(*parseFault(u"corrupt:direction=tx,every=1").value);
        return plan;
    };
    FaultPlan asked = planned(), fresh = planned();
    const QJsonObject before = asked.toJson();
    change(asked);
    change(fresh);
    QCOMPARE(asked.toJson(), fresh.toJson());
    QCOMPARE(asked.toJson(), fresh.toJson()); // and again, from what was kept
    QCOMPARE(asked.toJson() == before, QByteArrayView(QTest::currentDataTag()) == "nothing");
}

void TestFaultPlan::refusesFaultsTheParserWouldNot()
{
    Fault noChoice; // a drop with neither probability nor every
    noChoice.direction = FaultDirection::Rx;
    Fault chanceOnFreeze;
    chanceOnFreeze.kind = FaultKind::Freeze;
    chanceOnFreeze.probability = 0.5;
    Fault noReplyOnRx;
    noReplyOnRx.kind = FaultKind::NoReply;
    noReplyOnRx.count = 1;
    noReplyOnRx.direction = FaultDirection::Rx;
    Fault longDelay;
    longDelay.kind = FaultKind::ReplyDelay;
    longDelay.ms = kMaxFaultMs + 1;

    FaultPlan plan(1);
    for (const Fault &fault : {noChoice, chanceOnFreeze, noReplyOnRx, longDelay}) {
        const AddResult result = plan.add(fault);
        QVERIFY2(!result.error.isEmpty(), qPrintable(faultToText(fault)));
        QVERIFY(result.outages.isEmpty() && result.events.isEmpty());
    }
    QCOMPARE(plan.size(), 0);
}

QTEST_APPLESS_MAIN(TestFaultPlan)
#include "tst_faultplan.moc"
