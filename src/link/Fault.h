// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// One planned fault: what goes wrong, on which bytes, how often and for how
// long. A host's test asks for faults on the command line
// (KIND[:FIELD=VALUE,...], see FaultParser.h) or over the control channel (a
// JSON object with the same names); the plan (FaultPlan.h) decides, byte by
// byte, where each one strikes.
//
//   no_reply     count                        replies "$OK" withheld
//   reply_delay  ms [jitter_ms]               replies "$OK" sent later
//   drop         direction, probability|every bytes lost on the line
//   corrupt      direction, probability|every one bit of a byte flipped
//   duplicate    direction, probability|every a byte arrives twice
//   bounce       probability                  a key press sends its code twice
//   freeze       ms                           the terminal busy for a while
//   unplug       ms                           the line gone for a while
//
// Every kind takes `after` N (wait for N more bytes, or presses for bounce)
// and, except freeze and unplug which happen once, `count` M (stop after M).
#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

namespace keypad {

enum class FaultKind : std::uint8_t { NoReply, ReplyDelay, Drop, Corrupt, Duplicate, Bounce, Freeze, Unplug };
inline constexpr int kFaultKindCount = 8;

// rx: host to terminal; tx: terminal to host.
enum class FaultDirection : std::uint8_t { Rx, Tx, Both };

inline constexpr int kMaxFaultMs = 3600 * 1000; // an hour: longer is a typing error, not a test
inline constexpr int kMaxFaultNumber = 2147483647;

struct Fault {
    FaultKind kind = FaultKind::Drop;
    // Set by the user for drop, corrupt and duplicate; the others act where
    // their kind says (replies and presses tx, freeze and unplug both).
    FaultDirection direction = FaultDirection::Both;
    std::optional<double> probability; // a chance per byte or press, 0..1
    std::optional<int> every;          // or every Nth byte
    int ms = 0;                        // reply_delay, freeze, unplug
    int jitterMs = 0;                  // reply_delay: up to this much more, at random
    int after = 0;
    std::optional<int> count; // none: no limit

    friend bool operator==(const Fault &, const Fault &) = default;
};

// Whether the user chooses the direction (drop, corrupt, duplicate).
constexpr bool hasDirectionField(FaultKind kind)
{
    return kind == FaultKind::Drop || kind == FaultKind::Corrupt || kind == FaultKind::Duplicate;
}

// Freeze and unplug begin once and last a while; the others strike bytes.
constexpr bool isOutage(FaultKind kind) { return kind == FaultKind::Freeze || kind == FaultKind::Unplug; }

// "no_reply", "drop", ...; empty when the text names no kind.
QString faultKindName(FaultKind kind);
std::optional<FaultKind> faultKindFromName(QStringView name);
QString faultDirectionName(FaultDirection direction);

// The fault's own fields under their names: every field its kind takes,
// `count` only when there is a limit, and of probability and every the one
// given. FaultParser reads both forms back to the same fault.
QJsonObject faultToJson(const Fault &fault);
// The command-line form: "drop:direction=rx,every=3,after=0".
QString faultToText(const Fault &fault);

} // namespace keypad
