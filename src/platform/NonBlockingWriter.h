// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Lines of text to a descriptor whose reader may be slow, stopped or gone
// (the standard error of a process nobody drains, a pipe whose reader has
// exited), written without ever blocking the event loop. What the reader has
// not taken yet waits in a bounded backlog; a line that does not fit is
// dropped and counted, and the count is written where the lines are missing
// as soon as there is room again. A reader that has gone (EPIPE) or a
// descriptor that fails ends this output for good; the program runs on.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;

namespace keypad {

class NonBlockingWriter : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kBacklog = 64 * 1024;

    // fd is not taken over: it stays open and unchanged. Where its file
    // description may be shared with other processes (a terminal, a pipe),
    // the writer opens one of its own to make non-blocking. droppedNote is
    // the line that says how many lines went missing, with %1 for the count.
    NonBlockingWriter(int fd, QString droppedNote, qsizetype backlog = kBacklog, QObject *parent = nullptr);
    ~NonBlockingWriter() override; // a last try, still without blocking, for what waits

    // Queues one line (without its newline) and writes what the reader takes now.
    void writeLine(QByteArrayView line);

    bool isEnded() const { return m_ended; }
    quint64 droppedLines() const { return m_droppedTotal; }

signals:
    void ended();

private:
    enum class Mode {
        Plain,  // a file: the disk takes everything
        Own,    // our own non-blocking file description
        Socket, // send() is non-blocking per call
        Polled, // a shared description we must not change: small writes when poll says there is room
    };

    bool append(QByteArrayView line); // false when it does not fit
    void flush();
    qint64 writeSome(const char *data, qsizetype size);
    void end();

    int m_fd = -1;
    bool m_ownFd = false;
    Mode m_mode = Mode::Plain;
    QString m_droppedNote;
    qsizetype m_backlog;
    QByteArray m_pending;
    quint64 m_dropped = 0; // since the last note
    quint64 m_droppedTotal = 0;
    bool m_ended = false;
    QSocketNotifier *m_writable = nullptr;
};

} // namespace keypad
