// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The control protocol in-process, with a session and clients of the test's
// own: validation, ids, seq, the waits and their modes, without a socket.
#include "FakeSession.h"
#include "RefusedRequests.h"

#include "app/ControlProtocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

using namespace keypad;

namespace {

class FakeClient : public ControlClient {
public:
    QList<QJsonObject> answers;
    qsizetype answersBeforeWatching = -1;

    void answer(const QJsonObject &a) override { answers << a; }
    void startWatching() override { answersBeforeWatching = answers.size(); }
};

QByteArray json(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

} // namespace

class TestControlProtocol : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void invalidRequestsNameTheField_data();
    void invalidRequestsNameTheField();
    void idsAreEchoedAsGiven_data();
    void idsAreEchoedAsGiven();
    void interleavedWaitsAndPressesKeepTheirIds();
    void sinceIgnoresAnOldMatch();
    void displayMatchModes_data();
    void displayMatchModes();
    void lampWaits_data();
    void lampWaits();
    void timedOutWaitsAnswerInDeadlineOrder();
    void waitsAreCappedPerClientAndDroppedWithIt();
    void resetAnswersWithTheNewState();
    void pressAndDismissReachTheSession();
    void watchAnswersBeforeTheEvents();

private:
    std::unique_ptr<FakeSession> m_session;
    std::unique_ptr<ControlProtocol> m_protocol;
    FakeClient m_client;

    QJsonObject ask(const QJsonObject &request, FakeClient *client = nullptr)
    {
        FakeClient &c = client ? *client : m_client;
        const qsizetype before = c.answers.size();
        m_protocol->handle(c, json(request));
        return c.answers.size() > before ? c.answers.takeLast() : QJsonObject();
    }
};

void TestControlProtocol::init()
{
    m_session = std::make_unique<FakeSession>();
    m_session->panel.seq = 7;
    m_session->panel.cells.fill(0x20);
    m_protocol = std::make_unique<ControlProtocol>(*m_session);
    m_client = {};
}

void TestControlProtocol::cleanup()
{
    m_protocol.reset();
    m_session.reset();
}

void TestControlProtocol::invalidRequestsNameTheField_data() { addRefusedRequestRows(); }

void TestControlProtocol::invalidRequestsNameTheField()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, field);
    QFETCH(QString, error);
    QJsonObject r = QJsonDocument::fromJson(request).object();
    r.insert("id", 41);
    const QJsonObject answer = ask(r);
    QCOMPARE(answer.value("ok").toBool(true), false);
    QCOMPARE(answer.value("field").toString(), field);
    QVERIFY2(answer.value("error").toString().contains(error), qPrintable(answer.value("error").toString()));
    QCOMPARE(answer.value("id").toInt(), 41);
    QCOMPARE(answer.value("seq").toInt(), 7);
    // Refused before anything was done.
    QVERIFY(m_session->calls.isEmpty());
    QCOMPARE(m_protocol->pendingWaits(), 0);
}

void TestControlProtocol::idsAreEchoedAsGiven_data()
{
    QTest::addColumn<QJsonValue>("id");
    QTest::newRow("number") << QJsonValue(12);
    QTest::newRow("text") << QJsonValue("step-3");
    QTest::newRow("null") << QJsonValue(QJsonValue::Null);
    QTest::newRow("object") << QJsonValue(QJsonObject{{"test", "login"}, {"n", 2}});
    QTest::newRow("array") << QJsonValue(QJsonArray{1, "two"});
}

void TestControlProtocol::idsAreEchoedAsGiven()
{
    QFETCH(QJsonValue, id);
    for (const QJsonObject &request :
         {QJsonObject{{"cmd", "state"}}, QJsonObject{{"cmd", "fly"}}, QJsonObject{{"cmd", "press"}, {"key", "OK"}}}) {
        QJsonObject r = request;
        r.insert("id", id);
        const QJsonObject answer = ask(r);
        QVERIFY(answer.contains("id"));
        QCOMPARE(answer.value("id"), id);
    }
    // No id, none echoed; a line that is no JSON object has none to echo.
    QVERIFY(!ask({{"cmd", "state"}}).contains("id"));
    m_protocol->handle(m_client, "[1]");
    QVERIFY(!m_client.answers.takeLast().contains("id"));
}

