// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "TEdit.h"

#include <QPainter>

namespace keypad {

TEdit::TEdit(QWidget *parent) : QLineEdit(parent)
{
    setFrame(false);
    setTextMargins(kBorder, kBorder, kBorder, kBorder);
}

void TEdit::paintEvent(QPaintEvent *event)
{
    QLineEdit::paintEvent(event); // background and text
    QPainter p(this);
    const QPalette &pal = palette();
    const int w = width(), h = height();
    // Outer ring: shadow at the top and left, highlight at the bottom and
    // right; the inner ring darker and lighter again.
    p.fillRect(0, 0, w - 1, 1, pal.dark());
    p.fillRect(0, 0, 1, h - 1, pal.dark());
    p.fillRect(0, h - 1, w, 1, pal.light());
    p.fillRect(w - 1, 0, 1, h, pal.light());
    p.fillRect(1, 1, w - 3, 1, pal.shadow());
    p.fillRect(1, 1, 1, h - 3, pal.shadow());
    p.fillRect(1, h - 2, w - 2, 1, pal.midlight());
    p.fillRect(w - 2, 1, 1, h - 2, pal.midlight());
}

} // namespace keypad
