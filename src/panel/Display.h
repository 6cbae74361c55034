// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The terminal's one-line display: sixteen stored bytes that the host's text
// scrolls into from the right. Plain state, no widgets: the decoder changes it
// byte by byte and tells a DisplaySink each time the field should be redrawn;
// the window (or a test) decides what to do with that.
#pragma once

#include <QString>

#include <array>
#include <cstdint>

namespace keypad {

class Display;

// Whoever shows the display. Called once per received byte, so an
// implementation that only marks itself dirty keeps the per-byte path cheap.
class DisplaySink {
public:
    virtual ~DisplaySink() = default;
    virtual void displayRefreshed(const Display &display) = 0;
};

class Display {
public:
    static constexpr int kCells = 16;

    // Starts as sixteen zero bytes, as the memory of the real terminal does
    // before it is reset: nothing shows until the reset or sixteen characters.
    Display() = default;

    void reset(); // sixteen spaces

    // Append at the right; the leftmost is lost.
    void PushDisplayChar(std::uint8_t b)
    {
        m_lo = (m_lo >> 8) | (m_hi << 56);
        m_hi = (m_hi >> 8) | (std::uint64_t(b) << 56);
    }
    // Remove the rightmost; a space enters at the left.
    void BackspaceDisplay()
    {
        m_hi = (m_hi << 8) | (m_lo >> 56);
        m_lo = (m_lo << 8) | 0x20;
    }
    void RefreshDisplay(DisplaySink *sink) const
    {
        if (sink)
            sink->displayRefreshed(*this);
    }

    // Index 0 is the leftmost character, 15 the newest.
    std::array<std::uint8_t, kCells> DisplayBuffer() const;

    // What the field shows: the bytes up to the first zero byte, one code page
    // 437 character each. The array form allocates nothing; returns the length.
    int shownText(std::array<char16_t, kCells> &out) const;
    QString shownText() const;

    bool operator==(const Display &) const = default;

private:
    // The sixteen bytes as two words, byte i of the buffer in bits 8i..8i+7
    // of the pair: a push or a backspace is a shift, not a move of memory.
    std::uint64_t m_lo = 0; // bytes 0-7
    std::uint64_t m_hi = 0; // bytes 8-15
};

} // namespace keypad
