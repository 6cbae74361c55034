// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The event loop's dispatcher for a thread without windows, on one epoll set.
//
// Qt's own dispatcher polls every descriptor that has a notifier on each pass
// of the loop: the line, the control socket, the stop-signal pipe, the line's
// watch, its own wake-up, each added to and taken off the kernel's wait
// queues again per request. Here each descriptor is put in the set once, when
// its notifiers change, and a pass costs one wait that names only what is
// ready. Timers are kept in a short list (a run has a handful), due times on
// the monotonic clock to the nanosecond.
//
// As Qt's dispatcher does: a read notifier also wakes on a hang-up or an
// error, a write notifier on an error; a descriptor the kernel cannot watch
// (a regular file, /dev/null) is ready at every pass, as poll(2) says of it;
// each due timer fires at most once a pass and never inside its own handler;
// a notifier or timer removed during a pass is not activated after it.
// Under QEventLoop::exec the passes follow each other inside one call until
// an interrupt or a wake-up, which every exit of a loop brings; any other
// caller gets one pass a call, as from Qt's.
//
// A notifier may also be told to call its receiver directly when it is
// ready (connectReady): on this dispatcher that call takes the place of the
// notifier's event and its activated signals, whose machinery costs more
// than a request's own work once a thousand processes have their caches
// cold; on any other it is a connection to activated.
#pragma once

#include "ListenedSignal.h"

#include <QAbstractEventDispatcher>

#include <QSocketNotifier>

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <sys/epoll.h>

namespace keypad {

class EpollDispatcher final : public QAbstractEventDispatcher {
    Q_OBJECT
public:
    // Null when the kernel gives no epoll set or event counter: Qt's own then.
    static EpollDispatcher *create();
    ~EpollDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;
    void wakeUp() override;
    void interrupt() override;

    // What a ready notifier calls in place of its activation.
    struct DirectCall {
        void (*call)(QObject *receiver) = nullptr;
        QObject *receiver = nullptr;
    };
    // For a notifier that stays on its thread and is the receiver's child.
    void callDirectly(QSocketNotifier *notifier, DirectCall call);

protected:
    void connectNotify(const QMetaMethod &signal) override;
    void disconnectNotify(const QMetaMethod &signal) override;

private:
    EpollDispatcher(int epoll, int wake);
    bool passesWatched() const;
    bool pass(QEventLoop::ProcessEventsFlags flags);

    // A descriptor's notifiers, by QSocketNotifier::Type.
    struct Watch {
        QSocketNotifier *notifiers[3] = {nullptr, nullptr, nullptr};
        DirectCall direct[3];
        std::uint32_t events = 0; // what the set asks of it
        bool unwatchable = false; // the kernel refused it: ready at every pass
    };
    struct Timer {
        int id;
        qint64 interval; // ms
        Qt::TimerType type;
        QObject *object;
        std::int64_t due; // ns on the monotonic clock
        bool firing = false;
    };

    void updateWatch(int fd, Watch &watch, bool renew = false);
    int wait(std::int64_t timeoutNs, bool notifiers);
    bool activateNotifiers(int ready);
    bool fireDueTimers();
    std::int64_t nextDue() const;
    Timer *timer(int id);

    const int m_epoll;
    const int m_wake; // an eventfd
    std::atomic<bool> m_wakePending{false};
    std::atomic<bool> m_interrupted{false};
    // Interrupts and wake-ups taken: what ends the passes under exec.
    std::atomic<std::uint32_t> m_breaks{0};
    // Whether anything was posted since the loop last sent what was: each
    // post wakes the dispatcher, so a pass with none to send asks nobody.
    std::atomic<bool> m_posted{true};
    int m_depth = 0; // passes under way: more than one is a loop in a handler
    ListenedSignal m_passSignals; // awake and aboutToBlock
    std::vector<Watch> m_watches; // by descriptor
    std::vector<int> m_unwatchable;
    std::vector<Timer> m_timers;
    struct Pending {
        QSocketNotifier *notifier; // null once unregistered
        DirectCall direct;
    };
    std::vector<Pending> m_pending; // this pass's to activate
    std::unordered_map<const QSocketNotifier *, DirectCall> m_direct;
    std::vector<epoll_event> m_ready;
    bool m_waitWithNanoseconds = true;
};

template <auto Slot, typename Receiver>
[[gnu::hot]] void callReady(QObject *receiver)
{
    (static_cast<Receiver *>(receiver)->*Slot)();
}

// Has receiver's Slot (no arguments) called whenever the notifier is ready:
// directly on the epoll dispatcher, through activated on any other.
template <auto Slot, typename Receiver>
void connectReady(QSocketNotifier *notifier, Receiver *receiver)
{
    Q_ASSERT(notifier->parent() == receiver);
    if (auto *own = qobject_cast<EpollDispatcher *>(QAbstractEventDispatcher::instance(notifier->thread()))) {
        own->callDirectly(notifier, {&callReady<Slot, Receiver>, receiver});
        return;
    }
    QObject::connect(notifier, &QSocketNotifier::activated, receiver, Slot);
}

} // namespace keypad
