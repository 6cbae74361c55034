// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Who else uses a device, as far as the system lets this process see: the
// processes that hold it open (what fuser finds: /proc/*/fd), the one that
// holds a lock on it (/proc/locks), and the process a lock file names
// (/run/lock/LCK..name, as serial programs write them). Other users'
// processes are invisible to an unprivileged user; what cannot be seen is
// simply not listed.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <future>
#include <optional>

#include <sys/stat.h>
#include <sys/types.h>

namespace keypad {

struct ProcessRef {
    qint64 pid = 0;
    QString command; // as /proc/PID/comm says; empty where it cannot be read

    friend bool operator==(const ProcessRef &, const ProcessRef &) = default;
};

// "process 1234 (picocom)"
QString describeProcess(const ProcessRef &process);

// Processes other than this one with the device open. For a pseudo-terminal,
// the ones that also hold its master side are its owner (socat, a test
// harness), not somebody sharing the line, and are left out.
QList<ProcessRef> otherProcessesHolding(dev_t device);

// The look above for the device a path names, in a thread of its own, so
// that a program that opens the device need not wait for the look: with
// thousands of processes about it takes longer than the whole start. It
// begins when asked, so that a program can keep it off the cores and the
// kernel's locks while it starts.
class HoldersLookAhead : public QObject {
public:
    explicit HoldersLookAhead(const QString &devicePath);
    ~HoldersLookAhead() override;
    HoldersLookAhead(const HoldersLookAhead &) = delete;
    HoldersLookAhead &operator=(const HoldersLookAhead &) = delete;

    // The look begins, once only.
    void begin();

    // What the look found, handed to then on this object's thread once the
    // look is over (before whenFound returns, if it is; also when asked
    // before the look began), while context
    // lives; once only, and only when the device opened is the one looked
    // at: false otherwise (a link re-pointed meanwhile, or a later open after
    // a loss, looks again), and then is never called.
    bool whenFound(dev_t opened, QObject *context, std::function<void(QList<ProcessRef>)> then);

private:
    void lookOver();

    dev_t m_device = 0;
    std::future<QList<ProcessRef>> m_found;
    bool m_over = false; // m_found is ready: told on this object's thread
    QPointer<QObject> m_context;
    std::function<void(QList<ProcessRef>)> m_then;
};

// The processes that hold an flock on the file that node is (its st_dev, st_ino).
QList<ProcessRef> lockHolders(const struct stat &node);

struct LockFile {
    QString path;
    qint64 pid = 0;
    bool running = false; // whether that process still exists
    QString command;
    uid_t owner = 0; // of the file
};

// The lock file that names a device path (or its resolved path), if any.
std::optional<LockFile> lockFileFor(const QString &devicePath);

} // namespace keypad
