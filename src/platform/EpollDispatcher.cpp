// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "EpollDispatcher.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace keypad {
namespace {

constexpr std::int64_t kNsPerMs = 1000000;
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP;
constexpr std::uint32_t kWriteEvents = EPOLLOUT | EPOLLERR;
constexpr std::uint32_t kExceptionEvents = EPOLLPRI;
// What each notifier type asks for, and what wakes it (QSocketNotifier::Type's order).
constexpr std::uint32_t kAsked[3] = {EPOLLIN, EPOLLOUT, EPOLLPRI};
constexpr std::uint32_t kWakes[3] = {kReadEvents, kWriteEvents, kExceptionEvents};

std::int64_t now()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

} // namespace

EpollDispatcher *EpollDispatcher::create()
{
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0)
        return nullptr;
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake;
    if (wake < 0 || ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event) != 0) {
        if (wake >= 0)
            ::close(wake);
        ::close(epoll);
        return nullptr;
    }
    return new EpollDispatcher(epoll, wake);
}

EpollDispatcher::EpollDispatcher(int epoll, int wake) : m_epoll(epoll), m_wake(wake) { m_ready.resize(64); }

EpollDispatcher::~EpollDispatcher()
{
    ::close(m_wake);
    ::close(m_epoll);
}

void EpollDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    if (fd < 0 || type < 0 || type > 2)
        return;
    if (std::size_t(fd) >= m_watches.size())
        m_watches.resize(std::size_t(fd) + 1);
    Watch &watch = m_watches[std::size_t(fd)];
    // One in its place already: its descriptor may have been closed, which
    // took it out of the set, and the number given to this one's.
    const bool renew = watch.notifiers[type] != nullptr;
    watch.notifiers[type] = notifier;
    const auto direct = m_direct.find(notifier);
    watch.direct[type] = direct != m_direct.end() ? direct->second : DirectCall{};
    updateWatch(fd, watch, renew);
}

void EpollDispatcher::callDirectly(QSocketNotifier *notifier, DirectCall call)
{
    m_direct[notifier] = call;
    connect(notifier, &QObject::destroyed, this, [this, notifier] { m_direct.erase(notifier); });
    // Made enabled, so registered already.
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    if (fd >= 0 && std::size_t(fd) < m_watches.size() && type >= 0 && type <= 2 &&
        m_watches[std::size_t(fd)].notifiers[type] == notifier)
        m_watches[std::size_t(fd)].direct[type] = call;
}

void EpollDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    for (Pending &p : m_pending) {
        if (p.notifier == notifier)
            p.notifier = nullptr;
    }
    if (fd < 0 || std::size_t(fd) >= m_watches.size() || type < 0 || type > 2)
        return;
    Watch &watch = m_watches[std::size_t(fd)];
    if (watch.notifiers[type] != notifier)
        return;
    watch.notifiers[type] = nullptr;
    watch.direct[type] = {};
    updateWatch(fd, watch);
}

// The set asks of a descriptor what its notifiers want; a descriptor closed
// before its notifier went is already out of the set, which is no error.
void EpollDispatcher::updateWatch(int fd, Watch &watch, bool renew)
{
    std::uint32_t events = 0;
    for (int type = 0; type < 3; ++type) {
        if (watch.notifiers[type])
            events |= kAsked[type];
    }
    if (watch.unwatchable) {
        if (events == 0) {
            watch.unwatchable = false;
            m_unwatchable.erase(std::remove(m_unwatchable.begin(), m_unwatchable.end(), fd), m_unwatchable.end());
        }
        watch.events = events;
        return;
    }
    if (events == watch.events && !renew)
        return;
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    int done = 0;
    if (events == 0) {
        done = ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, &event);
    } else if (watch.events == 0) {
        done = ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
        if (done != 0 && errno == EEXIST) // the number of a descriptor closed while watched, and reused
            done = ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event);
    } else {
        done = ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event);
        if (done != 0 && errno == ENOENT)
            done = ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    }
    if (done != 0 && events != 0 && errno == EPERM) {
        watch.unwatchable = true;
        m_unwatchable.push_back(fd);
    }
    watch.events = (done == 0 || watch.unwatchable) ? events : 0;
}

void EpollDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject *object)
{
    const qint64 ms = std::max<qint64>(interval, 0);
    m_timers.push_back(Timer{timerId, ms, timerType, object, now() + ms * kNsPerMs});
}

bool EpollDispatcher::unregisterTimer(int timerId)
{
    const auto it = std::find_if(m_timers.begin(), m_timers.end(), [timerId](const Timer &t) { return t.id == timerId; });
    if (it == m_timers.end())
        return false;
    m_timers.erase(it);
    return true;
}

