// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// libFuzzer target for the fault plan: arbitrary plans, read through the
// command line's parser (or the control channel's, for a line that begins
// with "{"), and arbitrary streams of host bytes, panel bytes and presses.
//
// Input: four bytes of seed, the plan's lines up to a zero byte, then the
// stream, one operation a byte by its top two bits:
//   00 host byte (the next input byte)   01 panel byte (the next input byte)
//   10 the panel's reply "$OK"           11 a key press (low bits: the key)
//
// What must always hold:
// - a fault read back from its own rendering, either form, is the same fault;
// - a verdict is well formed: a lost byte is not also damaged, a corrupt
//   flips exactly one bit and says which, a delay comes only with a reply and
//   is within what the plan allows, one event per fault taken;
// - the counters match the events, never exceed what was seen, and no fault
//   takes more than its count;
// - the same input twice gives the same decisions.
#include "link/FaultParser.h"
#include "link/FaultPlan.h"
#include "link/Hex.h"
#include "link/KeyCodeTable.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace keypad;

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

struct Tally {
    std::array<qint64, kFaultKindCount> events{};
    qint64 hostBytes = 0, panelBytes = 0, dollars = 0, presses = 0;
    int maxDelayMs = 0;
    int outageFaults = 0;
};

qint64 countOf(const QList<Event> &events, FaultKind kind)
{
    qint64 n = 0;
    for (const Event &e : events)
        n += e.fields.value("kind").toString() == faultKindName(kind);
    return n;
}

void checkEvents(const QList<Event> &events, const FaultPlan &plan, std::optional<std::uint8_t> byte,
                 const char *direction, Tally &tally)
{
    for (const Event &e : events) {
        check(std::strcmp(e.name, "fault") == 0);
        const auto kind = faultKindFromName(e.fields.value("kind").toString());
        check(kind.has_value());
        const int index = e.fields.value("index").toInt(-1);
        check(index >= 0 && index < plan.size() && plan.fault(index).kind == *kind);
        const QString dir = e.fields.value("direction").toString();
        check(dir == QLatin1String(isOutage(*kind) ? "both" : direction));
        if (byte) {
            const char b = char(*byte);
            check(e.fields.value("byte").toString() == hexBytes(QByteArrayView(&b, 1)));
        } else {
            check(e.fields.value("byte").isNull());
        }
        ++tally.events[std::size_t(*kind)];
    }
}

void checkVerdict(const ByteVerdict &v, std::uint8_t byte, bool fromHost, const FaultPlan &plan, Tally &tally)
{
    check(v.flipBit >= -1 && v.flipBit <= 7);
    if (v.lost)
        check(v.flipBit < 0 && !v.doubled);
    check(v.copies() == (v.lost ? 0 : v.doubled ? 2 : 1));
    const std::uint8_t arrived = v.arriving(byte);
    check(std::popcount(unsigned(arrived ^ byte)) == (v.flipBit >= 0 ? 1 : 0));
    check(v.delayMs >= 0 && v.delayMs <= tally.maxDelayMs);
    if (fromHost)
        check(v.delayMs == 0);

    checkEvents(v.events, plan, byte, fromHost ? "rx" : "tx", tally);
    check(countOf(v.events, FaultKind::Corrupt) == (v.flipBit >= 0 ? 1 : 0));
    check(countOf(v.events, FaultKind::Duplicate) == (v.doubled ? 1 : 0));
    const qint64 losses = countOf(v.events, FaultKind::Drop) + countOf(v.events, FaultKind::NoReply);
    check(losses <= 1 && (losses == 0 || v.lost));
    if (fromHost)
        check(v.lost == (losses == 1)); // only a reply is lost without an event of its own
    check(countOf(v.events, FaultKind::ReplyDelay) <= 1);
    check(countOf(v.events, FaultKind::Freeze) + countOf(v.events, FaultKind::Unplug) == v.outages.size());
    for (const Event &e : v.events) {
        if (e.fields.value("kind") == QLatin1String("corrupt"))
            check(e.fields.value("bit").toInt(-1) == v.flipBit);
        if (e.fields.value("kind") == QLatin1String("reply_delay"))
            check(e.fields.value("ms").toInt(-1) == v.delayMs);
    }
    for (const Outage &o : v.outages)
        check(isOutage(o.kind) && o.index >= 0 && o.index < plan.size() && o.ms == plan.fault(o.index).ms);
}

void addFault(FaultPlan &plan, const Fault &fault, Tally &tally, std::string &transcript)
{
    check(parseFault(faultToText(fault)).value == fault);
    check(faultFromJson(faultToJson(fault)).value == fault);
    const int before = plan.size();
    const AddResult added = plan.add(fault);
    check(added.error.isEmpty() == (before < FaultPlan::kMaxFaults));
    check(plan.size() == before + (added.error.isEmpty() ? 1 : 0));
    if (!added.error.isEmpty())
        return;
    if (fault.kind == FaultKind::ReplyDelay)
        tally.maxDelayMs = std::max(tally.maxDelayMs, fault.ms + fault.jitterMs);
    tally.outageFaults += isOutage(fault.kind);
    checkEvents(added.events, plan, std::nullopt, "both", tally);
    check(added.outages.size() == (isOutage(fault.kind) && fault.after == 0 ? 1 : 0));
    transcript += "+" + std::to_string(added.outages.size());
}

