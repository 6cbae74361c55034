// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Faults as users write them, on the command line and over the control
// channel: what is read, what is refused and how the error names the field.
#include "link/FaultParser.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

using namespace keypad;

namespace {

QJsonObject jsonObject(const QString &text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }

} // namespace

class TestFaultParser : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void parseCommand_data();
    void parseCommand();
    void parseSeed_data();
    void parseSeed();
};

void TestFaultParser::parse_data()
{
    QTest::addColumn<bool>("json");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected"); // the fault in its command-line form, or the error's beginning
    QTest::addColumn<bool>("good");

    auto good = [](const char *name, bool json, const QString &input, const QString &text) {
        QTest::newRow(name) << json << input << text << true;
    };
    auto bad = [](const char *name, bool json, const QString &input, const QString &error) {
        QTest::newRow(name) << json << input << error << false;
    };

    good("no_reply", false, "no_reply:count=1", "no_reply:after=0,count=1");
    good("no_reply after", false, "no_reply:count=1,after=6", "no_reply:after=6,count=1");
    good("reply_delay", false, "reply_delay:ms=250", "reply_delay:ms=250,jitter_ms=0,after=0");
    good("reply_delay jitter count", false, "reply_delay:ms=100,jitter_ms=50,count=3",
         "reply_delay:ms=100,jitter_ms=50,after=0,count=3");
    good("reply_delay a full hour", false, "reply_delay:ms=3599000,jitter_ms=1000",
         "reply_delay:ms=3599000,jitter_ms=1000,after=0");
    good("drop probability", false, "drop:direction=rx,probability=0.25", "drop:direction=rx,probability=0.25,after=0");
    good("drop probability exponent", false, "drop:direction=tx,probability=1e-1",
         "drop:direction=tx,probability=0.1,after=0");
    good("corrupt every after count", false, "corrupt:direction=both,every=3,after=2,count=5",
         "corrupt:direction=both,every=3,after=2,count=5");
    good("duplicate probability 1", false, "duplicate:direction=tx,probability=1",
         "duplicate:direction=tx,probability=1,after=0");
    good("fields in any order", false, "duplicate:every=2,count=1,direction=rx",
         "duplicate:direction=rx,every=2,after=0,count=1");
    good("bounce", false, "bounce:probability=0.5", "bounce:probability=0.5,after=0");
    good("freeze", false, "freeze:ms=2000", "freeze:ms=2000,after=0");
    good("freeze of nothing", false, "freeze:ms=0", "freeze:ms=0,after=0");
    good("unplug after", false, "unplug:ms=3600000,after=8", "unplug:ms=3600000,after=8");
    good("json drop", true, R"({"kind":"drop","direction":"rx","every":3})", "drop:direction=rx,every=3,after=0");
    good("json command's cmd ignored", true, R"({"cmd":"fault","kind":"no_reply","count":2})",
         "no_reply:after=0,count=2");
    good("json reply_delay", true, R"({"kind":"reply_delay","ms":250,"jitter_ms":10})",
         "reply_delay:ms=250,jitter_ms=10,after=0");
    good("json bounce never", true, R"({"kind":"bounce","probability":0})", "bounce:probability=0,after=0");
    good("json whole number written 3.0", true,
         R"({"kind":"corrupt","direction":"both","probability":0.5,"after":3.0})",
         "corrupt:direction=both,probability=0.5,after=3");

    bad("empty", false, "", "kind: missing; expected one of no_reply, reply_delay, drop, corrupt, duplicate, bounce");
    bad("no kind before fields", false, ":ms=3", "kind: missing");
    bad("unknown kind", false, "explode:ms=3",
        "kind: expected one of no_reply, reply_delay, drop, corrupt, "
        "duplicate, bounce, freeze, unplug, got \"explode\"");
    bad("kind in capitals", false, "Drop:direction=rx,every=1", "kind: expected one of");
    bad("direction missing", false, "drop", "direction: missing; drop needs it (rx, tx or both)");
    bad("neither probability nor every", false, "drop:direction=rx", "probability or every: missing; drop needs one");
    bad("both probability and every", false, "corrupt:direction=rx,probability=0.5,every=2",
        "probability, every: corrupt takes one of the two, not both");
    bad("unknown direction", false, "drop:direction=up,every=1", "direction: expected rx, tx or both, got \"up\"");
    bad("probability over 1", false, "drop:direction=rx,probability=1.5",
        "probability: expected a number from 0 to 1, got \"1.5\"");
    bad("probability under 0", false, "duplicate:direction=rx,probability=-0.1", "probability: expected a number");
    bad("probability nan", false, "drop:direction=rx,probability=nan", "probability: expected a number");
    bad("probability with space", false, "bounce:probability= 0.5", "probability: expected a number");
    bad("every 0", false, "drop:direction=rx,every=0",
        "every: expected a whole number from 1 to 2147483647, got \"0\"");
    bad("every fraction", false, "drop:direction=rx,every=2.5", "every: expected a whole number from 1");
    bad("every too big", false, "drop:direction=rx,every=2147483648", "every: expected a whole number from 1");
    bad("negative ms", false, "freeze:ms=-5",
        "ms: expected a whole number of milliseconds from 0 to 3600000, got \"-5\"");
    bad("ms over an hour", false, "unplug:ms=3600001", "ms: expected a whole number of milliseconds");
    bad("ms absurd", false, "freeze:ms=99999999999999999999", "ms: expected a whole number of milliseconds");
    bad("ms with a space", false, "freeze:ms= 5", "ms: expected a whole number of milliseconds");
    bad("ms empty", false, "freeze:ms=", "ms: expected a whole number of milliseconds from 0 to 3600000, got \"\"");
    bad("delay and jitter over an hour", false, "reply_delay:ms=3600000,jitter_ms=1", "jitter_ms: expected at most 0");
    bad("negative after", false, "reply_delay:ms=10,after=-1", "after: expected a whole number from 0");
    bad("count on freeze", false, "freeze:ms=1,count=2", "count: not a field of freeze; it takes ms, after");
    bad("direction on bounce", false, "bounce:probability=0.5,direction=rx", "direction: not a field of bounce");
    bad("no_reply without count", false, "no_reply", "count: missing; no_reply needs it");
    bad("no_reply count 0", false, "no_reply:count=0", "count: expected a whole number from 1");
    bad("unknown field", false, "drop:direction=rx,every=1,colour=red",
        "colour: not a field of drop; it takes direction, probability, every, after, count");
    bad("field twice", false, "freeze:ms=1,ms=2", "ms: given twice");
    bad("field without value", false, "freeze:ms", "ms: expected ms=VALUE");
    bad("nothing after colon", false, "freeze:", "fields: expected FIELD=VALUE");
    bad("trailing comma", false, "freeze:ms=1,", "fields: expected FIELD=VALUE");
    bad("value without name", false, "freeze:=5", "fields: expected FIELD=VALUE");
    bad("json empty", true, "{}", "kind: missing");
    bad("json kind a number", true, R"({"kind":3})", "kind: expected one of");
    bad("json every as text", true, R"({"kind":"drop","direction":"rx","every":"3"})",
        "every: expected a whole number from 1 to 2147483647, got \"3\"");
    bad("json probability as text", true, R"({"kind":"drop","direction":"rx","probability":"0.5"})",
        "probability: expected a number from 0 to 1, got \"0.5\"");
    bad("json ms fraction", true, R"({"kind":"freeze","ms":1.5})", "ms: expected a whole number of milliseconds");
    bad("json ms true", true, R"({"kind":"freeze","ms":true})",
        "ms: expected a whole number of milliseconds from 0 to 3600000, got true");
    bad("json ms null", true, R"({"kind":"freeze","ms":null})", "ms: expected a whole number of milliseconds");
    bad("json ms huge", true, R"({"kind":"freeze","ms":1e300})", "ms: expected a whole number of milliseconds");
    bad("json direction a list", true, R"({"kind":"drop","direction":["rx"],"every":1})",
        "direction: expected rx, tx or both, got [\"rx\"]");
    bad("json clear is no field", true, R"({"kind":"no_reply","count":1,"clear":true})",
        "clear: not a field of no_reply");
    bad("json long value cut short", true, QStringLiteral(R"({"kind":"freeze","ms":"%1"})").arg(QString(5000, u'9')),
        QStringLiteral("ms: expected a whole number of milliseconds from 0 to 3600000, got \"%1...")
            .arg(QString(39, u'9')));
}

