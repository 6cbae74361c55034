// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// --record: every event of the running simulator as one line of JSON in a
// file, the same names and fields as the control channel's watch, each with
// "t_us" (microseconds since start) and "seq". The first line, "record", says
// which version wrote it and how the simulator was started.
//
// The file is written by a thread of the recorder's own, so that turning a
// burst into text and the kernel's copy of it into the page cache are not
// done on the event loop, where they held up the next read of the line. The
// loop hands over the events of one pass (a burst's hundreds) as it is
// about to wait for more; the writer writes them, in order, whole lines in
// one write(2).
// Nothing is held longer than it takes, so a run that is killed leaves a file
// of whole lines; at most the last is cut short, when the kill came in the
// middle of a write, and --replay passes over that one. A clean end (a
// signal that ends the program, the window closed, quit) writes everything
// before the program ends.
//
// A disk slower than the line holds the loop back rather than lose lines:
// once kQueuedBytes of events wait for the writer, the loop waits for room.
// A disk that is full, a file size limit, or any write error ends the
// transcript at its last whole line, said once on standard error; the
// simulator runs on.
//
// The recorder takes events from the moment it is made, but the file is
// opened (and an old transcript there emptied) only when start() is called,
// once everything else the run needs has been had: a start that fails leaves
// the file as it was. While a run records into a file it holds a lock on it,
// and another run refuses the file rather than empty it under the first.
//
//   EventStream -> Recorder -(pass)-> writer thread -> FILE
#pragma once

#include "EventStream.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace keypad {

class Recorder : public QObject {
    Q_OBJECT
public:
    // What may wait for the writer or be in its hands, counted as the events'
    // own bytes and a line's worth for the rest of each: the memory a slow
    // disk can take is a small multiple of this (the text is twice the bytes).
    static constexpr qsizetype kQueuedBytes = 16 << 20;

    // Takes the stream's events from now on, the first line ("record", with
    // the header's fields) at this moment; they wait for start().
    Recorder(EventStream &stream, const QJsonObject &header);
    // Replaces the regular file at path (see platform/RegularFile.h), never
    // the one being replayed, and writes what was taken so far, and from then
    // on every event. False with *error set, and the file as it was, when it
    // cannot be had.
    bool start(const QString &path, const struct stat *replayed, QString *error);
    // Writes whatever is still to be written, then closes the file.
    ~Recorder() override;

private:
    struct Entry {
        Event event;
        quint64 seq;
        qint64 tUs;
    };

    // On the event loop.
    void take(const Event &event, quint64 seq, qint64 tUs);
    void handOver();
    // On the writer.
    void run();
    void writeOut(const std::vector<Entry> &entries);
    void end(int why, qsizetype written); // of m_text, when the write failed

    int m_fd = -1; // until start()
    QString m_path;
    QMetaObject::Connection m_connection;

    // The event loop's.
    std::vector<Entry> m_pass; // this pass's events, not handed over yet (before start(), all of them)
    qsizetype m_passBytes = 0;

    // Shared, under m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_work; // for the writer: events, or the end
    std::condition_variable m_room; // for the loop: the writer took some
    std::vector<Entry> m_queue;
    qsizetype m_queuedBytes = 0;
    bool m_stopping = false;

    std::atomic<bool> m_ended{false}; // the transcript was cut short; nothing more is written

    // The writer's.
    off_t m_size = 0;  // of the whole lines written
    QByteArray m_text; // the lines of one write, kept between writes

    std::thread m_writer; // last: it starts once everything above is there
};

} // namespace keypad
