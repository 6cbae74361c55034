// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "RegularFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace keypad {
namespace {

// File systems whose files are the kernel's controls and reports, not data:
// a "regular file" there may be the host name or a tunable, and reading one
// may never end.
struct KernelFileSystem {
    unsigned long magic;
    const char *name;
};
constexpr KernelFileSystem kKernelFileSystems[] = {
    {PROC_SUPER_MAGIC, "proc"},
    {SYSFS_MAGIC, "sysfs"},
    {DEBUGFS_MAGIC, "debugfs"},
    {TRACEFS_MAGIC, "tracefs"},
    {CGROUP_SUPER_MAGIC, "cgroup"},
    {CGROUP2_SUPER_MAGIC, "cgroup2"},
    {SECURITYFS_MAGIC, "securityfs"},
    {SELINUX_MAGIC, "selinuxfs"},
    {SMACK_MAGIC, "smackfs"},
    {AAFS_MAGIC, "apparmorfs"},
    {BPF_FS_MAGIC, "bpf"},
    {PSTOREFS_MAGIC, "pstore"},
    {EFIVARFS_MAGIC, "efivarfs"},
    {BINFMTFS_MAGIC, "binfmt_misc"},
    {RDTGROUP_SUPER_MAGIC, "resctrl"},
    {NSFS_MAGIC, "nsfs"},
    {DEVPTS_SUPER_MAGIC, "devpts"},
    {OPENPROM_SUPER_MAGIC, "openpromfs"},
    {USBDEVICE_SUPER_MAGIC, "usbdevfs"},
    {ANON_INODE_FS_MAGIC, "anon_inodefs"},
    {0x62656570, "configfs"},
    {0x65735543, "fusectl"},
};

const char *kernelFileSystem(const struct statfs &fs)
{
    for (const KernelFileSystem &k : kKernelFileSystems) {
        if (static_cast<unsigned long>(fs.f_type) == k.magic)
            return k.name;
    }
    return nullptr;
}

QString systemError(int why) { return QString::fromLocal8Bit(std::strerror(why)); }

QString whatItIs(mode_t mode)
{
    if (S_ISLNK(mode))
        return QStringLiteral("a symbolic link");
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    return QStringLiteral("not a regular file");
}

// What is wrong with a file of that mode (on the file system fs) for data,
// or nothing; doing is what would be done to it ("replacing", "reading").
QString unfit(const QString &path, mode_t mode, const struct statfs *fs, const QString &doing)
{
    if (!S_ISREG(mode))
        return QStringLiteral("%1 is %2, not a regular file; not %3 it").arg(path, whatItIs(mode), doing);
    if (const char *kernel = fs ? kernelFileSystem(*fs) : nullptr) {
        return QStringLiteral("%1 is on %2, a file system of the kernel's, not for data; not %3 it")
            .arg(path, QLatin1StringView(kernel), doing);
    }
    return {};
}

QString unfitPath(const QString &path, const QByteArray &native, const struct stat &st, const QString &doing)
{
    struct statfs fs {};
    return unfit(path, st.st_mode, ::statfs(native.constData(), &fs) == 0 ? &fs : nullptr, doing);
}

// The same of what fd has open; an error of fstat is said as one.
QString unfitOpened(const QString &path, int fd, struct stat *st, const QString &doing)
{
    struct statfs fs {};
    if (::fstat(fd, st) != 0 || ::fstatfs(fd, &fs) != 0)
        return QStringLiteral("cannot look at %1: %2").arg(path, systemError(errno));
    return unfit(path, st->st_mode, &fs, doing);
}

int refused(int fd, QString *error, const QString &why)
{
    ::close(fd);
    *error = why;
    return -1;
}

} // namespace

int openToReplace(const QString &path, QString *error, const struct stat *keep, const QString &keepWhat)
{
    const QString replacing = QStringLiteral("replacing");
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // A look first, so that what must not be opened is not.
    if (::lstat(native.constData(), &st) == 0) {
        if (const QString why = unfitPath(path, native, st, replacing); !why.isEmpty()) {
            *error = why;
            return -1;
        }
    }
    // Not emptied yet: another run may be writing it (see the lock below).
    const int fd =
        ::open(native.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int why = errno;
        *error = why == ELOOP ? unfit(path, S_IFLNK, nullptr, replacing)
                 : why == ENXIO
                     ? unfit(path, S_IFIFO, nullptr, replacing) // a FIFO nobody reads, put there since the look
                     : QStringLiteral("cannot open %1: %2").arg(path, systemError(why));
        return -1;
    }
    // What was opened is what counts: the path may name something else by now.
    if (const QString why = unfitOpened(path, fd, &st, replacing); !why.isEmpty())
        return refused(fd, error, why);
    // Emptying it would empty the file under its other names too.
    if (st.st_nlink > 1) {
        return refused(fd, error,
                       QStringLiteral("%1 has %2 other names (hard links) that would lose their contents too; "
                                      "not replacing it")
                           .arg(path)
                           .arg(st.st_nlink - 1));
    }
    // Root may open anybody's file, as may anybody a file open to all: a file
    // another user made (in a shared directory, say) is theirs to keep.
    if (st.st_uid != ::geteuid()) {
        return refused(
            fd, error,
            QStringLiteral("%1 belongs to another user (uid %2); not replacing it").arg(path).arg(st.st_uid));
    }
    if (keep && keep->st_dev == st.st_dev && keep->st_ino == st.st_ino)
        return refused(fd, error, QStringLiteral("%1 is %2; not replacing it").arg(path, keepWhat));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int why = errno;
        return refused(fd, error,
                       why == EWOULDBLOCK
                           ? QStringLiteral("%1 is being written by another process (another simulator recording "
                                            "into it?); not replacing it")
                                 .arg(path)
                           : QStringLiteral("cannot lock %1: %2").arg(path, systemError(why)));
    }
    if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        return refused(fd, error, QStringLiteral("cannot replace %1: %2").arg(path, systemError(errno)));
    return fd;
}

int openToRead(const QString &path, struct stat *opened, QString *error)
{
    const QString reading = QStringLiteral("reading");
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, systemError(errno));
        return -1;
    }
    if (const QString why = unfitPath(path, native, st, reading); !why.isEmpty()) {
        *error = why;
        return -1;
    }
    // Non-blocking: should a FIFO be put there since the look, the open
    // returns at once rather than wait for a writer.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, systemError(errno));
        return -1;
    }
    if (const QString why = unfitOpened(path, fd, opened, reading); !why.isEmpty())
        return refused(fd, error, why);
    return fd;
}

} // namespace keypad
