// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Reading a recorded transcript for a replay, and checking a host's bytes
// against it: every line at fault named, the host's bytes as one stream
// whatever their chunks, and the first difference said with its place, its
// recorded time and the bytes on both sides.
#include "link/ReplayScript.h"

#include <QTest>

using namespace keypad;

namespace {

const QByteArray kHeader = R"({"event":"record","line":"virtual","pace":false,"seq":0,"t_us":5,"version":"0.1.0"})";

QByteArray lines(const QList<QByteArray> &body) { return kHeader + '\n' + body.join('\n') + '\n'; }

} // namespace

class TestReplayScript : public QObject {
    Q_OBJECT
private slots:
    void badTranscriptsNameTheLine_data();
    void badTranscriptsNameTheLine();
    void readsPressesAndTheHostsBytes();
    void bytesReadInBothForms_data();
    void bytesReadInBothForms();
    void lastLineCutOffIsPassedOver();
    void aLineMayBeAsLongAsTheCap_data();
    void aLineMayBeAsLongAsTheCap();
    void pressesFirstAreTimedFromTheStart();
    void chunkingDoesNotMatter_data();
    void chunkingDoesNotMatter();
    void firstDifferenceIsKept_data();
    void firstDifferenceIsKept();
    void shortfallIsADifferenceAtTheFirstMissingByte();
    void differenceSaysWhereWhenAndWhat();
};

void TestReplayScript::badTranscriptsNameTheLine_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");
    QTest::newRow("empty") << QByteArray() << "empty";
    QTest::newRow("not a transcript") << QByteArray(R"({"event":"press","key":"1","t_us":3})"
                                                    "\n")
                                      << "line 1: not the first line of a keypad-sim transcript";
    QTest::newRow("not JSON") << lines({R"({"event":"press","key":"1","t_us":9})", "garbage"})
                              << "line 3: not a JSON object";
    QTest::newRow("first line cut off") << QByteArray(R"({"event":"rec)") << "line 1: not a JSON object";
    QTest::newRow("whole line of garbage last")
        << lines({R"({"event":"press","key":"1","t_us":9})", R"({"event":"rec)"}) << "line 3: not a JSON object";
    QTest::newRow("no time") << lines({R"({"event":"press","key":"1"})"}) << "line 2: \"t_us\"";
    QTest::newRow("time as text") << lines({R"({"event":"press","key":"1","t_us":"9"})"}) << "line 2: \"t_us\"";
    QTest::newRow("negative time") << lines({R"({"event":"press","key":"1","t_us":-1})"}) << "line 2: \"t_us\"";
    QTest::newRow("time goes back") << lines(
        {R"({"event":"display","text":"A","t_us":9})", R"({"event":"press","key":"1","t_us":8})"})
                                    << "line 3: \"t_us\" goes back in time, from 9 to 8";
    QTest::newRow("no such key") << lines({R"({"event":"press","key":"A","t_us":9})"}) << "line 2: a press of no key";
    QTest::newRow("key as a number") << lines({R"({"event":"press","key":1,"t_us":9})"}) << "line 2: a press of no key";
    QTest::newRow("odd hex") << lines({R"({"event":"received","bytes":"244","t_us":9})"})
                             << "line 2: \"bytes\" is not hexadecimal";
    QTest::newRow("not hex") << lines({R"({"event":"received","bytes":"2Z","t_us":9})"})
                             << "line 2: \"bytes\" is not hexadecimal";
    QTest::newRow("spaced, a half byte") << lines({R"({"event":"received","bytes":"24 4","t_us":9})"})
                                         << "line 2: \"bytes\" is not hexadecimal";
    QTest::newRow("spaced, two spaces") << lines({R"({"event":"received","bytes":"24  4E","t_us":9})"})
                                        << "line 2: \"bytes\" is not hexadecimal";
    QTest::newRow("spaced, pairs of pairs")
        << lines({R"({"event":"received","bytes":"244E 4F50","t_us":9})"}) << "line 2: \"bytes\" is not hexadecimal";
    QTest::newRow("spaced, leading space")
        << lines({R"({"event":"received","bytes":" 24","t_us":9})"}) << "line 2: \"bytes\" is not hexadecimal";
    QTest::newRow("hex beyond ASCII") << lines(
        {QByteArray(R"({"event":"received","bytes":"2)") + "\xC3\xA4" + R"(","t_us":9})"})
                                      << "line 2: \"bytes\" is not hexadecimal";
}

void TestReplayScript::badTranscriptsNameTheLine()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    QString got;
    QVERIFY(!parseTranscript(text, &got));
    QVERIFY2(got.startsWith(error), qPrintable(got));
}

