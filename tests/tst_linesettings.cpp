// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The line settings as the simulator compares, names and reports them: the
// match against the terminal's 2400 8N1 (unknown fields never counted as
// equal), the short form and the JSON form, the sentence for people, and the
// counting of bytes the line could not carry.
#include "app/JsonMembers.h"
#include "link/LineLoss.h"
#include "link/LineSettings.h"

#include <QJsonDocument>
#include <QTest>

using namespace keypad;

Q_DECLARE_METATYPE(keypad::LineSettings)
Q_DECLARE_METATYPE(std::optional<bool>)

class TestLineSettings : public QObject {
    Q_OBJECT
private slots:
    void settingsAreComparedAndNamed_data();
    void settingsAreComparedAndNamed();
    void verdictSaysWhatCannotBeTold_data();
    void verdictSaysWhatCannotBeTold();
    void lossesAreCountedByDirection();
};

void TestLineSettings::settingsAreComparedAndNamed_data()
{
    QTest::addColumn<LineSettings>("host");
    QTest::addColumn<std::optional<bool>>("match");
    QTest::addColumn<QString>("described");
    QTest::addColumn<QByteArray>("json");
    const auto row = [](const char *name, const LineSettings &host, std::optional<bool> match, const char *described,
                        const char *json) {
        QTest::newRow(name) << host << match << QString(described) << QByteArray(json);
    };
    const std::optional<int> unknown;
    const std::optional<Parity> unknownParity;
    const auto none = FlowControl::None;
    row("the terminal's own", kTerminalLine, true, "2400 8N1",
        R"({"baud":2400,"data_bits":8,"flow":"none","parity":"none","stop_bits":1})");
    row("too fast", {9600, 8, Parity::None, 1, none}, false, "9600 8N1",
        R"({"baud":9600,"data_bits":8,"flow":"none","parity":"none","stop_bits":1})");
    row("7E1", {2400, 7, Parity::Even, 1, none}, false, "2400 7E1",
        R"({"baud":2400,"data_bits":7,"flow":"none","parity":"even","stop_bits":1})");
    row("mark parity, two stop bits", {2400, 8, Parity::Mark, 2, none}, false, "2400 8M2",
        R"({"baud":2400,"data_bits":8,"flow":"none","parity":"mark","stop_bits":2})");
    row("space parity, xon/xoff", {2400, 8, Parity::Space, 1, FlowControl::XonXoff}, false, "2400 8S1 xonxoff",
        R"({"baud":2400,"data_bits":8,"flow":"xonxoff","parity":"space","stop_bits":1})");
    // What a pseudo-terminal shows of a host at 2400 8N1 (or 7E1): no difference, but not all known.
    row("data bits and parity unknown", {2400, unknown, unknownParity, 1, none}, std::nullopt, "2400 ??1",
        R"({"baud":2400,"data_bits":null,"flow":"none","parity":null,"stop_bits":1})");
    // A known difference decides, whatever else is unknown, before or after it.
    row("unknown fields, then a difference", {2400, unknown, unknownParity, 1, FlowControl::RtsCts}, false,
        "2400 ??1 rtscts", R"({"baud":2400,"data_bits":null,"flow":"rtscts","parity":null,"stop_bits":1})");
    row("a difference, then an unknown field", {1200, 8, Parity::None, 1, std::nullopt}, false, "1200 8N1 flow ?",
        R"({"baud":1200,"data_bits":8,"flow":null,"parity":"none","stop_bits":1})");
    row("nothing known", LineSettings{}, std::nullopt, "? ??? flow ?",
        R"({"baud":null,"data_bits":null,"flow":null,"parity":null,"stop_bits":null})");
}

void TestLineSettings::settingsAreComparedAndNamed()
{
    QFETCH(LineSettings, host);
    QFETCH(std::optional<bool>, match);
    QFETCH(QString, described);
    QFETCH(QByteArray, json);
    QCOMPARE(settingsMatch(host), match);
    // The comparison does not depend on which side is which.
    QCOMPARE(settingsMatch(kTerminalLine, host), match);
    QCOMPARE(describeSettings(host), described);
    QCOMPARE(QJsonDocument(settingsToJson(host)).toJson(QJsonDocument::Compact), json);
    // And back, as the trace reads an event.
    QCOMPARE(settingsFromJson(settingsToJson(host)), std::optional<LineSettings>(host));
}