void TestFaultParser::parse()
{
    QFETCH(bool, json);
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QFETCH(bool, good);

    const Parsed<Fault> parsed = json ? faultFromJson(jsonObject(input)) : parseFault(input);
    if (!good) {
        QVERIFY2(!parsed.value, qPrintable(faultToText(parsed.value.value_or(Fault{}))));
        QVERIFY2(parsed.error.startsWith(expected), qPrintable(parsed.error));
        // The field named apart is one the error's text begins with.
        const QStringList named = parsed.error.section(u':', 0, 0).split(QRegularExpression(", | or "));
        QVERIFY2(!parsed.field.isEmpty() && named.contains(parsed.field), qPrintable(parsed.field));
        return;
    }
    QVERIFY2(parsed.value, qPrintable(parsed.error));
    QCOMPARE(faultToText(*parsed.value), expected);
    // Each form reads the other's rendering back to the same fault.
    QCOMPARE(parseFault(faultToText(*parsed.value)).value, parsed.value);
    QCOMPARE(faultFromJson(faultToJson(*parsed.value)).value, parsed.value);
}

void TestFaultParser::parseCommand_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("expected"); // "clear", the fault's text, or the error's beginning

    QTest::newRow("clear") << R"({"cmd":"fault","clear":true})"
                           << "clear";
    QTest::newRow("add") << R"({"cmd":"fault","kind":"freeze","ms":5})"
                         << "freeze:ms=5,after=0";
    QTest::newRow("clear false") << R"({"cmd":"fault","clear":false})"
                                 << "clear: expected true, got false";
    QTest::newRow("clear with a kind") << R"({"cmd":"fault","clear":true,"kind":"drop"})"
                                       << "kind: not taken with clear";
    QTest::newRow("bad fault") << R"({"cmd":"fault","kind":"freeze"})"
                               << "ms: missing";
}

