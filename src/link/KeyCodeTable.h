// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// What each of the twelve keys puts on the line: one raw byte, not an ASCII
// digit. Key "0" sends 00 and "8" sends 08, the host's own backspace code; the
// two directions of the line are independent.
#pragma once

#include <QAnyStringView>
#include <QLatin1StringView>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace keypad {

struct KeyCode {
    std::string_view caption;
    std::uint8_t code;
};

// In button order, Button1 to Button12: three columns, four rows.
inline constexpr std::array<KeyCode, 12> KeyCodeTable = {{
    {"1", 0x01},
    {"2", 0x02},
    {"3", 0x03},
    {"4", 0x04},
    {"5", 0x05},
    {"6", 0x06},
    {"7", 0x07},
    {"8", 0x08},
    {"9", 0x09},
    {"<", 0x0A},
    {"0", 0x00},
    {"OK", 0x0B},
}};

// The codes are 00 to 0B, each once, so that no byte of the terminal's only
// other message ("$OK") is a key's.
static_assert([] {
    unsigned seen = 0;
    for (const KeyCode &key : KeyCodeTable)
        seen |= key.code <= 0x0B ? 1u << key.code : 0u;
    return seen == 0xFFFu;
}());

// A key's caption as text: what the window shows on it, and the name the
// control channel and the events give it.
inline QLatin1StringView keyCaption(std::size_t index)
{
    return {KeyCodeTable[index].caption.data(), qsizetype(KeyCodeTable[index].caption.size())};
}

// The key of that caption (its index in the table), or none: the one way a
// name that the control channel or a transcript gives is turned into a key.
inline std::optional<std::size_t> keyOfCaption(QAnyStringView caption)
{
    for (std::size_t i = 0; i < KeyCodeTable.size(); ++i) {
        if (caption == keyCaption(i))
            return i;
    }
    return std::nullopt;
}

} // namespace keypad
