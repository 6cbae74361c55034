// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "EventJournal.h"

#include "EventStream.h"
#include "JsonMembers.h"

#include <QElapsedTimer>

#include <algorithm>

namespace keypad {
namespace {

// Events are written to readers at the end of the loop pass, or as soon as
// this many have gathered: a reader that keeps up is never far behind.
constexpr quint64 kFanOutChunk = 64 * 1024;
constexpr qint64 kFanOutBudgetNs = 500'000; // of writing to readers, per call

} // namespace

QString readerBehindText()
{
    return QStringLiteral("fell more than %1 bytes behind in reading events; closing").arg(EventJournal::kMaxReaderLag);
}

EventJournal::EventJournal(EventStream &events, QObject *parent) : QObject(parent), m_events(events) {}

QByteArrayView EventJournal::from(quint64 pos) const { return QByteArrayView(m_lines).sliced(qsizetype(pos - m_base)); }

void EventJournal::addReader(JournalReader &reader)
{
    m_readers.append(&reader);
    if (m_readers.size() == 1) {
        // Only while somebody watches: until then, nothing is made for them.
        m_eventsConnection = connect(&m_events, &EventStream::published, this,
                                     [this](const Event &e, quint64 seq, qint64) { eventPublished(e, seq); });
    }
}

void EventJournal::removeReader(JournalReader &reader)
{
    if (!m_readers.removeOne(&reader))
        return;
    ++m_removals;
    if (m_readers.isEmpty()) {
        disconnect(m_eventsConnection);
        m_base = head();
        m_lines.clear();
        m_fannedOut = m_base;
    }
}

void EventJournal::eventPublished(const Event &event, quint64 seq)
{
    m_lines += eventJson(event, seq);
    m_lines += '\n';
    if (head() - m_fannedOut >= kFanOutChunk) {
        fanOut();
    } else if (!m_fanOutQueued) {
        m_fanOutQueued = true;
        QMetaObject::invokeMethod(this, &EventJournal::fanOut, Qt::QueuedConnection);
    }
}

void EventJournal::fanOut()
{
    m_fanOutQueued = false;
    m_fannedOut = head();
    // One write per reader that has room (a full one writes when its
    // transport has room again), within a budget per call so that the line
    // comes first however many watch; those not reached go first next.
    QElapsedTimer spent;
    spent.start();
    const QList<JournalReader *> readers = m_readers;
    const qsizetype count = readers.size();
    qsizetype done = 0;
    const quint64 removals = m_removals;
    // Still a reader: unless one has gone since the start, every one is.
    const auto reading = [&](JournalReader *r) { return m_removals == removals || m_readers.contains(r); };
    for (; done < count && (done == 0 || spent.nsecsElapsed() < kFanOutBudgetNs); ++done) {
        JournalReader *r = readers[(m_fanOutStart + done) % count];
        if (!reading(r))
            continue; // an earlier one's write ended it
        if (!r->blocked())
            r->catchUp();
        if (reading(r) && head() - r->journalPos() > quint64(kMaxReaderLag))
            r->cutBehind(readerBehindText());
    }
    m_fanOutStart = count ? (m_fanOutStart + done) % count : 0;
    if (done < count && !m_fanOutQueued) {
        m_fanOutQueued = true;
        QMetaObject::invokeMethod(this, &EventJournal::fanOut, Qt::QueuedConnection);
    }
    trim();
}

void EventJournal::trim()
{
    if (m_readers.isEmpty())
        return;
    quint64 oldest = head();
    for (const JournalReader *r : std::as_const(m_readers))
        oldest = std::min(oldest, r->journalPos());
    // Amortised: the front goes once it is at least half of the journal.
    const qsizetype done = qsizetype(oldest - m_base);
    if (done >= qsizetype(kFanOutChunk) && done >= m_lines.size() / 2) {
        m_lines.remove(0, done);
        m_base = oldest;
    }
}

} // namespace keypad