void TestControlProtocol::interleavedWaitsAndPressesKeepTheirIds()
{
    m_protocol->handle(m_client, R"({"cmd":"wait","display":"GO","id":"w1","timeout_ms":60000})");
    m_protocol->handle(m_client, R"({"cmd":"press","key":"5","id":"p1"})");
    m_protocol->handle(m_client, R"({"cmd":"wait","lamp":"upper","state":"on","id":"w2","timeout_ms":60000})");
    m_protocol->handle(m_client, R"({"cmd":"press","key":"OK","id":"p2"})");
    QCOMPARE(m_client.answers.size(), 2);
    QCOMPARE(m_client.answers[0].value("id").toString(), QString("p1"));
    QCOMPARE(m_client.answers[1].value("id").toString(), QString("p2"));
    QCOMPARE(m_session->calls, QStringList({"press 5", "press 12"}));

    m_session->change([](PanelState &p) { p.lamps[0] = {true, false}; });
    QCOMPARE(m_client.answers.size(), 3);
    QCOMPARE(m_client.answers[2].value("id").toString(), QString("w2"));
    QCOMPARE(m_client.answers[2].value("met").toBool(), true);
    m_session->show("   GO");
    QCOMPARE(m_client.answers.size(), 4);
    QCOMPARE(m_client.answers[3].value("id").toString(), QString("w1"));
    QCOMPARE(m_client.answers[3].value("state").toObject().value("display").toString(), QString("   GO"));
    QCOMPARE(m_client.answers[3].value("seq").toInt(), 9);
    QCOMPARE(m_client.answers[3].value("state").toObject().value("seq").toInt(), 9);
    QCOMPARE(m_protocol->pendingWaits(), 0);
}

void TestControlProtocol::sinceIgnoresAnOldMatch()
{
    m_session->show("READY"); // seq 8
    const int seen = ask({{"cmd", "state"}}).value("seq").toInt();
    QCOMPARE(seen, 8);
    // Met now, but by the state seen already: not an answer.
    QVERIFY(ask({{"cmd", "wait"}, {"display", "READY"}, {"since", seen}, {"id", 1}}).isEmpty());
    m_session->show("X");
    QVERIFY(m_client.answers.isEmpty());
    m_session->show("READY");
    QCOMPARE(m_client.answers.size(), 1);
    QCOMPARE(m_client.answers[0].value("met").toBool(), true);
    QCOMPARE(m_client.answers[0].value("state").toObject().value("seq").toInt(), 10);
    // A change after since that still holds is met at once.
    const QJsonObject now = ask({{"cmd", "wait"}, {"display", "READY"}, {"since", 9}});
    QCOMPARE(now.value("met").toBool(), true);
    // Without since, the state as it is counts.
    QCOMPARE(ask({{"cmd", "wait"}, {"display", "READY"}}).value("met").toBool(), true);
}

void TestControlProtocol::displayMatchModes_data()
{
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("match");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("met");
    const QString shown = QString(5, u' ') + "HELLO WORLD";
    QTest::newRow("end: the newest text") << shown << ""
                                          << "WORLD" << true;
    QTest::newRow("end: not the newest") << shown << "end"
                                         << "HELLO" << false;
    QTest::newRow("exact: all sixteen") << shown << "exact" << shown << true;
    QTest::newRow("exact: the end is not all") << shown << "exact"
                                               << "HELLO WORLD" << false;
    QTest::newRow("contains: the middle") << shown << "contains"
                                          << "LO W" << true;
    QTest::newRow("contains: not there") << shown << "contains"
                                         << "WORLDS" << false;
    QTest::newRow("end: empty, before the first byte") << QString() << ""
                                                       << "" << true;
    QTest::newRow("exact: empty, before the first byte") << QString() << "exact"
                                                         << "" << true;
    QTest::newRow("contains: empty, before the first byte") << QString() << "contains"
                                                            << "" << true;
    QTest::newRow("exact: empty is not sixteen spaces") << QString(16, u' ') << "exact"
                                                        << "" << false;
    QTest::newRow("end: code page 437 pictures")
        << QString::fromUtf8("  ☺ Ω") << "end" << QString::fromUtf8("☺ Ω") << true;
}

