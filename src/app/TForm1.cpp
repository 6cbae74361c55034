// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "TForm1.h"

#include "EventStream.h"
#include "FormLayout.h"
#include "WindowPlacement.h"

#include "link/KeyCodeTable.h"
#include "link/LineSettings.h"
#include "platform/FaultInjector.h"
#include "platform/TApdComPort.h"
#include "platform/TApdStatusLight.h"
#include "platform/TButton.h"
#include "platform/TEdit.h"

#include <QCloseEvent>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QScopeGuard>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace keypad {
namespace {

constexpr int kTickMs = 500; // Timer1's interval

// The largest fixed-pitch font, up to the field's line height, that shows all
// sixteen cells inside the field without scrolling.
QFont displayFont(const QLineEdit *field, int maxPixels)
{
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    const qreal room = field->width() - 2 * TEdit::kBorder - 4 /* the field's own margins */ - 1 /* caret */;
    for (int px = maxPixels; px > 8; --px) {
        font.setPixelSize(px);
        const QFontMetricsF fm(font);
        if (fm.height() <= maxPixels + 0.5 && fm.horizontalAdvance(QString(Display::kCells, u'W')) <= room)
            break;
    }
    return font;
}

} // namespace

TForm1::TForm1(const QString &portName, LineFactory lineFactory, EventStream *events, FaultInjector *faults,
               QWidget *parent)
    : QWidget(parent), m_events(events ? events : new EventStream(this)), m_faults(faults), m_portName(portName)
{
    buildLayout(std::move(lineFactory));
    dispatch([this] { FormCreate(); });
}

TForm1::~TForm1() = default;

void TForm1::buildLayout(LineFactory lineFactory)
{
    const FormLayout &form = kForm1Layout;
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Form1"));
    QFont f = font();
    f.setPixelSize(form.fontPixels);
    setFont(f);

    // Controls keep their places when the window grows; scroll bars appear
    // when it is smaller than they need.
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setWidgetResizable(true);
    auto *client = new QWidget;
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_scroll);

    for (int i = 0; i < int(m_buttons.size()); ++i) {
        auto *key = new TButton(keyCaption(i), client);
        key->setObjectName(QStringLiteral("Button%1").arg(i + 1));
        key->setGeometry(form.keyRect(i));
        key->setAutoDefault(false);
        key->setDefault(false);
        m_buttons[i] = key;
    }

    m_edit1 = new TEdit(client);
    m_edit1->setObjectName(QStringLiteral("Edit1"));
    m_edit1->setGeometry(form.display);
    QPalette pal = m_edit1->palette();
    pal.setColor(QPalette::Base, form.displayColor);
    pal.setColor(QPalette::Text, pal.color(QPalette::WindowText));
    m_edit1->setPalette(pal);
    m_edit1->setFont(displayFont(m_edit1, form.displayFontPixels));

    for (const LampLook &look : form.lamps) {
        auto *light = new TApdStatusLight(client);
        light->setObjectName(QLatin1StringView(look.objectName));
        light->setGeometry(look.rect);
        light->setLitColor(look.litColor);
        light->setNotLitColor(look.notLitColor);
        m_lights[static_cast<int>(look.lamp)] = light;
    }
    QRect extent;
    for (const QWidget *control : client->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        extent |= control->geometry();
    client->setMinimumSize(QSize(extent.right() + 1, extent.bottom() + 1));
    m_scroll->setWidget(client);

    for (std::size_t i = 0; i + 1 < m_buttons.size(); ++i)
        setTabOrder(m_buttons[i], m_buttons[i + 1]);
    setTabOrder(m_buttons.back(), m_edit1);

    using ClickHandler = void (TForm1::*)();
    static constexpr std::array<ClickHandler, KeyCodeTable.size()> kClickHandlers = {
        &TForm1::Button1Click, &TForm1::Button2Click,  &TForm1::Button3Click,  &TForm1::Button4Click,
        &TForm1::Button5Click, &TForm1::Button6Click,  &TForm1::Button7Click,  &TForm1::Button8Click,
        &TForm1::Button9Click, &TForm1::Button10Click, &TForm1::Button11Click, &TForm1::Button12Click,
    };
    for (std::size_t i = 0; i < m_buttons.size(); ++i) {
        connect(m_buttons[i], &QPushButton::clicked, this,
                [this, handler = kClickHandlers[i]] { dispatch([this, handler] { (this->*handler)(); }); });
    }

    // Created after the controls and the timer, so destroyed after them: the
    // port is the last thing to go and closes the line on its way.
    m_timer1 = new QTimer(this);
    m_timer1->setObjectName(QStringLiteral("Timer1"));
    m_timer1->setInterval(kTickMs);
    connect(m_timer1, &QTimer::timeout, this, [this] {
        if (m_timer1->interval() != kTickMs) // woken on the beat: tick on from here
            m_timer1->setInterval(kTickMs);
        dispatch([this] { Timer1Timer(); });
    });
    m_timer1->start();
    m_beat.start();

    m_port = new TApdComPort(std::move(lineFactory), this);
    m_port->setObjectName(QStringLiteral("ApdComPort1"));
    connect(m_port, &TApdComPort::OnTriggerAvail, this,
            [this](quint16 count) { dispatch([this, count] { ApdComPort1TriggerAvail(*m_port, count); }); });
    connect(m_port, &TApdComPort::OnLineLost, this,
            [this](const QString &device) { dispatch([this, &device] { ApdComPort1LineLost(device); }); });
    // What the line learns of itself and its host, and what it reports
    // (bytes dropped, lost to mismatched settings, faults), goes out as it is.
    connect(m_port, &TApdComPort::lineStatusChanged, this, &TForm1::showLineStatus);
    connect(m_port, &TApdComPort::lineReported, this, [this](const Event &event) {
        m_lineLosses.count(event);
        m_events->publish(event);
    });

    new WindowPlacement(this, form.windowPos, form.windowSize);
}

