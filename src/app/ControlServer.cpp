// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "ControlServer.h"

#include "ControlProtocol.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace keypad {
namespace {

constexpr int kAcceptsPerPass = 64;
constexpr int kResumeAcceptingMs = 100;
// Descriptors that clients never take: the program opens some of its own as
// it runs (a new thread's wake-up, the window's fonts, a line opened again,
// a transcript), and Qt aborts where it cannot have a thread's.
constexpr rlim_t kKeptForTheProgram = 32;
constexpr char kOutOfDescriptors[] = "the simulator is out of file descriptors; try again later";

// The lowest descriptor number a client may not have.
int descriptorCeiling()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX)
        return INT_MAX;
    return int(limit.rlim_cur - std::min(kKeptForTheProgram, limit.rlim_cur / 2));
}

// 0 when a server answers at addr, else why not (ECONNREFUSED: nobody does).
int probe(const sockaddr_un &addr)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    const int result = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 ? 0 : errno;
    ::close(fd);
    return result == EAGAIN ? 0 : result; // EAGAIN: alive, its backlog full
}

} // namespace

ControlServer::ControlServer(ControlProtocol &protocol, EventJournal &journal, QObject *parent)
    : QObject(parent), m_protocol(protocol), m_journal(journal)
{
    m_resumeAccepting.setSingleShot(true);
    connect(&m_resumeAccepting, &QTimer::timeout, this, [this] {
        if (m_listenNotifier)
            m_listenNotifier->setEnabled(true);
    });
    m_reaper.setInterval(250);
    connect(&m_reaper, &QTimer::timeout, this, &ControlServer::reapClosing);
}

ControlServer::~ControlServer()
{
    for (ControlConnection *c : QList(m_clients))
        c->close(); // deleted with this object, their parent
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    if (m_spareFd >= 0)
        ::close(m_spareFd);
    // Only our own socket: the path may name somebody else's file by now.
    struct stat st {};
    if (!m_nativePath.isEmpty() && ::lstat(m_nativePath.constData(), &st) == 0 && S_ISSOCK(st.st_mode)
        && st.st_dev == m_socketDev && st.st_ino == m_socketIno)
        ::unlink(m_nativePath.constData());
}

