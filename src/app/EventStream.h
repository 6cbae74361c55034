// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Where every event of the running simulator is published once and heard by
// whoever listens: the control channel (watchers and waits), --trace and
// --record. It also keeps the two counters every listener shares: seq, the
// number of panel changes so far (display and lamps), and the time since
// start.
#pragma once

#include "link/Event.h"
#include "platform/ListenedSignal.h"

#include <QElapsedTimer>
#include <QObject>

namespace keypad {

class EventStream : public QObject {
    Q_OBJECT
public:
    explicit EventStream(QObject *parent = nullptr);

    // Whether anybody listens: a source that has to copy bytes to make an
    // event can skip it while nobody does.
    bool wanted() const;

    // A panel change (display, lamp, reset) also counts one more seq.
    void publish(const Event &event, bool panelChange = false);

    quint64 seq() const { return m_seq; }
    // Microseconds since the simulator started, on the monotonic clock.
    qint64 elapsedUs() const { return m_clock.nsecsElapsed() / 1000; }

signals:
    void published(const keypad::Event &event, quint64 seq, qint64 tUs);
    // Somebody started listening to published: a source that stopped making
    // events while nobody did can start again.
    void listenerConnected();

protected:
    void connectNotify(const QMetaMethod &signal) override;
    void disconnectNotify(const QMetaMethod &signal) override;

private:
    QElapsedTimer m_clock;
    ListenedSignal m_listeners; // whether published() has receivers
    quint64 m_seq = 0;
};

} // namespace keypad
