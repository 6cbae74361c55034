// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Answers written straight to JSON against QJsonDocument's compact form of
// the same objects, byte for byte: the state in every shape it takes,
// members of every kind, keys given in any order and given twice; the
// watchers' and the transcript's lines for events of every shape. The
// objects Qt writes are built here, as plainly as they can be, and nowhere
// in the program.
#include "app/ControlProtocol.h"
#include "app/JsonMembers.h"
#include "link/FaultPlan.h"
#include "link/Hex.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace keypad;

Q_DECLARE_METATYPE(keypad::PanelState)

namespace {

QByteArray qtJson(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

QJsonObject stateObject(const PanelState &s)
{
    QJsonObject lamps;
    for (Lamp lamp : {Lamp::Upper, Lamp::Lower}) {
        const PanelState::LampState &l = s.lamps[static_cast<int>(lamp)];
        lamps.insert(QLatin1StringView(lampName(lamp)), QJsonObject{{"lit", l.lit}, {"flashing", l.flashing}});
    }
    return {
        {"display", s.display},
        {"cells", hexBytes(QByteArrayView(s.cells.data(), qsizetype(s.cells.size())))},
        {"lamps", lamps},
        {"port", QJsonObject{{"name", s.portName}, {"open", s.portOpen}, {"reopening", s.portReopening}}},
        {"line", lineStatusToJson(s.line)},
        {"counters", s.counters.toJson()},
        {"error_box", s.errorBox ? QJsonValue(*s.errorBox) : QJsonValue()},
        {"fault_plan", s.faultPlan},
        {"seq", qint64(s.seq)},
    };
}

// {"event": name, ...fields, "bytes": hex, "seq": seq}
QJsonObject eventObject(const Event &event, quint64 seq)
{
    QJsonObject json = event.fields;
    if (event.bytes)
        json.insert(QLatin1String(kBytesField), hexBytes(*event.bytes));
    json.insert(QStringLiteral("event"), QLatin1String(event.name));
    json.insert(QStringLiteral("seq"), qint64(seq));
    return json;
}

LineLossCounters countersOf(qint64 droppedTx, qint64 lineErrorsRx)
{
    LineLossCounters c;
    c.count(droppedEvent(LineDirection::Tx, QByteArray(int(droppedTx), '\x05'), QString::fromLatin1(kNoHost)));
    c.count(lineErrorEvent(LineDirection::Rx, lineErrorsRx, QStringLiteral("host at 9600")));
    return c;
}

} // namespace

class TestJsonMembers : public QObject {
    Q_OBJECT
private slots:
    void stateIsWhatQtWrites_data();
    void stateIsWhatQtWrites();
    void keptPartsFollowTheirChanges();
    void membersAreWhatQtWrites_data();
    void membersAreWhatQtWrites();
    void nestedValuesAreWhatQtWrites_data();
    void nestedValuesAreWhatQtWrites();
    void latin1TextsAreWhatQtWrites_data();
    void latin1TextsAreWhatQtWrites();
    void everyAsciiCharacterIsWhatQtWrites_data();
    void everyAsciiCharacterIsWhatQtWrites();
    void aLaterMemberReplacesAnEarlierOne();
    void eventLineIsWhatQtWrites_data();
    void eventLineIsWhatQtWrites();
};

void TestJsonMembers::stateIsWhatQtWrites_data()
{
    QTest::addColumn<PanelState>("state");
    PanelState start;
    QTest::newRow("at start, no line") << start;

    PanelState full;
    full.seq = (qint64(1) << 53) - 1;
    full.display = QStringLiteral("HELLO \"q\" \\ 12/");
    full.cells.fill(0x41);
    full.cells[0] = 0x00;
    full.cells[15] = 0xff;
    full.lamps = {{{true, false}, {false, true}}};
    full.portName = QStringLiteral("/dev/pts/7");
    full.portOpen = true;
    full.line = {QStringLiteral("virtual"), true, kTerminalLine};
    full.counters = countersOf(3, 1'000'000'000'000);
    full.faultPlan =
        QJsonObject{{"faults", QJsonArray{QJsonObject{{"kind", "drop"}, {"direction", "rx"}, {"probability", 0.25}}}},
                    {"seen", QJsonObject{{"rx", 12}, {"tx", 0}}}};
    QTest::newRow("busy, virtual line, settings match, a fault plan") << full;

    PanelState odd = full;
    odd.display = QString::fromUtf8("\u263a\u2591\u00e9\u00a0x\u007f");
    odd.portName = QString::fromUtf8("/tmp/k\u00e9y pad/\"tty\"");
    odd.portOpen = false;
    odd.portReopening = true;
    odd.errorBox = QStringLiteral("Line lost:\n\t/dev/ttyUSB0 \x01\x1f");
    odd.line = {QStringLiteral("device"), std::nullopt, std::nullopt};
    QTest::newRow("characters to escape, error box, device line") << odd;

    PanelState settings = full;
    settings.display = QString(QChar(0xd800)) + u'x'; // a lone surrogate
    settings.line = {QStringLiteral("virtual"), true,
                     LineSettings{9600, std::nullopt, Parity::Odd, 2, FlowControl::RtsCts}};
    QTest::newRow("host settings differ, lone surrogate") << settings;

    PanelState gone = full;
    gone.line = {QStringLiteral("virtual"), false, std::nullopt};
    gone.errorBox = QString();
    QTest::newRow("no host, empty error box") << gone;
}

void TestJsonMembers::stateIsWhatQtWrites()
{
    QFETCH(PanelState, state);
    StateJson write;
    QCOMPARE(write(state), qtJson(stateObject(state)));
    // Merged into an answer, as the state command answers.
    JsonMembers answer;
    write.members(state, answer);
    answer.add(QLatin1StringView("ok"), true);
    answer.add(QLatin1StringView("id"), QJsonValue(QStringLiteral("a-1")));
    QJsonObject expected = stateObject(state);
    expected.insert("ok", true);
    expected.insert("id", QStringLiteral("a-1"));
    QCOMPARE(answer.object(), qtJson(expected));
}

void TestJsonMembers::keptPartsFollowTheirChanges()
{
    // One writer over a run: what it keeps from the last time must never be stale.
    StateJson write;
    PanelState s;
    s.line = {QStringLiteral("virtual"), true, kTerminalLine};
    const QList<std::function<void()>> changes{
        [&] { s.line.hostSettings->baud = 9600; },
        [&] { s.line.hostOpen = false; },
        [&] { s.line.hostSettings.reset(); },
        [&] { s.counters = countersOf(1, 0); },
        [&] { s.counters = countersOf(1, 7); },
        [&] { s.line = {}; },
        [&] { s.counters = {}; },
    };
    QCOMPARE(write(s), qtJson(stateObject(s)));
    for (const auto &change : changes) {
        change();
        QCOMPARE(write(s), qtJson(stateObject(s)));
    }
}

void TestJsonMembers::membersAreWhatQtWrites_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::newRow("integer") << QJsonValue(qint64(-42));
    QTest::newRow("largest exact integer") << QJsonValue(qint64(1) << 53);
    QTest::newRow("fraction") << QJsonValue(1.5);
    QTest::newRow("negative zero") << QJsonValue(-0.0);
    QTest::newRow("huge") << QJsonValue(1e300);
    QTest::newRow("true") << QJsonValue(true);
    QTest::newRow("null") << QJsonValue(QJsonValue::Null);
    QTest::newRow("plain text") << QJsonValue(QStringLiteral("key 7"));
    QTest::newRow("empty text") << QJsonValue(QString());
    QTest::newRow("escapes") << QJsonValue(QStringLiteral("a\"b\\c\nd\re\tf\bg\fh\x01\x7f"));
    QTest::newRow("non-ASCII") << QJsonValue(QString::fromUtf8("\u00e9\u263a\U0001F600"));
    QTest::newRow("array") << QJsonValue(QJsonArray{1, "two", QJsonObject{{"z", 1}, {"a", 2}}});
    QTest::newRow("object") << QJsonValue(QJsonObject{{"zeta", 1}, {"alpha", QJsonArray{}}});
}

