// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "LineStatus.h"

#include <QJsonArray>

namespace keypad {

QJsonObject lineStatusToJson(const LineStatus &status)
{
    const QJsonValue null(QJsonValue::Null);
    QJsonValue match = null;
    if (status.hostSettings) {
        if (const std::optional<bool> m = settingsMatch(*status.hostSettings))
            match = *m;
    }
    const auto flag = [&null](std::optional<bool> value) { return value ? QJsonValue(*value) : null; };
    QJsonValue alsoOpenBy = null;
    if (status.alsoOpenBy) {
        QJsonArray processes;
        for (const ProcessRef &p : *status.alsoOpenBy)
            processes.append(QJsonObject{{"pid", p.pid}, {"command", p.command.isEmpty() ? QJsonValue() : p.command}});
        alsoOpenBy = processes;
    }
    return {
        {"kind", status.kind.isEmpty() ? null : QJsonValue(status.kind)},
        {"host_open", flag(status.hostOpen)},
        {"host_settings", status.hostSettings ? QJsonValue(settingsToJson(*status.hostSettings)) : null},
        {"settings_match", match},
        {"host_dtr", flag(status.hostDtr)},
        {"host_rts", flag(status.hostRts)},
        {"also_open_by", alsoOpenBy},
    };
}

QString describeLine(const QString &name, const LineStatus &status)
{
    if (status.kind.isEmpty())
        return QStringLiteral("No line is open.");
    QString text = QStringLiteral("Line: %1 (%2)\n").arg(name, status.kind);
    if (!status.hostOpen)
        text += QStringLiteral("Whether a host holds the line cannot be told here.");
    else if (*status.hostOpen)
        text += QStringLiteral("A host holds the line.");
    else
        return text + QStringLiteral("No host holds the line.");
    QString verdict = settingsVerdict(status.kind, status.hostOpen, status.hostSettings);
    verdict[0] = verdict[0].toUpper();
    return text + u'\n' + verdict + u'.';
}

} // namespace keypad