void TestControlProtocol::displayMatchModes()
{
    QFETCH(QString, display);
    QFETCH(QString, match);
    QFETCH(QString, text);
    QFETCH(bool, met);
    m_session->panel.display = display;
    QJsonObject request{{"cmd", "wait"}, {"display", text}, {"timeout_ms", 0}};
    if (!match.isEmpty())
        request.insert("match", match);
    const QJsonObject answer = ask(request);
    QCOMPARE(answer.value("met").toBool(), met);
    QCOMPARE(answer.value("ok").toBool(), met);
    // Not met now: met by the change that makes it true.
    if (!met) {
        request.insert("timeout_ms", 60000);
        QVERIFY(ask(request).isEmpty());
        m_session->show(match == "exact" ? text : QString(16 - text.size(), u'-') + text);
        QCOMPARE(m_client.answers.size(), 1);
        QCOMPARE(m_client.answers[0].value("met").toBool(), true);
    }
}

void TestControlProtocol::lampWaits_data()
{
    QTest::addColumn<bool>("lit");
    QTest::addColumn<bool>("flashing");
    QTest::addColumn<QString>("want");
    QTest::addColumn<bool>("met");
    QTest::newRow("on, steady") << true << false << "on" << true;
    QTest::newRow("on, while flashing lit") << true << true << "on" << false;
    QTest::newRow("off, steady") << false << false << "off" << true;
    QTest::newRow("off, while flashing dark") << false << true << "off" << false;
    QTest::newRow("flashing, lit") << true << true << "flashing" << true;
    QTest::newRow("flashing, dark") << false << true << "flashing" << true;
    QTest::newRow("flashing, steady") << true << false << "flashing" << false;
}

void TestControlProtocol::lampWaits()
{
    QFETCH(bool, lit);
    QFETCH(bool, flashing);
    QFETCH(QString, want);
    QFETCH(bool, met);
    m_session->panel.lamps[1] = {lit, flashing};
    QCOMPARE(ask({{"cmd", "wait"}, {"lamp", "lower"}, {"state", want}, {"timeout_ms", 0}}).value("met").toBool(), met);
    // The other lamp is another lamp.
    m_session->panel.lamps[0] = {lit, flashing};
    m_session->panel.lamps[1] = {!lit, !flashing};
    QCOMPARE(ask({{"cmd", "wait"}, {"lamp", "upper"}, {"state", want}, {"timeout_ms", 0}}).value("met").toBool(), met);
}

void TestControlProtocol::timedOutWaitsAnswerInDeadlineOrder()
{
    QElapsedTimer elapsed;
    elapsed.start();
    m_protocol->handle(m_client, R"({"cmd":"wait","display":"NEVER","timeout_ms":300,"id":"late"})");
    m_protocol->handle(m_client, R"({"cmd":"wait","display":"NEVER","timeout_ms":100,"id":"early"})");
    QTRY_COMPARE_WITH_TIMEOUT(m_client.answers.size(), 2, 10000);
    QVERIFY(elapsed.elapsed() >= 300);
    QCOMPARE(m_client.answers[0].value("id").toString(), QString("early"));
    QCOMPARE(m_client.answers[1].value("id").toString(), QString("late"));
    for (const QJsonObject &a : std::as_const(m_client.answers)) {
        QCOMPARE(a.value("ok").toBool(true), false);
        QCOMPARE(a.value("met").toBool(true), false);
        QVERIFY(a.value("error").toString().startsWith("timed out after"));
        QVERIFY(a.value("state").toObject().contains("display"));
    }
    QCOMPARE(m_client.answers[0].value("error").toString(), QString("timed out after 100 ms"));
    QCOMPARE(m_protocol->pendingWaits(), 0);
}

