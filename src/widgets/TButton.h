// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// A key of the keypad. Besides a mouse click, Space and Enter on a focused
// key click it, as on the real panel's desktop; Qt's push buttons take Enter
// only inside dialogs.
#pragma once

#include <QKeyEvent>
#include <QPushButton>

namespace keypad {

class TButton : public QPushButton {
    Q_OBJECT
public:
    using QPushButton::QPushButton;

protected:
    void keyPressEvent(QKeyEvent *e) override
    {
        if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && !e->isAutoRepeat()) {
            click();
            return;
        }
        QPushButton::keyPressEvent(e);
    }
};

} // namespace keypad
