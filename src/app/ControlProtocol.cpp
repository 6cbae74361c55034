// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "ControlProtocol.h"

#include "PlainRequest.h"

#include "link/Hex.h"
#include "link/JsonText.h"
#include "link/KeyCodeTable.h"
#include "panel/Cp437.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <span>
#include <string_view>

namespace keypad {
namespace {

// A request field that is missing, of the wrong type or out of range. Its
// message is worded as every error of the program's input is: "FIELD:
// expected WHAT, got VALUE", "FIELD: missing; expected WHAT", or "FIELD:"
// and what is wrong.
struct BadField {
    QString field;
    QString message;
};

QJsonObject failure(const QString &error) { return {{"ok", false}, {"error", error}}; }

// A value as the client wrote it, for error texts.
QString shown(const QJsonValue &value) { return QString::fromUtf8(jsonValue(value)); }

QString choicesText(std::span<const std::string_view> choices)
{
    QStringList names;
    for (std::string_view c : choices)
        names << u'"' + QString::fromLatin1(c.data(), qsizetype(c.size())) + u'"';
    return names.join(QStringLiteral(", "));
}

// The refusal of a field whose value is none of the choices.
[[noreturn]] void refuseChoice(QStringView name, const QJsonValue &value, std::span<const std::string_view> choices)
{
    const QString expected = QStringLiteral("expected one of %1").arg(choicesText(choices));
    throw BadField{name.toString(), value.isUndefined()
                                        ? QStringLiteral("%1: missing; %2").arg(name, expected)
                                        : QStringLiteral("%1: %2, got %3").arg(name, expected, shown(value))};
}

// The index of the field's value among the choices; fallback when it is absent
// (none: it must be there).
int choice(const QJsonObject &fields, QStringView name, std::span<const std::string_view> choices,
           std::optional<int> fallback = std::nullopt)
{
    const QJsonValue value = fields.value(name);
    if (value.isUndefined() && fallback)
        return *fallback;
    if (value.isString()) {
        const QString text = value.toString();
        for (std::size_t i = 0; i < choices.size(); ++i) {
            if (text == QLatin1StringView(choices[i].data(), qsizetype(choices[i].size())))
                return int(i);
        }
    }
    refuseChoice(name, value, choices);
}

qint64 integer(const QJsonObject &fields, QStringView name, qint64 lowest, qint64 highest, qint64 fallback)
{
    const QJsonValue value = fields.value(name);
    if (value.isUndefined())
        return fallback;
    const double d = value.toDouble();
    if (!value.isDouble() || d != std::floor(d) || d < double(lowest) || d > double(highest)) {
        throw BadField{name.toString(), QStringLiteral("%1: expected a whole number from %2 to %3, got %4")
                                            .arg(name)
                                            .arg(lowest)
                                            .arg(highest)
                                            .arg(shown(value))};
    }
    return qint64(d);
}

// Whether the character can be part of what the display field shows.
bool showable(QChar c)
{
    static const std::bitset<65536> chars = [] {
        std::bitset<65536> set;
        for (int b = 1; b < 256; ++b) // byte 00 ends the shown text
            set.set(cp437ToUnicode(std::uint8_t(b)));
        return set;
    }();
    return chars.test(c.unicode());
}

constexpr qint64 kLargestSeq = (qint64(1) << 53) - 1; // what a JSON number holds exactly

constexpr std::array<std::string_view, 2> kLampNames{lampName(Lamp::Upper), lampName(Lamp::Lower)}; // by Lamp
constexpr std::array<std::string_view, 3> kLampWants{"on", "off", "flashing"};
constexpr std::array<std::string_view, 3> kMatches{"end", "exact", "contains"};

// The keys' names, for the wording of a refusal.
constexpr std::array<std::string_view, 12> keyCaptions()
{
    std::array<std::string_view, 12> captions;
    for (std::size_t i = 0; i < captions.size(); ++i)
        captions[i] = KeyCodeTable[i].caption;
    return captions;
}
constexpr std::array<std::string_view, 12> kKeys = keyCaptions();

ControlProtocol::Condition parseCondition(const QJsonObject &f)
{
    ControlProtocol::Condition c;
    const bool display = f.contains(u"display"), lamp = f.contains(u"lamp");
    if (display == lamp) {
        throw BadField{display ? QStringLiteral("lamp") : QStringLiteral("display"),
                       display ? QStringLiteral("display, lamp: a wait takes one of the two, not both")
                               : QStringLiteral("display or lamp: missing; a wait needs one of them (display: a "
                                                "text; lamp: with state)")};
    }
    // A lamp's "state" and the display's "match" belong to their own kind of wait.
    if (display && f.contains(u"state"))
        throw BadField{"state", QStringLiteral("state: goes with lamp, not display")};
    if (lamp && f.contains(u"match"))
        throw BadField{"match", QStringLiteral("match: goes with display, not lamp")};
    if (display) {
        const QJsonValue text = f.value(u"display");
        if (!text.isString())
            throw BadField{"display", QStringLiteral("display: expected a text, got %1").arg(shown(text))};
        c.text = text.toString();
        // Such a wait could never be met: say so now rather than at its timeout.
        if (c.text.size() > Display::kCells) {
            throw BadField{"display", QStringLiteral("display: %1 characters can never show; the display has %2 cells")
                                          .arg(c.text.size())
                                          .arg(Display::kCells)};
        }
        for (QChar ch : std::as_const(c.text)) {
            if (!showable(ch)) {
                const QString code = QStringLiteral("%1").arg(ch.unicode(), 4, 16, QLatin1Char('0')).toUpper();
                throw BadField{"display",
                               QStringLiteral("display: the character U+%1 can never show on the display").arg(code)};
            }
        }
        c.match = ControlProtocol::Condition::Match(choice(f, u"match", kMatches, 0));
    } else {
        c.display = false;
        c.lamp = Lamp(choice(f, u"lamp", kLampNames));
        c.want = ControlProtocol::Condition::Want(choice(f, u"state", kLampWants));
    }
    if (f.contains(u"since"))
        c.since = quint64(integer(f, u"since", 0, kLargestSeq, 0));
    return c;
}

} // namespace

struct ControlProtocol::Command {
    std::string_view name;
    std::array<std::string_view, 9> fields; // besides "cmd" and "id"
    Handler run;

