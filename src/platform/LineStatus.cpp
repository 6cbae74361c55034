#include "LineStatus.h"

namespace keypad {

QJsonObject lineStatusToJson(const LineStatus &status)
{
    const QJsonValue null(QJsonValue::Null);
    QJsonValue match = null;
    if (status.hostSettings) {
        if (const std::optional<bool> m = settingsMatch(*status.hostSettings))
            match = *m;
    }
    return {
        {"kind", status.kind.isEmpty() ? null : QJsonValue(status.kind)},
        {"host_open", status.hostOpen ? QJsonValue(*status.hostOpen) : null},
        {"host_settings", status.hostSettings ? QJsonValue(settingsToJson(*status.hostSettings)) : null},
        {"settings_match", match},
    };
}

} // namespace keypad
