// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "FaultPlan.h"

#include "FaultParser.h"
#include "Hex.h"
#include "PanelEngine.h"

#include <QJsonArray>
#include <QRandomGenerator>

namespace keypad {

quint32 FaultPlan::freshSeed() { return QRandomGenerator::system()->generate(); }

AddResult FaultPlan::add(const Fault &fault)
{
    AddResult result;
    if (size() >= kMaxFaults) {
        result.error =
            QStringLiteral("fault: the plan holds %1 faults, the most it takes; clear it first").arg(kMaxFaults);
        return result;
    }
    // Only a fault the parser would make: the decisions rely on its rules.
    const Parsed<Fault> checked = faultFromJson(faultToJson(fault));
    if (checked.value != fault) {
        result.error = checked.value ? QStringLiteral("fault: fields its kind does not take") : checked.error;
        return result;
    }
    const int index = size();
    ++m_edits;
    Entry entry{fault, {}};
    auto watch = [&](Stream stream) { entry.lanes[stream] = Lane{FaultRandom(m_seed, index, stream), fault.after}; };
    switch (fault.kind) {
    case FaultKind::NoReply:
    case FaultKind::ReplyDelay: watch(kPanelBytes); break;
    case FaultKind::Bounce: watch(kPresses); break;
    case FaultKind::Freeze:
    case FaultKind::Unplug: watch(kHostBytes); break;
    case FaultKind::Drop:
    case FaultKind::Corrupt:
    case FaultKind::Duplicate:
        if (fault.direction != FaultDirection::Tx)
            watch(kHostBytes);
        if (fault.direction != FaultDirection::Rx)
            watch(kPanelBytes);
        break;
    }
    m_faults.push_back(entry);

    if (isOutage(fault.kind) && fault.after == 0)
        beginOutage(index, std::nullopt, std::nullopt, result.outages, result.events);
    return result;
}

void FaultPlan::beginOutage(int index, std::optional<std::uint8_t> byte, std::optional<qint64> offset,
                            QList<Outage> &outages, QList<Event> &events)
{
    Entry &entry = m_faults[std::size_t(index)];
    take(entry, *entry.lanes[kHostBytes]);
    outages.append({entry.fault.kind, entry.fault.ms, index});
    Event event = faultEvent(index, "both", byte, offset);
    event.fields.insert("ms", entry.fault.ms);
    events.append(event);
}

void FaultPlan::clear()
{
    m_faults.clear();
    ++m_edits;
}

qint64 FaultPlan::taken(int index) const
{
    qint64 sum = 0;
    for (const auto &lane : m_faults[std::size_t(index)].lanes)
        sum += lane ? lane->taken : 0;
    return sum;
}

bool FaultPlan::spent(int index) const
{
    const Entry &entry = m_faults[std::size_t(index)];
    const std::optional<int> limit = isOutage(entry.fault.kind) ? std::optional<int>(1) : entry.fault.count;
    if (!limit)
        return false;
    for (const auto &lane : entry.lanes) {
        if (lane && lane->taken < *limit)
            return false;
    }
    return true;
}

// One more byte or press in the lane's stream. Whether the fault strikes it,
// with the lane's draw; not while it waits out `after`, when it lets this one
// pass, or when its count is used up.
bool FaultPlan::consider(Lane &lane, const Fault &fault, std::uint64_t &draw)
{
    if (fault.count && lane.taken >= *fault.count)
        return false;
    if (lane.afterLeft > 0) {
        --lane.afterLeft;
        return false;
    }
    draw = lane.random.next();
    if (fault.every)
        return ++lane.seen % *fault.every == 0;
    if (fault.probability)
        return FaultRandom::unit(draw) < *fault.probability;
    return true; // the reply faults strike every reply
}

void FaultPlan::take(Entry &entry, Lane &lane)
{
    ++lane.taken;
    ++m_counters[std::size_t(entry.fault.kind)];
}

Event FaultPlan::faultEvent(int index, const char *direction, std::optional<std::uint8_t> byte,
                            std::optional<qint64> offset, const char *offsetName) const
{
    const char b = char(byte.value_or(0));
    return {"fault",
            {{"kind", faultKindName(fault(index).kind)},
             {"index", index},
             {"direction", QLatin1String(direction)},
             {"byte", byte ? QJsonValue(hexBytes(QByteArrayView(&b, 1))) : QJsonValue()},
             {QLatin1String(offsetName), offset ? QJsonValue(*offset) : QJsonValue()}}};
}

ByteVerdict FaultPlan::judgeHostByte(std::uint8_t byte)
{
    ByteVerdict verdict;
    const qint64 offset = m_offsets[kHostBytes]++;
    if (m_faults.empty())
        return verdict;
    countTowardsOutages(byte, offset, verdict);
    strikeLine(kHostBytes, byte, offset, verdict);
    return verdict;
}

ByteVerdict FaultPlan::judgePanelByte(std::uint8_t byte)
{
    ByteVerdict verdict;
    const qint64 offset = m_offsets[kPanelBytes]++;
    const bool start = followReply(byte, verdict);
    if (m_faults.empty())
        return verdict;
    strikeReply(byte, offset, start, verdict);
    if (!verdict.lost)
        strikeLine(kPanelBytes, byte, offset, verdict);
    return verdict;
}

PressVerdict FaultPlan::judgePress(std::uint8_t code)
{
    PressVerdict verdict;
    const qint64 press = m_offsets[kPresses]++;
    for (std::size_t i = 0; i < m_faults.size(); ++i) {
        Entry &entry = m_faults[i];
        std::uint64_t draw = 0;
        if (entry.fault.kind != FaultKind::Bounce || !consider(*entry.lanes[kPresses], entry.fault, draw))
            continue;
        if (verdict.bounced)
            continue;
        verdict.bounced = true;
        take(entry, *entry.lanes[kPresses]);
        verdict.events.append(faultEvent(int(i), "tx", code, press, "press"));
    }
    return verdict;
}

void FaultPlan::countTowardsOutages(std::uint8_t byte, qint64 offset, ByteVerdict &verdict)
{
    for (std::size_t i = 0; i < m_faults.size(); ++i) {
        Entry &entry = m_faults[i];
        if (!isOutage(entry.fault.kind))
            continue;
        Lane &lane = *entry.lanes[kHostBytes];
        if (lane.afterLeft > 0 && --lane.afterLeft == 0)
            beginOutage(int(i), byte, offset, verdict.outages, verdict.events);
    }
}

// Follows the reply the panel writes. A byte that continues one shares its
// fate; true when this byte begins a new one.
bool FaultPlan::followReply(std::uint8_t byte, ByteVerdict &verdict)
{
    if (m_replyNext > 0 && byte == std::uint8_t(kPresenceReply[std::size_t(m_replyNext)])) {
        verdict.lost = m_replyWithheld;
        verdict.delayMs = m_replyDelayMs;
        m_replyNext = (m_replyNext + 1) % int(kPresenceReply.size());
        return false;
    }
    m_replyNext = 0;
    if (byte != std::uint8_t(kPresenceReply.front()))
        return false;
    m_replyNext = 1;
    m_replyWithheld = false;
    m_replyDelayMs = 0;
    return true;
}

void FaultPlan::strikeReply(std::uint8_t byte, qint64 offset, bool start, ByteVerdict &verdict)
{
    // Withholding first: a reply that never leaves is not also late.
    for (FaultKind kind : {FaultKind::NoReply, FaultKind::ReplyDelay}) {
        bool delayed = false;
        for (std::size_t i = 0; i < m_faults.size(); ++i) {
            Entry &entry = m_faults[i];
            if (entry.fault.kind != kind)
                continue;
            Lane &lane = *entry.lanes[kPanelBytes];
            std::uint64_t draw = 0;
            if (!consider(lane, entry.fault, draw) || !start || verdict.lost || delayed)
                continue;
            take(entry, lane);
            Event event = faultEvent(int(i), "tx", byte, offset);
            if (kind == FaultKind::NoReply) {
                verdict.lost = m_replyWithheld = true;
            } else {
                const int jitter = int(draw % std::uint64_t(entry.fault.jitterMs + 1));
                verdict.delayMs = m_replyDelayMs = entry.fault.ms + jitter;
                delayed = true;
                event.fields.insert("ms", verdict.delayMs);
            }
            verdict.events.append(event);
        }
    }
}

void FaultPlan::strikeLine(Stream stream, std::uint8_t byte, qint64 offset, ByteVerdict &verdict)
{
    const char *direction = stream == kHostBytes ? "rx" : "tx";
    // Losses first: a byte that never arrives is not also damaged.
    for (bool losses : {true, false}) {
        for (std::size_t i = 0; i < m_faults.size(); ++i) {
            Entry &entry = m_faults[i];
            const FaultKind kind = entry.fault.kind;
            if (!hasDirectionField(kind) || !entry.lanes[stream] || (kind == FaultKind::Drop) != losses)
                continue;
            Lane &lane = *entry.lanes[stream];
            std::uint64_t draw = 0;
            if (!consider(lane, entry.fault, draw) || verdict.lost)
                continue;
            if ((kind == FaultKind::Corrupt && verdict.flipBit >= 0)
                || (kind == FaultKind::Duplicate && verdict.doubled))
                continue;
            take(entry, lane);
            Event event = faultEvent(int(i), direction, byte, offset);
            if (kind == FaultKind::Drop)
                verdict.lost = true;
            else if (kind == FaultKind::Duplicate)
                verdict.doubled = true;
            else {
                verdict.flipBit = int(draw & 7);
                event.fields.insert("bit", verdict.flipBit);
            }
            verdict.events.append(event);
        }
    }
}

QJsonObject FaultPlan::toJson() const
{
    const auto faultsAsShown = [this] {
        if (m_shown->faults.size() != m_faults.size())
            return false;
        for (int i = 0; i < size(); ++i) {
            if (m_shown->faults[std::size_t(i)] != std::pair{taken(i), spent(i)})
                return false;
        }
        return true;
    };
    if (m_shown && m_shown->edits == m_edits && m_shown->counters == m_counters && m_shown->offsets == m_offsets &&
        faultsAsShown())
        return m_shown->json;
    std::vector<std::pair<qint64, bool>> now;
    now.reserve(m_faults.size());
    for (int i = 0; i < size(); ++i)
        now.emplace_back(taken(i), spent(i));
    QJsonArray faults;
    for (int i = 0; i < size(); ++i) {
        QJsonObject json = faultToJson(fault(i));
        json.insert("index", i);
        json.insert("taken", taken(i));
        json.insert("spent", spent(i));
        faults.append(json);
    }
    QJsonObject counters;
    for (int k = 0; k < kFaultKindCount; ++k)
        counters.insert(faultKindName(FaultKind(k)), m_counters[std::size_t(k)]);
    const QJsonObject seen{
        {"rx", m_offsets[kHostBytes]}, {"tx", m_offsets[kPanelBytes]}, {"presses", m_offsets[kPresses]}};
    QJsonObject json{{"seed", qint64(m_seed)}, {"faults", faults}, {"counters", counters}, {"seen", seen}};
    m_shown = Shown{m_edits, m_counters, m_offsets, std::move(now), json};
    return json;
}

} // namespace keypad