void TestJsonMembers::membersAreWhatQtWrites()
{
    QFETCH(QJsonValue, value);
    // Given out of order, with every other kind of member beside it.
    JsonMembers m;
    m.add(QLatin1StringView("seq"), qint64(9));
    m.add(QLatin1StringView("value"), value);
    m.addNull(QLatin1StringView("n"));
    m.add(QLatin1StringView("ok"), false);
    m.add(QLatin1StringView("error"), QStringLiteral("timed out after 5 ms"));
    m.addRaw(QLatin1StringView("a"), "{}");
    const QJsonObject expected{{"seq", 9},
                               {"value", value},
                               {"n", QJsonValue::Null},
                               {"ok", false},
                               {"error", "timed out after 5 ms"},
                               {"a", QJsonObject{}}};
    QCOMPARE(m.object(), qtJson(expected));
    QCOMPARE(jsonValue(value), qtJson(expected).mid(qtJson(expected).indexOf("\"value\":") + 8).chopped(1));
}

void TestJsonMembers::nestedValuesAreWhatQtWrites_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::newRow("integers beyond a double's") << QJsonValue(QJsonArray{qint64(1) << 62, -(qint64(1) << 60), 0});
    QTest::newRow("whole doubles and fractions")
        << QJsonValue(QJsonArray{2.0, -0.0, 0.1, 1e21, 123456789012345678.0, QJsonValue(5)});
    QTest::newRow("empty containers") << QJsonValue(QJsonObject{{"a", QJsonArray{}}, {"b", QJsonObject{}}});
    QTest::newRow("keys to escape, in Qt's order") << QJsonValue(
        QJsonObject{{"z\"q", 1}, {QString::fromUtf8("\u00e9t\u00e9"), true}, {"A", QJsonValue::Null}, {"", "x"}});
    QTest::newRow("arrays in arrays") << QJsonValue(QJsonArray{QJsonArray{QJsonArray{}, 1}, "two", QJsonArray{false}});
    FaultPlan plan(7);
    Fault drop;
    drop.kind = FaultKind::Drop;
    drop.probability = 0.25;
    Fault delay;
    delay.kind = FaultKind::ReplyDelay;
    delay.direction = FaultDirection::Tx;
    delay.ms = 30;
    delay.jitterMs = 5;
    delay.count = 3;
    QCOMPARE(plan.add(drop).error, QString());
    QCOMPARE(plan.add(delay).error, QString());
    plan.passHostBytes(12);
    QTest::newRow("a fault plan with faults") << QJsonValue(plan.toJson());
}

