// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Faults on demand through the real program, on its virtual line and on a
// device line alike: what the host sees of each kind, what the panel makes
// of the bytes that arrived, the events that say so, the seed's part, and
// the bad requests that change nothing.
#include "FaultRig.h"
#include "PlanWire.h"

#include "link/Hex.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

#include <poll.h>

using namespace keypad;

namespace {

QStringList faultArgs(const QStringList &faults)
{
    QStringList args;
    for (const QString &f : faults)
        args << "--fault" << f;
    return args;
}

QStringList lines(const QList<QJsonObject> &events)
{
    QStringList out;
    for (const QJsonObject &e : events)
        out << describe(Event{"fault", e});
    return out;
}

QByteArray receivedBytes(const QList<QJsonObject> &events)
{
    QByteArray bytes;
    for (const QJsonObject &e : events)
        bytes += QByteArray::fromHex(e["bytes"].toString().toLatin1());
    return bytes;
}

// Whether the host's end reports the line hung up.
bool hungUp(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
}

void addLineRows(const std::function<void(bool device, const QByteArray &line)> &rows)
{
    rows(false, "virtual line");
    rows(true, "device line");
}

} // namespace

class TestFaultLine : public QObject {
    Q_OBJECT
private slots:
    void kinds_data();
    void kinds();
    void replyDelay_data();
    void replyDelay();
    void freeze_data();
    void freeze();
    void unplug_data();
    void unplug();
    void resetEndsAnOutageAndClearRemovesFaults();
    void sameSeedSameTranscript();
    void seedIsShown();
    void badCommandLine_data();
    void badCommandLine();
    void badRequests_data();
    void badRequests();
    void planHasACap();
};

void TestFaultLine::kinds_data()
{
    QTest::addColumn<bool>("device");
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<QByteArrayList>("chunks");   // the host sends each once the one before is handled
    QTest::addColumn<QByteArray>("presses");      // then these keys' codes
    QTest::addColumn<QByteArrayList>("hostSees"); // after each chunk, and after the presses; empty: as the plan says
    QTest::addColumn<QStringList>("stack");       // the other wrappers, which the faults sit on

    addLineRows([](bool device, const QByteArray &line) {
        auto row = [&](const char *name, const QStringList &faults, quint32 seed, const QByteArrayList &chunks,
                       const QByteArray &presses, const QByteArrayList &hostSees, const QStringList &stack = {}) {
            QTest::addRow("%s, %s", name, line.constData())
                << device << faults << seed << chunks << presses << hostSees << stack;
        };
        row("no_reply: the second $NOP only", {"no_reply:count=1,after=3"}, 1, {"$NOP", "$NOP", "$NOP"}, {},
            {"$OK", "", "$OK", ""});
        row("drop host bytes", {"drop:direction=rx,every=3"}, 1, {"ABCDEFGHI", "$NOP$NOP"}, {}, {"", "", ""});
        row("drop panel bytes", {"drop:direction=tx,every=2"}, 1, {"$NOP", "$NOP"}, "\x01\x02", {"$K", "O", "\x01"});
        row("corrupt host bytes", {"corrupt:direction=rx,every=2"}, 5, {"ABCDEFGH", "$L21$L1F"}, {}, {});
        row("corrupt panel bytes by chance", {"corrupt:direction=tx,probability=0.5"}, 11, {"$NOP$NOP$NOP"}, "\x03\x04",
            {});
        row("duplicate host bytes", {"duplicate:direction=rx,every=3"}, 1, {"ABCDEF"}, {}, {"", ""});
        row("duplicate panel bytes", {"duplicate:direction=tx,every=2"}, 1, {"$NOP"}, "\x05", {"$OOK", "\x05\x05"});
        row("bounce", {"bounce:probability=1,count=1"}, 1, {}, "\x01\x02", {"\x01\x01\x02"});
        row("all of them by chance",
            {"drop:direction=both,probability=0.15", "corrupt:direction=both,probability=0.15",
             "duplicate:direction=both,probability=0.15", "bounce:probability=0.5", "no_reply:count=1,after=6"},
            2026, {"HELLO$NOP$L21", "$L1F$NOP WORLD$NOP"}, QByteArray("\x0b\x00\x07", 3), {});
        // Over pacing and the settings check (whose settings match here): the same faults.
        row("no_reply, paced", {"no_reply:count=1,after=3"}, 1, {"$NOP", "$NOP", "$NOP"}, {}, {"$OK", "", "$OK", ""},
            {"--pace"});
        row("duplicate panel bytes, paced", {"duplicate:direction=tx,every=2"}, 1, {"$NOP"}, "\x05",
            {"$OOK", "\x05\x05"}, {"--pace"});
        row("bounce, paced and checked", {"bounce:probability=1,count=1"}, 1, {}, "\x01\x02", {"\x01\x01\x02"},
            {"--pace", "--strict-line"});
        row("all of them by chance, paced and checked",
            {"drop:direction=both,probability=0.15", "corrupt:direction=both,probability=0.15",
             "duplicate:direction=both,probability=0.15", "bounce:probability=0.5"},
            2027, {"HELLO$NOP$L21", "$L1F$NOP WORLD$NOP"}, QByteArray("\x0b\x00\x07", 3), {},
            {"--pace", "--strict-line"});
    });
}

