// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The simulator's one window, Form1: the keypad, the display field, the two
// lamps, the serial port and the flashing timer, and the handlers that join
// them.
//
//   host -> ApdComPort1 -> ApdComPort1TriggerAvail -> PanelEngine -> Edit1, lamps
//   click -> ButtonNClick -> KeyCodeTable -> ApdComPort1 -> host
//   Timer1 -> Timer1Timer -> PanelEngine lamps -> lamp widgets
//
// Every handler runs through dispatch(): one at a time, never inside another,
// and an error that escapes one is shown in the error box after it returned.
// The widgets only mirror the engine's state; dispatch() brings them up to
// date once per event and publishes what changed to the EventStream. The
// control channel's session is the window too, so a client's press, reset,
// dismiss and fault go through the same dispatch() as a user's click.
#pragma once

#include "ControlSession.h"

#include "link/KeyCodeTable.h"
#include "link/LineLoss.h"
#include "link/PanelEngine.h"
#include "platform/ErrorBox.h"
#include "platform/Line.h"

#include <QElapsedTimer>
#include <QWidget>

#include <array>
#include <memory>

class QLineEdit;
class QScrollArea;
class QTimer;

namespace keypad {

class EventStream;
class FaultInjector;
class TApdComPort;
class TApdStatusLight;
class TButton;

class TForm1 : public QWidget, public ControlSession, private DisplaySink, private CommandSink {
    Q_OBJECT
public:
    // portName: a device path, a bare name or COMn; empty for port number 1.
    // lineFactory: builds the port's line at each open (the stack main
    // composes); empty for the device by path.
    // events: where the window publishes what happens; without one it keeps
    // its own.
    // faults: the run's fault plan, which the line stack works through;
    // without one the control channel's faults are refused.
    explicit TForm1(const QString &portName = {}, LineFactory lineFactory = {}, EventStream *events = nullptr,
                    FaultInjector *faults = nullptr, QWidget *parent = nullptr);
    ~TForm1() override;

    TButton *Button(int number) const { return m_buttons.at(number - 1); } // 1 to 12
    QLineEdit *Edit1() const { return m_edit1; }
    TApdStatusLight *ApdStatusLight1() const { return m_lights[static_cast<int>(Lamp::Upper)]; }
    TApdStatusLight *ApdStatusLight2() const { return m_lights[static_cast<int>(Lamp::Lower)]; }
    TApdComPort *ApdComPort1() const { return m_port; }
    QTimer *Timer1() const { return m_timer1; }
    ErrorBox &errorBox() { return m_errorBox; }
    const ErrorBox &errorBox() const { return m_errorBox; }
    // What the latest box shown could not say (see EAPDException::detail).
    const QString &errorDetail() const { return m_errorDetail; }
    const PanelEngine &engine() const { return m_engine; }
    // What the display field shows as last refreshed (empty before the first byte).
    const QString &displayText() const { return m_shownText; }
    EventStream &events() const { return *m_events; }

    // Clicks key 1 to 12 as a user does, through its handler; returns the
    // error that click met (shown in the box if none was open), or empty.
    QString pressKey(int number);

    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();
    void Button5Click();
    void Button6Click();
    void Button7Click();
    void Button8Click();
    void Button9Click();
    void Button10Click();
    void Button11Click();
    void Button12Click();

    // ControlSession
    QString press(int button) override { return ErrorBox::boxText(pressKey(button)); }
    QString reset() override;
    bool dismiss() override;
    QString fault(const FaultCommand &command) override;
    PanelState state() const override;
    quint64 seq() const override;
    void setPanelChanged(std::function<void()> callback) override { m_panelChanged = std::move(callback); }

signals:
    void closed();
    // An error box was shown: its text, and what it could not say (or empty).
    void errorShown(const QString &text, const QString &detail);

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void buildLayout(LineFactory lineFactory);
    void FormCreate();
    void ApdComPort1TriggerAvail(TApdComPort &CP, quint16 Count);
    void Timer1Timer();
    void ApdComPort1LineLost(const QString &device);
    void sendKey(int index);
    void returnToStart();

    template <typename Handler>
    void dispatch(Handler &&handler);
    void showPanel();
    void restTimer1();
    void displayRefreshed(const Display &) override { m_displayDirty = true; }
    void commandCompleted(const std::array<std::uint8_t, 4> &command) override;

    void showLineStatus();

    PanelEngine m_engine{this, this};
    ErrorBox m_errorBox;
    EventStream *m_events = nullptr;
    FaultInjector *m_faults = nullptr;
    std::function<void()> m_panelChanged;
    QString m_portName;
    std::array<TButton *, KeyCodeTable.size()> m_buttons{};
    QScrollArea *m_scroll = nullptr;
    QLineEdit *m_edit1 = nullptr;
    std::array<TApdStatusLight *, 2> m_lights{}; // by Lamp
    QTimer *m_timer1 = nullptr;
    QElapsedTimer m_beat; // Timer1's beat: from its start, one tick each interval
    TApdComPort *m_port = nullptr;
    bool m_inHandler = false;
    bool m_displayDirty = false;
    bool m_resetPending = false; // a reset to show and publish
    bool m_focusGiven = false;   // to Button1, at the first show
    LineLossCounters m_lineLosses;
    QString m_lastError;   // of the latest handler
    QString m_errorDetail; // of the latest box
    QString m_shownText;
    std::array<bool, 2> m_shownFlashing{};
};

} // namespace keypad