void TestLineSettings::verdictSaysWhatCannotBeTold_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<std::optional<bool>>("hostOpen");
    QTest::addColumn<QJsonValue>("host");
    QTest::addColumn<QString>("verdict");
    const auto json = [](const LineSettings &s) { return QJsonValue(settingsToJson(s)); };
    const LineSettings seenOnPty{2400, {}, {}, 1, FlowControl::None};
    const LineSettings fastOnPty{9600, {}, {}, 1, FlowControl::None};
    const QString pty =
        "; \"?\" cannot be told on this line: a pseudo-terminal keeps no data bits and shows even "
        "parity as none (the network line with RFC 2217 tells every setting)";
    QTest::newRow("device") << "device" << std::optional<bool>() << QJsonValue()
                            << "the host's settings cannot be seen on this line";
    QTest::newRow("nobody there") << "virtual" << std::optional<bool>(false) << QJsonValue()
                                  << "no host holds the line";
    QTest::newRow("all known, the same") << "rfc2217" << std::optional<bool>(true) << json(kTerminalLine)
                                         << "host at 2400 8N1, as the terminal";
    QTest::newRow("all known, different")
        << "rfc2217" << std::optional<bool>(true) << json({9600, 7, Parity::Even, 1, FlowControl::None})
        << "host at 9600 7E1, terminal at 2400 8N1: they differ, a real terminal would not understand this host";
    QTest::newRow("pseudo-terminal, no difference seen")
        << "virtual" << std::optional<bool>(true) << json(seenOnPty)
        << "host at 2400 ??1, terminal at 2400 8N1: no difference seen" + pty;
    QTest::newRow("pseudo-terminal, too fast")
        << "virtual" << std::optional<bool>(true) << json(fastOnPty)
        << "host at 9600 ??1, terminal at 2400 8N1: they differ, a real terminal would not understand this host" + pty;
    QTest::newRow("over RFC 2217, before the host told everything")
        << "rfc2217" << std::optional<bool>(true) << json({9600, {}, {}, {}, {}})
        << "host at 9600 ??? flow ?, terminal at 2400 8N1: they differ, a real terminal would not understand this "
           "host; "
           "\"?\" not told by the host yet";
    QTest::newRow("unknown elsewhere, no reason given")
        << "network" << std::optional<bool>() << json(seenOnPty)
        << "host at 2400 ??1, terminal at 2400 8N1: no difference seen; \"?\" cannot be told on this line";
}

void TestLineSettings::verdictSaysWhatCannotBeTold()
{
    QFETCH(QString, kind);
    QFETCH(std::optional<bool>, hostOpen);
    QFETCH(QJsonValue, host);
    QFETCH(QString, verdict);
    QCOMPARE(settingsVerdict(kind, hostOpen, settingsFromJson(host)), verdict);
}

void TestLineSettings::lossesAreCountedByDirection()
{
    LineLossCounters counters;
    const QString reason = settingsAgainstTerminal({9600, 8, Parity::None, 1, FlowControl::None});
    QCOMPARE(reason, QString("host at 9600 8N1, terminal at 2400 8N1"));
    const Event lost = lineErrorEvent(LineDirection::Rx, 4, reason);
    QCOMPARE(eventJson(lost, 7),
             QByteArray(R"({"bytes":4,"direction":"rx","event":"line_error","reason":"host at 9600 8N1, terminal at )"
                        R"(2400 8N1","seq":7})"));
    const Event dropped = droppedEvent(LineDirection::Tx, QByteArray("\x05\x0b", 2), kNoHost);
    QCOMPARE(eventJson(dropped, 8),
             QByteArray(R"({"bytes":"050B","direction":"tx","event":"dropped","reason":"no host","seq":8})"));

    for (const Event &e :
         {lost, lost, dropped, lineErrorEvent(LineDirection::Tx, 3, reason), Event{"received", {}, QByteArray("$$")}})
        counters.count(e);
    QCOMPARE(counters.lineErrors(LineDirection::Rx), 8);
    QCOMPARE(counters.lineErrors(LineDirection::Tx), 3);
    QCOMPARE(counters.dropped(LineDirection::Tx), 2);
    QCOMPARE(counters.dropped(LineDirection::Rx), 0);
    QCOMPARE(QJsonDocument(counters.toJson()).toJson(QJsonDocument::Compact),
             QByteArray(R"({"dropped":{"rx":0,"tx":2},"line_error":{"rx":8,"tx":3}})"));
}

QTEST_GUILESS_MAIN(TestLineSettings)
#include "tst_linesettings.moc"