void TestFaultLine::kinds()
{
    QFETCH(bool, device);
    QFETCH(QStringList, faults);
    QFETCH(quint32, seed);
    QFETCH(QByteArrayList, chunks);
    QFETCH(QByteArray, presses);
    QFETCH(QByteArrayList, hostSees);
    QFETCH(QStringList, stack);

    // The plan's own account of the same seed and bytes: what must arrive where.
    PlanWire model(seed);
    QVERIFY(model.add(faults));
    QByteArrayList expected;
    for (const QByteArray &chunk : chunks) {
        const qsizetype before = model.toHost.size();
        model.hostSends(chunk);
        expected << model.toHost.mid(before);
    }
    const qsizetype before = model.toHost.size();
    for (char code : presses)
        model.press(std::uint8_t(code));
    expected << model.toHost.mid(before);
    if (!hostSees.isEmpty())
        QCOMPARE(expected, hostSees);

    FaultRig rig(device, QStringList{"--seed", QString::number(seed)} + faultArgs(faults) + stack);
    QVERIFY(rig.ready());
    QByteArrayList seen;
    qint64 rx = 0;
    for (const QByteArray &chunk : chunks) {
        QVERIFY(rig.host().send(chunk));
        rx += chunk.size();
        QVERIFY(!rig.settled(rx).isEmpty());
        seen << rig.host().receive(expected[seen.size()].size());
    }
    for (char code : presses)
        QCOMPARE(rig.press(std::uint8_t(code))["ok"], QJsonValue(true));
    seen << rig.host().receive(expected.last().size());
    QCOMPARE(seen, expected);
    QCOMPARE(rig.host().receiveFor(100), QByteArray());

    // What reached the panel, and what the panel made of it.
    const auto received = rig.events(
        {"received"}, [&](const QList<QJsonObject> &got) { return receivedBytes(got).size() >= model.toPanel.size(); });
    QCOMPARE(receivedBytes(received), model.toPanel);
    const QJsonObject state = rig.state();
    const auto cells = model.engine.display().DisplayBuffer();
    QCOMPARE(state["cells"].toString(), hexBytes(QByteArrayView(cells.data(), qsizetype(cells.size()))));
    if (!model.toPanel.isEmpty())
        QCOMPARE(state["display"].toString(), model.engine.display().shownText());
    for (auto [lamp, name] : {std::pair{Lamp::Upper, "upper"}, std::pair{Lamp::Lower, "lower"}}) {
        const QJsonObject shown = state["lamps"][QLatin1String(name)].toObject();
        QCOMPARE(shown["flashing"].toBool(), model.engine.lamps().flashing(lamp));
        if (!model.engine.lamps().flashing(lamp))
            QCOMPARE(shown["lit"].toBool(), model.engine.lamps().lit(lamp));
    }

    // Every fault taken, as a watcher sees it and as state counts it.
    QCOMPARE(lines(rig.events({"fault"}, model.events.size())), model.eventLines());
    for (int k = 0; k < kFaultKindCount; ++k) {
        const QString kind = faultKindName(FaultKind(k));
        const auto taken = std::count_if(model.events.begin(), model.events.end(),
                                         [&](const Event &e) { return e.fields["kind"].toString() == kind; });
        QCOMPARE(state["fault_plan"]["counters"][kind].toInteger(), qint64(taken));
    }
}

