// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "NetworkListener.h"

#include "link/LineLoss.h"
#include "link/Rfc2217Server.h"
#include "platform/ApdErrors.h"
#include "platform/EpollDispatcher.h"
#include "platform/LocalPeer.h"

#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace keypad {
namespace {

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

} // namespace

NetworkListener::NetworkListener(const ListenAddress &address, Protocol protocol, QObject *parent)
    : QObject(parent), m_protocol(protocol)
{
    QString error;
    m_listenFd = listenAt(address, 8, &m_port, &error);
    if (m_listenFd < 0)
        throw EAPDException(error);
    m_url =
        QStringLiteral("%1://%2:%3")
            .arg(protocol == Protocol::Rfc2217 ? QLatin1String("rfc2217") : QLatin1String("socket"), address.clientHost)
            .arg(m_port);
    if (protocol == Protocol::Rfc2217)
        m_engine = std::make_unique<Rfc2217Server>();
    m_listenNotifier = new QSocketNotifier(m_listenFd, QSocketNotifier::Read, this);
    connectReady<&NetworkListener::acceptHosts>(m_listenNotifier, this);
    m_resumeAccepting.setSingleShot(true);
    connect(&m_resumeAccepting, &QTimer::timeout, this, [this] { m_listenNotifier->setEnabled(true); });
    m_halfClose.setSingleShot(true);
    connect(&m_halfClose, &QTimer::timeout, this, &NetworkListener::endSession);
    m_quiet.setSingleShot(true);
    connect(&m_quiet, &QTimer::timeout, this, &NetworkListener::endIfDone);
    m_clock.start();
    updateStatus();
}

NetworkListener::~NetworkListener()
{
    if (m_host >= 0)
        ::close(m_host);
    ::close(m_listenFd);
}

void NetworkListener::acceptHosts()
{
    for (int i = 0; i < 16; ++i) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd =
            ::accept4(m_listenFd, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE) {
                // The waiting host stays in the backlog until descriptors are free.
                m_listenNotifier->setEnabled(false);
                m_resumeAccepting.start(kResumeAcceptingMs);
            }
            return;
        }
        if (m_host >= 0 && m_inputEnded)
            endSession(); // the one that was done sending has had its turn
        if (m_host >= 0) {
            ::close(fd);
            emit reported({"refused", {{"peer", describePeer(peer)}, {"reason", "another host holds the line"}}});
            continue;
        }
        startSession(fd);
    }
}

void NetworkListener::startSession(int fd)
{
    m_host = fd;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on); // a reply is a few bytes, due now
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    m_hostRead = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connectReady<&NetworkListener::hostReadable>(m_hostRead, this);
    m_hostReadOn = true;
    m_hostWrite = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    m_hostWrite->setEnabled(false);
    m_hostWriteOn = false;
    connectReady<&NetworkListener::send>(m_hostWrite, this);
    forgetSession();
    if (m_engine)
        m_answers = m_engine->startSession();
    updateStatus();
    send();
}

// What one host's connection kept: none of it is the next host's.
void NetworkListener::forgetSession()
{
    m_inputEnded = false;
    m_staleLeft = 0;
    m_hostBytesRead = 0;
    m_answers.clear();
    m_stagingSize = m_stagingSent = 0;
}

void NetworkListener::endSession()
{
    if (m_host < 0)
        return;
    // Maybe from inside one of the notifiers' own signals.
    for (QSocketNotifier *n : {m_hostRead, m_hostWrite}) {
        n->setEnabled(false);
        n->deleteLater();
    }
    m_hostRead = m_hostWrite = nullptr;
    ::close(m_host);
    m_host = -1;
    m_halfClose.stop();
    m_quiet.stop();
    forgetSession();
    // What the terminal wrote for this host is nobody's now; what the host
    // sent before it went is still the terminal's to handle.
    if (m_line)
        m_line->hostLeft();
    updateStatus();
}

[[gnu::hot]] bool NetworkListener::suspended() const { return m_engine && m_engine->comPort().outputSuspended(); }

void NetworkListener::attach(NetworkLineEnd *line)
{
    m_line = line;
    if (m_engine)
        queueAnswer(m_engine->setPortOpen(true));
    send();
}

void NetworkListener::detach(NetworkLineEnd *line, const char *why)
{
    if (m_line != line)
        return;
    m_line = nullptr;
    m_lossReason = why;
    if (m_engine)
        queueAnswer(m_engine->setPortOpen(false));
    send();
    endIfDone();
}

[[gnu::hot]] void NetworkListener::queueAnswer(const QByteArray &answer)
{
    if (m_host < 0 || answer.isEmpty())
        return;
    // A host that asked for silence and goes on asking gets only so many
    // answers kept for it; one that reads nothing is not read either.
    if (suspended() && m_answers.size() + answer.size() > kAnswerBacklog)
        return;
    m_answers += answer;
}

[[gnu::hot]] void NetworkListener::hostReadable()
{
    if (readFromHost() > 0 && m_line)
        m_line->hostSent();
    send();
}

void NetworkListener::takeWaiting()
{
    readFromHost();
    if (!m_answers.isEmpty())
        send();
}

