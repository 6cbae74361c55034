// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Ends the program on the signals that ask it to stop: SIGINT (Ctrl+C),
// SIGTERM (a harness or a service manager), SIGHUP (the terminal that started
// it closed, or the user logged out) and SIGQUIT, at any moment of the run.
// While a QuitOnSignal lives, a stop signal ends the event loop, which then
// returns as on a window close, so the port is closed and everything made at
// start-up (a link, a socket) is removed. Before one is made, nothing needs
// undoing and a stop signal ends the process at once. Should the event loop
// not end the process in time (the main thread held elsewhere: before the
// loop runs, or in the teardown after it), it ends anyway.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace keypad {

class QuitOnSignal : public QObject {
    Q_OBJECT
public:
    // How long the process has to end by itself after a stop signal.
    static constexpr unsigned kGraceSeconds = 5;

    explicit QuitOnSignal(QObject *parent = nullptr);
    ~QuitOnSignal() override;

signals:
    void signalled(int signalNumber);

private:
    QSocketNotifier *m_notifier = nullptr;
};

// Puts the stop signals' handler in place: first thing in main, so that no
// moment of the run is without it (a disposition inherited as ignored
// included).
void installStopSignals();

// A reader of standard output or error that goes away must cost only that
// output: writes to it then fail with EPIPE instead of killing the process.
void ignoreBrokenPipes();
// Likewise a file size limit (ulimit -f) that an output meets, on any
// thread: writes past it fail with EFBIG, which each output takes as it
// takes a full disk, instead of the process dying without a word or its
// clean-up.
void ignoreFileSizeLimits();

} // namespace keypad
