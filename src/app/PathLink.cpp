// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "PathLink.h"

#include "platform/PseudoTerminal.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keypad {
namespace {

QByteArray readLink(const QByteArray &path)
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.constData(), buf, sizeof buf - 1);
    return n < 0 ? QByteArray() : QByteArray(buf, n);
}

QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

bool sameFile(const struct stat &a, const struct stat &b)
{
    // An inode number freed by a removal is soon given to the next new file;
    // the time it was made tells the two apart.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec
           && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A new symbolic link beside `link` under a name nobody can have taken:
// symlink(2) fails rather than replace, so a name that exists is never ours
// and another one is tried. Empty when none could be made (errno set).
QByteArray makeTemporaryLink(const QByteArray &link, const QByteArray &dest)
{
    const qsizetype slash = link.lastIndexOf('/');
    const QByteArray dir = link.left(slash + 1), name = link.mid(slash + 1);
    for (int attempt = 0; attempt < 32; ++attempt) {
        QByteArray temp =
            dir + '.' + name + ".keypad-sim-" + QByteArray::number(QRandomGenerator::system()->generate64(), 36);
        if (::symlink(dest.constData(), temp.constData()) == 0)
            return temp;
        if (errno != EEXIST)
            return {};
    }
    errno = EEXIST;
    return {};
}

} // namespace

bool PathLink::create(const QString &linkPath, const QString &target, QString *error)
{
    const QByteArray link = QFile::encodeName(linkPath);
    const QByteArray dest = QFile::encodeName(target);
    struct stat st {};
    const bool exists = ::lstat(link.constData(), &st) == 0;
    if (!exists && errno != ENOENT) {
        *error = QStringLiteral("cannot use %1: %2").arg(linkPath, systemError());
        return false;
    }
    if (!exists) {
        // symlink(2) never replaces: a file that appeared meanwhile stays.
        if (::symlink(dest.constData(), link.constData()) != 0) {
            *error = QStringLiteral("cannot make the link %1: %2").arg(linkPath, systemError());
            return false;
        }
    } else {
        // Only a link left behind by an earlier run may go: one into /dev/pts
        // whose pseudo-terminal no longer exists, and one of this user's.
        const QByteArray old = S_ISLNK(st.st_mode) ? readLink(link) : QByteArray();
        const bool intoPts = isPseudoTerminalPath(old);
        struct stat target_st {};
        if (!intoPts || ::stat(old.constData(), &target_st) == 0) {
            *error = intoPts ? QStringLiteral(
                                   "%1 already links to the live line %2 (another simulator?); "
                                   "not replacing it")
                                   .arg(linkPath, QFile::decodeName(old))
                             : QStringLiteral(
                                   "%1 exists and is not a link left by an earlier run; "
                                   "not replacing it")
                                   .arg(linkPath);
            return false;
        }
        if (st.st_uid != ::geteuid()) {
            *error = QStringLiteral("%1 is a stale link, but another user's (uid %2); not replacing it")
                         .arg(linkPath)
                         .arg(st.st_uid);
            return false;
        }
        if (!replaceStale(link, dest, st, error)) {
            *error = QStringLiteral("cannot make the link %1: %2").arg(linkPath, *error);
            return false;
        }
    }
    ::lstat(link.constData(), &m_made);
    m_link = link;
    m_target = dest;
    return true;
}

// Made beside it and swapped in, so the path is never missing or half made;
// what is swapped out must be the very link that was judged stale.
bool PathLink::replaceStale(const QByteArray &link, const QByteArray &dest, const struct stat &stale, QString *error)
{
    const QByteArray temp = makeTemporaryLink(link, dest);
    if (temp.isEmpty()) {
        *error = systemError();
        return false;
    }
    if (::renameat2(AT_FDCWD, temp.constData(), AT_FDCWD, link.constData(), RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) {
            *error = systemError();
            ::unlink(temp.constData());
            return false;
        }
        // A file system that cannot swap: replace, as rename(2) does.
        if (::rename(temp.constData(), link.constData()) != 0) {
            *error = systemError();
            ::unlink(temp.constData());
            return false;
        }
        return true;
    }
    struct stat out {};
    if (::lstat(temp.constData(), &out) == 0 && sameFile(out, stale)) {
        ::unlink(temp.constData());
        return true;
    }
    // Somebody put something else there meanwhile: give it back.
    ::renameat2(AT_FDCWD, temp.constData(), AT_FDCWD, link.constData(), RENAME_EXCHANGE);
    ::unlink(temp.constData());
    *error = QStringLiteral("it changed while it was being replaced");
    return false;
}

PathLink::~PathLink()
{
    if (m_link.isEmpty())
        return;
    struct stat st {};
    if (::lstat(m_link.constData(), &st) == 0 && S_ISLNK(st.st_mode) && sameFile(st, m_made)
        && readLink(m_link) == m_target)
        ::unlink(m_link.constData());
}

} // namespace keypad
