// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "RegularFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace keypad {
namespace {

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

QString notReplacing(const QString &path, mode_t mode)
{
    return QStringLiteral("%1 is %2, not a regular file; not replacing it").arg(path, whatItIs(mode));
}

} // namespace

int openToReplace(const QString &path, QString *error, const struct stat *keep, const QString &keepWhat)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // A look first, so that a device or a FIFO is not even opened: opening
    // some has effects of its own (a modem's lines raised, a reader woken).
    if (::lstat(native.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *error = notReplacing(path, st.st_mode);
        return -1;
    }
    const int fd =
        ::open(native.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int why = errno;
        *error = why == ELOOP ? notReplacing(path, S_IFLNK)
                 : why == ENXIO
                     ? notReplacing(path, S_IFIFO) // a FIFO nobody reads, put there since the look
                     : QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(why)));
        return -1;
    }
    // What was opened is what counts: the path may name something else by now.
    const auto refuse = [fd, error](const QString &why) {
        ::close(fd);
        *error = why;
        return -1;
    };
    if (::fstat(fd, &st) != 0)
        return refuse(QStringLiteral("cannot look at %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    if (!S_ISREG(st.st_mode))
        return refuse(notReplacing(path, st.st_mode));
    // Emptying it would empty the file under its other names too.
    if (st.st_nlink > 1) {
        return refuse(QStringLiteral("%1 has %2 other names (hard links) that would lose their contents too; "
                                     "not replacing it")
                          .arg(path)
                          .arg(st.st_nlink - 1));
    }
    if (keep && keep->st_dev == st.st_dev && keep->st_ino == st.st_ino)
        return refuse(QStringLiteral("%1 is %2; not replacing it").arg(path, keepWhat));
    if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        return refuse(QStringLiteral("cannot replace %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    return fd;
}

} // namespace keypad