[[gnu::hot]] qint64 NetworkListener::readFromHost()
{
    if (m_host < 0 || m_inputEnded)
        return 0;
    if (m_staleLeft > 0) {
        discardStale();
        if (m_staleLeft > 0 || m_host < 0 || m_inputEnded)
            return 0;
    }
    qint64 room = kReadChunk;
    if (m_line)
        room = std::min(room, m_line->receiveRoom());
    if (room == 0 || (m_answers.size() >= kAnswerBacklog && !suspended())) {
        updateNotifiers(); // until the line takes bytes, or the host its answers
        return 0;
    }
    char scratch[kReadChunk];
    char *into = scratch;
    if (m_line && !m_engine) { // raw bytes go straight where the terminal reads them
        into = m_line->receiveSpace(&room);
        room = std::min(room, kReadChunk);
    }
    const ssize_t n = ::recv(m_host, into, size_t(room), MSG_DONTWAIT);
    if (n > 0)
        m_hostBytesRead += n;
    if (n == 0) {
        inputEnded();
        return 0;
    }
    if (n < 0) {
        if (!wouldBlock())
            endSession();
        return 0;
    }
    if (m_engine)
        return takeTelnet(scratch, n);
    if (!m_line) {
        dropReceived(QByteArrayView(scratch, n));
        return 0;
    }
    m_line->received(n);
    return n;
}

[[gnu::hot]] qint64 NetworkListener::takeTelnet(const char *bytes, qint64 size)
{
    const Rfc2217Server::Input &in = m_engine->receive(QByteArrayView(bytes, size));
    queueAnswer(in.reply);
    if (in.changes & HostChange::PurgeToHost && m_line)
        m_line->purgeUnsent();
    // Each run of data goes with the settings it was sent under, and each
    // change of them is told in its place.
    qint64 taken = 0;
    qsizetype from = 0;
    const auto deliver = [&](qsizetype to) {
        const QByteArrayView run = QByteArrayView(in.data).sliced(from, to - from);
        from = to;
        if (!m_line)
            dropReceived(run);
        else // never more than came in, so it fits in the room read for
            taken += m_line->receive(run, m_status.hostSettings);
    };
    for (const Rfc2217Server::StateChange &change : in.stateChanges) {
        deliver(change.at);
        showStatus(change.state);
    }
    // The last change shown is the host's state now: nothing more to show.
    deliver(in.data.size());
    return taken;
}

void NetworkListener::dropReceived(QByteArrayView data)
{
    if (!data.isEmpty())
        emit reported(droppedEvent(LineDirection::Rx, data, QLatin1String(m_lossReason)));
}

void NetworkListener::inputEnded()
{
    // Either gone, or only done sending (a half-close): what it sent is
    // handled and its answers sent before the session ends, within a grace.
    m_inputEnded = true;
    m_halfClose.start(kHalfCloseGraceMs);
    updateNotifiers();
    endIfDone();
}

[[gnu::hot]] void NetworkListener::lineTook()
{
    if (m_host < 0)
        return;
    updateNotifiers();
    if (m_inputEnded && m_line && m_line->receivedWaiting() == 0) {
        // After the handler that took the last byte has written its answer.
        QMetaObject::invokeMethod(this, &NetworkListener::endIfDone, Qt::QueuedConnection);
    }
}

[[gnu::hot]] void NetworkListener::endIfDone()
{
    if (m_host < 0 || !m_inputEnded)
        return;
    const bool received = !m_line || m_line->receivedWaiting() == 0;
    const bool sent = m_answers.isEmpty() && m_stagingSent == m_stagingSize && (!m_line || m_line->unsent() == 0);
    if (!received || !sent)
        return;
    // A line above this one (pacing) may still be letting answers through.
    // Writes are not timed as they happen (a clock read at every request
    // would cost more than the rest of its answer): with all of them handed
    // to the kernel, it knows when it last sent.
    const qint64 now = m_clock.elapsed();
    if (std::exchange(m_wrote, false))
        m_lastWriteMs = now - msSinceSent();
    const qint64 quietFor = now - m_lastWriteMs;
    if (quietFor >= kQuietMs)
        endSession();
    else if (!m_quiet.isActive())
        m_quiet.start(int(kQuietMs - quietFor));
}

