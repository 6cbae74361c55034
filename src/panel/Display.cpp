#include "Display.h"

#include "Cp437.h"

#include <algorithm>

namespace keypad {

void Display::reset()
{
    m_buffer.fill(0x20);
}

void Display::PushDisplayChar(std::uint8_t b)
{
    std::copy(m_buffer.begin() + 1, m_buffer.end(), m_buffer.begin());
    m_buffer.back() = b;
}

void Display::BackspaceDisplay()
{
    std::copy_backward(m_buffer.begin(), m_buffer.end() - 1, m_buffer.end());
    m_buffer.front() = 0x20;
}

void Display::RefreshDisplay(DisplaySink *sink) const
{
    if (sink)
        sink->displayRefreshed(*this);
}

int Display::shownText(std::array<char16_t, kCells> &out) const
{
    int n = 0;
    for (std::uint8_t b : m_buffer) {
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
