// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The watchers' journal: the simulator's events as lines, written once
// however many watch and on whatever transport (Unix socket, TCP,
// WebSocket). Each watcher is a reader with its own place in the journal and
// writes from there as its transport takes it; the front that every reader
// has passed is dropped. A reader that falls too far behind is cut, so one
// stalled client costs memory up to a bound and never slows the line.
//
//   EventStream::published -> append a line -> fanOut() (end of the loop pass, or every chunk)
//   fanOut() -> each reader's catchUp(), within a time budget per call
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>

namespace keypad {

class EventStream;
struct Event;

// One watcher as the journal sees it.
class JournalReader {
public:
    // Where it is in the journal: everything before has been written to it.
    virtual quint64 journalPos() const = 0;
    // Its transport says it cannot take more now: it catches up by itself
    // when it can.
    virtual bool blocked() const = 0;
    // Writes what it can from its place on, without waiting.
    virtual void catchUp() = 0;
    // Too far behind: end the connection with this reason. It stops
    // reading the journal (removeReader) before this returns.
    virtual void cutBehind(const QString &why) = 0;

protected:
    ~JournalReader() = default;
};

// What a watcher that fell too far behind is told.
QString readerBehindText();

class EventJournal : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxReaderLag = 4 * 1024 * 1024; // events a watcher may leave unread

    explicit EventJournal(EventStream &events, QObject *parent = nullptr);

    // The position after the last event.
    quint64 head() const { return m_base + quint64(m_lines.size()); }
    // The journal from pos (at least the oldest reader's place) to its head.
    QByteArrayView from(quint64 pos) const;

    // From now on the reader is at head() and gets every event.
    void addReader(JournalReader &reader);
    void removeReader(JournalReader &reader);
    int readerCount() const { return int(m_readers.size()); }

private:
    void eventPublished(const Event &event, quint64 seq);
    void fanOut();
    void trim();

    EventStream &m_events;
    QList<JournalReader *> m_readers;
    quint64 m_removals = 0;
    QMetaObject::Connection m_eventsConnection;
    QByteArray m_lines; // events as lines, from m_base on
    quint64 m_base = 0;
    quint64 m_fannedOut = 0;     // head at the last fan-out
    qsizetype m_fanOutStart = 0; // the reader whose turn is first
    bool m_fanOutQueued = false;
};

} // namespace keypad
