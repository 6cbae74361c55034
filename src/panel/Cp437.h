// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The display font of the real terminal is an OEM (DOS code page 437) font, so
// every byte value has a picture of its own, control bytes included. This table
// turns a stored byte into the Unicode character that draws the same picture.
#pragma once

#include <array>
#include <cstdint>

namespace keypad {

// Byte 00 maps to U+0000: it never reaches the screen, the shown text ends there.
extern const std::array<char16_t, 256> kCp437;

inline char16_t cp437ToUnicode(std::uint8_t byte) { return kCp437[byte]; }

} // namespace keypad
