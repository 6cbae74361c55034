// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// What a user at a terminal learns on standard error besides the window (or
// in place of it, when there is none): every error box's text, with what the
// box cannot say (the device path, the system's own reason, which process
// holds the device), and once, that other processes hold the line's device
// open too, which no lock keeps out.
// Written without ever blocking: a standard error that nobody reads costs
// lines, never the simulator's time.
#pragma once

#include "platform/DeviceUsers.h"
#include "platform/NonBlockingWriter.h"

#include <QList>
#include <QObject>

#include <unistd.h>

namespace keypad {

class FormCore;

class Diagnostics : public QObject {
    Q_OBJECT
public:
    // Says at once what the panel met while it was made (the start-up open).
    explicit Diagnostics(FormCore &core, int fd = STDERR_FILENO, QObject *parent = nullptr);

private:
    void errorShown(const QString &text, const QString &detail);
    void lineChanged();
    void say(const QString &line);

    FormCore &m_core;
    NonBlockingWriter m_writer;
    QList<ProcessRef> m_toldOpenBy;
};

} // namespace keypad
