// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// A recorded transcript (--record's JSON Lines) as --replay uses it: the key
// presses to play and when, and what the host sent, as one stream of bytes;
// and the check of a live host's bytes against that stream, byte by byte,
// however they come in chunks.
//
//   transcript, in chunks -> TranscriptReader -> presses to play, the host's bytes
//   host bytes now -> HostBytesCheck -> complete, or the first difference
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

namespace keypad {

struct ReplayScript {
    struct Press {
        qint64 tUs;
        int key; // 0 to 11, KeyCodeTable's order
    };
    // Where one "received" event's bytes begin in hostBytes.
    struct Chunk {
        qint64 tUs;
        qsizetype offset;
    };

    QJsonObject header; // the first line's fields
    std::vector<Press> presses;
    QByteArray hostBytes;
    std::vector<Chunk> chunks;
    qint64 endUs = 0; // the last line's time
    // The time of the host's first byte, when it came before the first press:
    // the presses were answers to the host, so they are timed from it.
    std::optional<qint64> hostStartUs;
    // The number of a last line that was cut off, passed over: a run killed
    // in the middle of a long line's write leaves part of it.
    std::optional<qsizetype> cutOffLine;

    // When the byte at offset came in the recording (the last byte's time
    // for an offset past the end; the end for none at all).
    qint64 timeOfByte(qsizetype offset) const;
};

// A transcript taken a line at a time, as it is read, so that only the line
// at hand is held, never the whole text. A last line without its newline that
// is no JSON object is the part of a line its run was killed in writing: it
// is passed over (cutOffLine).
class TranscriptReader {
public:
    // The longest line taken, its newline not counted: far more than any line
    // --record writes (the most a "received" event holds is one read's bytes,
    // the first line the options the run was given), and little enough to
    // hold a line of it in memory.
    static constexpr qsizetype kMaxLineBytes = 16 << 20;

    // The transcript's next bytes, in chunks of any size. False, with *error
    // naming the line at fault, at the first bad line; nothing more is taken.
    bool feed(QByteArrayView bytes, QString *error);
    // At the end of the transcript: the script, or nothing with *error.
    std::optional<ReplayScript> finish(QString *error);

private:
    bool fail(const QString &why, QString *error);
    bool take(QByteArrayView line, bool last, QString *error);

    ReplayScript m_script;
    QByteArray m_partial; // the line being read, so far
    qsizetype m_lineNumber = 0;
    qint64 m_lastUs = 0;
    bool m_failed = false;
};

// The transcript in text, or nothing with *error naming the line at fault.
std::optional<ReplayScript> parseTranscript(QByteArrayView text, QString *error);

class HostBytesCheck {
public:
    // Bytes shown on each side of a difference.
    static constexpr qsizetype kShown = 16;

    explicit HostBytesCheck(QByteArray expected) : m_expected(std::move(expected)) {}

    // Bytes from the host as they came, at tUs.
    void feed(QByteArrayView bytes, qint64 tUs);

    // Everything expected came, and nothing else.
    bool complete() const { return !m_difference && m_matched == m_expected.size(); }
    // A byte differed, or one more came than expected: no later byte can mend it.
    bool differs() const { return m_difference.has_value(); }
    qsizetype received() const { return m_received; }

    struct Difference {
        qsizetype offset;
        QByteArray expected;              // from offset on, at most kShown
        QByteArray received;              // the same; empty when nothing came
        std::optional<qint64> receivedUs; // when the first of them came
    };
    // The first difference, a shortfall counting as one at the first byte
    // missing; nothing when complete.
    std::optional<Difference> difference() const;

private:
    QByteArray m_expected;
    qsizetype m_matched = 0;
    qsizetype m_received = 0;
    std::optional<Difference> m_difference;
};

// The difference as one sentence for people: where, when in the recording,
// what was expected and what came instead.
QString differenceText(const ReplayScript &script, const HostBytesCheck::Difference &difference);

} // namespace keypad
