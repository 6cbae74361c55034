// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Bytes a line could not carry, as the line reports them and as the state
// counts them: "dropped" (nobody there to receive them: no host holds the
// line, or the cable is pulled) and "line_error" (lost between mismatched line settings). The events
// are made here and counted here, so that the two cannot drift apart.
#pragma once

#include "Event.h"

#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

#include <array>

namespace keypad {

enum class LineDirection { Rx, Tx }; // Rx: from the host to the panel; Tx: from the panel to the host

inline constexpr char kNoHost[] = "no host";
inline constexpr char kUnplugged[] = "unplugged";    // into a cable pulled on purpose
inline constexpr char kPortClosed[] = "port closed"; // the network line's host, while no line is open

// {"event":"dropped","direction":"tx","bytes":"05","reason":"no host"}
Event droppedEvent(LineDirection direction, QByteArrayView bytes, const QString &reason);
// {"event":"line_error","direction":"rx","bytes":4,"reason":"host at 9600 ??1, terminal at 2400 8N1"}
Event lineErrorEvent(LineDirection direction, qint64 count, const QString &reason);

// Bytes lost so far, by event and direction.
class LineLossCounters {
public:
    // Counts the bytes of a "dropped" or "line_error" event; other events leave it as it is.
    void count(const Event &event);
    qint64 dropped(LineDirection d) const { return m_dropped[int(d)]; }
    qint64 lineErrors(LineDirection d) const { return m_lineErrors[int(d)]; }
    // {"dropped": {"rx": N, "tx": N}, "line_error": {"rx": N, "tx": N}}, in bytes.
    QJsonObject toJson() const;

    friend bool operator==(const LineLossCounters &, const LineLossCounters &) = default;

private:
    std::array<qint64, 2> m_dropped{};
    std::array<qint64, 2> m_lineErrors{};
};

} // namespace keypad
