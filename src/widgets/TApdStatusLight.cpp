// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "TApdStatusLight.h"

#include <QPainter>

namespace keypad {

TApdStatusLight::TApdStatusLight(QWidget *parent) : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TApdStatusLight::setLit(bool lit)
{
    if (lit == m_lit)
        return;
    m_lit = lit;
    update();
}

void TApdStatusLight::setLitColor(const QColor &c)
{
    m_litColor = c;
    if (m_lit)
        update();
}

void TApdStatusLight::setNotLitColor(const QColor &c)
{
    m_notLitColor = c;
    if (!m_lit)
        update();
}

void TApdStatusLight::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const int w = width(), h = height();
    p.fillRect(rect(), m_lit ? m_litColor : m_notLitColor);
    p.fillRect(0, 0, w, 1, Qt::white);                     // top row
    p.fillRect(0, 0, 1, h, Qt::white);                     // left column
    p.fillRect(w - 1, 1, 1, h - 1, QColor(128, 128, 128)); // right column
    p.fillRect(1, h - 1, w - 1, 1, QColor(128, 128, 128)); // bottom row
}

} // namespace keypad