bool EpollDispatcher::unregisterTimers(QObject *object)
{
    const auto from =
        std::remove_if(m_timers.begin(), m_timers.end(), [object](const Timer &t) { return t.object == object; });
    const bool any = from != m_timers.end();
    m_timers.erase(from, m_timers.end());
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> found;
    for (const Timer &t : m_timers) {
        if (t.object == object)
            found.append(TimerInfo(t.id, int(t.interval), t.type));
    }
    return found;
}

int EpollDispatcher::remainingTime(int timerId)
{
    const Timer *t = timer(timerId);
    if (!t)
        return -1;
    const std::int64_t left = t->due - now();
    return left <= 0 ? 0 : int((left + kNsPerMs - 1) / kNsPerMs);
}

EpollDispatcher::Timer *EpollDispatcher::timer(int id)
{
    for (Timer &t : m_timers) {
        if (t.id == id)
            return &t;
    }
    return nullptr;
}

// Each posted event calls this, from any thread: one write until the loop
// has read it.
void EpollDispatcher::wakeUp()
{
    m_posted.store(true);
    if (!m_wakePending.exchange(true)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m_wake, &one, sizeof one);
    }
}

void EpollDispatcher::interrupt()
{
    m_interrupted.store(true);
    ++m_breaks;
    wakeUp();
}

[[gnu::hot]] std::int64_t EpollDispatcher::nextDue() const
{
    std::int64_t due = INT64_MAX;
    for (const Timer &t : m_timers) {
        if (!t.firing)
            due = std::min(due, t.due);
    }
    return due;
}

void EpollDispatcher::connectNotify(const QMetaMethod &) { m_passSignals.changed(); }

void EpollDispatcher::disconnectNotify(const QMetaMethod &) { m_passSignals.changed(); }

[[gnu::hot]] bool EpollDispatcher::passesWatched() const
{
    return m_passSignals.listened([this] {
        return isSignalConnected(QMetaMethod::fromSignal(&QAbstractEventDispatcher::awake)) ||
               isSignalConnected(QMetaMethod::fromSignal(&QAbstractEventDispatcher::aboutToBlock));
    });
}

[[gnu::hot]] bool EpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    // A loop run inside a handler may leave posted events for the loop
    // outside it (a deferred delete waits for its own loop's level), which
    // the next pass out there sends.
    struct Depth {
        EpollDispatcher &d;
        explicit Depth(EpollDispatcher &dispatcher) : d(dispatcher) { ++d.m_depth; }
        ~Depth()
        {
            if (--d.m_depth > 0)
                d.m_posted.store(true);
        }
    } depth(*this);
    m_interrupted.store(false);
    // QEventLoop::exec asks again at once until its loop is told to exit,
    // and every exit interrupts: so under exec the passes follow each other
    // here until an interrupt, or a wake-up taken (a cross-thread exit may
    // have come before the count was read), and a request pays no trip out
    // through Qt and back.
    const bool looping = flags.testFlag(QEventLoop::EventLoopExec);
    const std::uint32_t breaks = m_breaks.load();
    bool handled = false;
    do
        handled = pass(flags);
    while (looping && m_breaks.load() == breaks);
    return handled;
}

[[gnu::hot]] bool EpollDispatcher::pass(QEventLoop::ProcessEventsFlags flags)
{
    const bool watched = passesWatched();
    if (watched)
        emit awake();
    if (m_posted.exchange(false))
        QCoreApplication::sendPostedEvents();
    if (m_interrupted.load())
        return false;

    const bool timers = !flags.testFlag(QEventLoop::X11ExcludeTimers);
    const bool notifiers = !flags.testFlag(QEventLoop::ExcludeSocketNotifiers);
    std::int64_t timeout = -1; // none
    if (!flags.testFlag(QEventLoop::WaitForMoreEvents) || (notifiers && !m_unwatchable.empty()))
        timeout = 0;
    else if (const std::int64_t due = timers ? nextDue() : INT64_MAX; due != INT64_MAX)
        timeout = std::max<std::int64_t>(due - now(), 0);
    // As Qt's own: told whenever the caller would wait, even for a timer
    // that is due already.
    if (watched && flags.testFlag(QEventLoop::WaitForMoreEvents))
        emit aboutToBlock();

    const int ready = wait(timeout, notifiers);
    bool handled = notifiers && activateNotifiers(ready);
    if (timers)
        handled = fireDueTimers() || handled;
    return handled;
}

