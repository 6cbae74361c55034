// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Form1Window.h"

#include "FormCore.h"
#include "TForm1.h"

#include <QApplication>

namespace keypad {
namespace {

class Form1Window final : public PanelWindow {
public:
    Form1Window(const QString &portName, LineFactory line, EventStream *events, FaultInjector *faults,
                std::function<void()> closed)
        : m_form(portName, std::move(line), events, faults)
    {
        QObject::connect(&m_form, &TForm1::closed, &m_form, std::move(closed));
    }

    FormCore &core() override { return m_form.core(); }

    // An error at start-up is shown before the window, which opens once the
    // box is dismissed.
    void show() override
    {
        FormCore &core = m_form.core();
        if (core.errorBox().isOpen())
            QObject::connect(&core.errorBox(), &ErrorBox::closed, &m_form, &QWidget::show, Qt::SingleShotConnection);
        else
            m_form.show();
    }

private:
    TForm1 m_form;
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
