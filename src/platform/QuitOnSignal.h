// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Ends the event loop cleanly on the signals that ask a program to stop:
// SIGINT (Ctrl+C), SIGTERM (a harness or a service manager), SIGHUP (the
// terminal that started it closed, or the user logged out) and SIGQUIT. The
// event loop then returns as on a window close, so the port is closed and
// everything made at start-up (a link, a socket) is removed.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace keypad {

class QuitOnSignal : public QObject {
    Q_OBJECT
public:
    explicit QuitOnSignal(QObject *parent = nullptr);
    ~QuitOnSignal() override;

signals:
    void signalled(int signalNumber);

private:
    QSocketNotifier *m_notifier = nullptr;
};

// A reader of standard output or error that goes away must cost only that
// output: writes to it then fail with EPIPE instead of killing the process.
void ignoreBrokenPipes();
// Likewise a file size limit (ulimit -f) that an output meets, on any
// thread: writes past it fail with EFBIG, which each output takes as it
// takes a full disk, instead of the process dying without a word or its
// clean-up.
void ignoreFileSizeLimits();

} // namespace keypad
