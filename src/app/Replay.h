// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// --replay: plays the key presses of a recorded transcript against a live
// host, through the same session press as the control channel, and checks
// what the host sends against what it sent in the recording (see
// link/ReplayScript.h). The presses keep their recorded times, scaled by
// the speed; when the host spoke first in the recording, they are timed
// from the host's first byte in both runs, since a host does not start at
// the same moment twice. At the recording's end the replay is over: the
// host's bytes matched, or the first difference is said. A host that is
// still short of the recorded bytes then has kSettleMs more to finish.
//
//   timer -> ControlSession::press ......... host
//   EventStream "received" -> HostBytesCheck <-'
#pragma once

#include "link/ReplayScript.h"

#include <QObject>
#include <QTimer>

#include <optional>

#include <sys/stat.h>

namespace keypad {

class ControlSession;
class EventStream;

// The transcript at path, read as a stream (see TranscriptReader), from a
// regular file only (see platform/RegularFile.h); *file is what was read.
// Nothing, with *error naming the file, when it cannot be had.
std::optional<ReplayScript> readTranscript(const QString &path, struct stat *file, QString *error);

class Replay : public QObject {
    Q_OBJECT
public:
    static constexpr int kSettleMs = 5000;
    // The speeds a replay takes: a thousand times as slow to a thousand
    // times as fast.
    static constexpr double kSlowest = 0.001;
    static constexpr double kFastest = 1000;

    // speed: 2 plays twice as fast, 0.5 half as fast. settleMs: how long
    // past the end a host short of the recorded bytes may take.
    Replay(ReplayScript script, double speed, ControlSession &session, EventStream &stream, QObject *parent = nullptr,
           int settleMs = kSettleMs);

    bool isOver() const { return m_over; }

signals:
    // 0: the host's bytes matched; 1: they did not (the difference was said).
    void over(int exitCode);

private:
    void hostSent(QByteArrayView bytes, qint64 tUs);
    void step();
    void end();
    // The time here, on the stream's clock, of a time in the recording.
    qint64 hereUs(qint64 recordedUs) const;

    ReplayScript m_script;
    double m_speed;
    qint64 m_settleUs;
    ControlSession &m_session;
    EventStream &m_stream;
    HostBytesCheck m_check;
    QTimer m_timer;
    qint64 m_originRecordedUs = 0; // the recording's moment that presses are timed from
    qint64 m_originUs = 0;         // the same moment here
    bool m_hostStarted = false;
    std::size_t m_next = 0; // the next press to play
    bool m_over = false;
};

} // namespace keypad