void record(std::string &transcript, const ByteVerdict &v)
{
    transcript += std::to_string(v.lost) + std::to_string(v.flipBit) + std::to_string(v.doubled) + ":"
                  + std::to_string(v.delayMs) + "/" + std::to_string(v.outages.size());
    for (const Event &e : v.events)
        transcript += QJsonDocument(e.fields).toJson(QJsonDocument::Compact).toStdString();
    transcript += ';';
}

std::string run(const std::uint8_t *input, std::size_t length)
{
    const quint32 seed = quint32(input[0]) << 24 | quint32(input[1]) << 16 | quint32(input[2]) << 8 | input[3];
    FaultPlan plan(seed);
    Tally tally;
    std::string transcript;

    std::size_t pos = 4;
    const std::size_t planEnd = std::find(input + pos, input + length, 0) - input;
    const QString planText = QString::fromLatin1(reinterpret_cast<const char *>(input + pos), qsizetype(planEnd - pos));
    for (const QString &line : planText.split(u'\n')) {
        if (line.startsWith(u'{')) {
            const auto command = parseFaultCommand(QJsonDocument::fromJson(line.toUtf8()).object());
            check(command.value.has_value() != !command.error.isEmpty());
            if (command.value && !command.value->clear)
                addFault(plan, command.value->fault, tally, transcript);
            continue;
        }
        const auto fault = parseFault(line);
        check(fault.value.has_value() != !fault.error.isEmpty());
        if (fault.value)
            addFault(plan, *fault.value, tally, transcript);
    }
    pos = std::min(planEnd + 1, length);

    auto panelByte = [&](std::uint8_t b) {
        ++tally.panelBytes;
        tally.dollars += b == '$';
        const ByteVerdict v = plan.judgePanelByte(b);
        checkVerdict(v, b, false, plan, tally);
        record(transcript, v);
    };
    while (pos < length) {
        const std::uint8_t op = input[pos++];
        switch (op >> 6) {
        case 0:
        case 1: {
            if (pos >= length)
                break;
            const std::uint8_t b = input[pos++];
            if (op >> 6 == 1) {
                panelByte(b);
                break;
            }
            ++tally.hostBytes;
            const ByteVerdict v = plan.judgeHostByte(b);
            checkVerdict(v, b, true, plan, tally);
            record(transcript, v);
            break;
        }
        case 2:
            for (char c : {'$', 'O', 'K'})
                panelByte(std::uint8_t(c));
            break;
        default: {
            const std::uint8_t code = KeyCodeTable[(op & 0x3F) % KeyCodeTable.size()].code;
            ++tally.presses;
            const PressVerdict v = plan.judgePress(code);
            checkEvents(v.events, plan, code, "tx", tally);
            check(countOf(v.events, FaultKind::Bounce) == (v.bounced ? 1 : 0));
            check(v.events.size() == (v.bounced ? 1 : 0));
            transcript += v.bounced ? "B" : "b";
            for (int i = 0; i < (v.bounced ? 2 : 1); ++i)
                panelByte(code);
        }
        }
    }

    // Counters: one per event, the sum of the faults' own, within what was seen.
    std::array<qint64, kFaultKindCount> byFault{};
    for (int i = 0; i < plan.size(); ++i) {
        const Fault &f = plan.fault(i);
        const qint64 taken = plan.taken(i);
        byFault[std::size_t(f.kind)] += taken;
        const int lanes = f.direction == FaultDirection::Both && !isOutage(f.kind) ? 2 : 1;
        if (isOutage(f.kind))
            check(taken <= 1 && plan.spent(i) == (taken == 1));
        else if (f.count)
            check(taken <= qint64(*f.count) * lanes);
    }
    for (int k = 0; k < kFaultKindCount; ++k) {
        const qint64 counter = plan.counter(FaultKind(k));
        check(counter == tally.events[std::size_t(k)] && counter == byFault[std::size_t(k)]);
    }
    const qint64 bytes = tally.hostBytes + tally.panelBytes;
    for (FaultKind k : {FaultKind::Drop, FaultKind::Corrupt, FaultKind::Duplicate})
        check(plan.counter(k) <= bytes);
    check(plan.counter(FaultKind::Bounce) <= tally.presses);
    check(plan.counter(FaultKind::NoReply) + plan.counter(FaultKind::ReplyDelay) <= tally.dollars);
    check(plan.counter(FaultKind::Freeze) + plan.counter(FaultKind::Unplug) <= tally.outageFaults);

    transcript += QJsonDocument(plan.toJson()).toJson(QJsonDocument::Compact).toStdString();
    return transcript;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *input, std::size_t length)
{
    if (length < 4)
        return 0;
    check(run(input, length) == run(input, length));
    return 0;
}