    // What a refusal of another field says the command takes.
    QString fieldsText() const
    {
        QStringList names;
        for (std::string_view f : fields) {
            if (!f.empty())
                names << QString::fromLatin1(f.data(), qsizetype(f.size()));
        }
        return names.isEmpty() ? QStringLiteral("it takes none") : QStringLiteral("it takes ") + names.join(", ");
    }

    bool takes(QStringView field) const
    {
        return std::any_of(fields.begin(), fields.end(), [field](std::string_view f) {
            return !f.empty() && field == QLatin1StringView(f.data(), qsizetype(f.size()));
        });
    }
};

// A new command is one more row.
const ControlProtocol::Command ControlProtocol::kCommands[] = {
    {"press", {"key"}, &ControlProtocol::press},
    {"state", {}, &ControlProtocol::state},
    {"wait", {"display", "match", "lamp", "state", "since", "timeout_ms"}, &ControlProtocol::wait},
    {"watch", {}, &ControlProtocol::watch},
    {"dismiss", {}, &ControlProtocol::dismiss},
    {"reset", {}, &ControlProtocol::reset},
    {"fault",
     {"kind", "clear", "direction", "probability", "every", "ms", "jitter_ms", "after", "count"},
     &ControlProtocol::fault},
};

bool ControlProtocol::Condition::metBy(const PanelState &state) const
{
    if (since && state.seq <= *since)
        return false;
    if (display) {
        // An empty text is part of every display, the empty one before the
        // first byte included.
        switch (match) {
        case Match::End: return text.isEmpty() || state.display.endsWith(text);
        case Match::Exact: return state.display == text;
        case Match::Contains: return text.isEmpty() || state.display.contains(text);
        }
    }
    const PanelState::LampState &l = state.lamps[static_cast<int>(lamp)];
    switch (want) {
    case Want::Flashing: return l.flashing;
    case Want::On: return !l.flashing && l.lit;
    case Want::Off: return !l.flashing && !l.lit;
    }
    return false;
}

void ControlClient::answerLine(const QByteArray &json) { answer(QJsonDocument::fromJson(json).object()); }

QByteArray StateJson::operator()(const PanelState &s)
{
    JsonMembers state;
    members(s, state);
    return state.object();
}

void StateJson::members(const PanelState &s, JsonMembers &state)
{
    if (m_line != s.line) {
        m_line = s.line;
        m_lineJson = QJsonDocument(lineStatusToJson(s.line)).toJson(QJsonDocument::Compact);
    }
    if (m_counters != s.counters) {
        m_counters = s.counters;
        m_countersJson = QJsonDocument(s.counters.toJson()).toJson(QJsonDocument::Compact);
    }
    if (m_faultPlanJson.isEmpty() || m_faultPlan != s.faultPlan) {
        m_faultPlan = s.faultPlan;
        m_faultPlanJson = jsonValue(s.faultPlan);
    }
    if (m_lamps != s.lamps) {
        m_lamps = s.lamps;
        JsonMembers lamps;
        for (Lamp lamp : {Lamp::Upper, Lamp::Lower}) {
            const PanelState::LampState &l = s.lamps[static_cast<int>(lamp)];
            JsonMembers one;
            one.add(QLatin1StringView("lit"), l.lit);
            one.add(QLatin1StringView("flashing"), l.flashing);
            lamps.addRaw(QLatin1StringView(lampName(lamp)), one.object());
        }
        m_lampsJson = lamps.object();
    }
    if (const Port now{s.portName, s.portOpen, s.portReopening}; m_port != now) {
        m_port = now;
        JsonMembers port;
        port.add(QLatin1StringView("name"), s.portName);
        port.add(QLatin1StringView("open"), s.portOpen);
        port.add(QLatin1StringView("reopening"), s.portReopening);
        m_portJson = port.object();
    }

    // In the order they are written (by key), so that sorting them finds
    // nothing to move.
    state.addHex(QLatin1StringView("cells"), QByteArrayView(s.cells.data(), qsizetype(s.cells.size())));
    state.addRaw(QLatin1StringView("counters"), m_countersJson);
    state.add(QLatin1StringView("display"), s.display);
    if (s.errorBox)
        state.add(QLatin1StringView("error_box"), *s.errorBox);
    else
        state.addNull(QLatin1StringView("error_box"));
    state.addRaw(QLatin1StringView("fault_plan"), m_faultPlanJson);
    state.addRaw(QLatin1StringView("lamps"), m_lampsJson);
    state.addRaw(QLatin1StringView("line"), m_lineJson);
    state.addRaw(QLatin1StringView("port"), m_portJson);
    state.add(QLatin1StringView("seq"), qint64(s.seq));
}

ControlProtocol::ControlProtocol(ControlSession &session, QObject *parent) : QObject(parent), m_session(session)
{
    m_clock.start();
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &ControlProtocol::expireWaits);
    m_session.setPanelChanged([this] { checkWaits(); });
}

