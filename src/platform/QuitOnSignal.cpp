// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "QuitOnSignal.h"

#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace keypad {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Touched from the signal handlers: only write(2), alarm(2), sigaction(2),
// raise(3) and lock-free atomics are safe there.
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_served{false}; // a QuitOnSignal reads the pipe
std::atomic<int> g_stopping{0};    // the first stop signal caught, or 0
pid_t g_owner = 0;                 // the process the handlers were installed for
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Ends the process as the signal's default action does.
void endBy(int number)
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(number, &dfl, nullptr);
    ::raise(number);
    ::_exit(128 + number); // a signal that was blocked meanwhile
}

void onGraceOver(int)
{
    const int stopping = g_stopping.load();
    endBy(stopping != 0 ? stopping : SIGALRM);
}

void onStopSignal(int number)
{
    // A child forked by a library of ours that has not yet exec'd (D-Bus
    // autolaunching its daemon, say) shares our handlers but none of our
    // event loop: nothing would ever read the pipe, so it ends at once.
    if (!g_served.load() || ::getpid() != g_owner)
        endBy(number);
    int none = 0;
    if (g_stopping.compare_exchange_strong(none, number))
        ::alarm(QuitOnSignal::kGraceSeconds);
    const auto b = static_cast<unsigned char>(number);
    (void)!::write(g_pipe[1], &b, 1);
}

void handle(int number, void (*handler)(int))
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(number, &sa, nullptr);
}

} // namespace

void installStopSignals()
{
    g_owner = ::getpid();
    handle(SIGALRM, onGraceOver);
    for (int s : kStopSignals)
        handle(s, onStopSignal);
}

QuitOnSignal::QuitOnSignal(QObject *parent) : QObject(parent)
{
    installStopSignals();
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char b = 0;
        if (::read(g_pipe[0], &b, 1) == 1)
            emit signalled(b);
    });
    g_served = true;
}

QuitOnSignal::~QuitOnSignal()
{
    // From here on a stop signal ends the process at once; the grace given to
    // one caught before still runs, should what follows hang.
    g_served = false;
    for (int s : kStopSignals)
        ::signal(s, SIG_DFL);
    for (int &fd : g_pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

void ignoreFileSizeLimits() { ::signal(SIGXFSZ, SIG_IGN); }

} // namespace keypad