bool ControlServer::listen(const QString &path, QString *error)
{
    // One path for the check, the socket and the removal, whatever the
    // current directory is later.
    const QString absolute = QDir::isAbsolutePath(path) ? path : QDir::currentPath() + u'/' + path;
    const QByteArray native = QFile::encodeName(absolute);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (native.isEmpty() || std::size_t(native.size()) >= sizeof addr.sun_path) {
        *error = QStringLiteral("%1 is too long for a Unix socket (%2 bytes; at most %3)")
                     .arg(absolute)
                     .arg(native.size())
                     .arg(sizeof addr.sun_path - 1);
        return false;
    }
    std::memcpy(addr.sun_path, native.constData(), std::size_t(native.size()));

    struct stat st {};
    if (::lstat(native.constData(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = QStringLiteral("%1 exists and is not a socket; not replacing it").arg(absolute);
            return false;
        }
        const int alive = probe(addr);
        if (alive == 0) {
            *error = QStringLiteral("%1 is in use: another simulator answers on it").arg(absolute);
            return false;
        }
        if (st.st_uid != ::geteuid()) {
            *error = QStringLiteral("%1 is a socket of another user (uid %2); not replacing it")
                         .arg(absolute)
                         .arg(st.st_uid);
            return false;
        }
        if (alive != ECONNREFUSED) {
            *error = QStringLiteral("cannot tell whether %1 is in use: %2; not replacing it")
                         .arg(absolute, QString::fromLocal8Bit(std::strerror(alive)));
            return false;
        }
        ::unlink(native.constData()); // a socket left by a run that was killed
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = QStringLiteral("cannot make a socket: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Made with the right mode from the start, not changed after the fact.
    const mode_t oldMask = ::umask(0177);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    const int bindError = errno;
    ::umask(oldMask);
    if (!bound || ::lstat(native.constData(), &st) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        *error = QStringLiteral("cannot listen on %1: %2")
                     .arg(absolute, QString::fromLocal8Bit(std::strerror(bound ? errno : bindError)));
        ::close(fd);
        if (bound)
            ::unlink(native.constData());
        return false;
    }
    m_socketDev = st.st_dev;
    m_socketIno = st.st_ino;
    m_path = absolute;
    m_nativePath = native;
    startListening(fd);
    return true;
}

bool ControlServer::listenTcp(const ListenAddress &address, AccessGuard &guard, QString *error)
{
    int port = 0;
    const int fd = listenAt(address, SOMAXCONN, &port, error);
    if (fd < 0)
        return false;
    m_guard = &guard;
    m_path = QStringLiteral("tcp://%1:%2").arg(address.clientHost).arg(port);
    startListening(fd);
    return true;
}

void ControlServer::startListening(int fd)
{
    m_listenFd = fd;
    m_descriptorCeiling = descriptorCeiling();
    m_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    m_listenNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_listenNotifier, &QSocketNotifier::activated, this, &ControlServer::acceptClients);
}

void ControlServer::acceptClients()
{
    for (int i = 0; i < kAcceptsPerPass; ++i) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int fd =
            ::accept4(m_listenFd, reinterpret_cast<sockaddr *>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE)
                outOfDescriptors();
            return; // EAGAIN: nobody else is waiting
        }
        if (fd >= m_descriptorCeiling) { // the rest is the program's own
            sayShortOfDescriptors();
            refuse(fd, kOutOfDescriptors);
            continue;
        }
        if (m_shortOfDescriptors) {
            m_shortOfDescriptors = false;
            std::fprintf(stderr, "keypad-sim: --control: descriptors free again; serving new clients\n");
        }
        if (clientCount() >= m_maxClients) {
            const QByteArray why =
                QStringLiteral("too many clients: at most %1 at a time; try again later").arg(m_maxClients).toUtf8();
            refuse(fd, why.constData());
            continue;
        }
        auto *client = new ControlConnection(fd, *this, this);
        if (m_guard) {
            const int on = 1; // an answer leaves as soon as it is written
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            client->requireToken(*m_guard, describePeer(peer));
        }
        m_clients.append(client);
    }
}

void ControlServer::sayShortOfDescriptors()
{
    if (m_shortOfDescriptors)
        return;
    m_shortOfDescriptors = true;
    std::fprintf(stderr, "keypad-sim: --control: out of file descriptors; refusing new clients until some close\n");
}

void ControlServer::outOfDescriptors()
{
    sayShortOfDescriptors();
    // With the spare descriptor given up, the waiting client can at least be
    // told; without it, it waits in the backlog until descriptors are free.
    if (m_spareFd >= 0) {
        ::close(m_spareFd);
        m_spareFd = -1;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            refuse(fd, kOutOfDescriptors);
        m_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && m_spareFd >= 0)
            return;
    }
    m_listenNotifier->setEnabled(false);
    m_resumeAccepting.start(kResumeAcceptingMs);
}

void ControlServer::refuse(int fd, const char *why)
{
    const QByteArray line =
        QJsonDocument(QJsonObject{{"ok", false}, {"error", QString::fromUtf8(why)}, {"seq", qint64(m_protocol.seq())}})
            .toJson(QJsonDocument::Compact)
        + '\n';
    [[maybe_unused]] const ssize_t n = ::send(fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

void ControlServer::connectionClosed(ControlConnection &connection)
{
    m_protocol.clientGone(connection);
    m_clients.removeOne(&connection);
    connection.deleteLater();
    if (m_listenNotifier && !m_listenNotifier->isEnabled()) {
        m_resumeAccepting.stop();
        m_listenNotifier->setEnabled(true);
    }
}

void ControlServer::connectionClosing(ControlConnection &)
{
    if (!m_reaper.isActive())
        m_reaper.start();
}

void ControlServer::reapClosing()
{
    bool more = false;
    for (ControlConnection *c : QList(m_clients)) {
        if (c->closingExpired())
            c->close();
        else if (c->isClosing())
            more = true;
    }
    if (!more)
        m_reaper.stop();
}

} // namespace keypad
