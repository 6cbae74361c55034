// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "ComPortControl.h"

#include "Telnet.h"

#include <limits>

namespace keypad {

using namespace telnet;
using namespace telnet::comport;

namespace {

// SET-PARITY values, 1 to 5.
constexpr Parity kParities[] = {Parity::None, Parity::Odd, Parity::Even, Parity::Mark, Parity::Space};

std::uint8_t parityCode(Parity p)
{
    for (std::uint8_t i = 0; i < 5; ++i)
        if (kParities[i] == p)
            return i + 1;
    return 1;
}

// SET-CONTROL: outbound (or both) flow is 1 to 3, inbound 14 to 16, in this order.
constexpr FlowControl kFlows[] = {FlowControl::None, FlowControl::XonXoff, FlowControl::RtsCts};
constexpr std::uint8_t kOutboundFlow = 1;
constexpr std::uint8_t kInboundFlow = 14;

std::uint8_t flowCode(FlowControl f, std::uint8_t first)
{
    for (std::uint8_t i = 0; i < 3; ++i)
        if (kFlows[i] == f)
            return first + i;
    return first;
}

// The two directions as one setting: where they differ, the one that does
// flow control, since that is what a terminal without any would notice.
// With one direction unknown, only flow control in the other is certain.
std::optional<FlowControl> combinedFlow(std::optional<FlowControl> out, std::optional<FlowControl> in)
{
    if (out && in)
        return *out != FlowControl::None ? out : in;
    const auto known = out ? out : in;
    if (known && *known != FlowControl::None)
        return known;
    return std::nullopt;
}

} // namespace

void ComPortControl::reset()
{
    m_settings = {};
    m_outboundFlow.reset();
    m_inboundFlow.reset();
    m_oneAndHalfStopBits = false;
    m_dtr.reset();
    m_rts.reset();
    m_break = false;
    m_suspended = false;
    m_lineStateMask = 0;
    m_modemStateMask = 0xFF;
}

template <typename T>
void ComPortControl::setField(std::optional<T> &field, T value, HostChanges &changes)
{
    if (field != value) {
        field = value;
        changes |= HostChange::Settings;
    }
}

void ComPortControl::answer(QByteArray &reply, std::uint8_t command, QByteArrayView value) const
{
    QByteArray payload;
    payload.reserve(1 + value.size());
    payload.append(char(command + kServerOffset));
    payload.append(value);
    appendSubnegotiation(reply, kComPortOption, payload);
}

void ComPortControl::answerByte(QByteArray &reply, std::uint8_t command, std::uint8_t value) const
{
    const char byte = char(value);
    answer(reply, command, QByteArrayView(&byte, 1));
}

void ComPortControl::handle(QByteArrayView payload, QByteArray &reply, HostChanges &changes)
{
    if (payload.isEmpty())
        return;
    const auto command = std::uint8_t(payload[0]);
    const QByteArrayView value = payload.sliced(1);
    const bool oneByte = value.size() == 1;
    const auto v = oneByte ? std::uint8_t(value[0]) : std::uint8_t(0);

    switch (command) {
    case kSignature:
        if (value.isEmpty()) // a request; with text, the client's own, which wants no answer
            answer(reply, command, m_signature);
        return;
    case kSetBaudRate: {
        if (value.size() != 4)
            return;
        const quint32 baud = quint32(std::uint8_t(value[0])) << 24 | quint32(std::uint8_t(value[1])) << 16
                             | quint32(std::uint8_t(value[2])) << 8 | quint32(std::uint8_t(value[3]));
        if (baud != 0 && baud <= quint32(std::numeric_limits<int>::max()))
            setField(m_settings.baud, int(baud), changes);
        const auto inUse = quint32(m_settings.baud.value_or(*kTerminalLine.baud));
        const char bytes[] = {char(inUse >> 24), char(inUse >> 16), char(inUse >> 8), char(inUse)};
        answer(reply, command, QByteArrayView(bytes, 4));
        return;
    }
    case kSetDataSize:
        if (!oneByte)
            return;
        if (v >= 5 && v <= 8)
            setField(m_settings.dataBits, int(v), changes);
        answerByte(reply, command, std::uint8_t(m_settings.dataBits.value_or(*kTerminalLine.dataBits)));
        return;
    case kSetParity:
        if (!oneByte)
            return;
        if (v >= 1 && v <= 5)
            setField(m_settings.parity, kParities[v - 1], changes);
        answerByte(reply, command, parityCode(m_settings.parity.value_or(*kTerminalLine.parity)));
        return;
    case kSetStopSize:
        if (!oneByte)
            return;
        if (v >= 1 && v <= 3) {
            m_oneAndHalfStopBits = v == 3;
            setField(m_settings.stopBits, v == 1 ? 1 : 2, changes);
        }
        answerByte(reply, command,
                   m_oneAndHalfStopBits ? 3 : std::uint8_t(m_settings.stopBits.value_or(*kTerminalLine.stopBits)));
        return;
    case kSetControl:
        if (oneByte)
            setControl(v, reply, changes);
        return;
    case kNotifyLineState: // the client asks for the state: no line error is pending
        if (value.isEmpty())
            answerByte(reply, command, 0);
        return;
    case kNotifyModemState:
        if (value.isEmpty())
            answerByte(reply, command, modemState());
        return;
    case kFlowControlSuspend:
    case kFlowControlResume: // wants no answer: an answer is just what a suspend forbids
        if (value.isEmpty() && m_suspended != (command == kFlowControlSuspend)) {
            m_suspended = !m_suspended;
            changes |= HostChange::Suspend;
        }
        return;
    case kSetLineStateMask:
    case kSetModemStateMask: {
        if (!oneByte)
            return;
        auto &mask = command == kSetLineStateMask ? m_lineStateMask : m_modemStateMask;
        if (mask != v) {
            mask = v;
            changes |= HostChange::Masks;
        }
        answerByte(reply, command, v);
        return;
    }
    case kPurgeData:
        if (!oneByte || v < 1 || v > 3)
            return;
        if (v & 1)
            changes |= HostChange::PurgeToHost;
        if (v & 2)
            changes |= HostChange::PurgeFromHost;
        answerByte(reply, command, v);
        return;
    default: return;
    }
}

void ComPortControl::setFlow(std::optional<FlowControl> outbound, std::optional<FlowControl> inbound,
                             HostChanges &changes)
{
    m_outboundFlow = outbound;
    m_inboundFlow = inbound;
    const auto flow = combinedFlow(outbound, inbound);
    if (flow != m_settings.flow) {
        m_settings.flow = flow;
        changes |= HostChange::Settings;
    }
}

void ComPortControl::setControl(std::uint8_t value, QByteArray &reply, HostChanges &changes)
{
    const auto lineCode = [](std::optional<bool> on, std::uint8_t onCode) {
        return on.value_or(true) ? onCode : std::uint8_t(onCode + 1);
    };
    const auto setLine = [&changes](std::optional<bool> &line, bool on, HostChange change) {
        if (line != on) {
            line = on;
            changes |= change;
        }
    };
    const FlowControl defaultFlow = *kTerminalLine.flow;
    std::uint8_t inUse;
    switch (value) {
    case 1:
    case 2:
    case 3: // outbound or both: a port that is told one flow control uses it both ways
        setFlow(kFlows[value - 1], kFlows[value - 1], changes);
        [[fallthrough]];
    case 0:
    case 17: // DCD and DSR flow control: not a setting of this port
    case 19: inUse = flowCode(m_outboundFlow.value_or(defaultFlow), kOutboundFlow); break;
    case 14:
    case 15:
    case 16: setFlow(m_outboundFlow, kFlows[value - kInboundFlow], changes); [[fallthrough]];
    case 13:
    case 18: // DTR flow control
        inUse = flowCode(m_inboundFlow.value_or(m_outboundFlow.value_or(defaultFlow)), kInboundFlow);
        break;
    case 5:
    case 6:
        if (m_break != (value == 5)) {
            m_break = value == 5;
            changes |= HostChange::Break;
        }
        [[fallthrough]];
    case 4: inUse = m_break ? 5 : 6; break;
    case 8:
    case 9: setLine(m_dtr, value == 8, HostChange::Dtr); [[fallthrough]];
    case 7: inUse = lineCode(m_dtr, 8); break;
    case 11:
    case 12: setLine(m_rts, value == 11, HostChange::Rts); [[fallthrough]];
    case 10: inUse = lineCode(m_rts, 11); break;
    default: return;
    }
    answerByte(reply, kSetControl, inUse);
}

bool ComPortControl::setPortOpen(bool open)
{
    if (m_portOpen == open)
        return false;
    m_portOpen = open;
    return true;
}

std::uint8_t ComPortControl::modemState() const
{
    return m_portOpen ? kCarrierDetect | kDataSetReady | kClearToSend : 0;
}

void ComPortControl::notifyModemState(QByteArray &out, std::uint8_t deltas) const
{
    if (const std::uint8_t value = (modemState() | deltas) & m_modemStateMask)
        answerByte(out, kNotifyModemState, value);
}

void ComPortControl::announceModemState(QByteArray &out) const
{
    if (m_modemStateMask)
        answerByte(out, kNotifyModemState, modemState() & m_modemStateMask);
}

} // namespace keypad
