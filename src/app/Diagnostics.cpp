// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Diagnostics.h"

#include "FormCore.h"

#include "line/TApdComPort.h"

namespace keypad {

Diagnostics::Diagnostics(FormCore &core, int fd, QObject *parent)
    : QObject(parent), m_core(core),
      m_writer(fd, QStringLiteral("keypad-sim: %1 lines dropped here, standard error was not being read"))
{
    connect(&core, &FormCore::errorShown, this, &Diagnostics::errorShown);
    connect(core.ApdComPort1(), &TApdComPort::lineStatusChanged, this, &Diagnostics::lineChanged);
    if (core.errorBox().isOpen())
        errorShown(core.errorBox().text(), core.errorDetail());
    lineChanged();
}

void Diagnostics::errorShown(const QString &text, const QString &detail)
{
    say(text);
    if (!detail.isEmpty())
        say(detail);
}

void Diagnostics::lineChanged()
{
    const std::optional<QList<ProcessRef>> openBy = m_core.ApdComPort1()->lineStatus().alsoOpenBy;
    if (!openBy || openBy->isEmpty() || *openBy == m_toldOpenBy)
        return;
    m_toldOpenBy = *openBy;
    QStringList processes;
    for (const ProcessRef &p : *openBy)
        processes << describeProcess(p);
    say(QStringLiteral("%1 is also open in %2, which took no lock on it: the simulator carries on, but the "
                       "two share what the line brings")
            .arg(m_core.ApdComPort1()->portName(), processes.join(QStringLiteral(", "))));
}

void Diagnostics::say(const QString &line) { m_writer.writeLine((QStringLiteral("keypad-sim: ") + line).toUtf8()); }

} // namespace keypad
