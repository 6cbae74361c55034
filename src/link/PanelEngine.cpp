// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "PanelEngine.h"

namespace keypad {
namespace {
constexpr std::uint8_t kBackspace = 0x08;

constexpr std::uint32_t word(const char (&s)[5])
{
    return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16
           | std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint8_t(s[3]);
}

// Whether any of the four bytes is "$": the classic test for a zero byte,
// applied after turning "$" into zero.
constexpr bool hasDollar(std::uint32_t window)
{
    const std::uint32_t x = window ^ 0x24242424u;
    return ((x - 0x01010101u) & ~x & 0x80808080u) != 0;
}
static_assert(hasDollar(word("$abc")) && hasDollar(word("abc$")) && hasDollar(word("a$\xff\x00")));
static_assert(!hasDollar(word("abcd")) && !hasDollar(0) && !hasDollar(word("\x25\x23\xa4\x00")));
} // namespace

void PanelEngine::resetPanelState()
{
    m_display.reset();
    m_lastFour = 0;
    m_lamps.reset();
}

void PanelEngine::returnToStart()
{
    resetPanelState();
    m_lamps.setSteadyOff(Lamp::Upper);
    m_lamps.setSteadyOff(Lamp::Lower);
}

[[gnu::hot]] void PanelEngine::ApdComPort1TriggerAvail(HostPort &CP, std::uint16_t Count)
{
    for (std::uint16_t i = 0; i < Count; ++i)
        HandleHostByte(CP.readByte(), CP);
}

[[gnu::hot]] void PanelEngine::HandleHostByte(std::uint8_t b, HostPort &port)
{
    m_lastFour = (m_lastFour << 8) | b;

    // A "$" and the three bytes after it are never display text.
    if (!hasDollar(m_lastFour)) {
        if (b == kBackspace)
            m_display.BackspaceDisplay();
        else
            m_display.PushDisplayChar(b);
    }
    m_display.RefreshDisplay(m_sink);

    if ((m_lastFour >> 24) == '$') {
        if (m_commands)
            m_commands->commandCompleted(LastFour());
        runCommand(port);
    }
}

[[gnu::hot]] void PanelEngine::runCommand(HostPort &port)
{
    if (m_lastFour == word("$NOP")) {
        // Three writes, as the terminal does: a full output buffer can cut the
        // reply short after any of them.
        for (const char c : kPresenceReply) {
            const auto byte = std::uint8_t(c);
            port.write(&byte, 1);
        }
        return;
    }
    const std::uint8_t c1 = std::uint8_t(m_lastFour >> 16), c2 = std::uint8_t(m_lastFour >> 8),
                       c3 = std::uint8_t(m_lastFour);
    if (c1 != 'L' || (c2 != '1' && c2 != '2'))
        return;
    const Lamp lamp = c2 == '2' ? Lamp::Upper : Lamp::Lower;
    switch (c3) {
    case '0': m_lamps.setSteadyOff(lamp); break;
    case '1': m_lamps.setSteadyOn(lamp); break;
    case 'F': m_lamps.setFlashing(lamp); break;
    default: break;
    }
}

} // namespace keypad