void TestReplayScript::readsPressesAndTheHostsBytes()
{
    // Events it does not play are passed over, those of later versions too.
    const QByteArray text = lines({
        R"({"event":"line","kind":"virtual","host_open":true,"seq":0,"t_us":40})",
        R"({"event":"received","bytes":"5245","t_us":100})",
        R"({"event":"received","bytes":"4144","t_us":120})",
        R"({"event":"display","text":"READ","seq":1,"t_us":121})",
        R"({"event":"press","key":"OK","seq":1,"t_us":300})",
        R"({"event":"sent","bytes":"0B","seq":1,"t_us":301})",
        R"({"event":"received","bytes":"59","t_us":350})",
        R"({"event":"press","key":"<","seq":2,"t_us":400})",
        R"({"event":"press","key":"0","seq":2,"t_us":400})",
        R"({"event":"something_new","t_us":410})",
    });
    QString error;
    const std::optional<ReplayScript> script = parseTranscript(text.chopped(1), &error); // no last newline
    QVERIFY2(script, qPrintable(error));
    QCOMPARE(script->header.value("line").toString(), QString("virtual"));
    QCOMPARE(script->hostBytes, QByteArray("READY"));
    QCOMPARE(script->presses.size(), std::size_t(3));
    const int keys[] = {11, 9, 10}; // Button12, Button10, Button11
    const qint64 times[] = {300, 400, 400};
    for (std::size_t i = 0; i < 3; ++i) {
        QCOMPARE(script->presses[i].key, keys[i]);
        QCOMPARE(script->presses[i].tUs, times[i]);
    }
    QCOMPARE(script->hostStartUs, std::optional<qint64>(100));
    QCOMPARE(script->endUs, qint64(410));
    QCOMPARE(script->timeOfByte(0), qint64(100));
    QCOMPARE(script->timeOfByte(2), qint64(120));
    QCOMPARE(script->timeOfByte(3), qint64(120));
    QCOMPARE(script->timeOfByte(4), qint64(350));
    QCOMPARE(script->timeOfByte(5), qint64(350)); // past the last: the last byte's time
}

void TestReplayScript::bytesReadInBothForms_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("as a transcript writes them") << QByteArray("244E4F5000") << QByteArray("$NOP\0", 5);
    QTest::newRow("lower case") << QByteArray("244e4f50") << QByteArray("$NOP");
    QTest::newRow("as the trace shows them") << QByteArray("24 4E 4F 50 00") << QByteArray("$NOP\0", 5);
    QTest::newRow("one byte") << QByteArray("0B") << QByteArray("\x0b");
}

void TestReplayScript::bytesReadInBothForms()
{
    QFETCH(QByteArray, field);
    QFETCH(QByteArray, bytes);
    QString error;
    const std::optional<ReplayScript> script =
        parseTranscript(lines({R"({"event":"received","bytes":")" + field + R"(","t_us":9})"}), &error);
    QVERIFY2(script, qPrintable(error));
    QCOMPARE(script->hostBytes, bytes);
}

