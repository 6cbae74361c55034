#include "PathLink.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace keypad {
namespace {

QString readLink(const QByteArray &path)
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.constData(), buf, sizeof buf - 1);
    return n < 0 ? QString() : QString::fromLocal8Bit(buf, n);
}

QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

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
        // whose pseudo-terminal no longer exists.
        const QString old = S_ISLNK(st.st_mode) ? readLink(link) : QString();
        struct stat target_st {};
        const bool stale = old.startsWith(QLatin1String("/dev/pts/"))
                           && ::stat(QFile::encodeName(old).constData(), &target_st) != 0;
        if (!stale) {
            *error = S_ISLNK(st.st_mode) && old.startsWith(QLatin1String("/dev/pts/"))
                         ? QStringLiteral("%1 already links to the live line %2 (another simulator?); "
                                          "not replacing it").arg(linkPath, old)
                         : QStringLiteral("%1 exists and is not a link left by an earlier run; "
                                          "not replacing it").arg(linkPath);
            return false;
        }
        // Made beside it and renamed over it, so the path is never missing or half made.
        const QByteArray temp = link + ".keypad-sim-" + QByteArray::number(::getpid());
        ::unlink(temp.constData());
        if (::symlink(dest.constData(), temp.constData()) != 0
            || ::rename(temp.constData(), link.constData()) != 0) {
            *error = QStringLiteral("cannot make the link %1: %2").arg(linkPath, systemError());
            ::unlink(temp.constData());
            return false;
        }
    }
    m_link = linkPath;
    m_target = target;
    return true;
}

PathLink::~PathLink()
{
    if (m_link.isEmpty())
        return;
    const QByteArray link = QFile::encodeName(m_link);
    if (readLink(link) == m_target)
        ::unlink(link.constData());
}

} // namespace keypad