ControlProtocol::~ControlProtocol() { m_session.setPanelChanged({}); }

void ControlProtocol::handle(ControlClient &client, QByteArrayView line)
{
    if (const std::optional<PlainRequest> plain = PlainRequest::read(line); plain && handlePlain(client, *plain))
        return;
    Request request;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(line.toByteArray(), &parseError);
    if (!doc.isObject()) {
        reply(client, request,
              failure(parseError.error != QJsonParseError::NoError
                          ? QStringLiteral("not JSON: %1").arg(parseError.errorString())
                          : QStringLiteral("a request is a JSON object")));
        return;
    }
    request.fields = doc.object();
    request.id = request.fields.take(u"id");
    const QJsonValue cmd = request.fields.take(u"cmd");
    try {
        const Command *command = nullptr;
        for (const Command &c : kCommands) {
            if (cmd.toString() == QLatin1StringView(c.name.data(), qsizetype(c.name.size())))
                command = &c;
        }
        if (!command) {
            QStringList names;
            for (const Command &c : kCommands)
                names << QString::fromLatin1(c.name.data(), qsizetype(c.name.size()));
            const QString expected = QStringLiteral("expected one of %1").arg(names.join(QStringLiteral(", ")));
            throw BadField{"cmd", cmd.isUndefined() ? QStringLiteral("cmd: missing; %1").arg(expected)
                                                    : QStringLiteral("cmd: %1, got %2").arg(expected, shown(cmd))};
        }
        for (auto it = request.fields.constBegin(); it != request.fields.constEnd(); ++it) {
            if (!command->takes(it.key()))
                throw BadField{
                    it.key(),
                    QStringLiteral("%1: not a field of %2; %3").arg(it.key(), cmd.toString(), command->fieldsText())};
        }
        (this->*command->run)(client, request);
    } catch (const BadField &bad) {
        QJsonObject answer = failure(bad.message);
        answer.insert("field", bad.field);
        reply(client, request, answer);
    }
}