void TestReplayScript::lastLineCutOffIsPassedOver()
{
    // What a run killed while writing a long line leaves: part of it, no newline.
    const QByteArray whole = lines(
        {R"({"event":"received","bytes":"2431","t_us":100})", R"({"event":"press","key":"7","seq":0,"t_us":200})"});
    const QByteArray cut = R"({"event":"received","bytes":"41424)";
    QString error;
    const std::optional<ReplayScript> script = parseTranscript(whole + cut, &error);
    QVERIFY2(script, qPrintable(error));
    QCOMPARE(script->cutOffLine, std::optional<qsizetype>(4));
    QCOMPARE(script->hostBytes, QByteArray("$1"));
    QCOMPARE(script->presses.size(), std::size_t(1));
    QCOMPARE(script->endUs, qint64(200));
    // A whole transcript has none.
    const std::optional<ReplayScript> intact = parseTranscript(whole, &error);
    QVERIFY(intact && !intact->cutOffLine);
}

void TestReplayScript::aLineMayBeAsLongAsTheCap_data()
{
    QTest::addColumn<qsizetype>("length");
    QTest::addColumn<bool>("newline");
    QTest::addColumn<QString>("error"); // empty: taken
    const qsizetype cap = TranscriptReader::kMaxLineBytes;
    QTest::newRow("at the cap") << cap << true << QString();
    QTest::newRow("at the cap, last without its newline") << cap << false << QString();
    QTest::newRow("one byte over") << cap + 1 << true << "line 3: longer than 16 MiB";
    QTest::newRow("one byte over, last without its newline") << cap + 1 << false << "line 3: longer than 16 MiB";
}

void TestReplayScript::aLineMayBeAsLongAsTheCap()
{
    QFETCH(qsizetype, length);
    QFETCH(bool, newline);
    QFETCH(QString, error);
    const QByteArray start = R"({"event":"received","t_us":9,"bytes":")", end = "\"}";
    const QByteArray line = start + QByteArray(length - start.size() - end.size(), '4') + end;
    const QByteArray text = lines({R"({"event":"press","key":"1","t_us":9})", line}).chopped(newline ? 0 : 1);
    // In chunks that split the long line many times over, as a file is read.
    TranscriptReader reader;
    QString got;
    bool fed = true;
    for (qsizetype at = 0; fed && at < text.size(); at += 65536)
        fed = reader.feed(QByteArrayView(text).sliced(at, std::min<qsizetype>(65536, text.size() - at)), &got);
    const std::optional<ReplayScript> script = fed ? reader.finish(&got) : std::nullopt;
    if (error.isEmpty()) {
        QVERIFY2(script, qPrintable(got));
        QCOMPARE(script->hostBytes.size(), (length - start.size() - end.size()) / 2);
        QVERIFY(!script->cutOffLine);
    } else {
        QVERIFY(!script);
        QVERIFY2(got.startsWith(error), qPrintable(got));
    }
}

void TestReplayScript::pressesFirstAreTimedFromTheStart()
{
    QString error;
    const auto script = parseTranscript(
        lines({R"({"event":"press","key":"1","t_us":300})", R"({"event":"received","bytes":"41","t_us":400})"}),
        &error);
    QVERIFY2(script, qPrintable(error));
    QVERIFY(!script->hostStartUs);
    const auto silent = parseTranscript(lines({R"({"event":"press","key":"1","t_us":300})"}), &error);
    QVERIFY(silent && !silent->hostStartUs && silent->hostBytes.isEmpty());
}

void TestReplayScript::chunkingDoesNotMatter_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::newRow("whole") << QList<QByteArray>{"READY$L21K1"};
    QTest::newRow("byte by byte") << QList<QByteArray>{"R", "E", "A", "D", "Y", "$", "L", "2", "1", "K", "1"};
    QTest::newRow("other cuts") << QList<QByteArray>{"REA", "", "DY$L2", "1K1"};
}

void TestReplayScript::chunkingDoesNotMatter()
{
    QFETCH(QList<QByteArray>, chunks);
    HostBytesCheck check("READY$L21K1");
    for (const QByteArray &c : chunks) {
        QVERIFY(!check.complete());
        check.feed(c, 1);
    }
    QVERIFY(check.complete());
    QVERIFY(!check.differs());
    QVERIFY(!check.difference());
    QCOMPARE(check.received(), qsizetype(11));
}

