// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The host-to-terminal half of the protocol and the panel it drives.
//
//   data-available(Count) -> ApdComPort1TriggerAvail -> Count x HandleHostByte
//   HandleHostByte: shift LastFour -> feed the display unless a "$" is in the
//   window -> RefreshDisplay -> act on a command whose "$" is now the oldest byte
//
// LastFour is the decoder's only state: no command buffer, no length, no
// timeout, so the result never depends on how the stream is cut into events.
#pragma once

#include "HostPort.h"

#include "panel/Display.h"
#include "panel/Lamps.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace keypad {

// The answer to "$NOP", the panel's only reply.
inline constexpr std::string_view kPresenceReply = "$OK";

// Told of every four bytes that begin with "$" as they complete, whether the
// terminal knows the command or not. Text bytes never reach it.
class CommandSink {
public:
    virtual ~CommandSink() = default;
    virtual void commandCompleted(const std::array<std::uint8_t, 4> &command) = 0;
};

class PanelEngine {
public:
    explicit PanelEngine(DisplaySink *sink = nullptr, CommandSink *commands = nullptr)
        : m_sink(sink), m_commands(commands)
    {}

    // Sixteen spaces, four zero bytes, both flashing flags clear.
    void resetPanelState();
    // The state of a fresh start with the port open: the reset above, and
    // both lamps unlit, as they are made.
    void returnToStart();

    // Reads exactly Count bytes, one at a time; later bytes wait for the next event.
    void ApdComPort1TriggerAvail(HostPort &CP, std::uint16_t Count);
    void HandleHostByte(std::uint8_t b, HostPort &port);
    void Timer1Timer() { m_lamps.Timer1Timer(); }

    const Display &display() const { return m_display; }
    const Lamps &lamps() const { return m_lamps; }
    // [0] the oldest byte, [3] the newest.
    std::array<std::uint8_t, 4> LastFour() const
    {
        return {std::uint8_t(m_lastFour >> 24), std::uint8_t(m_lastFour >> 16), std::uint8_t(m_lastFour >> 8),
                std::uint8_t(m_lastFour)};
    }

private:
    void runCommand(HostPort &port);

    DisplaySink *m_sink;
    CommandSink *m_commands;
    Display m_display;
    Lamps m_lamps;
    std::uint32_t m_lastFour = 0; // oldest byte in the top eight bits, newest in the bottom
};

} // namespace keypad
