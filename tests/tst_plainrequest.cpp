// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Request lines read without a JSON document: whatever the quick reading
// takes is what QJsonDocument reads from the same line (a table, then lines
// mutated at random); whatever else it leaves to it; and a request read
// either way is answered and acted on alike.
#include "FakeSession.h"

#include "app/ControlProtocol.h"
#include "app/PlainRequest.h"
#include "link/JsonText.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTest>

using namespace keypad;

namespace {

// Every member as the plain reading has it, keyed as the full parser keys
// them: the line's object, if both read the same members.
QJsonObject asRead(const PlainRequest &plain, const QJsonObject &full)
{
    QJsonObject object;
    for (auto it = full.constBegin(); it != full.constEnd(); ++it) {
        if (const PlainRequest::Member *m = plain.find(it.key().toLatin1()))
            object.insert(it.key(), m->value());
    }
    return plain.size() == object.size() ? object : QJsonObject{{"members read", plain.size()}};
}

QByteArray compact(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// What the full parser reads: the object, or nothing where the line is none.
std::optional<QJsonObject> parsed(const QByteArray &line)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

// Each answer as the bytes the client would read.
class LineClient : public ControlClient {
public:
    QList<QByteArray> lines;
    void answer(const QJsonObject &a) override { lines << compact(a); }
    void answerLine(const QByteArray &json) override { lines << json; }
    void startWatching() override { lines << "(watching)"; }
};

} // namespace

class TestPlainRequest : public QObject {
    Q_OBJECT
private slots:
    void readsWhatTheParserReads_data();
    void readsWhatTheParserReads();
    void leavesTheRestToTheParser_data();
    void leavesTheRestToTheParser();
    void mutatedLinesReadAlike();
    void answeredAlikeEitherWay_data();
    void answeredAlikeEitherWay();
};

void TestPlainRequest::readsWhatTheParserReads_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("press") << QByteArray(R"({"cmd":"press","key":"1"})");
    QTest::newRow("press OK with a number id") << QByteArray(R"({"cmd":"press","key":"OK","id":7})");
    QTest::newRow("id first, zero") << QByteArray(R"({"id":0,"cmd":"state"})");
    QTest::newRow("id of fifteen digits") << QByteArray(R"({"cmd":"state","id":999999999999999})");
    QTest::newRow("text id") << QByteArray(R"({"cmd":"state","id":"step 3: <login>"})");
    QTest::newRow("as Python writes it") << QByteArray(R"({"cmd": "press", "key": "<", "id": 12})");
    QTest::newRow("space, tab, CR around every token") << QByteArray(" {\t\"cmd\" :\r\"state\" , \"id\"\t: 5 } ");
    QTest::newRow("empty texts") << QByteArray(R"({"":""})");
    QTest::newRow("four members") << QByteArray(R"({"cmd":"wait","display":"GO","match":"end","timeout_ms":100})");
    QTest::newRow("unknown command and field") << QByteArray(R"({"cmd":"fly","wings":2})");
}

void TestPlainRequest::readsWhatTheParserReads()
{
    QFETCH(QByteArray, line);
    const std::optional<PlainRequest> plain = PlainRequest::read(line);
    const std::optional<QJsonObject> full = parsed(line);
    QVERIFY(plain);
    QVERIFY(full);
    QCOMPARE(asRead(*plain, *full), *full);
    QCOMPARE(compact(asRead(*plain, *full)), compact(*full));
    QCOMPARE(plain->size(), full->size());
    for (auto it = full->constBegin(); it != full->constEnd(); ++it) {
        const PlainRequest::Member *m = plain->find(it.key().toLatin1());
        QVERIFY(m);
        QCOMPARE(m->value(), it.value());
        QCOMPARE(jsonValue(m->value()), jsonValue(it.value()));
    }
}