bool ControlProtocol::handlePlain(ControlClient &client, const PlainRequest &request)
{
    // Only a request that is right in every member: whatever is to be
    // refused goes the full way, which words the error.
    const PlainRequest::Member *cmd = request.find("cmd");
    if (!cmd || !cmd->isText())
        return false;
    const PlainRequest::Member *id = request.find("id");
    const QJsonValue idValue = id ? id->value() : QJsonValue(QJsonValue::Undefined);
    const int fields = request.size() - 1 - (id ? 1 : 0);
    if (cmd->text == "press" && fields == 1) {
        const PlainRequest::Member *key = request.find("key");
        if (!key || !key->isText())
            return false;
        const std::optional<std::size_t> index = keyOfCaption(QUtf8StringView(key->text.data(), key->text.size()));
        if (!index)
            return false;
        pressKey(client, idValue, int(*index));
        return true;
    }
    // A command of no fields, asked with none.
    for (const Command &c : kCommands) {
        if (fields == 0 && c.fields.front().empty() && cmd->text == QByteArrayView(c.name.data(), c.name.size())) {
            (this->*c.run)(client, Request{QJsonObject(), idValue});
            return true;
        }
    }
    return false;
}

void ControlProtocol::reply(ControlClient &client, const Request &request, QJsonObject answer) const
{
    reply(client, request.id, std::move(answer));
}

void ControlProtocol::reply(ControlClient &client, const QJsonValue &id, QJsonObject answer) const
{
    if (!id.isUndefined())
        answer.insert("id", id);
    answer.insert("seq", qint64(m_session.seq()));
    client.answer(answer);
}

void ControlProtocol::reply(ControlClient &client, const QJsonValue &id, JsonMembers &answer) const
{
    if (!id.isUndefined())
        answer.add(QLatin1StringView("id"), id);
    answer.add(QLatin1StringView("seq"), qint64(m_session.seq()));
    client.answerLine(answer.object());
}

void ControlProtocol::press(ControlClient &client, const Request &request)
{
    const QJsonValue key = request.fields.value(u"key");
    const std::optional<std::size_t> index = keyOfCaption(key.toString());
    if (!index || !key.isString())
        refuseChoice(u"key", key, kKeys);
    pressKey(client, request.id, int(*index));
}

void ControlProtocol::pressKey(ControlClient &client, const QJsonValue &id, int index)
{
    const QString error = m_session.press(index);
    if (!error.isEmpty())
        return reply(client, id, failure(error));
    JsonMembers answer;
    answer.add(QLatin1StringView("ok"), true);
    answer.add(QLatin1StringView("key"), keyCaption(std::size_t(index)));
    reply(client, id, answer);
}

void ControlProtocol::state(ControlClient &client, const Request &request)
{
    JsonMembers answer;
    m_stateJson.members(m_session.state(), answer);
    answer.add(QLatin1StringView("ok"), true);
    reply(client, request.id, answer);
}

void ControlProtocol::wait(ControlClient &client, const Request &request)
{
    const Condition condition = parseCondition(request.fields);
    const int timeout = int(integer(request.fields, u"timeout_ms", 0, kLongestTimeoutMs, kDefaultTimeoutMs));
    const PanelState now = m_session.state();
    if (condition.metBy(now)) {
        JsonMembers answer;
        answer.add(QLatin1StringView("ok"), true);
        answer.add(QLatin1StringView("met"), true);
        answer.addRaw(QLatin1StringView("state"), m_stateJson(now));
        return reply(client, request.id, answer);
    }
    if (timeout == 0) {
        std::vector<Wait> done{{&client, request.id, condition, 0, 0}};
        return finish(done, false, now);
    }
    int &count = m_waitCount[&client];
    if (count >= kMaxWaitsPerClient) {
        return reply(
            client, request,
            failure(QStringLiteral("too many waits pending on this connection: at most %1").arg(kMaxWaitsPerClient)));
    }
    ++count;
    const qint64 deadline = m_clock.elapsed() + timeout;
    m_waits.push_back({&client, request.id, condition, deadline, timeout});
    if (!m_timer.isActive() || deadline < m_timerDueMs) {
        m_timerDueMs = deadline;
        m_timer.start(timeout);
    }
}

