// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Ends the run when the process that started the simulator is gone, however
// it went (SIGKILL included): the starter keeps the writing end of a pipe
// whose reading end the simulator watches; the kernel closes the writing end
// when the starter dies, and the end of file stops the event loop as a
// signal does, so the link and the socket are removed as on any clean end.
// Anything written into the pipe is read and passed over.
#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

namespace keypad {

class ExitWithFd : public QObject {
    Q_OBJECT
public:
    // Empty, or why fd cannot be watched (it is no open descriptor).
    static QString check(int fd);

    explicit ExitWithFd(int fd, QObject *parent = nullptr);

signals:
    void ended();

private:
    void readable();

    int m_fd;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace keypad
