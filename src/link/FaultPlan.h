// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The faults a host's test asked for, active together, and what they do to
// each byte and key press. Pure and deterministic: the decisions depend on the
// seed and on the sequence of bytes and presses only, never on time, so the
// same seed and the same host give the same faults. The line wrapper that
// applies them is a thin shell: for each byte it asks for a verdict, applies
// it (drop, flip, double, hold back), runs the outages' timers and publishes
// the events; nothing here knows a clock or a device.
//
//   host byte, as it comes off the host's side ──▶ judgeHostByte
//       freeze and unplug count it towards their `after`;
//       drop, corrupt, duplicate (rx) strike it on the line
//   panel byte, as the panel writes it ──▶ judgePanelByte
//       no_reply and reply_delay act at the terminal, on each reply: "$"
//       then "O", "K" (key codes are 00-0B, never "$"); a withheld reply
//       never reaches the line;
//       drop, corrupt, duplicate (tx) strike what does reach it
//   key press, before its code is written ──▶ judgePress: bounce
//
// A fault with direction both acts on each direction on its own: its own
// `after`, `every`, `count` and random stream per direction, so that its
// decisions never hang on how the two directions interleave in time. When
// several faults strike one byte a loss wins and the others are not taken;
// otherwise the first corrupt in the plan flips it, the first duplicate
// doubles it, the first reply_delay delays it. A fault not taken keeps its
// `count`, but it has seen the byte all the same.
//
// Each fault taken comes with its "fault" event: kind, index (its place in
// the plan), direction, byte (hex), offset (the byte's place in what its
// sender has sent since start, from 0; for bounce: press, the press's), and
// bit for corrupt, ms for reply_delay (jitter included), freeze and unplug.
// An outage that begins when added has no byte: byte and offset are null.
#pragma once

#include "Event.h"
#include "Fault.h"
#include "FaultRandom.h"

#include <QJsonObject>
#include <QList>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace keypad {

// A freeze or unplug that begins now and lasts ms.
struct Outage {
    FaultKind kind;
    int ms;
    int index; // the fault's place in the plan
};

struct ByteVerdict {
    bool lost = false;     // dropped on the line, or a withheld reply
    int flipBit = -1;      // 0-7: arrives with this bit flipped
    bool doubled = false;  // arrives twice
    int delayMs = 0;       // part of a delayed reply: leaves this much later
    QList<Outage> outages; // begin once this byte is through
    QList<Event> events;   // one "fault" event per fault taken

    std::uint8_t arriving(std::uint8_t sent) const { return flipBit < 0 ? sent : std::uint8_t(sent ^ (1u << flipBit)); }
    int copies() const { return lost ? 0 : doubled ? 2 : 1; }
};

struct PressVerdict {
    bool bounced = false; // the key's code goes out twice
    QList<Event> events;
};

struct AddResult {
    QString error;         // empty: added
    QList<Outage> outages; // a freeze or unplug without `after` begins at once
    QList<Event> events;
};

class FaultPlan {
public:
    static constexpr int kMaxFaults = 64;

    explicit FaultPlan(quint32 seed) : m_seed(seed) {}
    // A seed nobody chose, for a run without --seed.
    static quint32 freshSeed();

    // Adds the fault after the others, or refuses (and changes nothing) when
    // the plan is full or the fault is not one FaultParser would make. A
    // fault's random streams come from its place in the plan.
    AddResult add(const Fault &fault);
    // Removes every fault. The seed and the counters of faults taken stay:
    // they tell what happened in this run.
    void clear();

    ByteVerdict judgeHostByte(std::uint8_t byte);
    ByteVerdict judgePanelByte(std::uint8_t byte);
    PressVerdict judgePress(std::uint8_t code);
    // Bytes and presses that went by unjudged while the plan held no faults
    // (a line spares itself the calls then): counted all the same, so that
    // offsets stay counted from the start. No reply is ever under way then.
    void passHostBytes(qint64 n) { m_offsets[kHostBytes] += n; }
    void passPanelBytes(qint64 bytes, qint64 presses)
    {
        m_offsets[kPanelBytes] += bytes;
        m_offsets[kPresses] += presses;
    }

    quint32 seed() const { return m_seed; }
    int size() const { return int(m_faults.size()); }
    const Fault &fault(int index) const { return m_faults[std::size_t(index)].fault; }
    // Faults taken by one fault of the plan, and by kind over the whole run.
    qint64 taken(int index) const;
    qint64 counter(FaultKind kind) const { return m_counters[std::size_t(kind)]; }
    // Will never strike again: its count is used up, or its outage began.
    bool spent(int index) const;

    // {"seed": N, "faults": [{...the fault, "index", "taken", "spent"}],
    //  "counters": {"no_reply": N, ... every kind},
    //  "seen": {"rx": N, "tx": N, "presses": N}}: seen, the bytes and presses
    //  so far, tells a host's test when all it sent has been judged.
    // Kept from the last call while nothing in it changed: a host's tests
    // ask for the state far more often than the plan changes.
    QJsonObject toJson() const;

private:
    enum Stream { kHostBytes, kPanelBytes, kPresses, kStreamCount };

    // One fault's view of one stream.
    struct Lane {
        FaultRandom random;
        qint64 afterLeft;
        qint64 seen = 0; // bytes considered once `after` was through, for `every`
        qint64 taken = 0;
    };

    struct Entry {
        Fault fault;
        std::array<std::optional<Lane>, kStreamCount> lanes;
    };

    // Asked of every fault for every byte: a plain bool and the draw beside
    // it, which the compiler keeps in registers (an optional goes through
    // memory, at a cost that shows in a burst).
    static bool consider(Lane &lane, const Fault &fault, std::uint64_t &draw);
    void take(Entry &entry, Lane &lane);
    void beginOutage(int index, std::optional<std::uint8_t> byte, std::optional<qint64> offset, QList<Outage> &outages,
                     QList<Event> &events);
    void countTowardsOutages(std::uint8_t byte, qint64 offset, ByteVerdict &verdict);
    bool followReply(std::uint8_t byte, ByteVerdict &verdict);
    void strikeReply(std::uint8_t byte, qint64 offset, bool start, ByteVerdict &verdict);
    void strikeLine(Stream stream, std::uint8_t byte, qint64 offset, ByteVerdict &verdict);
    Event faultEvent(int index, const char *direction, std::optional<std::uint8_t> byte, std::optional<qint64> offset,
                     const char *offsetName = "offset") const;

    quint32 m_seed;
    std::vector<Entry> m_faults;
    std::array<qint64, kFaultKindCount> m_counters{};
    std::array<qint64, kStreamCount> m_offsets{}; // bytes and presses seen since start, per stream
    // The reply the panel is writing: the place of its next byte in "$OK"
    // (0: none under way) and what the terminal does with it.
    int m_replyNext = 0;
    bool m_replyWithheld = false;
    int m_replyDelayMs = 0;

    // What toJson wrote last, and what it wrote it from.
    struct Shown {
        quint64 edits;
        std::array<qint64, kFaultKindCount> counters;
        std::array<qint64, kStreamCount> offsets;
        std::vector<std::pair<qint64, bool>> faults; // taken, spent
        QJsonObject json;
    };
    quint64 m_edits = 0; // faults added and plans cleared
    mutable std::optional<Shown> m_shown;
};

} // namespace keypad