void ControlProtocol::watch(ControlClient &client, const Request &request)
{
    // Answered first, so the client reads the answer before any event.
    reply(client, request, {{"ok", true}, {"watching", true}});
    client.startWatching();
}

void ControlProtocol::dismiss(ControlClient &client, const Request &request)
{
    if (!m_session.dismiss())
        return reply(client, request, failure(QStringLiteral("no error box is open")));
    reply(client, request, {{"ok", true}, {"dismissed", true}});
}

void ControlProtocol::reset(ControlClient &client, const Request &request)
{
    const QString error = m_session.reset();
    if (!error.isEmpty())
        return reply(client, request, failure(error));
    JsonMembers answer;
    answer.add(QLatin1StringView("ok"), true);
    answer.addRaw(QLatin1StringView("state"), m_stateJson(m_session.state()));
    reply(client, request.id, answer);
}

void ControlProtocol::fault(ControlClient &client, const Request &request)
{
    // The fields are the fault's: its own rules say which a kind takes.
    const Parsed<FaultCommand> command = parseFaultCommand(request.fields);
    if (!command.value)
        throw BadField{command.field, command.error};
    const QString error = m_session.fault(*command.value);
    if (!error.isEmpty())
        return reply(client, request, failure(error));
    const QJsonValue plan = m_session.state().faultPlan;
    QJsonObject answer{{"ok", true}, {"fault_plan", plan}};
    if (!command.value->clear)
        answer.insert("index", plan["faults"].toArray().size() - 1);
    reply(client, request, answer);
}

void ControlProtocol::clientGone(ControlClient &client)
{
    if (!m_waitCount.remove(&client))
        return;
    std::erase_if(m_waits, [&client](const Wait &w) { return w.client == &client; });
}

void ControlProtocol::checkWaits()
{
    if (m_waits.empty())
        return;
    const PanelState now = m_session.state();
    const auto metNow = [&now](const Wait &w) { return w.condition.metBy(now); };
    if (std::none_of(m_waits.begin(), m_waits.end(), metNow))
        return;
    std::vector<Wait> met, pending;
    for (Wait &w : m_waits)
        (metNow(w) ? met : pending).push_back(std::move(w));
    m_waits.swap(pending);
    finish(met, true, now);
}

void ControlProtocol::expireWaits()
{
    const qint64 now = m_clock.elapsed();
    std::vector<Wait> expired, pending;
    for (Wait &w : m_waits)
        (w.deadlineMs <= now ? expired : pending).push_back(std::move(w));
    m_waits.swap(pending);
    if (!m_waits.empty()) {
        const auto next = std::min_element(m_waits.begin(), m_waits.end(),
                                           [](const Wait &a, const Wait &b) { return a.deadlineMs < b.deadlineMs; });
        m_timerDueMs = next->deadlineMs;
        m_timer.start(int(std::max<qint64>(0, m_timerDueMs - now)));
    }
    if (!expired.empty())
        finish(expired, false, m_session.state());
}

void ControlProtocol::finish(std::vector<Wait> &done, bool met, const PanelState &now)
{
    if (done.empty())
        return;
    const QByteArray state = m_stateJson(now);
    for (const Wait &w : done) {
        if (w.timeoutMs > 0) {
            const auto count = m_waitCount.find(w.client);
            if (count == m_waitCount.end())
                continue; // its client went away while earlier answers were given
            if (--*count == 0)
                m_waitCount.erase(count);
        }
        JsonMembers answer;
        answer.add(QLatin1StringView("ok"), met);
        answer.add(QLatin1StringView("met"), met);
        if (!met)
            answer.add(QLatin1StringView("error"), QStringLiteral("timed out after %1 ms").arg(w.timeoutMs));
        answer.addRaw(QLatin1StringView("state"), state);
        reply(*w.client, w.id, answer);
    }
}

} // namespace keypad
