// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The serial port that a host drives over the network: the COM-PORT-OPTION
// commands of one session, their answers, and the modem lines the host sees.
//
// The host's settings are what the host itself has set, empty until it does;
// a request for the current value of a field the host has not set is
// answered with the port's default, the terminal's own setting (DTR and RTS:
// raised, as an opened port raises them). A value the port cannot take is
// answered with the value in use, which is how the protocol refuses. One and
// a half stop bits are taken as two, as a POSIX port takes them: the
// terminal's single stop bit never matches either. A command of the wrong
// length is not answered.
//
// Through a null-modem cable the terminal's DTR drives the host's DSR and
// CD, its RTS the host's CTS; the terminal raises both while its port is
// open.
#pragma once

#include "LineSettings.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QFlags>

#include <cstdint>
#include <optional>

namespace keypad {

enum class HostChange : std::uint16_t {
    Settings = 0x001, // hostSettings() changed
    Dtr = 0x002,
    Rts = 0x004,
    Break = 0x008,
    // PURGE-DATA names the access server's buffers. Its receive buffer holds
    // what came in from the serial line, which here is what the terminal
    // wrote on its way to the host; its transmit buffer what has yet to go
    // out on the line: the host's bytes that the terminal has not taken.
    PurgeToHost = 0x010,   // value 1: drop what the terminal wrote that has not gone to the host
    PurgeFromHost = 0x020, // value 2: drop what the host sent that the terminal has not taken
    Masks = 0x040,
    Suspend = 0x080, // outputSuspended() changed
};
Q_DECLARE_FLAGS(HostChanges, HostChange)
Q_DECLARE_OPERATORS_FOR_FLAGS(HostChanges)

class ComPortControl {
public:
    explicit ComPortControl(QByteArray signature) : m_signature(std::move(signature)) {}

    // A new session: nothing set by the host, the masks at their start values.
    // The terminal's own lines stay as they are.
    void reset();

    // One COM-PORT-OPTION subnegotiation from the client, payload after the
    // option byte; answers go to reply.
    void handle(QByteArrayView payload, QByteArray &reply, HostChanges &changes);

    // The terminal's port opens or closes; false when that changes nothing.
    bool setPortOpen(bool open);
    // NOTIFY-MODEMSTATE for a change of the lines, under the client's mask.
    void notifyModemState(QByteArray &out, std::uint8_t deltas) const;
    // The lines as they are, for a client that has just come: sent whenever
    // the mask lets anything through, even when no line is up.
    void announceModemState(QByteArray &out) const;

    const LineSettings &hostSettings() const { return m_settings; }
    std::optional<bool> dtr() const { return m_dtr; }
    std::optional<bool> rts() const { return m_rts; }
    // The client asked the server to send nothing, data or commands, until
    // it resumes.
    bool outputSuspended() const { return m_suspended; }
    bool portOpen() const { return m_portOpen; }
    std::uint8_t modemState() const;
    std::uint8_t lineStateMask() const { return m_lineStateMask; }
    std::uint8_t modemStateMask() const { return m_modemStateMask; }

private:
    void answer(QByteArray &reply, std::uint8_t command, QByteArrayView value) const;
    void answerByte(QByteArray &reply, std::uint8_t command, std::uint8_t value) const;
    void setControl(std::uint8_t value, QByteArray &reply, HostChanges &changes);
    void setFlow(std::optional<FlowControl> outbound, std::optional<FlowControl> inbound, HostChanges &changes);
    template <typename T>
    void setField(std::optional<T> &field, T value, HostChanges &changes);

    QByteArray m_signature;
    LineSettings m_settings;
    std::optional<FlowControl> m_outboundFlow;
    std::optional<FlowControl> m_inboundFlow;
    bool m_oneAndHalfStopBits = false;
    std::optional<bool> m_dtr;
    std::optional<bool> m_rts;
    bool m_break = false;
    bool m_suspended = false;
    std::uint8_t m_lineStateMask = 0;
    std::uint8_t m_modemStateMask = 0xFF;
    bool m_portOpen = false;
};

} // namespace keypad