void TestFaultLine::replyDelay_data()
{
    QTest::addColumn<bool>("device");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("least");
    QTest::addColumn<int>("most");
    addLineRows([](bool device, const QByteArray &line) {
        QTest::addRow("fixed, %s", line.constData()) << device << "reply_delay:ms=700" << 700 << 700;
        QTest::addRow("with jitter, %s", line.constData())
            << device << "reply_delay:ms=300,jitter_ms=400" << 300 << 700;
    });
}

void TestFaultLine::replyDelay()
{
    QFETCH(bool, device);
    QFETCH(QString, fault);
    QFETCH(int, least);
    QFETCH(int, most);

    FaultRig rig(device, {"--fault", fault});
    QVERIFY(rig.ready());
    QElapsedTimer sent;
    sent.start();
    QVERIFY(rig.host().send("$NOPAB"));
    // The terminal goes on meanwhile: the text after the command shows before the reply leaves.
    const QJsonObject shown = rig.request({{"cmd", "wait"}, {"display", "AB"}, {"timeout_ms", 10000}});
    QCOMPARE(shown["met"], QJsonValue(true));
    // A key pressed meanwhile is behind the reply on the line, which keeps its order.
    QCOMPARE(rig.press(0x05)["ok"], QJsonValue(true));
    if (sent.elapsed() < least)
        QCOMPARE(rig.host().receive(1, 0), QByteArray());
    QCOMPARE(rig.host().receive(4), QByteArray("$OK\x05"));
    const qint64 arrived = sent.elapsed();

    const auto taken = rig.events({"fault"}, 1);
    QCOMPARE(lines(taken).value(0).section(u' ', 0, 2), QString("reply_delay#0 tx 24@0"));
    const int delay = taken.value(0)["ms"].toInt();
    QVERIFY2(delay >= least && delay <= most, qPrintable(QString::number(delay)));
    // It cannot have left before its delay had passed since the "$NOP" was sent.
    QVERIFY2(arrived >= delay, qPrintable(QStringLiteral("%1 ms, delay %2 ms").arg(arrived).arg(delay)));
}

void TestFaultLine::freeze_data()
{
    QTest::addColumn<bool>("device");
    addLineRows([](bool device, const QByteArray &line) { QTest::addRow("%s", line.constData()) << device; });
}

