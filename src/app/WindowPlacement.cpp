// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "WindowPlacement.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace keypad {

WindowPlacement::WindowPlacement(QWidget *window, QPoint outerPos, QSize outerSize)
    : QObject(window), m_window(window), m_pos(outerPos), m_size(outerSize)
{
    // Without a frame (none yet, or none at all) the window itself is the outer size.
    m_window->resize(m_size);
    m_window->move(m_pos);
    m_window->installEventFilter(this);
}

bool WindowPlacement::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_window)
        return false;
    if (event->type() == QEvent::Show && !m_shown) {
        m_shown = true;
        for (int ms : {0, 250, 1000})
            QTimer::singleShot(ms, this, [this] { fitFrame(); });
    } else if (event->type() == QEvent::Move && m_shown) {
        fitFrame();
    }
    return false;
}

void WindowPlacement::fitFrame()
{
    if (m_frameFitted)
        return;
    const QSize frame = m_window->frameGeometry().size() - m_window->size();
    if (frame == QSize(0, 0))
        return;
    m_frameFitted = true;
    m_window->resize(m_size - frame);
    m_window->move(m_pos);
}

} // namespace keypad
