// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Recorder.h"

#include "JsonMembers.h"
#include "platform/RegularFile.h"

#include <QAbstractEventDispatcher>

#include <iterator>
#include <utility>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace keypad {

namespace {
constexpr qsizetype kLineRoom = 128;      // an event's line but for its bytes, about
constexpr qsizetype kPassBytes = 1 << 20; // a pass this long is handed over before it ends
constexpr qsizetype kKeptRoom = 1 << 20;  // of the writer's text, between writes
} // namespace

Recorder::Recorder(EventStream &stream, const QJsonObject &header)
{
    m_pass.push_back({{"record", header}, stream.seq(), stream.elapsedUs()});
    m_connection = connect(&stream, &EventStream::published, this,
                           [this](const Event &event, quint64 seq, qint64 tUs) { take(event, seq, tUs); });
}

bool Recorder::start(const QString &path, const struct stat *replayed, QString *error)
{
    m_fd = openToReplace(path, error, replayed, QStringLiteral("the transcript being replayed"));
    if (m_fd < 0)
        return false;
    m_path = path;
    // There from the start, before the writer is: the first line, and what
    // the run met while it was made.
    writeOut(m_pass);
    m_pass.clear();
    m_passBytes = 0;
    // The writer takes no signal: the ones that end the program are the
    // event loop's to handle.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    m_writer = std::thread(&Recorder::run, this);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // A pass is over when the loop is about to wait: handed over there, it
    // costs no posted call and no wake of the loop's own. The recorder is
    // made after the application, so its thread has a dispatcher.
    connect(QAbstractEventDispatcher::instance(thread()), &QAbstractEventDispatcher::aboutToBlock, this,
            &Recorder::handOver, Qt::DirectConnection);
    return true;
}

Recorder::~Recorder()
{
    disconnect(m_connection);
    handOver();
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_work.notify_one();
    if (m_writer.joinable())
        m_writer.join();
    if (m_fd >= 0)
        ::close(m_fd); // and with it the lock
}

void Recorder::take(const Event &event, quint64 seq, qint64 tUs)
{
    if (m_ended.load(std::memory_order_relaxed)) {
        disconnect(m_connection); // so that nobody makes events for it any more
        return;
    }
    m_pass.push_back({event, seq, tUs});
    m_passBytes += (event.bytes ? event.bytes->size() : 0) + kLineRoom;
    if (m_passBytes >= kPassBytes)
        handOver();
}

void Recorder::handOver()
{
    if (m_pass.empty() || m_fd < 0)
        return;
    {
        std::unique_lock lock(m_mutex);
        // A disk slower than the line: wait for room rather than lose lines.
        m_room.wait(lock,
                    [this] { return m_ended || m_queuedBytes == 0 || m_queuedBytes + m_passBytes <= kQueuedBytes; });
        if (!m_ended) {
            m_queue.insert(m_queue.end(), std::make_move_iterator(m_pass.begin()),
                           std::make_move_iterator(m_pass.end()));
            m_queuedBytes += m_passBytes;
        }
    }
    m_pass.clear();
    m_passBytes = 0;
    m_work.notify_one();
}

void Recorder::run()
{
    std::vector<Entry> batch;
    for (;;) {
        qsizetype batchBytes;
        {
            std::unique_lock lock(m_mutex);
            m_work.wait(lock, [this] { return !m_queue.empty() || m_stopping; });
            if (m_queue.empty())
                return; // stopping, and all written
            batch.swap(m_queue);
            batchBytes = m_queuedBytes; // counted until written
        }
        writeOut(batch);
        batch.clear();
        {
            const std::lock_guard lock(m_mutex);
            m_queuedBytes = m_ended ? 0 : m_queuedBytes - batchBytes;
        }
        m_room.notify_one();
    }
}

void Recorder::writeOut(const std::vector<Entry> &entries)
{
    if (m_ended.load(std::memory_order_relaxed))
        return;
    m_text.resize(0);
    for (const Entry &e : entries) {
        appendEventJson(m_text, e.event, e.seq, e.tUs);
        m_text += '\n';
    }
    qsizetype done = 0;
    while (done < m_text.size()) {
        const ssize_t n = ::write(m_fd, m_text.constData() + done, size_t(m_text.size() - done));
        if (n > 0)
            done += n;
        else if (n == 0 || errno != EINTR)
            return end(n < 0 ? errno : EIO, done);
    }
    m_size += done;
    // The room is kept for the next write, unless a long batch made it large.
    if (m_text.capacity() > kKeptRoom)
        m_text = QByteArray();
}

void Recorder::end(int why, qsizetype written)
{
    // A part of a line is no line: keep the whole ones, and write no more.
    const qsizetype whole = written > 0 ? m_text.lastIndexOf('\n', written - 1) + 1 : 0;
    m_text = QByteArray();
    [[maybe_unused]] const int cut = ::ftruncate(m_fd, m_size + whole);
    {
        const std::lock_guard lock(m_mutex);
        m_ended = true;
        m_queue.clear();
        m_queuedBytes = 0;
    }
    m_room.notify_one();
    std::fprintf(stderr, "keypad-sim: --record: %s: %s; the transcript ends here\n", qPrintable(m_path),
                 std::strerror(why));
}

} // namespace keypad
