// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The settings of a serial line: the terminal's own (2400 baud, 8 data bits,
// no parity, 1 stop bit, no flow control: the one home of that fact) and a
// host's, as far as the line lets the simulator see them. A field the line
// cannot tell is empty, never guessed.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace keypad {

enum class Parity { None, Even, Odd, Mark, Space };
enum class FlowControl { None, RtsCts, XonXoff };

struct LineSettings {
    std::optional<int> baud;
    std::optional<int> dataBits;
    std::optional<Parity> parity;
    std::optional<int> stopBits;
    std::optional<FlowControl> flow;

    friend bool operator==(const LineSettings &, const LineSettings &) = default;
};

inline constexpr LineSettings kTerminalLine{2400, 8, Parity::None, 1, FlowControl::None};

// Bits on the wire for one character: start, data, parity, stop.
constexpr int bitsPerCharacter(const LineSettings &s)
{
    return 1 + s.dataBits.value_or(8) + (s.parity.value_or(Parity::None) != Parity::None ? 1 : 0)
           + s.stopBits.value_or(1);
}

// Nanoseconds one character takes on the terminal's line (ten bit times).
inline constexpr qint64 kCharacterNs = 1'000'000'000LL * bitsPerCharacter(kTerminalLine) / *kTerminalLine.baud;

// true: every field is known and equal to the other's; false: a known field
// differs; empty: none differs, but some cannot be told.
std::optional<bool> settingsMatch(const LineSettings &host, const LineSettings &terminal = kTerminalLine);

// "2400 8N1", with "?" for what cannot be told ("9600 ?N1"); flow control is
// named when there is any ("2400 8N1 rtscts").
QString describeSettings(const LineSettings &s);

// {"baud":..,"data_bits":..,"parity":"none"|"even"|"odd"|"mark"|"space",
//  "stop_bits":..,"flow":"none"|"rtscts"|"xonxoff"}, null for what is unknown.
QJsonObject settingsToJson(const LineSettings &s);

// The settings back from settingsToJson's object; empty for anything else (null).
std::optional<LineSettings> settingsFromJson(const QJsonValue &json);

QString parityName(Parity p);
QString flowName(FlowControl f);

// "host at 9600 ??1, terminal at 2400 8N1": both sides, for a report of bytes
// lost to the difference.
QString settingsAgainstTerminal(const LineSettings &host, const LineSettings &terminal = kTerminalLine);

// One plain sentence on the host's settings against the terminal's, for the
// trace and the window. kind: the line's kind; on a "virtual" line it says
// why some fields cannot be told, on an "rfc2217" one that the host has not
// told them yet. hostOpen: false when nobody holds the line.
QString settingsVerdict(QStringView kind, std::optional<bool> hostOpen, const std::optional<LineSettings> &host);

} // namespace keypad
