// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Where everything on Form1 stands and how it looks: the window's stored
// place and outer size, the key grid, the display field, the two lamps and
// their colours. The window's layout code loops over this one table, and the
// web panel draws from it, so a coordinate or a colour is written down nowhere
// else. Plain numbers only (no toolkit colour type): the program without a
// window reads it too and links no GUI library.
#pragma once

#include "panel/Lamps.h"

#include <QPoint>
#include <QRect>
#include <QSize>

#include <array>

namespace keypad {

// A colour as 0xRRGGBB.
struct Rgb {
    quint32 rgb;

    constexpr int red() const { return int(rgb >> 16 & 0xff); }
    constexpr int green() const { return int(rgb >> 8 & 0xff); }
    constexpr int blue() const { return int(rgb & 0xff); }
};

struct LampLook {
    Lamp lamp;
    const char *objectName;
    QRect rect;
    Rgb litColor;
    Rgb notLitColor;
};

struct FormLayout {
    QPoint windowPos; // outer top left, as stored: not chosen by the system
    QSize windowSize; // outer: frame and caption included
    int fontPixels;   // the form's default font

    // The keys in button order, Button1 to Button12, row by row.
    QPoint keyOrigin;
    int keyPitch; // both ways
    int keyColumns;
    QSize keySize;

    QRect display;
    Rgb displayColor;
    int displayBorder;     // the field's sunken frame, two rings of one pixel
    int displayFontPixels; // the largest line height the field takes

    std::array<LampLook, 2> lamps; // upper, then lower

    constexpr QRect keyRect(int index) const
    {
        return {keyOrigin + QPoint(keyPitch * (index % keyColumns), keyPitch * (index / keyColumns)), keySize};
    }
};

inline constexpr FormLayout kForm1Layout{
    .windowPos = {235, 194},
    .windowSize = {200, 274},
    .fontPixels = 11,
    .keyOrigin = {64, 64},
    .keyPitch = 40,
    .keyColumns = 3,
    .keySize = {25, 25},
    .display = {8, 16, 169, 26},
    .displayColor = {0x808000},
    .displayBorder = 2,
    .displayFontPixels = 19,
    .lamps = {{
        {Lamp::Upper, "ApdStatusLight1", {32, 72, 17, 17}, {0x00ff00}, {0x008000}},
        {Lamp::Lower, "ApdStatusLight2", {32, 96, 17, 17}, {0xff0000}, {0x800000}},
    }},
};

} // namespace keypad