void TestPlainRequest::leavesTheRestToTheParser_data()
{
    QTest::addColumn<QByteArray>("line");
    // JSON the parser reads, but not plain.
    QTest::newRow("escape in a text") << QByteArray(R"({"cmd":"press","key":"\u0031"})");
    QTest::newRow("escaped quote") << QByteArray(R"({"cmd":"state","id":"a\"b"})");
    QTest::newRow("escape in a key") << QByteArray(R"({"c\u006dd":"state"})");
    QTest::newRow("non-ASCII") << QByteArray("{\"cmd\":\"state\",\"id\":\"\xc3\xa9\"}");
    QTest::newRow("DEL") << QByteArray("{\"cmd\":\"state\",\"id\":\"\x7f\"}");
    QTest::newRow("fraction") << QByteArray(R"({"cmd":"state","id":7.5})");
    QTest::newRow("integral fraction") << QByteArray(R"({"cmd":"state","id":7.0})");
    QTest::newRow("exponent") << QByteArray(R"({"cmd":"state","id":1e3})");
    QTest::newRow("negative") << QByteArray(R"({"cmd":"state","id":-1})");
    QTest::newRow("minus zero") << QByteArray(R"({"cmd":"state","id":-0})");
    QTest::newRow("sixteen digits") << QByteArray(R"({"cmd":"state","id":1000000000000000})");
    QTest::newRow("true") << QByteArray(R"({"cmd":"state","id":true})");
    QTest::newRow("null") << QByteArray(R"({"cmd":"state","id":null})");
    QTest::newRow("nested object") << QByteArray(R"({"cmd":"state","id":{"n":1}})");
    QTest::newRow("array") << QByteArray(R"({"cmd":"state","id":[1]})");
    QTest::newRow("five members") << QByteArray(R"({"cmd":"wait","display":"A","match":"end","since":1,"id":2})");
    QTest::newRow("a key twice") << QByteArray(R"({"cmd":"press","key":"1","key":"2"})");
    QTest::newRow("empty object") << QByteArray("{}");
    QTest::newRow("form feed between tokens") << QByteArray("{\"cmd\":\f\"state\"}");
    // Not JSON, or no object.
    QTest::newRow("leading zero") << QByteArray(R"({"cmd":"state","id":07})");
    QTest::newRow("trailing comma") << QByteArray(R"({"cmd":"state",})");
    QTest::newRow("no comma") << QByteArray(R"({"cmd":"press" "key":"1"})");
    QTest::newRow("no colon") << QByteArray(R"({"cmd" "state"})");
    QTest::newRow("unterminated text") << QByteArray(R"({"cmd":"state})");
    QTest::newRow("unclosed") << QByteArray(R"({"cmd":"state")");
    QTest::newRow("after the object") << QByteArray(R"({"cmd":"state"}x)");
    QTest::newRow("two objects") << QByteArray(R"({"cmd":"state"}{"cmd":"state"})");
    QTest::newRow("control character in a text") << QByteArray("{\"cmd\":\"sta\ttte\"}");
    QTest::newRow("bare word") << QByteArray(R"({cmd:"state"})");
    QTest::newRow("array line") << QByteArray(R"(["cmd","state"])");
    QTest::newRow("NUL") << QByteArray("{\"cmd\":\"state\"}\0", 16);
    QTest::newRow("empty") << QByteArray();
}

void TestPlainRequest::leavesTheRestToTheParser()
{
    QFETCH(QByteArray, line);
    QVERIFY(!PlainRequest::read(line));
}

void TestPlainRequest::mutatedLinesReadAlike()
{
    // Seeds near the requests asked most, changed a few bytes at a time
    // towards the JSON that is almost plain.
    const QList<QByteArray> seeds{
        R"({"cmd":"press","key":"1","id":7})",
        R"({"cmd": "state", "id": "a-b"})",
        R"({"id":120,"cmd":"wait","display":"GO","timeout_ms":5000})",
    };
    const QByteArray alphabet("{}[]:,\"\\ \t\r\n0123456789-+.eEcmdkyiprstOK\x01\x7f\xc3\xa9u");
    QRandomGenerator random(20261222);
    int read = 0, readByBoth = 0;
    for (int i = 0; i < 200000; ++i) {
        QByteArray line = seeds[random.bounded(int(seeds.size()))];
        for (int edits = 1 + random.bounded(3); edits > 0; --edits) {
            const int at = random.bounded(int(line.size()) + 1);
            const char c = alphabet[random.bounded(int(alphabet.size()))];
            switch (random.bounded(3)) {
            case 0: line.insert(at, c); break;
            case 1: line.remove(at, 1); break;
            default: line.replace(at, 1, QByteArray(1, c)); break;
            }
        }
        const std::optional<PlainRequest> plain = PlainRequest::read(line);
        if (!plain)
            continue;
        ++read;
        const std::optional<QJsonObject> full = parsed(line);
        QVERIFY2(full, line.constData());
        QVERIFY2(asRead(*plain, *full) == *full, line.constData());
        QCOMPARE(compact(asRead(*plain, *full)), compact(*full));
        readByBoth += full->size() == plain->size();
    }
    // The mutations reach lines that are read, not only ones that are refused.
    QVERIFY2(read > 1000, QByteArray::number(read).constData());
    QCOMPARE(readByBoth, read);
}

