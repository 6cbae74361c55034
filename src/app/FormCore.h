// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Form1 without its widgets: the panel, the serial port, the flashing timer,
// the error box, and the handlers that join them. The window (TForm1) is one
// view of it; without a window (--headless) it runs alone, and a client sees
// the same panel, the same events and the same answers either way.
//
//   host -> ApdComPort1 -> ApdComPort1TriggerAvail -> PanelEngine -> view
//   click, control press -> press(key) -> ButtonNClick -> KeyCodeTable -> ApdComPort1 -> host
//   Timer1 -> Timer1Timer -> PanelEngine lamps -> view
//
// Every handler runs through dispatch(): one at a time, never inside another,
// and an error that escapes one is shown in the error box after it returned
// and handed back to whoever asked for the event. The view only mirrors the
// engine's state; dispatch() brings it up to date once per event and
// publishes what changed to the EventStream. The control channel's session
// is this core too, so a client's press, reset, dismiss and fault go through
// the same dispatch() as a user's click, window or none.
#pragma once

#include "ControlSession.h"

#include "line/Line.h"
#include "link/KeyCodeTable.h"
#include "link/LineLoss.h"
#include "link/PanelEngine.h"
#include "platform/ErrorBox.h"

#include <QObject>

#include <array>
#include <chrono>
#include <optional>

class QTimer;

namespace keypad {

class EventStream;
class FaultInjector;
class TApdComPort;

// What a window shows of the core. A click on one of its keys is the
// core's press(), as a press from anywhere else is.
class FormView {
public:
    // Each time the display is refreshed, also when the text is unchanged.
    virtual void showDisplay(const QString &text) = 0;
    virtual void showLamp(Lamp lamp, bool lit) = 0;
    // What the line knows of itself and its host, in a sentence.
    virtual void showLine(const QString &description) = 0;
    // The box has opened.
    virtual void showErrorBox(ErrorBox &box) = 0;

protected:
    ~FormView() = default;
};

class FormCore : public QObject, public ControlSession, private DisplaySink, private CommandSink {
    Q_OBJECT
public:
    // portName: a device path, a bare name or COMn; empty for port number 1.
    // lineFactory: builds the port's line at each open (the stack main
    // composes); empty for the device by path.
    // events: where the core publishes what happens; without one it keeps
    // its own.
    // faults: the run's fault plan, which the line stack works through;
    // without one the control channel's faults are refused.
    // view: the window, built whole already; none without a window.
    // Runs FormCreate before it returns.
    FormCore(const QString &portName, LineFactory lineFactory, EventStream *events, FaultInjector *faults,
             FormView *view, QObject *parent = nullptr);
    ~FormCore() override;

    // A window built after the core: it shows at once what the core shows
    // now (the display, the lamps, the line, an open error box), and from
    // then on every change, as a view given at construction does.
    void attachView(FormView &view);
    // The window going away: nothing is shown from here on.
    void detachView() { m_view = nullptr; }

    TApdComPort *ApdComPort1() const { return m_port; }
    // Timer1 ticks on a free-running beat: at its origin and every interval
    // after it, on the steady clock (steadyNow()), also across its sleeps.
    static constexpr std::chrono::milliseconds kTimer1Interval{500};
    QTimer *Timer1() const { return m_timer1; }
    std::chrono::nanoseconds timer1Origin() const { return m_timer1Origin; }
    static std::chrono::nanoseconds steadyNow();
    ErrorBox &errorBox() { return m_errorBox; }
    const ErrorBox &errorBox() const { return m_errorBox; }
    // What the latest box shown could not say (see EAPDException::detail).
    const QString &errorDetail() const { return m_errorDetail; }
    const PanelEngine &engine() const { return m_engine; }
    // What the display shows as last refreshed (empty before the first byte).
    const QString &displayText() const { return m_shownText; }
    EventStream &events() const { return *m_events; }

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

    // ControlSession. press: a click on the window's key comes here too.
    QString press(int key) override;
    QString reset() override;
    bool dismiss() override;
    QString fault(const FaultCommand &command) override;
    void holdLine() override;
    bool lineHeld() const override;
    void releaseLine() override;
    PanelState state() const override;
    quint64 seq() const override;
    void setPanelChanged(std::function<void()> callback) override { m_panelChanged = std::move(callback); }

signals:
    // An error box was shown: its text, and what it could not say (or empty).
    void errorShown(const QString &text, const QString &detail);

private:
    void FormCreate();
    void ApdComPort1TriggerAvail(TApdComPort &CP, quint16 Count);
    void Timer1Timer();
    void ApdComPort1LineLost(const QString &device);
    void sendKey(int key);
    void returnToStart();

    // Runs the handler as one event; returns the error that escaped it
    // (shown in the box if none was open), or empty.
    template <typename Handler>
    QString dispatch(Handler &&handler);
    void showPanel();
    void restTimer1();
    void armTimer1();
    [[gnu::hot]] void displayRefreshed(const Display &) override { m_displayDirty = true; }
    void commandCompleted(const std::array<std::uint8_t, 4> &command) override;

    void showLineStatus();

    PanelEngine m_engine{this, this};
    ErrorBox m_errorBox;
    EventStream *m_events = nullptr;
    FaultInjector *m_faults = nullptr;
    FormView *m_view = nullptr;
    std::function<void()> m_panelChanged;
    QString m_portName;
    QTimer *m_timer1 = nullptr;
    std::chrono::nanoseconds m_timer1Origin{};
    // Armed exactly while this holds; it is armed from the start. Kept here
    // so that an event need not ask the timer.
    bool m_timer1Needed = true;
    TApdComPort *m_port = nullptr;
    bool m_inHandler = false;
    bool m_displayDirty = false;
    bool m_resetPending = false; // a reset to show and publish
    LineLossCounters m_lineLosses;
    QString m_errorDetail; // of the latest box
    QString m_shownText;
    std::optional<Display> m_shownFrom; // the bytes m_shownText was made from, if any
    std::array<bool, 2> m_shownLit{};      // by Lamp
    std::array<bool, 2> m_shownFlashing{}; // by Lamp
};

} // namespace keypad
