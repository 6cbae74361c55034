// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "ControlConnection.h"

#include <QJsonDocument>
#include <QScopeGuard>
#include <QSocketNotifier>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace keypad {
namespace {

// Read per pass of the event loop, so that one flooding client takes its
// turn with the others.
constexpr qsizetype kReadChunk = 16 * 1024;
// Answers of one read are written together, or sooner once this many wait.
constexpr qsizetype kWriteChunk = 64 * 1024;

QByteArray line(const QJsonObject &object) { return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n'; }

QString tooLong() { return QStringLiteral("request longer than %1 bytes; closing").arg(ControlConnection::kMaxLine); }

} // namespace

ControlConnection::ControlConnection(int fd, ConnectionOwner &owner, QObject *parent)
    : QObject(parent), m_owner(owner), m_fd(fd)
{
    m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &ControlConnection::readable);
    m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &ControlConnection::flush);
}

ControlConnection::~ControlConnection()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void ControlConnection::requireToken(AccessGuard &guard, const QString &peer)
{
    m_guard = guard.required() ? &guard : nullptr;
    m_peer = peer;
}

bool ControlConnection::blocked() const { return m_writeNotifier->isEnabled(); }

qint64 ControlConnection::behind() const
{
    const qint64 own = m_out.size() - m_outSent;
    return own + (m_watching ? qint64(m_owner.journal().head() - m_journalPos) : 0);
}

void ControlConnection::readable()
{
    char buffer[kReadChunk];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
        m_in.append(buffer, n);
        takeLines();
    } else if (n == 0) {
        endOfInput();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        close();
    }
}

void ControlConnection::takeLines()
{
    m_batch = true;
    qsizetype start = 0;
    while (!m_closing && !isClosed()) {
        const qsizetype end = m_in.indexOf('\n', start);
        if (end < 0)
            break;
        handleLine(QByteArrayView(m_in).sliced(start, end - start));
        start = end + 1;
    }
    m_in.remove(0, start);
    m_batch = false;
    if (m_in.size() > ControlConnection::kMaxLine && !m_closing && !isClosed()) {
        m_in.clear();
        cut(tooLong(), false);
        return;
    }
    flush();
}

void ControlConnection::handleLine(QByteArrayView line)
{
    if (line.size() > ControlConnection::kMaxLine) {
        cut(tooLong(), false);
        return;
    }
    line = line.trimmed();
    if (line.isEmpty())
        return;
    if (m_guard) {
        QJsonValue id;
        if (!m_guard->token().matchesAuthRequest(line, &id)) {
            m_guard->refused("--control", m_peer);
            cut(authRefusedText(), true);
            return;
        }
        m_guard = nullptr;
        answer(authAccepted(id, m_owner.protocol().seq()));
        return;
    }
    // A press is answered before its key's byte goes on the line: the
    // client waits for the answer, and this pass ends sooner for it.
    ControlSession &session = m_owner.protocol().session();
    session.holdLine();
    const auto release = qScopeGuard([&session] { session.releaseLine(); });
    m_owner.protocol().handle(*this, line);
    if (session.lineHeld())
        flush();
}

void ControlConnection::endOfInput()
{
    // Gone altogether: nobody is left to answer, and its waits go now.
    pollfd p{m_fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)))
        return close();
    // It shut down only its writing side: answer what it asked, then close.
    m_inputDone = true;
    m_readNotifier->setEnabled(false);
    if (!m_in.isEmpty() && !m_closing) {
        m_batch = true;
        handleLine(m_in);
        m_batch = false;
        m_in.clear();
    }
    flush();
}

void ControlConnection::answer(const QJsonObject &answer)
{
    answerLine(QJsonDocument(answer).toJson(QJsonDocument::Compact));
}

