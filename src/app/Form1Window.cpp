// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Form1Window.h"

#include "FormCore.h"
#include "TForm1.h"

#include <QApplication>
#include <QTimer>

namespace keypad {
namespace {

class Form1Window final : public PanelWindow {
public:
    Form1Window(const QString &portName, LineFactory line, EventStream *events, FaultInjector *faults,
                std::function<void()> closed)
        : m_core(portName, std::move(line), events, faults, nullptr), m_closed(std::move(closed))
    {
        // A timer of its own rather than a posted call: a zero timer fires
        // after the line's reads of the same pass, a posted call before them.
        m_build.setSingleShot(true);
        m_build.setInterval(0);
        QObject::connect(&m_build, &QTimer::timeout, &m_core, [this] { buildAndShow(); });
    }

    FormCore &core() override { return m_core; }

    // The host is served before the window is built: its widgets and the
    // field's font take longer than the whole start of the line, so they
    // come once the event loop's first pass has answered what the host sent
    // meanwhile, and the window then shows whatever that was.
    void show() override { m_build.start(); }

private:
    // An error at start-up is shown before the window, which opens once the
    // box is dismissed.
    void buildAndShow()
    {
        m_form = std::make_unique<TForm1>(m_core);
        QObject::connect(m_form.get(), &TForm1::closed, m_form.get(), m_closed);
        if (m_core.errorBox().isOpen())
            QObject::connect(&m_core.errorBox(), &ErrorBox::closed, m_form.get(), &QWidget::show,
                             Qt::SingleShotConnection);
        else
            m_form->show();
    }

    FormCore m_core;
    std::unique_ptr<TForm1> m_form; // a view of the core, which outlives it
    QTimer m_build;
    std::function<void()> m_closed;
};

} // namespace

WindowKit form1WindowKit()
{
    return {
        .application = [](int &argc, char **argv) -> std::unique_ptr<QCoreApplication> {
            auto app = std::make_unique<QApplication>(argc, argv);
            // The window decides when the program ends; an error box closing
            // while the window is still hidden must not end it.
            QApplication::setQuitOnLastWindowClosed(false);
            return app;
        },
        .window = [](const QString &portName, LineFactory line, EventStream *events, FaultInjector *faults,
                     std::function<void()> closed) -> std::unique_ptr<PanelWindow> {
            return std::make_unique<Form1Window>(portName, std::move(line), events, faults, std::move(closed));
        },
    };
}

} // namespace keypad
