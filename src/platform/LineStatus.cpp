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
    const auto flag = [&null](std::optional<bool> value) { return value ? QJsonValue(*value) : null; };
    return {
        {"kind", status.kind.isEmpty() ? null : QJsonValue(status.kind)},
        {"host_open", flag(status.hostOpen)},
        {"host_settings", status.hostSettings ? QJsonValue(settingsToJson(*status.hostSettings)) : null},
        {"settings_match", match},
        {"host_dtr", flag(status.hostDtr)},
        {"host_rts", flag(status.hostRts)},
    };
}

} // namespace keypad
