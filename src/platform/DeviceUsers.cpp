// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "DeviceUsers.h"

#include "PseudoTerminal.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace keypad {
namespace {

QByteArray readSmall(const QByteArray &path)
{
    QFile f(QString::fromLocal8Bit(path));
    return f.open(QIODevice::ReadOnly) ? f.read(4096) : QByteArray();
}

QString commandOf(qint64 pid)
{
    return QString::fromLocal8Bit(readSmall("/proc/" + QByteArray::number(pid) + "/comm")).trimmed();
}

bool isNumber(const char *name)
{
    if (!*name)
        return false;
    for (const char *c = name; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
    }
    return true;
}

// The pseudo-terminal a master descriptor drives, as its fdinfo tells; -1 if none.
long masterIndex(const QByteArray &fdinfo)
{
    for (const QByteArray &line : readSmall(fdinfo).split('\n')) {
        if (line.startsWith("tty-index:"))
            return line.mid(10).trimmed().toLong();
    }
    return -1;
}

} // namespace

QString describeProcess(const ProcessRef &process)
{
    if (process.command.isEmpty())
        return QStringLiteral("process %1").arg(process.pid);
    return QStringLiteral("process %1 (%2)").arg(process.pid).arg(process.command);
}

QList<ProcessRef> otherProcessesHolding(dev_t device)
{
    QList<ProcessRef> found;
    const bool pseudoTerminal = isPseudoTerminalSlave(device);
    const long index = pseudoTerminal ? long(pseudoTerminalIndex(device)) : -1;
    const pid_t self = ::getpid();
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return found;
    // Most processes hold a terminal or /dev/null; only those that hold the
    // device itself have their other devices' fdinfo read, once, to tell the
    // pair's owner from a stranger.
    QList<QByteArray> otherDevices;
    while (const dirent *entry = ::readdir(proc)) {
        if (!isNumber(entry->d_name) || ::atoll(entry->d_name) == self)
            continue;
        const QByteArray base = QByteArray("/proc/") + entry->d_name;
        DIR *fds = ::opendir((base + "/fd").constData());
        if (!fds)
            continue; // gone meanwhile, or another user's
        bool holds = false;
        otherDevices.clear();
        while (const dirent *fd = ::readdir(fds)) {
            if (!isNumber(fd->d_name))
                continue;
            // Relative to the directory: no walk down /proc/PID/fd for each.
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof target - 1);
            if (n <= 5 || std::memcmp(target, "/dev/", 5) != 0)
                continue; // sockets, pipes, files: never the device
            struct stat st {};
            if (::fstatat(::dirfd(fds), fd->d_name, &st, 0) != 0 || !S_ISCHR(st.st_mode))
                continue;
            if (st.st_rdev == device)
                holds = true;
            else if (pseudoTerminal)
                otherDevices.append(fd->d_name);
        }
        ::closedir(fds);
        if (!holds)
            continue;
        const bool owner = std::any_of(otherDevices.cbegin(), otherDevices.cend(), [&](const QByteArray &fd) {
            return masterIndex(base + "/fdinfo/" + fd) == index;
        });
        if (!owner) {
            const qint64 pid = ::atoll(entry->d_name);
            found.append({pid, commandOf(pid)});
        }
    }
    ::closedir(proc);
    return found;
}

HoldersLookAhead::HoldersLookAhead(const QString &devicePath)
{
    struct stat st {};
    if (::stat(QFile::encodeName(devicePath).constData(), &st) != 0 || !S_ISCHR(st.st_mode))
        return;
    m_device = st.st_rdev;
}

void HoldersLookAhead::begin()
{
    if (m_device == 0 || m_found.valid())
        return;
    // The thread tells this object, which outlives it (the destructor waits).
    m_found = std::async(std::launch::async, [this, device = m_device] {
        QList<ProcessRef> found = otherProcessesHolding(device);
        QMetaObject::invokeMethod(this, &HoldersLookAhead::lookOver, Qt::QueuedConnection);
        return found;
    });
}

HoldersLookAhead::~HoldersLookAhead()
{
    if (m_found.valid())
        m_found.wait();
}

bool HoldersLookAhead::whenFound(dev_t opened, QObject *context, std::function<void(QList<ProcessRef>)> then)
{
    if (m_device == 0 || opened != m_device || m_then)
        return false;
    m_context = context;
    m_then = std::move(then);
    if (m_over)
        lookOver();
    return true;
}

void HoldersLookAhead::lookOver()
{
    m_over = true;
    if (!m_then || !m_found.valid())
        return;
    QList<ProcessRef> found = m_found.get();
    m_device = 0; // handed over: a later open looks for itself
    const auto then = std::exchange(m_then, {});
    if (m_context)
        then(std::move(found));
}

QList<ProcessRef> lockHolders(const struct stat &node)
{
    // "1: FLOCK  ADVISORY  WRITE 2788 00:1b:6 0 EOF": the file as major:minor
    // (hex) of its file system and its inode; "->" lines are waiters.
    QList<ProcessRef> found;
    QSet<qint64> seen;
    const QByteArray file = QByteArray::number(major(node.st_dev), 16).rightJustified(2, '0') + ':'
                            + QByteArray::number(minor(node.st_dev), 16).rightJustified(2, '0') + ':'
                            + QByteArray::number(quint64(node.st_ino));
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return found;
    for (const QByteArray &line : locks.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 6 || f.value(1) == "->" || f[5] != file)
            continue;
        const qint64 pid = f[4].toLongLong();
        if (pid > 0 && !seen.contains(pid)) {
            seen.insert(pid);
            found.append({pid, commandOf(pid)});
        }
    }
    return found;
}

std::optional<LockFile> lockFileFor(const QString &devicePath)
{
    // Named after the device without "/dev/", slashes made underscores:
    // /dev/ttyUSB0 is LCK..ttyUSB0, /dev/pts/3 is LCK..pts_3.
    QStringList names;
    for (const QString &path : {devicePath, QFileInfo(devicePath).canonicalFilePath()}) {
        if (path.isEmpty())
            continue;
        QString name = path.startsWith(QLatin1String("/dev/")) ? path.mid(5) : path;
        name.replace(u'/', u'_');
        if (!names.contains(name))
            names << name;
    }
    QSet<QString> looked;
    for (const QString &dir : {QStringLiteral("/run/lock"), QStringLiteral("/var/lock")}) {
        for (const QString &name : std::as_const(names)) {
            const QString path = dir + QStringLiteral("/LCK..") + name;
            const QString real = QFileInfo(path).canonicalFilePath();
            if (real.isEmpty() || looked.contains(real))
                continue;
            looked.insert(real);
            const QByteArray text = readSmall(QFile::encodeName(path));
            // "  1234\n" (UUCP style) or "1234\nprogram\nhost\n" (QLockFile).
            const qint64 pid = text.split('\n').value(0).trimmed().toLongLong();
            if (pid <= 0)
                continue;
            const bool running = ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
            struct stat st {};
            ::stat(QFile::encodeName(path).constData(), &st);
            return LockFile{path, pid, running, running ? commandOf(pid) : QString(), st.st_uid};
        }
    }
    return std::nullopt;
}

} // namespace keypad
