// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The standard error box: a modal stop box with one OK button and the
// application's title. At most one is open at a time: while it is up, further
// errors are not stacked on top of it (a host that keeps a write failing would
// otherwise pile up boxes without end).
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QMessageBox;
class QWidget;

namespace keypad {

class ErrorBox : public QObject {
    Q_OBJECT
public:
    explicit ErrorBox(QObject *parent = nullptr) : QObject(parent) {}

    // Opens the box without waiting for it; returns false, showing nothing,
    // while one is open already.
    bool show(QWidget *parent, const QString &message);
    bool isOpen() const { return !m_box.isNull(); }
    QString text() const; // of the open box, or empty
    void dismiss();       // as its OK button does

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
    QPointer<QMessageBox> m_box;
};

} // namespace keypad