void TestJsonMembers::nestedValuesAreWhatQtWrites()
{
    QFETCH(QJsonValue, value);
    JsonMembers m;
    m.add(QLatin1StringView("v"), value);
    QCOMPARE(m.object(), qtJson({{"v", value}}));
}

void TestJsonMembers::latin1TextsAreWhatQtWrites_data()
{
    QTest::addColumn<QByteArray>("latin1");
    QTest::newRow("a key's caption") << QByteArray("OK");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("escapes") << QByteArray("a\"b\\c\n\x01\x7f");
    QTest::newRow("beyond ASCII") << QByteArray("caf\xe9 \xff");
    QTest::newRow("longer than the room kept inline") << QByteArray(300, '<');
}

void TestJsonMembers::latin1TextsAreWhatQtWrites()
{
    QFETCH(QByteArray, latin1);
    const QLatin1StringView text(latin1);
    JsonMembers m;
    m.add(QLatin1StringView("seq"), qint64(3));
    m.add(QLatin1StringView("key"), text);
    QCOMPARE(m.object(), qtJson({{"seq", 3}, {"key", QString(text)}}));
}

void TestJsonMembers::everyAsciiCharacterIsWhatQtWrites_data()
{
    QTest::addColumn<char>("c");
    for (int c = 0; c < 0x80; ++c)
        QTest::addRow("U+%04X", c) << char(c);
}