void TestReplayScript::firstDifferenceIsKept_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<qsizetype>("offset");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<qint64>("receivedUs");
    QTest::newRow("one byte changed") << QList<QByteArray>{"READY$L21", "L1"} << qsizetype(9) << QByteArray("K1")
                                      << QByteArray("L1") << qint64(2);
    QTest::newRow("changed inside a chunk, more after")
        << QList<QByteArray>{"REXDY", "$L21K1"} << qsizetype(2) << QByteArray("ADY$L21K1") << QByteArray("XDY$L21K1")
        << qint64(1);
    QTest::newRow("one byte too many") << QList<QByteArray>{"READY$L21K1", "Z"} << qsizetype(11) << QByteArray()
                                       << QByteArray("Z") << qint64(2);
    QTest::newRow("a later difference is not the first")
        << QList<QByteArray>{"RX", "ADY$L21K2"} << qsizetype(1) << QByteArray("EADY$L21K1") << QByteArray("XADY$L21K2")
        << qint64(1);
    QTest::newRow("what is shown is bounded")
        << QList<QByteArray>{"X" + QByteArray(40, 'Y')} << qsizetype(0) << QByteArray("READY$L21K1")
        << "X" + QByteArray(HostBytesCheck::kShown - 1, 'Y') << qint64(1);
}

void TestReplayScript::firstDifferenceIsKept()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(qsizetype, offset);
    QFETCH(QByteArray, expected);
    QFETCH(QByteArray, received);
    QFETCH(qint64, receivedUs);
    HostBytesCheck check("READY$L21K1");
    qint64 t = 0;
    for (const QByteArray &c : chunks)
        check.feed(c, ++t);
    QVERIFY(check.differs());
    QVERIFY(!check.complete());
    const auto d = check.difference();
    QVERIFY(d);
    QCOMPARE(d->offset, offset);
    QCOMPARE(d->expected, expected);
    QCOMPARE(d->received, received);
    QCOMPARE(d->receivedUs, std::optional<qint64>(receivedUs));
}

void TestReplayScript::shortfallIsADifferenceAtTheFirstMissingByte()
{
    HostBytesCheck check("READY$L21K1");
    check.feed("READY", 1);
    QVERIFY(!check.complete());
    QVERIFY(!check.differs()); // more may come
    const auto d = check.difference();
    QVERIFY(d);
    QCOMPARE(d->offset, qsizetype(5));
    QCOMPARE(d->expected, QByteArray("$L21K1"));
    QCOMPARE(d->received, QByteArray());
    QVERIFY(!d->receivedUs);
}

void TestReplayScript::differenceSaysWhereWhenAndWhat()
{
    QString error;
    const auto script = parseTranscript(lines({R"({"event":"received","bytes":"52454144592431","t_us":500000})",
                                               R"({"event":"press","key":"2","t_us":1000000})",
                                               R"({"event":"received","bytes":"4B32","t_us":1500000})"}),
                                        &error);
    QVERIFY2(script, qPrintable(error));
    HostBytesCheck changed(script->hostBytes);
    changed.feed("READY$1L2", 2000000);
    QCOMPARE(differenceText(*script, *changed.difference()),
             QString("the host's bytes differ from the recording at byte 7: expected 4B 32 |K2| (recorded at "
                     "1.500 s), received 4C 32 |L2| (at 2.000 s)"));
    HostBytesCheck shortOne(script->hostBytes);
    shortOne.feed("READY$1", 600000);
    QCOMPARE(differenceText(*script, *shortOne.difference()),
             QString("the host's bytes differ from the recording at byte 7: expected 4B 32 |K2| (recorded at "
                     "1.500 s), received nothing more"));
    HostBytesCheck longOne(script->hostBytes);
    longOne.feed("READY$1K2\r", 1700000);
    QCOMPARE(differenceText(*script, *longOne.difference()),
             QString("the host's bytes differ from the recording at byte 9: expected nothing more (the recording's "
                     "last byte came at 1.500 s), received 0D |.| (at 1.700 s)"));
}

QTEST_APPLESS_MAIN(TestReplayScript)
#include "tst_replayscript.moc"
