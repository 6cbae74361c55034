// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Where everything on Form1 stands and how it looks: the window's stored
// place and outer size, the key grid, the display field, the two lamps and
// their colours. The window's layout code loops over this one table, so a
// coordinate or a colour is written down nowhere else.
#pragma once

#include "panel/Lamps.h"

#include <QColor>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <array>

namespace keypad {

struct LampLook {
    Lamp lamp;
    const char *objectName;
    QRect rect;
    QColor litColor;
    QColor notLitColor;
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
    QColor displayColor;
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
    .displayColor = {128, 128, 0},
    .displayFontPixels = 19,
    .lamps = {{
        {Lamp::Upper, "ApdStatusLight1", {32, 72, 17, 17}, {0, 255, 0}, {0, 128, 0}},
        {Lamp::Lower, "ApdStatusLight2", {32, 96, 17, 17}, {255, 0, 0}, {128, 0, 0}},
    }},
};

} // namespace keypad