// Waits for what is ready, up to the timeout (ns; -1 for none), and takes
// the wake-up's count; the number of entries of m_ready to look at.
[[gnu::hot]] int EpollDispatcher::wait(std::int64_t timeoutNs, bool notifiers)
{
    int ready = 0;
    if (!notifiers) { // only a wake-up or a timer ends the wait
        pollfd wake{m_wake, POLLIN, 0};
        const int ms = timeoutNs < 0 ? -1 : int((timeoutNs + kNsPerMs - 1) / kNsPerMs);
        if (::poll(&wake, 1, ms) > 0) {
            m_ready[0].events = EPOLLIN;
            m_ready[0].data.fd = m_wake;
            ready = 1;
        }
    } else {
        timespec ts{timeoutNs / 1000000000, long(timeoutNs % 1000000000)};
        do {
            if (m_waitWithNanoseconds) {
                ready = ::epoll_pwait2(m_epoll, m_ready.data(), int(m_ready.size()), timeoutNs < 0 ? nullptr : &ts,
                                       nullptr);
                // A kernel before 5.11 says ENOSYS, a container's filter
                // that does not know the call may say EPERM: the older wait.
                if (ready < 0 && errno != EINTR) {
                    m_waitWithNanoseconds = false;
                    errno = EINTR;
                    continue;
                }
            } else {
                const int ms = timeoutNs < 0 ? -1 : int((timeoutNs + kNsPerMs - 1) / kNsPerMs);
                ready = ::epoll_wait(m_epoll, m_ready.data(), int(m_ready.size()), ms);
            }
        } while (ready < 0 && errno == EINTR);
    }
    if (ready < 0)
        ready = 0;
    for (int i = 0; i < ready; ++i) {
        if (m_ready[std::size_t(i)].data.fd == m_wake) {
            m_wakePending.store(false);
            ++m_breaks;
            std::uint64_t count = 0;
            [[maybe_unused]] const auto taken = ::read(m_wake, &count, sizeof count);
        }
    }
    return ready;
}

[[gnu::hot]] bool EpollDispatcher::activateNotifiers(int ready)
{
    m_pending.clear();
    for (int i = 0; i < ready; ++i) {
        const epoll_event &event = m_ready[std::size_t(i)];
        const int fd = event.data.fd;
        if (fd == m_wake || std::size_t(fd) >= m_watches.size())
            continue;
        const Watch &watch = m_watches[std::size_t(fd)];
        for (int type = 0; type < 3; ++type) {
            if (watch.notifiers[type] && (event.events & kWakes[type]))
                m_pending.push_back({watch.notifiers[type], watch.direct[type]});
        }
    }
    for (const int fd : m_unwatchable) {
        const Watch &watch = m_watches[std::size_t(fd)];
        for (int type = 0; type < 2; ++type) { // not Exception
            if (watch.notifiers[type])
                m_pending.push_back({watch.notifiers[type], watch.direct[type]});
        }
    }
    if (ready == int(m_ready.size()))
        m_ready.resize(m_ready.size() * 2); // more at once next time
    bool any = false;
    // By index: an activation may unregister notifiers of this pass, which
    // nulls them here, or register new ones, which wait for the next.
    for (std::size_t i = 0; i < m_pending.size(); ++i) {
        QSocketNotifier *notifier = std::exchange(m_pending[i].notifier, nullptr);
        if (!notifier)
            continue;
        any = true;
        if (const DirectCall direct = m_pending[i].direct; direct.call) {
            direct.call(direct.receiver);
            continue;
        }
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &event);
    }
    m_pending.clear();
    return any;
}

[[gnu::hot]] bool EpollDispatcher::fireDueTimers()
{
    if (m_timers.empty())
        return false;
    const std::int64_t at = now();
    std::vector<std::pair<std::int64_t, int>> due; // due time, id
    for (const Timer &t : m_timers) {
        if (t.due <= at && !t.firing)
            due.emplace_back(t.due, t.id);
    }
    std::sort(due.begin(), due.end());
    bool any = false;
    for (const auto &[when, id] : due) {
        Timer *t = timer(id);
        // Gone, or killed and its id given to a new one, in an earlier handler.
        if (!t || t->due != when || t->firing)
            continue;
        // The next due time from the last, or from now once that has passed.
        t->due += t->interval * kNsPerMs;
        if (t->due <= at)
            t->due = at + t->interval * kNsPerMs;
        t->firing = true;
        QObject *object = t->object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        any = true;
        if (Timer *still = timer(id))
            still->firing = false;
    }
    return any;
}

} // namespace keypad