void TestFaultParser::parseCommand()
{
    QFETCH(QString, request);
    QFETCH(QString, expected);
    const auto parsed = parseFaultCommand(jsonObject(request));
    const QString got = !parsed.value         ? parsed.error
                        : parsed.value->clear ? QStringLiteral("clear")
                                              : faultToText(parsed.value->fault);
    QVERIFY2(got.startsWith(expected), qPrintable(got));
    if (!parsed.value)
        QCOMPARE(parsed.field, expected.section(u':', 0, 0));
}

void TestFaultParser::parseSeed_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("seed"); // -1: refused

    QTest::newRow("zero") << "0" << qint64(0);
    QTest::newRow("largest") << "4294967295" << qint64(4294967295);
    QTest::newRow("too large") << "4294967296" << qint64(-1);
    QTest::newRow("negative") << "-1" << qint64(-1);
    QTest::newRow("empty") << "" << qint64(-1);
    QTest::newRow("not a number") << "12a" << qint64(-1);
    QTest::newRow("space") << " 1" << qint64(-1);
}

void TestFaultParser::parseSeed()
{
    QFETCH(QString, text);
    QFETCH(qint64, seed);
    const auto parsed = keypad::parseSeed(text);
    if (seed < 0) {
        QVERIFY(!parsed.value);
        QVERIFY2(parsed.error.startsWith("seed: expected a whole number from 0 to 4294967295"),
                 qPrintable(parsed.error));
    } else {
        QCOMPARE(parsed.value, std::optional<quint32>(quint32(seed)));
    }
}

QTEST_APPLESS_MAIN(TestFaultParser)
#include "tst_faultparser.moc"
