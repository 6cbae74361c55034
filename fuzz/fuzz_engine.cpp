// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// libFuzzer target for the panel engine: arbitrary host streams, cut into
// data-available events arbitrarily. The first two input bytes choose the
// cuts; the rest is the stream.
//
// What must always hold:
// - a "$" and the three bytes after it never reach the display;
// - "$OK" goes out exactly when the four newest bytes are "$NOP";
// - the cuts change nothing: display, window, lamps and replies are the same
//   as for the stream fed one byte at a time.
#include "link/PanelEngine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace keypad;

namespace {

struct StreamPort : HostPort {
    const std::uint8_t *data = nullptr;
    std::size_t size = 0, pos = 0;
    std::string written;
    std::uint8_t readByte() override
    {
        if (pos >= size)
            std::abort(); // read past Count
        return data[pos++];
    }
    void write(const std::uint8_t *d, std::size_t n) override { written.append(reinterpret_cast<const char *>(d), n); }
};

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *input, std::size_t length)
{
    if (length < 2)
        return 0;
    unsigned seed = unsigned(input[0]) << 8 | input[1];
    const std::uint8_t *stream = input + 2;
    const std::size_t size = length - 2;

    // One byte at a time, checking each step.
    PanelEngine bytewise;
    bytewise.resetPanelState();
    StreamPort one;
    one.data = stream;
    one.size = size;
    for (std::size_t i = 0; i < size; ++i) {
        const auto before = bytewise.display().DisplayBuffer();
        const std::size_t repliedBefore = one.written.size();
        bytewise.ApdComPort1TriggerAvail(one, 1);
        const auto &window = bytewise.LastFour();
        const bool inCommand = std::find(window.begin(), window.end(), '$') != window.end();
        if (inCommand)
            check(bytewise.display().DisplayBuffer() == before);
        else if (stream[i] != 0x08)
            check(bytewise.display().DisplayBuffer()[15] == stream[i]);
        const bool nop = std::memcmp(window.data(), "$NOP", 4) == 0;
        check(one.written.size() == repliedBefore + (nop ? 3 : 0));
        if (nop)
            check(one.written.compare(repliedBefore, 3, "$OK") == 0);
        check(bytewise.display().shownText().size() <= Display::kCells);
    }
    check(one.pos == size);

    // The same stream in events of sizes the seed chooses.
    PanelEngine cut;
    cut.resetPanelState();
    StreamPort many;
    many.data = stream;
    many.size = size;
    const unsigned largest = 1 + seed % 97;
    while (many.pos < size) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t count = std::min<std::size_t>(1 + (seed >> 16) % largest, size - many.pos);
        const std::size_t start = many.pos;
        cut.ApdComPort1TriggerAvail(many, std::uint16_t(count));
        check(many.pos == start + count); // exactly Count bytes read
    }

    check(cut.display().DisplayBuffer() == bytewise.display().DisplayBuffer());
    check(cut.LastFour() == bytewise.LastFour());
    check(many.written == one.written);
    for (Lamp lamp : {Lamp::Upper, Lamp::Lower}) {
        check(cut.lamps().lit(lamp) == bytewise.lamps().lit(lamp));
        check(cut.lamps().flashing(lamp) == bytewise.lamps().flashing(lamp));
    }
    return 0;
}
