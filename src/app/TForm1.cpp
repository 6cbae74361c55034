// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "TForm1.h"

#include "EventStream.h"
#include "FormLayout.h"
#include "WindowPlacement.h"

#include "widgets/ErrorDialog.h"
#include "widgets/TApdStatusLight.h"
#include "widgets/TButton.h"
#include "widgets/TEdit.h"

#include <QCloseEvent>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>

namespace keypad {
namespace {

// The largest fixed-pitch font, up to the field's line height, that shows all
// sixteen cells inside the field without scrolling.
QFont displayFont(const QLineEdit *field, int border, int maxPixels)
{
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    const qreal room = field->width() - 2 * border - 4 /* the field's own margins */ - 1 /* caret */;
    for (int px = maxPixels; px > 8; --px) {
        font.setPixelSize(px);
        const QFontMetricsF fm(font);
        if (fm.height() <= maxPixels + 0.5 && fm.horizontalAdvance(QString(Display::kCells, u'W')) <= room)
            break;
    }
    return font;
}

QColor qColor(Rgb c) { return {c.red(), c.green(), c.blue()}; }

} // namespace

TForm1::TForm1(const QString &portName, LineFactory lineFactory, EventStream *events, FaultInjector *faults,
               QWidget *parent)
    : QWidget(parent)
{
    buildLayout();
    m_core = new FormCore(portName, std::move(lineFactory), events, faults, this, this);
    connectKeys();
}

TForm1::TForm1(FormCore &core, QWidget *parent) : QWidget(parent), m_core(&core)
{
    buildLayout();
    m_core->attachView(*this);
    connectKeys();
}

void TForm1::connectKeys()
{
    for (std::size_t i = 0; i < m_buttons.size(); ++i)
        connect(m_buttons[i], &QPushButton::clicked, m_core, [this, key = int(i)] { m_core->press(key); });
}

// The controls go first; the core, which outlives them, must not show on them.
TForm1::~TForm1() { m_core->detachView(); }

void TForm1::buildLayout()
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

    m_edit1 = new TEdit(form.displayBorder, client);
    m_edit1->setObjectName(QStringLiteral("Edit1"));
    m_edit1->setGeometry(form.display);
    QPalette pal = m_edit1->palette();
    pal.setColor(QPalette::Base, qColor(form.displayColor));
    pal.setColor(QPalette::Text, pal.color(QPalette::WindowText));
    m_edit1->setPalette(pal);
    m_edit1->setFont(displayFont(m_edit1, form.displayBorder, form.displayFontPixels));

    for (const LampLook &look : form.lamps) {
        auto *light = new TApdStatusLight(client);
        light->setObjectName(QLatin1StringView(look.objectName));
        light->setGeometry(look.rect);
        light->setLitColor(qColor(look.litColor));
        light->setNotLitColor(qColor(look.notLitColor));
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

    new WindowPlacement(this, form.windowPos, form.windowSize);
}

void TForm1::showLine(const QString &description)
{
    // Outside the specified layout's controls: the display field's tool tip.
    m_edit1->setToolTip(description);
}

void TForm1::showDisplay(const QString &text)
{
    m_edit1->setText(text); // also when unchanged: it replaces what a user typed
}

void TForm1::showLamp(Lamp lamp, bool lit) { m_lights[static_cast<int>(lamp)]->setLit(lit); }

void TForm1::showErrorBox(ErrorBox &box) { openErrorDialog(box, this); }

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

} // namespace keypad
