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
    QJsonValue alsoOpenBy = null;
    if (status.alsoOpenBy) {
        QJsonArray processes;
        for (const ProcessRef &p : *status.alsoOpenBy)
            processes.append(QJsonObject{{"pid", p.pid}, {"command", p.command.isEmpty() ? QJsonValue() : p.command}});
        alsoOpenBy = processes;
    }
    return {
        {"kind", status.kind.isEmpty() ? null : QJsonValue(status.kind)},
        {"host_open", status.hostOpen ? QJsonValue(*status.hostOpen) : null},
        {"host_settings", status.hostSettings ? QJsonValue(settingsToJson(*status.hostSettings)) : null},
        {"settings_match", match},
        {"also_open_by", alsoOpenBy},
    };
}

} // namespace keypad
