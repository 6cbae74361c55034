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

    void PushDisplayChar(std::uint8_t b); // append at the right, the leftmost is lost
    void BackspaceDisplay();              // remove the rightmost, a space enters at the left
    void RefreshDisplay(DisplaySink *sink) const;

    const std::array<std::uint8_t, kCells> &DisplayBuffer() const { return m_buffer; }

    // What the field shows: the bytes up to the first zero byte, one code page
    // 437 character each. The array form allocates nothing; returns the length.
    int shownText(std::array<char16_t, kCells> &out) const;
    QString shownText() const;

private:
    std::array<std::uint8_t, kCells> m_buffer{};
};

} // namespace keypad