void TestFaultLine::freeze()
{
    QFETCH(bool, device);
    constexpr int kMs = 1500;
    FaultRig rig(device, {"--fault", QStringLiteral("freeze:ms=%1,after=1").arg(kMs)});
    QVERIFY(rig.ready());
    QElapsedTimer began;
    began.start();
    QVERIFY(rig.host().send("A"));
    QCOMPARE(rig.settled(1)["display"].toString(), QString(15, u' ') + "A");
    QVERIFY(rig.host().send("$NOPB"));
    QCOMPARE(rig.press(0x03)["ok"], QJsonValue(true));

    // While it lasts the terminal reads nothing and sends nothing; on a
    // machine too slow to look in time there is nothing to see here.
    const QJsonObject during = rig.state();
    if (began.elapsed() < kMs) {
        QCOMPARE(during["fault_plan"]["seen"]["rx"].toInteger(), qint64(1));
        QCOMPARE(during["display"].toString(), QString(15, u' ') + "A");
        QCOMPARE(rig.host().receive(1, 0), QByteArray());
    }
    // Then all of it, nothing lost, in the order it was written and read.
    QCOMPARE(rig.host().receive(4), QByteArray("\x03$OK"));
    QVERIFY(began.elapsed() >= kMs);
    QCOMPARE(rig.settled(6)["display"].toString(), QString(14, u' ') + "AB");
    QCOMPARE(lines(rig.events({"fault"}, 1)), QStringList{"freeze#0 both 41@0 1500ms"});
}

void TestFaultLine::unplug_data()
{
    QTest::addColumn<bool>("device");
    addLineRows([](bool device, const QByteArray &line) { QTest::addRow("%s", line.constData()) << device; });
}

// A device line's host sees the hangup a pulled adapter gives. The virtual
// line's host holds the far side of the simulator's own pseudo-terminal,
// which hangs up only when it is gone for good: it sees a silent line, as
// at a pulled cable between two serial ports.
void TestFaultLine::unplug()
{
    QFETCH(bool, device);
    constexpr int kMs = 1500;
    FaultRig rig(device, {"--fault", QStringLiteral("unplug:ms=%1,after=5").arg(kMs)});
    QVERIFY(rig.ready());
    QElapsedTimer pulled;
    pulled.start();
    QVERIFY(rig.host().send("$L21X"));
    if (device)
        QVERIFY(within(10000, [&] { return hungUp(rig.host().fd()); }));
    QCOMPARE(lines(rig.events({"fault"}, 1)), QStringList{"unplug#0 both 58@4 1500ms"});

    // The terminal keeps its state and shows no box; a key pressed meanwhile
    // goes into the pulled cable, and so does what the host sends.
    const auto expectPanelKept = [&](const QJsonObject &state) {
        QCOMPARE(state["display"].toString(), QString(15, u' ') + "X");
        QCOMPARE(state["lamps"]["upper"]["lit"], QJsonValue(true));
        QCOMPARE(state["error_box"], QJsonValue());
        QCOMPARE(state["port"]["open"], QJsonValue(true));
    };
    expectPanelKept(rig.state());
    QCOMPARE(rig.press(0x07)["ok"], QJsonValue(true));
    const auto dropped = rig.events({"dropped"}, 1);
    QCOMPARE(dropped.value(0)["bytes"].toString(), QString("07"));
    QCOMPARE(dropped.value(0)["direction"].toString(), QString("tx"));
    QCOMPARE(dropped.value(0)["reason"].toString(), QString("unplugged"));
    if (!device) {
        QVERIFY(rig.host().send("$NOPY"));
        QCOMPARE(rig.host().receiveFor(200), QByteArray());
        QVERIFY(!hungUp(rig.host().fd()));
    }

    // And back, cleanly: the line answers, the key pressed while it was out never comes.
    if (device)
        QVERIFY(within(10000, [&] { return !hungUp(rig.host().fd()); }));
    QCOMPARE(askUntilAnswered(rig.host()), QByteArray("$OK"));
    QVERIFY(pulled.elapsed() >= kMs);
    QCOMPARE(rig.press(0x08)["ok"], QJsonValue(true));
    QCOMPARE(rig.host().receive(1), QByteArray("\x08"));
    const QJsonObject after = rig.state();
    expectPanelKept(after);
    QCOMPARE(after["fault_plan"]["counters"]["unplug"].toInteger(), qint64(1));
    QCOMPARE(after["counters"]["dropped"]["tx"].toInteger(), qint64(1));
    QCOMPARE(rig.events({"error_box"}, 0).size(), 0);
}