void TForm1::showLineStatus()
{
    const LineStatus status = m_port->lineStatus();
    // Outside the specified layout's controls: the display field's tool tip.
    m_edit1->setToolTip(describeLine(m_port->portName(), status));
    m_events->publish({"line", lineStatusToJson(status)});
}

void TForm1::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!std::exchange(m_focusGiven, true))
        m_buttons[0]->setFocus();
}

void TForm1::closeEvent(QCloseEvent *event)
{
    event->accept();
    emit closed();
}

template <typename Handler>
void TForm1::dispatch(Handler &&handler)
{
    // Nothing below spins the event loop (the error box does not wait), so a
    // handler can never be entered from inside another.
    Q_ASSERT(!m_inHandler);
    m_inHandler = true;
    QString error, detail;
    try {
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
    m_lastError = error;
    if (!error.isEmpty() && m_errorBox.show(this, error)) {
        m_errorDetail = detail;
        m_events->publish(
            {"error_box", {{"text", m_errorBox.text()}, {"detail", detail.isEmpty() ? QJsonValue() : detail}}});
        emit errorShown(m_errorBox.text(), detail);
    }
}

void TForm1::showPanel()
{
    // Once per event: nobody can see the texts in between.
    const quint64 seqBefore = m_events->seq();
    const auto showText = [this](const QString &text) {
        m_edit1->setText(text); // also when unchanged: it replaces what a user typed
        if (text != m_shownText) {
            m_shownText = text;
            m_events->publish({"display", {{"text", text}}}, true);
        }
    };
    if (std::exchange(m_resetPending, false)) {
        m_events->publish({"reset", {}}, true);
        // As at a fresh start, the field is empty until the host's next byte.
        m_displayDirty = false;
        showText(QString());
    }
    if (m_displayDirty) {
        m_displayDirty = false;
        showText(m_engine.display().shownText());
    }
    const Lamps &lamps = m_engine.lamps();
    for (const LampLook &look : kForm1Layout.lamps) {
        const Lamp lamp = look.lamp;
        TApdStatusLight *widget = m_lights[static_cast<int>(lamp)];
        bool &shownFlashing = m_shownFlashing[static_cast<int>(lamp)];
        if (widget->Lit() == lamps.lit(lamp) && shownFlashing == lamps.flashing(lamp))
            continue;
        widget->setLit(lamps.lit(lamp));
        shownFlashing = lamps.flashing(lamp);
        m_events->publish(
            {"lamp", {{"lamp", lampName(lamp)}, {"lit", lamps.lit(lamp)}, {"flashing", lamps.flashing(lamp)}}}, true);
    }
    if (m_events->seq() != seqBefore && m_panelChanged)
        m_panelChanged();
}

void TForm1::restTimer1()
{
    // A tick changes only flashing lamps. While none flashes Timer1 sleeps,
    // so that an idle simulator (or a hundred) wakes for nothing; it wakes on
    // the beat it would have kept, so a lamp set flashing changes when it
    // would have.
    const Lamps &lamps = m_engine.lamps();
    const bool needed = lamps.flashing(Lamp::Upper) || lamps.flashing(Lamp::Lower);
    if (needed == m_timer1->isActive())
        return;
    if (!needed)
        return m_timer1->stop();
    m_timer1->start(int(kTickMs - m_beat.elapsed() % kTickMs));
}

QString TForm1::pressKey(int number)
{
    m_lastError.clear();
    m_buttons.at(number - 1)->click();
    return m_lastError;
}

void TForm1::FormCreate()
{
    m_port->setBaud(*kTerminalLine.baud);
    m_port->setComNumber(1);
    m_port->setDeviceName(m_portName.isEmpty() ? QString() : resolvePortName(m_portName));
    // Reset whether or not the open succeeds, so that once a later click opens
    // the port the host's text shows at once.
    const auto reset = qScopeGuard([this] { m_engine.resetPanelState(); });
    m_port->setOpen(true);
}

void TForm1::ApdComPort1TriggerAvail(TApdComPort &CP, quint16 Count) { m_engine.ApdComPort1TriggerAvail(CP, Count); }

void TForm1::Timer1Timer() { m_engine.Timer1Timer(); }

void TForm1::ApdComPort1LineLost(const QString &device)
{
    throw ELineLost(device, m_port->reopening()); // shown like every other error of the port
}

void TForm1::sendKey(int index)
{
    if (m_events->wanted())
        m_events->publish({"press", {{"key", keyCaption(index)}}});
    const std::uint8_t code = KeyCodeTable[index].code;
    m_port->write(&code, 1);
}

void TForm1::commandCompleted(const std::array<std::uint8_t, 4> &command)
{
    if (m_events->wanted()) {
        m_events->publish(
            {"command", {{"text", QString::fromLatin1(reinterpret_cast<const char *>(command.data()), 4)}}});
    }
}

void TForm1::returnToStart()
{
    m_errorBox.dismiss();
    // A fresh start has no faults: none planned, no outage still under way.
    if (m_faults)
        m_faults->clear();
    m_port->discardQueued(); // so that the host reads nothing from before
    m_engine.returnToStart();
    m_resetPending = true;
}

QString TForm1::reset()
{
    m_lastError.clear();
    dispatch([this] { returnToStart(); });
    return ErrorBox::boxText(m_lastError);
}

QString TForm1::fault(const FaultCommand &command)
{
    if (!m_faults)
        return QStringLiteral("fault: this simulator's line takes no faults");
    m_lastError.clear();
    QString refused;
    dispatch([this, &command, &refused] {
        if (command.clear)
            m_faults->clear();
        else
            refused = m_faults->add(command.fault);
    });
    return refused.isEmpty() ? ErrorBox::boxText(m_lastError) : refused;
}

bool TForm1::dismiss()
{
    if (!m_errorBox.isOpen())
        return false;
    dispatch([this] { m_errorBox.dismiss(); });
    return true;
}

quint64 TForm1::seq() const { return m_events->seq(); }

PanelState TForm1::state() const
{
    PanelState s;
    s.seq = m_events->seq();
    s.display = m_shownText;
    s.cells = m_engine.display().DisplayBuffer();
    for (Lamp lamp : {Lamp::Upper, Lamp::Lower})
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

void TForm1::Button1Click() { sendKey(0); }
void TForm1::Button2Click() { sendKey(1); }
void TForm1::Button3Click() { sendKey(2); }
void TForm1::Button4Click() { sendKey(3); }
void TForm1::Button5Click() { sendKey(4); }
void TForm1::Button6Click() { sendKey(5); }
void TForm1::Button7Click() { sendKey(6); }
void TForm1::Button8Click() { sendKey(7); }
void TForm1::Button9Click() { sendKey(8); }
void TForm1::Button10Click() { sendKey(9); }
void TForm1::Button11Click() { sendKey(10); }
void TForm1::Button12Click() { sendKey(11); }

} // namespace keypad