qint64 NetworkListener::msSinceSent() const
{
    int unsent = 0;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::ioctl(m_host, SIOCOUTQ, &unsent) != 0 || unsent > 0
        || ::getsockopt(m_host, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return 0; // as if just now: the quiet is waited out in full
    return info.tcpi_last_data_sent;
}

void NetworkListener::discardWaiting()
{
    if (m_host < 0 || m_inputEnded) // all it sent has been read
        return;
    // Everything the host has written so far, and nothing after: a host on
    // this machine may have megabytes of it still in its own kernel, which
    // come in as our window opens; of a host elsewhere, what reached us.
    qint64 stale = 0;
    if (const std::optional<qint64> written = localPeerWritten(m_host)) {
        stale = *written - m_hostBytesRead;
    } else {
        int queued = 0;
        if (::ioctl(m_host, SIOCINQ, &queued) == 0)
            stale = queued;
    }
    m_staleLeft = std::max({m_staleLeft, stale, qint64(0)});
    discardStale();
    send();
}

void NetworkListener::discardStale()
{
    // As far as it has come in; the rest as the socket becomes readable. A
    // budget for the event loop's sake.
    static constexpr qsizetype kChunk = 8 * kReadChunk;
    char scratch[kChunk];
    qint64 taken = 0;
    while (m_staleLeft > 0 && taken < kDiscardAtOnce) {
        if (m_answers.size() >= kAnswerBacklog && !suspended())
            break; // the host takes its answers first
        const ssize_t n = ::recv(m_host, scratch, size_t(std::min<qint64>(m_staleLeft, kChunk)), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && wouldBlock())
            break;
        if (n <= 0) {
            m_staleLeft = 0;
            if (n == 0)
                inputEnded();
            else
                endSession();
            return;
        }
        m_hostBytesRead += n;
        m_staleLeft -= n;
        taken += n;
        if (m_engine) {
            // Parsed all the same: a command that the reset cut in two ends
            // in what comes after it, and the host's settings still count.
            const Rfc2217Server::Input &in = m_engine->receive(QByteArrayView(scratch, n));
            queueAnswer(in.reply);
            if (in.changes & HostChange::PurgeToHost && m_line)
                m_line->purgeUnsent();
        }
    }
    updateStatus();
    updateNotifiers();
}

[[gnu::hot]] bool NetworkListener::sendBytes(const char *data, qint64 size, qint64 *sent)
{
    *sent = 0;
    while (*sent < size) {
        const ssize_t n = ::send(m_host, data + *sent, size_t(size - *sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            *sent += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true; // the rest when the host has read some
        } else {
            endSession();
            return false;
        }
    }
    return true;
}

bool NetworkListener::sendWhole(QByteArray &bytes)
{
    qint64 sent = 0;
    if (!sendBytes(bytes.constData(), bytes.size(), &sent))
        return false;
    bytes.remove(0, sent);
    return bytes.isEmpty();
}

[[gnu::hot]] void NetworkListener::send()
{
    if (m_host < 0 || suspended()) {
        updateNotifiers();
        return;
    }
    for (;;) {
        if (m_stagingSent < m_stagingSize) {
            qint64 sent = 0;
            if (!sendBytes(m_staging.data() + m_stagingSent, m_stagingSize - m_stagingSent, &sent))
                return;
            m_stagingSent += sent;
            if (m_stagingSent < m_stagingSize)
                break;
        }
        // Answers go between whole runs of data, never into an escaped pair.
        if (!m_answers.isEmpty() && !sendWhole(m_answers)) {
            if (m_host < 0)
                return;
            break;
        }
        if (!m_line || m_line->unsent() == 0)
            break;
        qint64 run = 0;
        const char *front = m_line->unsentFront(&run);
        if (!m_engine) {
            qint64 sent = 0;
            if (!sendBytes(front, run, &sent))
                return;
            m_line->sent(sent);
            if (sent < run)
                break;
            continue;
        }
        run = std::min(run, kStageChunk);
        m_stagingSize = m_engine->toNetwork(QByteArrayView(front, run), m_staging.data());
        m_stagingSent = 0;
        m_line->sent(run);
    }
    updateNotifiers();
    endIfDone();
}

[[gnu::hot]] void NetworkListener::updateNotifiers()
{
    if (m_host < 0)
        return;
    const bool lineHasRoom = !m_line || m_line->receiveRoom() > 0;
    // A host that asked for silence is read on (its answers are capped), or
    // its resume could never be heard.
    const bool answersTaken = m_answers.size() < kAnswerBacklog || suspended();
    setWatching(m_hostRead, m_hostReadOn, !m_inputEnded && (lineHasRoom || m_staleLeft > 0) && answersTaken);
    const bool pending = m_stagingSent < m_stagingSize || !m_answers.isEmpty() || (m_line && m_line->unsent() > 0);
    setWatching(m_hostWrite, m_hostWriteOn, pending && !suspended());
}

[[gnu::hot]] void NetworkListener::setWatching(QSocketNotifier *notifier, bool &on, bool wanted)
{
    // Asked at every request, and nearly always as it is: Qt is told of changes only.
    if (on != wanted)
        notifier->setEnabled(on = wanted);
}

void NetworkListener::updateStatus() { showStatus(m_engine ? m_engine->hostState() : Rfc2217Server::HostState{}); }

void NetworkListener::showStatus(const Rfc2217Server::HostState &host)
{
    LineStatus now;
    now.kind = m_protocol == Protocol::Rfc2217 ? QStringLiteral("rfc2217") : QStringLiteral("tcp");
    now.hostOpen = m_host >= 0;
    // Known only over RFC 2217, and only once the host speaks it.
    if (m_host >= 0) {
        now.hostSettings = host.settings;
        now.hostDtr = host.dtr;
        now.hostRts = host.rts;
    }
    if (now == m_status)
        return;
    m_status = now;
    emit statusChanged();
}

} // namespace keypad
