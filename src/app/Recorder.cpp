// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Recorder.h"

#include "JsonMembers.h"
#include "platform/RegularFile.h"

#include <QMetaObject>

#include <utility>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace keypad {

namespace {
constexpr qsizetype kKeptRoom = 1 << 20; // of a pass's lines, between passes
} // namespace

QByteArray recordLine(const Event &event, quint64 seq, qint64 tUs) { return eventJson(event, seq, tUs); }

std::unique_ptr<Recorder> Recorder::open(const QString &path, EventStream &stream, const QJsonObject &header,
                                         const struct stat *replayed, QString *error)
{
    const int fd = openToReplace(path, error, replayed, QStringLiteral("the transcript being replayed"));
    if (fd < 0)
        return nullptr;
    std::unique_ptr<Recorder> recorder(new Recorder(fd, path, stream));
    recorder->write(recordLine({"record", header}, stream.seq(), stream.elapsedUs()));
    recorder->flush(); // there from the start
    return recorder;
}

Recorder::Recorder(int fd, const QString &path, EventStream &stream) : m_fd(fd), m_path(path)
{
    m_connection = connect(&stream, &EventStream::published, this,
                           [this](const Event &event, quint64 seq, qint64 tUs) { write(recordLine(event, seq, tUs)); });
}

Recorder::~Recorder()
{
    flush();
    ::close(m_fd);
}

void Recorder::write(const QByteArray &line)
{
    if (m_ended)
        return;
    m_pending += line;
    m_pending += '\n';
    if (!std::exchange(m_flushQueued, true))
        QMetaObject::invokeMethod(this, &Recorder::flush, Qt::QueuedConnection);
}

void Recorder::flush()
{
    m_flushQueued = false;
    if (m_ended || m_pending.isEmpty())
        return;
    ssize_t n;
    do {
        n = ::write(m_fd, m_pending.constData(), size_t(m_pending.size()));
    } while (n < 0 && errno == EINTR);
    if (n == m_pending.size()) {
        m_size += n;
        // The batch's room is kept for the next pass, unless a long one made it large.
        if (m_pending.capacity() > kKeptRoom)
            m_pending.clear();
        else
            m_pending.resize(0);
        return;
    }
    // A part of a line is no line: keep the whole ones, and write no more.
    const int why = n < 0 ? errno : ENOSPC;
    const qsizetype whole = n > 0 ? m_pending.lastIndexOf('\n', qsizetype(n) - 1) + 1 : 0;
    m_pending.clear();
    [[maybe_unused]] const int cut = ::ftruncate(m_fd, m_size + whole);
    disconnect(m_connection);
    m_ended = true;
    std::fprintf(stderr, "keypad-sim: --record: %s: %s; the transcript ends here\n", qPrintable(m_path),
                 std::strerror(why));
}

} // namespace keypad
