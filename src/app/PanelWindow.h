// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The window as the run sees it, handed in by the program that has one: the
// run knows the form's core and when to show the window, nothing of widgets,
// so the program without a window links none (and no GUI library).
#pragma once

#include "line/Line.h"

#include <QString>

#include <functional>
#include <memory>

class QCoreApplication;

namespace keypad {

class EventStream;
class FaultInjector;
class FormCore;

class PanelWindow {
public:
    virtual ~PanelWindow() = default;
    virtual FormCore &core() = 0;
    // Shows the window once the event loop has served the host its first
    // pass; an error box open at start is dismissed first.
    virtual void show() = 0;
};

// What a program with a window passes to its run: the GUI application (in
// place of the core one) and the window, which calls closed when it is closed.
struct WindowKit {
    std::function<std::unique_ptr<QCoreApplication>(int &argc, char **argv)> application;
    std::function<std::unique_ptr<PanelWindow>(const QString &portName, LineFactory line, EventStream *events,
                                               FaultInjector *faults, std::function<void()> closed)>
        window;
};

} // namespace keypad
