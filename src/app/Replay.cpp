// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Replay.h"

#include "ControlSession.h"
#include "EventStream.h"

#include "platform/RegularFile.h"

#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace keypad {
namespace {

// A recorded span at speed, in microseconds here. Held far below qint64's
// end, so that sums of such times with the settle time cannot overflow: a
// transcript's times are as the file says, and the slowest speed stretches
// them a thousandfold.
qint64 scaledUs(qint64 recordedUs, double speed)
{
    constexpr double kFarthestUs = 1e17; // some three thousand years
    return qint64(std::llround(std::clamp(double(recordedUs) / speed, -kFarthestUs, kFarthestUs)));
}

} // namespace

std::optional<ReplayScript> readTranscript(const QString &path, struct stat *file, QString *error)
{
    const int fd = openToRead(path, file, error);
    if (fd < 0)
        return std::nullopt;
    TranscriptReader reader;
    QString why;
    QByteArray chunk(64 * 1024, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), size_t(chunk.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            why = QStringLiteral("cannot read it: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        if (n <= 0 || !reader.feed(QByteArrayView(chunk).first(n), &why))
            break;
    }
    ::close(fd);
    std::optional<ReplayScript> script = why.isEmpty() ? reader.finish(&why) : std::nullopt;
    if (!script) {
        *error = path + QStringLiteral(": ") + why;
    } else if (script->cutOffLine) {
        std::fprintf(stderr,
                     "keypad-sim: --replay: %s: line %lld is cut off (its run ended while writing it); "
                     "replaying the lines before it\n",
                     qPrintable(path), static_cast<long long>(*script->cutOffLine));
    }
    return script;
}

Replay::Replay(ReplayScript script, double speed, ControlSession &session, EventStream &stream, QObject *parent,
               int settleMs)
    : QObject(parent), m_script(std::move(script)), m_speed(speed), m_settleUs(settleMs * 1000LL), m_session(session),
      m_stream(stream), m_check(m_script.hostBytes)
{
    if (m_script.hostStartUs) {
        m_originRecordedUs = *m_script.hostStartUs;
        // Until the host's first byte, as if it came when it did in the recording.
        m_originUs = scaledUs(m_originRecordedUs, m_speed);
    } else {
        m_hostStarted = true;
    }
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &Replay::step);
    connect(&m_stream, &EventStream::published, this, [this](const Event &event, quint64, qint64 tUs) {
        if (qstrcmp(event.name, "received") == 0 && event.bytes)
            hostSent(*event.bytes, tUs);
    });
    m_timer.start(0);
}

qint64 Replay::hereUs(qint64 recordedUs) const
{
    return m_originUs + scaledUs(recordedUs - m_originRecordedUs, m_speed);
}

void Replay::hostSent(QByteArrayView bytes, qint64 tUs)
{
    if (m_over)
        return;
    m_check.feed(bytes, tUs);
    if (!m_hostStarted) {
        m_hostStarted = true;
        m_originUs = tUs;
    }
    // Called inside the handler that took the bytes: a press must wait for
    // the next pass of the event loop.
    m_timer.start(0);
}

void Replay::step()
{
    if (m_over)
        return;
    const qint64 now = m_stream.elapsedUs();
    const auto &presses = m_script.presses;
    while (m_hostStarted && m_next < presses.size() && hereUs(presses[m_next].tUs) <= now)
        m_session.press(presses[m_next++].key); // an error it meets shows in the box, as for a click
    const qint64 endUs = hereUs(m_script.endUs);
    qint64 wakeUs = endUs;
    if (now >= endUs) {
        if (m_check.complete() || m_check.differs() || now >= endUs + m_settleUs)
            return end();
        wakeUs = endUs + m_settleUs; // or sooner, when the host's bytes come
    } else if (m_hostStarted && m_next < presses.size()) {
        wakeUs = std::min(wakeUs, hereUs(presses[m_next].tUs));
    }
    m_timer.start(int(std::min<qint64>((wakeUs - now + 999) / 1000, std::numeric_limits<int>::max())));
}

void Replay::end()
{
    m_over = true;
    m_timer.stop();
    const std::optional<HostBytesCheck::Difference> difference = m_check.difference();
    if (difference) {
        std::fprintf(stderr, "keypad-sim: replay: %s\n", qPrintable(differenceText(m_script, *difference)));
    } else {
        std::fprintf(stderr, "keypad-sim: replay: the host's %lld bytes matched the recording\n",
                     static_cast<long long>(m_check.received()));
    }
    emit over(difference ? 1 : 0);
}

} // namespace keypad
