// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The standard error box: what it says and whether it is open. At most one is
// open at a time: while it is up, further errors are not stacked on top of it
// (a host that keeps a write failing would otherwise pile up boxes without
// end). The box on screen, where there is a screen, is ErrorDialog's; without
// a window the box is only this state, which the control channel shows.
#pragma once

#include <QObject>
#include <QString>

namespace keypad {

class ErrorBox : public QObject {
    Q_OBJECT
public:
    explicit ErrorBox(QObject *parent = nullptr) : QObject(parent) {}

    // Opens the box with the message as boxText() makes it; returns false,
    // changing nothing, while one is open already.
    bool show(const QString &message);
    bool isOpen() const { return m_open; }
    QString text() const { return m_open ? m_text : QString(); } // of the open box, or empty
    void dismiss();                                              // as its OK button does

    // The message as shown: with a full stop added where its last character
    // sorts after "." (so not after ".", a space, "!" or ",").
    static QString boxText(const QString &message);
    // The program file's name without folder and extension, letters after the
    // first in lower case.
    static QString applicationTitle(const QString &programPath);

signals:
    void shown(const QString &text);
    void closed();

private:
    bool m_open = false;
    QString m_text;
};

} // namespace keypad