void TestJsonMembers::everyAsciiCharacterIsWhatQtWrites()
{
    QFETCH(char, c);
    // Among plain letters, as wide as the writer takes at a time and more,
    // in a UTF-16 text and in a Latin-1 one.
    const QByteArray latin1 = QByteArray(20, 'x') + c + QByteArray(20, 'y');
    const QString text = QString::fromLatin1(latin1);
    JsonMembers m;
    m.add(QLatin1StringView("latin1"), QLatin1StringView(latin1));
    m.add(QLatin1StringView("text"), text);
    QCOMPARE(m.object(), qtJson({{"latin1", text}, {"text", text}}));
}

void TestJsonMembers::aLaterMemberReplacesAnEarlierOne()
{
    JsonMembers m;
    m.add(QLatin1StringView("seq"), qint64(1));
    m.add(QLatin1StringView("ok"), true);
    m.add(QLatin1StringView("seq"), qint64(2));
    QCOMPARE(m.object(), QByteArray(R"({"ok":true,"seq":2})"));
    QCOMPARE(JsonMembers().object(), QByteArray("{}"));
}

void TestJsonMembers::eventLineIsWhatQtWrites_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QJsonObject>("fields");
    QTest::addColumn<qint64>("seq");
    QTest::addColumn<QByteArray>("bytes"); // the event's own bytes; a null array for none
    QByteArray burst(8192, Qt::Uninitialized);
    for (int i = 0; i < burst.size(); ++i)
        burst[i] = char(i * 7);
    QTest::newRow("a burst received") << QByteArray("received") << QJsonObject{} << qint64(12) << burst;
    QTest::newRow("dropped, bytes among other fields")
        << QByteArray("dropped") << QJsonObject{{"direction", "tx"}, {"reason", "no host"}} << qint64(5)
        << QByteArray("\x00\xff\x7f", 3);
    QTest::newRow("no bytes at all, but there") << QByteArray("sent") << QJsonObject{} << qint64(1) << QByteArray("");
    QTest::newRow("no fields") << QByteArray("reset") << QJsonObject{} << qint64(0) << QByteArray();
    QTest::newRow("display, escaped and beyond ASCII")
        << QByteArray("display") << QJsonObject{{"text", QString::fromUtf8("\"a\\b\x01\u00e9\U0001F600")}}
        << (qint64(1) << 53) << QByteArray();
    QTest::newRow("line, nulls and an object")
        << QByteArray("line")
        << QJsonObject{{"kind", "virtual"},
                       {"host_open", true},
                       {"host_dtr", QJsonValue::Null},
                       {"host_settings", QJsonObject{{"baud", 2400}, {"parity", QJsonValue::Null}}},
                       {"also_open_by", QJsonArray{QJsonObject{{"pid", 7}, {"command", "cat"}}}}}
        << qint64(3) << QByteArray();
    QTest::newRow("fault, a fraction and a null byte")
        << QByteArray("fault")
        << QJsonObject{{"kind", "drop"}, {"index", 0}, {"byte", QJsonValue::Null}, {"probability", 0.25}} << qint64(99)
        << QByteArray();
    QTest::newRow("fields named as the line's own, replaced")
        << QByteArray("record") << QJsonObject{{"seq", -1}, {"event", "x"}, {"t_us", 1.5}, {"version", "0.1.0"}}
        << qint64(0) << QByteArray();
}

void TestJsonMembers::eventLineIsWhatQtWrites()
{
    QFETCH(QByteArray, name);
    QFETCH(QJsonObject, fields);
    QFETCH(qint64, seq);
    QFETCH(QByteArray, bytes);
    const Event event{name.constData(), fields, bytes.isNull() ? std::nullopt : std::optional(bytes)};
    const qint64 tUs = 1'234'567;
    QJsonObject expected = eventObject(event, quint64(seq));
    expected.insert(QStringLiteral("t_us"), tUs);
    if (!bytes.isNull())
        QCOMPARE(expected.value("bytes").toString(), QString::fromLatin1(bytes.toHex().toUpper()));
    QCOMPARE(eventJson(event, quint64(seq), tUs), qtJson(expected));
    // As watchers get it, without the time.
    QCOMPARE(eventJson(event, quint64(seq)), qtJson(eventObject(event, quint64(seq))));
}

QTEST_GUILESS_MAIN(TestJsonMembers)
#include "tst_jsonmembers.moc"
