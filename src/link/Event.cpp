// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Event.h"

#include "Hex.h"

namespace keypad {

QJsonObject eventToJson(const Event &event, quint64 seq)
{
    QJsonObject json = event.fields;
    if (event.bytes)
        json.insert(QLatin1String(kBytesField), hexBytes(*event.bytes));
    json.insert(QStringLiteral("event"), QLatin1String(event.name));
    json.insert(QStringLiteral("seq"), qint64(seq));
    return json;
}

} // namespace keypad
