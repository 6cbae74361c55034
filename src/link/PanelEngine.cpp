#include "PanelEngine.h"

#include <algorithm>

namespace keypad {
namespace {
constexpr std::uint8_t kDollar = '$';
constexpr std::uint8_t kBackspace = 0x08;
} // namespace

void PanelEngine::resetPanelState()
{
    m_display.reset();
    m_lastFour.fill(0);
    m_lamps.reset();
}

void PanelEngine::ApdComPort1TriggerAvail(HostPort &CP, std::uint16_t Count)
{
    for (std::uint16_t i = 0; i < Count; ++i)
        HandleHostByte(CP.readByte(), CP);
}

void PanelEngine::HandleHostByte(std::uint8_t b, HostPort &port)
{
    std::copy(m_lastFour.begin() + 1, m_lastFour.end(), m_lastFour.begin());
    m_lastFour[3] = b;

    // A "$" and the three bytes after it are never display text.
    if (std::find(m_lastFour.begin(), m_lastFour.end(), kDollar) == m_lastFour.end()) {
        if (b == kBackspace)
            m_display.BackspaceDisplay();
        else
            m_display.PushDisplayChar(b);
    }
    m_display.RefreshDisplay(m_sink);

    if (m_lastFour[0] == kDollar)
        runCommand(port);
}

void PanelEngine::runCommand(HostPort &port)
{
    const std::uint8_t c1 = m_lastFour[1], c2 = m_lastFour[2], c3 = m_lastFour[3];
    if (c1 == 'N' && c2 == 'O' && c3 == 'P') {
        // Three writes, as the terminal does: a full output buffer can cut the
        // reply short after any of them.
        for (std::uint8_t c : {std::uint8_t('$'), std::uint8_t('O'), std::uint8_t('K')})
            port.write(&c, 1);
        return;
    }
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