void TestFaultLine::resetEndsAnOutageAndClearRemovesFaults()
{
    FaultRig rig(true, {});
    QVERIFY(rig.ready());
    const QJsonObject added = rig.request({{"cmd", "fault"}, {"kind", "unplug"}, {"ms", 3600000}});
    QCOMPARE(added["ok"], QJsonValue(true));
    QCOMPARE(added["index"], QJsonValue(0));
    QVERIFY(within(10000, [&] { return hungUp(rig.host().fd()); }));
    // A reset is a fresh start: no faults, no outage still under way.
    QCOMPARE(rig.request({{"cmd", "reset"}})["ok"], QJsonValue(true));
    QVERIFY(within(10000, [&] { return !hungUp(rig.host().fd()); }));
    QCOMPARE(askUntilAnswered(rig.host()), QByteArray("$OK"));
    const QJsonObject state = rig.state();
    QCOMPARE(state["fault_plan"]["faults"].toArray().size(), 0);
    QCOMPARE(state["fault_plan"]["counters"]["unplug"].toInteger(), qint64(1)); // what happened stays told

    QCOMPARE(rig.request({{"cmd", "fault"}, {"kind", "drop"}, {"direction", "rx"}, {"every", 1}})["ok"],
             QJsonValue(true));
    QVERIFY(rig.host().send("A"));
    QCOMPARE(rig.settled(5)["cells"].toString(), QString("20").repeated(16));
    const QJsonObject cleared = rig.request({{"cmd", "fault"}, {"clear", true}});
    QCOMPARE(cleared["ok"], QJsonValue(true));
    QCOMPARE(cleared["fault_plan"]["faults"].toArray().size(), 0);
    QVERIFY(rig.host().send("B"));
    QCOMPARE(rig.settled(6)["display"].toString(), QString(15, u' ') + "B");
}

void TestFaultLine::sameSeedSameTranscript()
{
    const QStringList faults{"drop:direction=both,probability=0.1", "corrupt:direction=both,probability=0.1",
                             "duplicate:direction=both,probability=0.1", "bounce:probability=0.3"};
    QByteArrayList chunks;
    for (int i = 0; i < 6; ++i)
        chunks << QByteArray("text %1 $NOP$L2F$L11 more$NOP$NOP").replace("%1", QByteArray::number(i));
    // Everything the host receives, and the panel's cells at the end.
    const auto transcript = [&](quint32 seed) -> QByteArray {
        FaultRig rig(false, QStringList{"--seed", QString::number(seed)} + faultArgs(faults));
        if (!rig.ready())
            return "not ready";
        QByteArray got;
        qint64 rx = 0;
        for (const QByteArray &chunk : chunks) {
            rig.host().send(chunk);
            rx += chunk.size();
            rig.settled(rx);
        }
        for (int key = 0; key < 12; ++key)
            rig.press(std::uint8_t(key));
        // How many bytes the host is due, by the terminal's own account.
        const QJsonObject state = rig.state();
        qint64 total = 0;
        for (const QJsonValue &n : state["fault_plan"]["counters"].toObject())
            total += n.toInteger();
        qint64 due = state["fault_plan"]["seen"]["tx"].toInteger();
        for (const QJsonObject &e : rig.events({"fault"}, total)) {
            if (e["direction"] == "tx" && e["kind"] == "drop")
                --due;
            if (e["direction"] == "tx" && e["kind"] == "duplicate")
                ++due;
        }
        got += rig.host().receive(due - got.size());
        return got + "|" + state["cells"].toString().toLatin1();
    };
    const QByteArray first = transcript(7);
    QCOMPARE(transcript(7), first);
    QVERIFY(transcript(8) != first);
}