void TestControlProtocol::waitsAreCappedPerClientAndDroppedWithIt()
{
    const QByteArray wait = R"({"cmd":"wait","display":"NEVER","timeout_ms":60000})";
    for (int i = 0; i < ControlProtocol::kMaxWaitsPerClient; ++i)
        m_protocol->handle(m_client, wait);
    QVERIFY(m_client.answers.isEmpty());
    m_protocol->handle(m_client, wait);
    QCOMPARE(m_client.answers.size(), 1);
    QVERIFY(m_client.answers[0].value("error").toString().contains("too many waits"));
    QCOMPARE(m_protocol->pendingWaits(m_client), ControlProtocol::kMaxWaitsPerClient);

    // Another client is not held back by this one's.
    FakeClient other;
    m_protocol->handle(other, wait);
    QVERIFY(other.answers.isEmpty());
    QCOMPARE(m_protocol->pendingWaits(other), 1);

    m_protocol->clientGone(m_client);
    QCOMPARE(m_protocol->pendingWaits(m_client), 0);
    QCOMPARE(m_protocol->pendingWaits(), 1);
    m_session->show("NEVER");
    QCOMPARE(m_client.answers.size(), 1); // nothing more for a client that has gone
    QCOMPARE(other.answers.size(), 1);
    QCOMPARE(m_protocol->pendingWaits(), 0);
}

void TestControlProtocol::resetAnswersWithTheNewState()
{
    m_session->panel.display = "    HELLO";
    m_session->panel.lamps = {{{true, true}, {true, false}}};
    m_session->panel.errorBox = "ie_Open - device already open.";
    const QJsonObject answer = ask({{"cmd", "reset"}, {"id", "r"}});
    QCOMPARE(m_session->calls, QStringList{"reset"});
    QCOMPARE(answer.value("ok").toBool(), true);
    QCOMPARE(answer.value("id").toString(), QString("r"));
    const QJsonObject state = answer.value("state").toObject();
    QCOMPARE(state.value("display").toString(), QString());
    QCOMPARE(state.value("cells").toString(), QString("20").repeated(16));
    QCOMPARE(state.value("lamps").toObject().value("upper").toObject(),
             (QJsonObject{{"lit", false}, {"flashing", false}}));
    QVERIFY(state.value("error_box").isNull());
    QCOMPARE(state.value("seq").toInt(), 8);
    QCOMPARE(answer.value("seq").toInt(), 8);
}

void TestControlProtocol::pressAndDismissReachTheSession()
{
    const QJsonObject pressed = ask({{"cmd", "press"}, {"key", "<"}});
    QCOMPARE(pressed.value("ok").toBool(), true);
    QCOMPARE(pressed.value("key").toString(), QString("<"));
    m_session->pressError = "ie_BadId - Specified comport doesn't exist.";
    const QJsonObject failed = ask({{"cmd", "press"}, {"key", "0"}});
    QCOMPARE(failed.value("ok").toBool(true), false);
    QCOMPARE(failed.value("error").toString(), m_session->pressError);
    QVERIFY(!failed.contains("field"));
    QCOMPARE(m_session->calls, QStringList({"press 10", "press 11"}));

    QCOMPARE(ask({{"cmd", "dismiss"}}).value("error").toString(), QString("no error box is open"));
    m_session->panel.errorBox = "box";
    QCOMPARE(ask({{"cmd", "dismiss"}}).value("dismissed").toBool(), true);
}

void TestControlProtocol::watchAnswersBeforeTheEvents()
{
    const QJsonObject answer = ask({{"cmd", "watch"}, {"id", 3}});
    QCOMPARE(answer.value("watching").toBool(), true);
    QCOMPARE(answer.value("id").toInt(), 3);
    QCOMPARE(m_client.answersBeforeWatching, 1);
}

QTEST_GUILESS_MAIN(TestControlProtocol)
#include "tst_controlprotocol.moc"
