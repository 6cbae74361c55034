// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Hundreds to thousands of one program started together, as lightly as the
// bench can, so that the time until all answer is theirs and not the
// bench's: a clone that shares the bench's memory until the exec, on a few
// threads at once; their first line of output read and each asked as soon
// as it printed it, all in one epoll set; no descriptor kept per child
// afterwards (a QProcess keeps four, which a few thousand children would run
// out of); all of them ended when the herd is, or when the bench dies.
// Standard error goes to one file of the herd's, so that the reason a child
// did not come up can be read.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <sys/types.h>
#include <vector>

namespace bench {

class Herd {
public:
    struct Member {
        pid_t pid = -1;
        QString first; // the first line it printed: a line's path or URL
        QString socket;
    };

    // Sockets, if any, are made in the herd's own directory.
    Herd();
    ~Herd();
    Herd(const Herd &) = delete;
    Herd &operator=(const Herd &) = delete;

    // Starts n more, each with args ("%socket" in args is its own socket's
    // path), reads each one's first line (its line's path or URL; empty where
    // it printed none in time), and asks each at once that its line answer
    // "$NOP" and, where it has a socket, that "state" answer "ok" there: how
    // many of the n did.
    int start(const QString &program, const QStringList &args, int n, int timeoutMs = 20000);
    // Ends them all, gently first.
    void stop();

    std::vector<Member> &members() { return m_members; }
    std::vector<pid_t> pids() const;
    // What the children wrote to standard error: the last few lines.
    QString errors(int lines = 3) const;

private:
    class Spawner;

    QTemporaryDir m_dir;
    QString m_errors;
    int m_errorFd = -1;
    std::vector<Member> m_members;
    std::unique_ptr<Spawner> m_spawner; // its threads outlive the children, whose parents they are
};

// What bench/poll_load printed of one group of lines after polling them for
// a while; ran is false where it did not finish.
struct Load {
    bool ran = false;
    double medianUs = 0, p99Us = 0, maxUs = 0, cpuPercent = 0;
    qint64 sent = 0, unanswered = 0;
};

// Polls every member's line with "$NOP" every 100 ms, the groups taking
// turns of a second, each polled for seconds in all: what came of each, in
// their order. Groups compared so see the same machine.
std::vector<Load> pollInTurns(const std::vector<const std::vector<Herd::Member> *> &groups, double seconds);
// One group alone.
Load pollAll(const std::vector<Herd::Member> &members, double seconds);

// One field of /proc/PID/FILE, in KiB, or -1.
qint64 procKiB(qint64 pid, const char *file, const QByteArray &name);

} // namespace bench
