// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// A control session of the test's own: a panel state to set at will, the
// calls made on it, and changes made as the window makes them (seq counts
// each, then the protocol hears of it).
#pragma once

#include "app/ControlSession.h"

#include <QStringList>

class FakeSession : public keypad::ControlSession {
public:
    keypad::PanelState panel;
    QStringList calls;
    QString pressError;
    QString faultError;

    // Noted by the key's button, Button1 to Button12.
    QString press(int key) override
    {
        calls << QStringLiteral("press %1").arg(key + 1);
        return pressError;
    }
    QString reset() override
    {
        calls << QStringLiteral("reset");
        change([](keypad::PanelState &p) {
            p.display.clear();
            p.cells.fill(0x20);
            p.lamps = {};
            p.errorBox.reset();
        });
        return {};
    }
    bool dismiss() override
    {
        calls << QStringLiteral("dismiss");
        const bool open = panel.errorBox.has_value();
        panel.errorBox.reset();
        return open;
    }
    QString fault(const keypad::FaultCommand &command) override
    {
        calls << (command.clear ? QStringLiteral("fault clear") : "fault " + keypad::faultToText(command.fault));
        return faultError;
    }
    keypad::PanelState state() const override { return panel; }
    quint64 seq() const override { return panel.seq; }
    void setPanelChanged(std::function<void()> callback) override { m_changed = std::move(callback); }

    // A change of the panel, as the window makes one: seq counts it.
    template <typename F>
    void change(F &&edit)
    {
        edit(panel);
        ++panel.seq;
        if (m_changed)
            m_changed();
    }
    void show(const QString &text)
    {
        change([&text](keypad::PanelState &p) { p.display = text; });
    }

private:
    std::function<void()> m_changed;
};
