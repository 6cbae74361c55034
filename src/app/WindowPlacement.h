// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Keeps a top-level window at its stored place with its stored outer size,
// frame and caption included, whatever the screen or the window manager.
// The frame's size is known only some time after the window is mapped, so
// it is fitted as soon as the frame shows up (a move tells), with a few later
// looks in case nothing does. It watches the window's own show and move
// events; the window needs to do nothing but create it.
#pragma once

#include <QObject>
#include <QPoint>
#include <QSize>

class QWidget;

namespace keypad {

class WindowPlacement : public QObject {
    Q_OBJECT
public:
    // Places window at once (before it is shown) and fits its frame once it is.
    WindowPlacement(QWidget *window, QPoint outerPos, QSize outerSize);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fitFrame();

    QWidget *m_window;
    QPoint m_pos;
    QSize m_size;
    bool m_shown = false;
    bool m_frameFitted = false;
};

} // namespace keypad