void TestPlainRequest::answeredAlikeEitherWay_data()
{
    // A request read plainly, and the same spelled with an escape so that
    // only the full parser reads it.
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QByteArray>("escaped");
    QTest::addColumn<QString>("pressError");
    QTest::newRow("press") << QByteArray(R"({"cmd":"press","key":"1"})")
                           << QByteArray(R"({"cmd":"press","key":"\u0031"})") << QString();
    QTest::newRow("press with ids") << QByteArray(R"({"id":41,"cmd":"press","key":"OK"})")
                                    << QByteArray(R"({"id":41,"cmd":"press","key":"O\u004b"})") << QString();
    QTest::newRow("press with a text id") << QByteArray(R"({"cmd":"press","key":"<","id":"p-1"})")
                                          << QByteArray(R"({"cmd":"press","key":"<","id":"p\u002d1"})") << QString();
    QTest::newRow("press the port refuses")
        << QByteArray(R"({"cmd":"press","key":"0","id":3})") << QByteArray(R"({"cmd":"pr\u0065ss","key":"0","id":3})")
        << QStringLiteral("ie_BadId - Specified comport doesn't exist.");
    QTest::newRow("press of no such key")
        << QByteArray(R"({"cmd":"press","key":"13"})") << QByteArray(R"({"cmd":"press","key":"1\u0033"})") << QString();
    QTest::newRow("press with a field too many")
        << QByteArray(R"({"cmd":"press","key":"1","hold":1})")
        << QByteArray(R"({"cmd":"press","key":"1","h\u006fld":1})") << QString();
    QTest::newRow("press with no key") << QByteArray(R"({"cmd":"press","id":2})")
                                       << QByteArray(R"({"cmd":"pr\u0065ss","id":2})") << QString();
    QTest::newRow("press of a number") << QByteArray(R"({"cmd":"press","key":1})")
                                       << QByteArray(R"({"cmd":"pr\u0065ss","key":1})") << QString();
    QTest::newRow("state") << QByteArray(R"({"cmd":"state","id":9})") << QByteArray(R"({"cmd":"st\u0061te","id":9})")
                           << QString();
    QTest::newRow("state with a field") << QByteArray(R"({"cmd":"state","key":"1"})")
                                        << QByteArray(R"({"cmd":"state","k\u0065y":"1"})") << QString();
    QTest::newRow("reset") << QByteArray(R"({"cmd":"reset"})") << QByteArray(R"({"cmd":"r\u0065set"})") << QString();
    QTest::newRow("dismiss") << QByteArray(R"({"cmd":"dismiss","id":1})")
                             << QByteArray(R"({"cmd":"dismis\u0073","id":1})") << QString();
    QTest::newRow("watch") << QByteArray(R"({"cmd":"watch"})") << QByteArray(R"({"cmd":"w\u0061tch"})") << QString();
    QTest::newRow("wait met at once") << QByteArray(R"({"cmd":"wait","display":"GO"})")
                                      << QByteArray(R"({"cmd":"wait","display":"G\u004f"})") << QString();
    QTest::newRow("unknown command") << QByteArray(R"({"cmd":"fly","id":5})")
                                     << QByteArray(R"({"cmd":"fl\u0079","id":5})") << QString();
}

void TestPlainRequest::answeredAlikeEitherWay()
{
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, escaped);
    QFETCH(QString, pressError);
    QVERIFY(PlainRequest::read(plain));
    QVERIFY(!PlainRequest::read(escaped));
    QList<QByteArray> lines[2];
    QStringList calls[2];
    const QByteArray requests[2] = {plain, escaped};
    for (int way = 0; way < 2; ++way) {
        FakeSession session;
        session.panel.seq = 4;
        session.panel.display = "READY GO";
        session.panel.cells.fill(0x20);
        session.pressError = pressError;
        ControlProtocol protocol(session);
        LineClient client;
        protocol.handle(client, requests[way]);
        lines[way] = client.lines;
        calls[way] = session.calls;
    }
    QVERIFY(!lines[0].isEmpty());
    QCOMPARE(lines[0], lines[1]);
    QCOMPARE(calls[0], calls[1]);
}

QTEST_GUILESS_MAIN(TestPlainRequest)
#include "tst_plainrequest.moc"
