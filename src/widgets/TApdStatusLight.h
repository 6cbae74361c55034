// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// A status lamp: a small square filled with one of two colours (its owner
// sets them), with a white top and left edge and a gray right and bottom
// edge. It repaints only when Lit changes.
#pragma once

#include <QColor>
#include <QWidget>

namespace keypad {

class TApdStatusLight : public QWidget {
    Q_OBJECT
public:
    explicit TApdStatusLight(QWidget *parent = nullptr);

    bool Lit() const { return m_lit; }
    void setLit(bool lit);

    QColor LitColor() const { return m_litColor; }
    void setLitColor(const QColor &c);
    QColor NotLitColor() const { return m_notLitColor; }
    void setNotLitColor(const QColor &c);

    QSize sizeHint() const override { return {17, 17}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_lit = false;
    QColor m_litColor;
    QColor m_notLitColor;
};

} // namespace keypad
