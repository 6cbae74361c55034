// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Display.h"

#include "Cp437.h"

namespace keypad {

void Display::reset() { m_lo = m_hi = 0x2020202020202020ULL; }

std::array<std::uint8_t, Display::kCells> Display::DisplayBuffer() const
{
    std::array<std::uint8_t, kCells> bytes;
    for (int i = 0; i < 8; ++i) {
        bytes[i] = std::uint8_t(m_lo >> (8 * i));
        bytes[i + 8] = std::uint8_t(m_hi >> (8 * i));
    }
    return bytes;
}

int Display::shownText(std::array<char16_t, kCells> &out) const
{
    int n = 0;
    for (std::uint8_t b : DisplayBuffer()) {
        if (b == 0)
            break;
        out[n++] = cp437ToUnicode(b);
    }
    return n;
}

QString Display::shownText() const
{
    std::array<char16_t, kCells> cells;
    const int n = shownText(cells);
    return QString(reinterpret_cast<const QChar *>(cells.data()), n);
}

} // namespace keypad
