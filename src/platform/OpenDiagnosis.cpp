// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "OpenDiagnosis.h"

#include "DeviceUsers.h"

#include <QFile>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace keypad {
namespace {

QString systemReason(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

QString userName(uid_t uid)
{
    if (const passwd *p = ::getpwuid(uid))
        return QString::fromLocal8Bit(p->pw_name);
    return QString::number(uid);
}

QString groupName(gid_t gid)
{
    if (const group *g = ::getgrgid(gid))
        return QString::fromLocal8Bit(g->gr_name);
    return QString::number(gid);
}

bool inGroup(gid_t gid)
{
    if (::getegid() == gid)
        return true;
    gid_t groups[NGROUPS_MAX];
    const int n = ::getgroups(NGROUPS_MAX, groups);
    return std::find(groups, groups + std::max(n, 0), gid) != groups + std::max(n, 0);
}

} // namespace

QString cannotOpen(const QString &path, const QString &reason)
{
    return QStringLiteral("cannot open %1: %2").arg(path, reason);
}

QString missingDevice(const QString &path, int err)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat link {};
    char target[PATH_MAX];
    if (err == ENOENT && ::lstat(native.constData(), &link) == 0 && S_ISLNK(link.st_mode)) {
        const ssize_t n = ::readlink(native.constData(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = 0;
            return cannotOpen(path, QStringLiteral("%1 (it is a link to %2, which does not exist)")
                                        .arg(systemReason(err), QFile::decodeName(target)));
        }
    }
    return cannotOpen(path, systemReason(err));
}

QString notADevice(const QString &path, const struct stat &st)
{
    QString kind = QStringLiteral("something other than a device");
    if (S_ISDIR(st.st_mode))
        kind = QStringLiteral("a directory");
    else if (S_ISREG(st.st_mode))
        kind = QStringLiteral("a regular file");
    else if (S_ISFIFO(st.st_mode))
        kind = QStringLiteral("a FIFO (named pipe)");
    else if (S_ISSOCK(st.st_mode))
        kind = QStringLiteral("a socket");
    else if (S_ISBLK(st.st_mode))
        kind = QStringLiteral("a block device");
    return cannotOpen(path, QStringLiteral("it is %1, not a serial device").arg(kind));
}

QString unusableDevice(const QString &path, const QString &fallback)
{
    // Only after the port's own open failed: opening it once more changes
    // nothing the failed open did not, and tells what the port would not.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == EIO || err == ENXIO || err == ENODEV)
            return cannotOpen(path, QStringLiteral("%1 (no hardware behind this port)").arg(systemReason(err)));
        return cannotOpen(path, systemReason(err));
    }
    const bool terminal = ::isatty(fd);
    ::close(fd);
    if (!terminal)
        return cannotOpen(path, QStringLiteral("it is a device, but not a serial one (no terminal)"));
    return cannotOpen(path, fallback);
}

QString busyDevice(const QString &path, const struct stat &node, const QString &fallback)
{
    QStringList why;
    QList<qint64> named;
    if (const std::optional<LockFile> lock = lockFileFor(path)) {
        if (lock->running) {
            why << QStringLiteral("locked by %1 (lock file %2)")
                       .arg(describeProcess({lock->pid, lock->command}), lock->path);
            named << lock->pid;
        } else {
            // Left by a program that was killed; the port removes such a file
            // itself where it may, and in a lock directory only its owner may.
            const bool ours = ::geteuid() == 0 || ::geteuid() == lock->owner;
            why << QStringLiteral("its lock file %1 names process %2, which no longer runs%3")
                       .arg(lock->path)
                       .arg(lock->pid)
                       .arg(ours ? QString()
                                 : QStringLiteral(", and is not this user's to remove (sudo rm %1)").arg(lock->path));
        }
    }
    for (const ProcessRef &holder : lockHolders(node)) {
        if (!named.contains(holder.pid)) {
            why << QStringLiteral("locked by %1").arg(describeProcess(holder));
            named << holder.pid;
        }
    }
    QStringList open;
    for (const ProcessRef &holder : otherProcessesHolding(node.st_rdev)) {
        if (!named.contains(holder.pid))
            open << describeProcess(holder);
    }
    if (!open.isEmpty())
        why << QStringLiteral("open in %1").arg(open.join(QStringLiteral(", ")));
    if (why.isEmpty())
        return cannotOpen(path, fallback);
    return cannotOpen(path, QStringLiteral("it is in use: %1").arg(why.join(QStringLiteral("; "))));
}

QString accessAdvice(const struct stat &st)
{
    // Membership lets a user in only where the group may read and write, the
    // owner's own bits do not apply instead, and the user is not in it already.
    // Root's group is no group to join.
    const bool groupHelps = (st.st_mode & S_IRGRP) && (st.st_mode & S_IWGRP) && st.st_gid != 0
                            && st.st_uid != ::geteuid() && !inGroup(st.st_gid);
    if (groupHelps) {
        return QStringLiteral("add your user to its group %1 (sudo usermod -aG %1 $USER) and log in again")
            .arg(groupName(st.st_gid));
    }
    return QStringLiteral(
               "it belongs to %1 (group %2, %3) and joining its group would not let you in: a udev "
               "rule or the device's owner must grant you access")
        .arg(userName(st.st_uid), groupName(st.st_gid), modeText(st.st_mode));
}

QString accessDetail(const QString &path, int err, const struct stat &st)
{
    return cannotOpen(path,
                      QStringLiteral("%1 (owner %2, group %3, mode %4)")
                          .arg(systemReason(err), userName(st.st_uid), groupName(st.st_gid), modeText(st.st_mode)));
}

QString modeText(mode_t mode)
{
    QString text(10, u'-');
    if (S_ISCHR(mode))
        text[0] = u'c';
    else if (S_ISBLK(mode))
        text[0] = u'b';
    else if (S_ISDIR(mode))
        text[0] = u'd';
    else if (S_ISFIFO(mode))
        text[0] = u'p';
    else if (S_ISSOCK(mode))
        text[0] = u's';
    else if (S_ISLNK(mode))
        text[0] = u'l';
    static constexpr mode_t kBits[9] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP,
                                        S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
    for (int i = 0; i < 9; ++i) {
        if (mode & kBits[i])
            text[i + 1] = QLatin1Char("rwx"[i % 3]);
    }
    return text;
}

} // namespace keypad