void ControlConnection::answerLine(const QByteArray &json)
{
    if (isClosed() || m_closing)
        return;
    if (m_watching && m_journalPos < m_owner.journal().head()) {
        // Events so far go first, in the order they happened.
        m_out += m_owner.journal().from(m_journalPos);
        m_journalPos = m_owner.journal().head();
    }
    if (m_outSent > kWriteChunk && m_outSent > m_out.size() / 2) {
        m_out.remove(0, m_outSent);
        m_outSent = 0;
    }
    m_out += json;
    m_out += '\n';
    if (behind() > kMaxUnread) {
        cut(QStringLiteral("more than %1 bytes of answers unread; closing").arg(kMaxUnread), true);
        return;
    }
    if (!m_batch || m_out.size() - m_outSent > kWriteChunk)
        flush();
}

void ControlConnection::startWatching()
{
    if (m_watching || isClosed() || m_closing)
        return;
    m_watching = true;
    m_journalPos = m_owner.journal().head();
    m_owner.journal().addReader(*this);
}

bool ControlConnection::send(const char *data, qsizetype size, qsizetype *sent)
{
    *sent = 0;
    while (*sent < size) {
        const ssize_t n = ::send(m_fd, data + *sent, size_t(size - *sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            *sent += n;
            m_midLine = data[*sent - 1] != '\n';
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        close(); // gone
        return false;
    }
    return true;
}

void ControlConnection::flush()
{
    if (isClosed())
        return;
    bool full = false;
    if (m_outSent < m_out.size()) {
        qsizetype sent = 0;
        if (!send(m_out.constData() + m_outSent, m_out.size() - m_outSent, &sent))
            return;
        m_outSent += sent;
        full = m_outSent < m_out.size();
    }
    if (!full) {
        // Its room kept for the next answer, unless a flood of them grew it.
        if (m_out.capacity() > kWriteChunk)
            m_out.clear();
        else
            m_out.resize(0);
        m_outSent = 0;
        if (m_watching && m_journalPos < m_owner.journal().head()) {
            const QByteArrayView events = m_owner.journal().from(m_journalPos);
            qsizetype sent = 0;
            if (!send(events.data(), events.size(), &sent))
                return;
            m_journalPos += quint64(sent);
            full = sent < events.size();
        }
    }
    m_writeNotifier->setEnabled(full);
    finishIfDone();
}

void ControlConnection::finishIfDone()
{
    if (isClosed() || behind() > 0)
        return;
    if (m_closing || (m_inputDone && !m_watching && m_owner.protocol().pendingWaits(*this) == 0))
        close();
}

void ControlConnection::cut(const QString &why, bool dropUnread)
{
    if (isClosed() || m_closing)
        return;
    if (dropUnread) {
        // The client gets whole lines only: finish the one it is in.
        QByteArray rest;
        if (m_midLine) {
            const QByteArrayView pending = m_outSent < m_out.size() ? QByteArrayView(m_out).sliced(m_outSent)
                                                                    : m_owner.journal().from(m_journalPos);
            const qsizetype end = pending.indexOf('\n');
            rest = pending.first(end < 0 ? pending.size() : end + 1).toByteArray();
        }
        m_out = rest;
        m_outSent = 0;
    } else if (m_watching) {
        m_out += m_owner.journal().from(m_journalPos);
    }
    if (m_watching) {
        m_watching = false;
        m_owner.journal().removeReader(*this);
    }
    m_out += line({{"ok", false}, {"error", why}, {"seq", qint64(m_owner.protocol().seq())}});
    m_closing = true;
    m_readNotifier->setEnabled(false);
    m_closeDeadline.setRemainingTime(kCloseGraceMs);
    m_owner.connectionClosing(*this);
    flush();
}

void ControlConnection::close()
{
    if (isClosed())
        return;
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    ::close(m_fd);
    m_fd = -1;
    if (m_watching) {
        m_watching = false;
        m_owner.journal().removeReader(*this);
    }
    m_owner.connectionClosed(*this);
}

} // namespace keypad