void TestFaultLine::seedIsShown()
{
    FaultRig chosen(false, {"--seed", "42", "--trace"});
    QVERIFY(chosen.ready());
    QCOMPARE(chosen.state().value("fault_plan")["seed"].toInteger(), qint64(42));
    QVERIFY(chosen.sim().waitForStderr("\n"));
    QVERIFY2(chosen.sim().stderrSoFar().contains(" trace seed=42 "), chosen.sim().stderrSoFar().constData());

    // Without one, a fresh seed each run, the same in state and in the trace.
    QList<qint64> seeds;
    for (int run = 0; run < 2; ++run) {
        FaultRig fresh(false, {"--trace"});
        QVERIFY(fresh.ready());
        const qint64 seed = fresh.state().value("fault_plan")["seed"].toInteger(-1);
        QVERIFY(fresh.sim().waitForStderr("\n"));
        QVERIFY(fresh.sim().stderrSoFar().contains(QStringLiteral(" trace seed=%1 ").arg(seed).toLatin1()));
        seeds << seed;
    }
    QVERIFY(seeds[0] != seeds[1]);
}

void TestFaultLine::badCommandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    QTest::newRow("unknown kind") << QStringList{"--fault", "explode"}
                                  << "--fault explode: kind: expected one of no_reply, reply_delay";
    QTest::newRow("no kind") << QStringList{"--fault", ""} << "--fault : kind: missing";
    QTest::newRow("no value") << QStringList{"--fault"} << "--fault: missing its value";
    QTest::newRow("missing field") << QStringList{"--fault", "drop:direction=rx"} << "probability or every: missing";
    QTest::newRow("probability over 1") << QStringList{"--fault", "drop:direction=rx,probability=1.5"}
                                        << "probability: expected a number from 0 to 1, got \"1.5\"";
    QTest::newRow("over an hour") << QStringList{"--fault", "freeze:ms=3600001"}
                                  << "ms: expected a whole number of milliseconds from 0 to 3600000";
    QTest::newRow("negative ms") << QStringList{"--fault", "unplug:ms=-1"} << "ms: expected a whole number";
    QTest::newRow("probability below 0") << QStringList{"--fault", "drop:direction=rx,probability=-0.1"}
                                         << "probability: expected a number from 0 to 1, got \"-0.1\"";
    QTest::newRow("every as a word") << QStringList{"--fault", "drop:direction=rx,every=often"}
                                     << "every: expected a whole number from 1 to 2147483647, got \"often\"";
    QTest::newRow("no such direction") << QStringList{"--fault", "drop:direction=up,every=2"}
                                       << "direction: expected rx, tx or both, got \"up\"";
    QTest::newRow("a field twice") << QStringList{"--fault", "drop:direction=rx,every=2,every=3"}
                                   << "every: given twice";
    QTest::newRow("one bad fault among good ones")
        << QStringList{"--fault", "no_reply:count=1", "--fault", "reply_delay:ms=10,jitter_ms=-1"}
        << "--fault reply_delay:ms=10,jitter_ms=-1: jitter_ms: expected a whole number";
    QTest::newRow("bad seed") << QStringList{"--seed", "abc"}
                              << "--seed: expected a whole number from 0 to 4294967295, got \"abc\"";
    QTest::newRow("seed too big") << QStringList{"--seed", "4294967296"}
                                  << "--seed: expected a whole number from 0 to 4294967295, got \"4294967296\"";
    QTest::newRow("two seeds") << QStringList{"--seed", "1", "--seed", "2"} << "--seed: given more than once";
    QStringList many;
    for (int i = 0; i < 65; ++i)
        many << "--fault"
             << "bounce:probability=0";
    QTest::newRow("thousands of faults") << many << "the plan holds 64 faults";
}

void TestFaultLine::badCommandLine()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    SimProcess sim(QStringList{"--virtual"} + args);
    QVERIFY(sim.process().waitForFinished(10000));
    QCOMPARE(sim.process().exitCode(), 2);
    QVERIFY2(sim.stderrSoFar().contains(message.toUtf8()), sim.stderrSoFar().constData());
    // Nothing started: no line made for a host.
    QCOMPARE(sim.process().readAllStandardOutput(), QByteArray());
}

