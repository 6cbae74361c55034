// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The control channel's requests and answers, without any socket: one JSON
// request in, JSON answers out to the client that asked. A table maps each
// command to the fields it takes and its handler; every field has one type
// and one range, and anything else is refused with an error naming the field.
// Waits are held here and answered when the panel meets them or their time
// is up, so answers can come out of request order: every answer echoes the
// request's "id" and carries "seq", the count of panel changes.
//
//   transport line -> handle() -> table row -> ControlSession -> answer(s)
//   panel changed  -> checkWaits() -> answers of the waits now met
#pragma once

#include "ControlSession.h"
#include "JsonMembers.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QTimer>

#include <vector>

namespace keypad {

class PlainRequest;

// One connected client as the protocol sees it. The transport keeps the
// object alive until the event loop's next pass after clientGone().
class ControlClient {
public:
    // One answer or one event line, in order.
    virtual void answer(const QJsonObject &answer) = 0;
    // The same, already written as compact JSON (without a newline); by
    // default read back into an object for answer().
    virtual void answerLine(const QByteArray &json);
    // From now on the client also gets every event.
    virtual void startWatching() = 0;

protected:
    ~ControlClient() = default;
};

// The panel's state as compact JSON, the one writer of it: the same bytes
// QJsonDocument writes for the same object (tst_jsonmembers holds it to
// Qt's). The lamps, the port, the line's status, the loss counters and the
// fault plan change seldom against how often a host asks: their bytes are
// kept from the last time, and each is compared with the state every time.
class StateJson {
public:
    QByteArray operator()(const PanelState &state);
    // Its members, added to an answer's.
    void members(const PanelState &state, JsonMembers &into);

private:
    std::optional<std::array<PanelState::LampState, 2>> m_lamps;
    QByteArray m_lampsJson;
    struct Port {
        QString name;
        bool open, reopening;
        bool operator==(const Port &) const = default;
    };
    std::optional<Port> m_port;
    QByteArray m_portJson;
    std::optional<LineStatus> m_line;
    QByteArray m_lineJson;
    std::optional<LineLossCounters> m_counters;
    QByteArray m_countersJson;
    QJsonValue m_faultPlan; // shares its data with the plan's own while that is unchanged: compared at once
    QByteArray m_faultPlanJson;
};

class ControlProtocol : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultTimeoutMs = 5000;
    static constexpr int kLongestTimeoutMs = 3'600'000;
    static constexpr int kMaxWaitsPerClient = 64;

    explicit ControlProtocol(ControlSession &session, QObject *parent = nullptr);
    ~ControlProtocol() override;

    // One request line, without its newline.
    void handle(ControlClient &client, QByteArrayView line);
    // The client went away: its waits are dropped, never answered.
    void clientGone(ControlClient &client);

    quint64 seq() const { return m_session.seq(); }
    ControlSession &session() const { return m_session; }
    int pendingWaits(const ControlClient &client) const { return m_waitCount.value(&client); }
    int pendingWaits() const { return int(m_waits.size()); }

    // A request as read: its fields, and its id when it has one.
    struct Request {
        QJsonObject fields;
        QJsonValue id = QJsonValue::Undefined;
    };

    // What a wait waits for, checked against one state of the panel.
    struct Condition {
        enum class Match { End, Exact, Contains };
        enum class Want { On, Off, Flashing };
        bool display = true; // else a lamp
        QString text;
        Match match = Match::End;
        Lamp lamp = Lamp::Upper;
        Want want = Want::On;
        std::optional<quint64> since; // only a state after this seq counts

        bool metBy(const PanelState &state) const;
    };

private:
    struct Wait {
        ControlClient *client;
        QJsonValue id;
        Condition condition;
        qint64 deadlineMs; // on m_clock
        int timeoutMs;
    };

    // The requests asked all the time, read without a JSON document; false
    // where the full parser is to read it.
    bool handlePlain(ControlClient &client, const PlainRequest &request);
    void reply(ControlClient &client, const Request &request, QJsonObject answer) const;
    void reply(ControlClient &client, const QJsonValue &id, QJsonObject answer) const;
    void reply(ControlClient &client, const QJsonValue &id, JsonMembers &answer) const;
    void press(ControlClient &client, const Request &request);
    void pressKey(ControlClient &client, const QJsonValue &id, int index);
    void state(ControlClient &client, const Request &request);
    void wait(ControlClient &client, const Request &request);
    void watch(ControlClient &client, const Request &request);
    void dismiss(ControlClient &client, const Request &request);
    void reset(ControlClient &client, const Request &request);
    void fault(ControlClient &client, const Request &request);

    void checkWaits();
    void expireWaits();
    // now: the panel as the waits were judged against it, given in every answer.
    void finish(std::vector<Wait> &done, bool met, const PanelState &now);

    using Handler = void (ControlProtocol::*)(ControlClient &, const Request &);
    struct Command;
    static const Command kCommands[];

    ControlSession &m_session;
    StateJson m_stateJson;
    std::vector<Wait> m_waits;
    QHash<const ControlClient *, int> m_waitCount;
    QElapsedTimer m_clock;
    QTimer m_timer; // at the earliest deadline
    qint64 m_timerDueMs = -1;
};

} // namespace keypad
