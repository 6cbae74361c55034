// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "FormCore.h"

#include "EventStream.h"

#include "line/FaultInjector.h"
#include "line/TApdComPort.h"
#include "link/LineSettings.h"
#include "panel/Beat.h"

#include <QScopeGuard>
#include <QTimer>

namespace keypad {
namespace {

constexpr Lamp kLamps[] = {Lamp::Upper, Lamp::Lower};

} // namespace

FormCore::FormCore(const QString &portName, LineFactory lineFactory, EventStream *events, FaultInjector *faults,
                   FormView *view, QObject *parent)
    : QObject(parent), m_events(events ? events : new EventStream(this)), m_faults(faults), m_view(view),
      m_portName(portName)
{
    // Created in this order, so destroyed in it too: the port is the last
    // thing to go and closes the line on its way.
    m_timer1 = new QTimer(this);
    m_timer1->setObjectName(QStringLiteral("Timer1"));
    // A coarse timer may move a tick by 5 %, and a lamp's half-period with
    // it. Armed afresh at each tick for the next beat: a repeating timer
    // would count its interval from a late tick, or from its wake.
    m_timer1->setTimerType(Qt::PreciseTimer);
    m_timer1->setSingleShot(true);
    connect(m_timer1, &QTimer::timeout, this, [this] {
        armTimer1();
        dispatch([this] { Timer1Timer(); });
    });
    m_timer1Origin = steadyNow();
    armTimer1();

    m_port = new TApdComPort(std::move(lineFactory), this);
    m_port->setObjectName(QStringLiteral("ApdComPort1"));
    m_port->setOnTriggerAvail(
        [this](quint16 count) { dispatch([this, count] { ApdComPort1TriggerAvail(*m_port, count); }); });
    connect(m_port, &TApdComPort::OnLineLost, this,
            [this](const QString &device) { dispatch([this, &device] { ApdComPort1LineLost(device); }); });
    // What the line learns of itself and its host, and what it reports
    // (bytes dropped, lost to mismatched settings, faults), goes out as it is.
    connect(m_port, &TApdComPort::lineStatusChanged, this, &FormCore::showLineStatus);
    connect(m_port, &TApdComPort::lineReported, this, [this](const Event &event) {
        m_lineLosses.count(event);
        m_events->publish(event);
    });
    // Its OK, a client's dismiss or a reset: a transcript shows when the box went.
    connect(&m_errorBox, &ErrorBox::closed, this, [this] { m_events->publish({"dismissed", {}}); });

    dispatch([this] { FormCreate(); });
}

FormCore::~FormCore() = default;

void FormCore::showLineStatus()
{
    const LineStatus status = m_port->lineStatus();
    if (m_view)
        m_view->showLine(describeLine(m_port->portName(), status));
    m_events->publish({"line", lineStatusToJson(status)});
}

void FormCore::attachView(FormView &view)
{
    Q_ASSERT(!m_inHandler); // between events, when what is shown is up to date
    m_view = &view;
    view.showDisplay(m_shownText);
    for (const Lamp lamp : kLamps)
        view.showLamp(lamp, m_shownLit[static_cast<int>(lamp)]);
    view.showLine(describeLine(m_port->portName(), m_port->lineStatus()));
    if (m_errorBox.isOpen())
        view.showErrorBox(m_errorBox);
}

template <typename Handler>
QString FormCore::dispatch(Handler &&handler)
{
    // Nothing below spins the event loop (the error box does not wait), so a
    // handler can never be entered from inside another.
    Q_ASSERT(!m_inHandler);
    m_inHandler = true;
    QString error, detail;
    try {
        // The port puts what the handler wrote on the line once it returns:
        // the host waits for it, nobody waits for the view or the watchers.
        const TApdComPort::Handling handling(*m_port);
        handler();
    } catch (const EAPDException &e) {
        error = e.message();
        detail = e.detail();
    } catch (const std::exception &e) {
        error = QString::fromLocal8Bit(e.what());
    }
    m_inHandler = false;
    showPanel();
    restTimer1();
    if (!error.isEmpty() && m_errorBox.show(error)) {
        m_errorDetail = detail;
        if (m_view)
            m_view->showErrorBox(m_errorBox);
        m_events->publish(
            {"error_box", {{"text", m_errorBox.text()}, {"detail", detail.isEmpty() ? QJsonValue() : detail}}});
        emit errorShown(m_errorBox.text(), detail);
    }
    return error;
}

[[gnu::hot]] void FormCore::showPanel()
{
    // Once per event: nobody can see the texts in between.
    const quint64 seqBefore = m_events->seq();
    const auto showText = [this](const QString &text) {
        if (m_view)
            m_view->showDisplay(text);
        if (text != m_shownText) {
            m_shownText = text;
            m_events->publish({"display", {{"text", text}}}, true);
        }
    };
    if (std::exchange(m_resetPending, false)) {
        m_events->publish({"reset", {}}, true);
        // As at a fresh start, the field is empty until the host's next byte.
        m_displayDirty = false;
        m_shownFrom.reset();
        showText(QString());
    }
    if (m_displayDirty) {
        m_displayDirty = false;
        // Most events leave the bytes as they were (a command is not text):
        // then the text is the one shown, and only a view is told again.
        const Display &display = m_engine.display();
        if (display != m_shownFrom) {
            m_shownFrom = display;
            std::array<char16_t, Display::kCells> cells;
            const QStringView now(cells.data(), display.shownText(cells));
            showText(now == m_shownText ? m_shownText : now.toString());
        } else if (m_view) {
            m_view->showDisplay(m_shownText);
        }
    }
    const Lamps &lamps = m_engine.lamps();
    for (const Lamp lamp : kLamps) {
        bool &shownLit = m_shownLit[static_cast<int>(lamp)];
        bool &shownFlashing = m_shownFlashing[static_cast<int>(lamp)];
        if (shownLit == lamps.lit(lamp) && shownFlashing == lamps.flashing(lamp))
            continue;
        if (shownLit != lamps.lit(lamp) && m_view)
            m_view->showLamp(lamp, lamps.lit(lamp));
        shownLit = lamps.lit(lamp);
        shownFlashing = lamps.flashing(lamp);
        m_events->publish(
            {"lamp", {{"lamp", lampName(lamp)}, {"lit", lamps.lit(lamp)}, {"flashing", lamps.flashing(lamp)}}}, true);
    }
    if (m_events->seq() != seqBefore && m_panelChanged)
        m_panelChanged();
}

[[gnu::hot]] void FormCore::restTimer1()
{
    // A tick changes only flashing lamps. While none flashes Timer1 sleeps,
    // so that an idle simulator (or a hundred) wakes for nothing; it wakes on
    // the beat it would have kept, so a lamp set flashing changes when it
    // would have.
    const Lamps &lamps = m_engine.lamps();
    const bool needed = lamps.flashing(Lamp::Upper) || lamps.flashing(Lamp::Lower);
    if (needed == std::exchange(m_timer1Needed, needed))
        return;
    if (!needed)
        return m_timer1->stop();
    armTimer1();
}

void FormCore::armTimer1()
{
    // Rounded up, so that it never fires before the beat and ticks twice.
    m_timer1->start(
        std::chrono::ceil<std::chrono::milliseconds>(untilNextBeat(m_timer1Origin, kTimer1Interval, steadyNow())));
}

std::chrono::nanoseconds FormCore::steadyNow()
{
    return std::chrono::steady_clock::now().time_since_epoch(); // the clock Qt's timers keep
}

QString FormCore::press(int key)
{
    using ClickHandler = void (FormCore::*)();
    static constexpr std::array<ClickHandler, KeyCodeTable.size()> kClickHandlers = {
        &FormCore::Button1Click, &FormCore::Button2Click,  &FormCore::Button3Click,  &FormCore::Button4Click,
        &FormCore::Button5Click, &FormCore::Button6Click,  &FormCore::Button7Click,  &FormCore::Button8Click,
        &FormCore::Button9Click, &FormCore::Button10Click, &FormCore::Button11Click, &FormCore::Button12Click,
    };
    const ClickHandler handler = kClickHandlers.at(std::size_t(key));
    return ErrorBox::boxText(dispatch([this, handler] { (this->*handler)(); }));
}

void FormCore::FormCreate()
{
    m_port->setBaud(*kTerminalLine.baud);
    m_port->setComNumber(1);
    m_port->setDeviceName(m_portName.isEmpty() ? QString() : resolvePortName(m_portName));
    // Reset whether or not the open succeeds, so that once a later click opens
    // the port the host's text shows at once.
    const auto reset = qScopeGuard([this] { m_engine.resetPanelState(); });
    m_port->setOpen(true);
}

[[gnu::hot]] void FormCore::ApdComPort1TriggerAvail(TApdComPort &CP, quint16 Count) { m_engine.ApdComPort1TriggerAvail(CP, Count); }

void FormCore::Timer1Timer() { m_engine.Timer1Timer(); }

void FormCore::ApdComPort1LineLost(const QString &device)
{
    throw ELineLost(device, m_port->reopening()); // shown like every other error of the port
}

void FormCore::sendKey(int key)
{
    if (m_events->wanted())
        m_events->publish({"press", {{"key", keyCaption(std::size_t(key))}}});
    m_port->writePress(KeyCodeTable[std::size_t(key)].code);
}

[[gnu::hot]] void FormCore::commandCompleted(const std::array<std::uint8_t, 4> &command)
{
    if (m_events->wanted()) {
        m_events->publish(
            {"command", {{"text", QString::fromLatin1(reinterpret_cast<const char *>(command.data()), 4)}}});
    }
}

void FormCore::returnToStart()
{
    m_errorBox.dismiss();
    // A fresh start has no faults: none planned, no outage still under way.
    if (m_faults)
        m_faults->clear();
    m_port->discardQueued(); // so that the host reads nothing from before
    m_engine.returnToStart();
    m_resetPending = true;
}

QString FormCore::reset()
{
    return ErrorBox::boxText(dispatch([this] { returnToStart(); }));
}

QString FormCore::fault(const FaultCommand &command)
{
    if (!m_faults)
        return QStringLiteral("fault: this simulator's line takes no faults");
    QString refused;
    const QString error = dispatch([this, &command, &refused] {
        if (command.clear)
            m_faults->clear();
        else
            refused = m_faults->add(command.fault);
    });
    return refused.isEmpty() ? ErrorBox::boxText(error) : refused;
}

bool FormCore::dismiss()
{
    if (!m_errorBox.isOpen())
        return false;
    dispatch([this] { m_errorBox.dismiss(); });
    return true;
}

quint64 FormCore::seq() const { return m_events->seq(); }

// The port counts the holds, so they may nest.
void FormCore::holdLine() { m_port->holdWritten(); }

bool FormCore::lineHeld() const { return m_port->holdsWritten(); }

void FormCore::releaseLine() { m_port->sendHeld(); }

PanelState FormCore::state() const
{
    PanelState s;
    s.seq = m_events->seq();
    s.display = m_shownText;
    s.cells = m_engine.display().DisplayBuffer();
    for (Lamp lamp : kLamps)
        s.lamps[static_cast<int>(lamp)] = {m_engine.lamps().lit(lamp), m_engine.lamps().flashing(lamp)};
    s.portName = m_port->portName();
    s.portOpen = m_port->Open();
    s.portReopening = m_port->reopening();
    s.line = m_port->lineStatus();
    s.counters = m_lineLosses;
    if (m_faults)
        s.faultPlan = m_faults->plan().toJson();
    if (m_errorBox.isOpen())
        s.errorBox = m_errorBox.text();
    return s;
}

void FormCore::Button1Click() { sendKey(0); }
void FormCore::Button2Click() { sendKey(1); }
void FormCore::Button3Click() { sendKey(2); }
void FormCore::Button4Click() { sendKey(3); }
void FormCore::Button5Click() { sendKey(4); }
void FormCore::Button6Click() { sendKey(5); }
void FormCore::Button7Click() { sendKey(6); }
void FormCore::Button8Click() { sendKey(7); }
void FormCore::Button9Click() { sendKey(8); }
void FormCore::Button10Click() { sendKey(9); }
void FormCore::Button11Click() { sendKey(10); }
void FormCore::Button12Click() { sendKey(11); }

} // namespace keypad