void TestFaultLine::badRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("error");
    auto row = [](const char *name, const char *request, const char *field, const char *error) {
        QTest::newRow(name) << QByteArray(request) << field << error;
    };
    row("unknown kind", R"({"cmd":"fault","kind":"explode"})", "kind", "kind: expected one of");
    row("no kind", R"({"cmd":"fault"})", "kind", "kind: missing");
    row("probability over 1", R"({"cmd":"fault","kind":"drop","direction":"rx","probability":1.5})", "probability",
        "probability: expected a number from 0 to 1, got 1.5");
    row("every as text", R"({"cmd":"fault","kind":"drop","direction":"rx","every":"3"})", "every",
        "every: expected a whole number from 1");
    row("over an hour", R"({"cmd":"fault","kind":"freeze","ms":3600001})", "ms", "ms: expected a whole number");
    row("ms as true", R"({"cmd":"fault","kind":"freeze","ms":true})", "ms", "ms: expected a whole number");
    row("probability as text", R"({"cmd":"fault","kind":"bounce","probability":"0.5"})", "probability",
        "probability: expected a number from 0 to 1");
    row("kind as a number", R"({"cmd":"fault","kind":3})", "kind", "kind: expected one of");
    row("negative ms", R"({"cmd":"fault","kind":"unplug","ms":-5})", "ms", "ms: expected a whole number");
    row("absurd ms", R"({"cmd":"fault","kind":"unplug","ms":1e300})", "ms", "ms: expected a whole number");
    row("count on a freeze", R"({"cmd":"fault","kind":"freeze","ms":10,"count":2})", "count",
        "count: not a field of freeze");
    row("direction on bounce", R"({"cmd":"fault","kind":"bounce","probability":0.5,"direction":"rx"})", "direction",
        "direction: not a field of bounce");
    row("unknown field", R"({"cmd":"fault","kind":"drop","colour":"red"})", "colour",
        "colour: not a field of fault; it takes kind, clear, direction");
    row("clear false", R"({"cmd":"fault","clear":false})", "clear", "clear: expected true");
    row("clear with a kind", R"({"cmd":"fault","clear":true,"kind":"drop"})", "kind", "kind: not taken with clear");
}

void TestFaultLine::badRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, field);
    QFETCH(QString, error);
    FaultRig rig(false, {"--fault", "drop:direction=rx,every=2"});
    QVERIFY(rig.ready());
    const QJsonObject before = rig.state();
    const QJsonObject answer = rig.request(QJsonDocument::fromJson(request).object());
    QCOMPARE(answer["ok"], QJsonValue(false));
    QCOMPARE(answer["field"].toString(), field);
    QVERIFY2(answer["error"].toString().startsWith(error), qPrintable(answer["error"].toString()));
    QCOMPARE(rig.state()["fault_plan"], before["fault_plan"]);
}

void TestFaultLine::planHasACap()
{
    FaultRig rig(false, {});
    QVERIFY(rig.ready());
    const QJsonObject harmless{{"cmd", "fault"}, {"kind", "bounce"}, {"probability", 0}};
    for (int i = 0; i < FaultPlan::kMaxFaults; ++i)
        QCOMPARE(rig.request(harmless)["index"], QJsonValue(i));
    const QJsonObject refused = rig.request(harmless);
    QCOMPARE(refused["ok"], QJsonValue(false));
    QVERIFY2(refused["error"].toString().contains("the plan holds 64 faults"), qPrintable(refused["error"].toString()));
    QCOMPARE(rig.state().value("fault_plan")["faults"].toArray().size(), FaultPlan::kMaxFaults);
}

QTEST_GUILESS_MAIN(TestFaultLine)
#include "tst_faultline.moc"
