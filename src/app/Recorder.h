// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// --record: every event of the running simulator as one line of JSON in a
// file, the same names and fields as the control channel's watch, each with
// "t_us" (microseconds since start) and "seq". The first line, "record", says
// which version wrote it and how the simulator was started. The lines of one
// pass of the event loop (a burst's hundreds of events) go out together,
// whole, in one write(2) as the loop takes its next turn, before it waits for
// anything; nothing is held longer. So a run that is killed leaves a file of
// whole lines up to the pass it died in; at most the last is cut short, when
// the kill came in the middle of a write, and --replay passes over that one.
// A disk that is full ends the transcript at its last whole line, said once
// on standard error; the simulator runs on.
//
//   EventStream -> Recorder -> FILE
#pragma once

#include "EventStream.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <memory>

#include <sys/stat.h>

namespace keypad {

class Recorder : public QObject {
    Q_OBJECT
public:
    // Replaces the regular file at path (see platform/RegularFile.h), never
    // the one being replayed, and writes the first line: "record" with the
    // header's fields. Null with *error set when the file cannot be had.
    static std::unique_ptr<Recorder> open(const QString &path, EventStream &stream, const QJsonObject &header,
                                          const struct stat *replayed, QString *error);
    ~Recorder() override;

private:
    Recorder(int fd, const QString &path, EventStream &stream);
    void write(const QByteArray &line);
    void flush();

    int m_fd;
    QString m_path;
    off_t m_size = 0; // of the whole lines written
    bool m_ended = false;
    QByteArray m_pending; // whole lines of this pass, not written yet
    bool m_flushQueued = false;
    QMetaObject::Connection m_connection;
};

// An event as the transcript has it: the watch line with "t_us", as
// QJsonDocument's compact form writes it, without the newline.
QByteArray recordLine(const Event &event, quint64 seq, qint64 tUs);

} // namespace keypad
