// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The simulator's one window, Form1: the keypad, the display field and the
// two lamps, a view of FormCore, which holds the serial port, the flashing
// timer and the handlers. A click on a key is the core's press of it, the
// same call a press from the control channel makes.
#pragma once

#include "FormCore.h"

#include <QWidget>

#include <array>

class QLineEdit;
class QScrollArea;
class QTimer;

namespace keypad {

class TApdStatusLight;
class TButton;

class TForm1 : public QWidget, private FormView {
    Q_OBJECT
public:
    // As FormCore takes them; the core lives as long as the window.
    explicit TForm1(const QString &portName = {}, LineFactory lineFactory = {}, EventStream *events = nullptr,
                    FaultInjector *faults = nullptr, QWidget *parent = nullptr);
    // A view of a core that runs already and outlives the window: it shows
    // at once what the core shows.
    explicit TForm1(FormCore &core, QWidget *parent = nullptr);
    ~TForm1() override;

    FormCore &core() { return *m_core; }
    const FormCore &core() const { return *m_core; }

    TButton *Button(int number) const { return m_buttons.at(number - 1); } // 1 to 12
    QLineEdit *Edit1() const { return m_edit1; }
    TApdStatusLight *ApdStatusLight1() const { return m_lights[static_cast<int>(Lamp::Upper)]; }
    TApdStatusLight *ApdStatusLight2() const { return m_lights[static_cast<int>(Lamp::Lower)]; }
    TApdComPort *ApdComPort1() const { return m_core->ApdComPort1(); }
    QTimer *Timer1() const { return m_core->Timer1(); }
    ErrorBox &errorBox() { return m_core->errorBox(); }
    const ErrorBox &errorBox() const { return m_core->errorBox(); }
    const QString &errorDetail() const { return m_core->errorDetail(); }
    const PanelEngine &engine() const { return m_core->engine(); }
    const QString &displayText() const { return m_core->displayText(); }
    EventStream &events() const { return m_core->events(); }

signals:
    void closed();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void buildLayout();
    void connectKeys();

    // FormView
    void showDisplay(const QString &text) override;
    void showLamp(Lamp lamp, bool lit) override;
    void showLine(const QString &description) override;
    void showErrorBox(ErrorBox &box) override;

    std::array<TButton *, KeyCodeTable.size()> m_buttons{};
    QScrollArea *m_scroll = nullptr;
    QLineEdit *m_edit1 = nullptr;
    std::array<TApdStatusLight *, 2> m_lights{}; // by Lamp
    bool m_focusGiven = false;                   // to Button1, at the first show
    // Made after the controls, so destroyed after them; or outside, and
    // outliving them.
    FormCore *m_core = nullptr;
};

} // namespace keypad
