// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The display field: a single-line edit field with the classic sunken 3D
// border of the original terminal's desktop, drawn here instead of by the
// style. Besides the look, it makes the field several times cheaper to
// repaint, which the host's text makes it do on every pass of the event loop.
#pragma once

#include <QLineEdit>

namespace keypad {

class TEdit : public QLineEdit {
    Q_OBJECT
public:
    static constexpr int kBorder = 2;

    explicit TEdit(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace keypad
