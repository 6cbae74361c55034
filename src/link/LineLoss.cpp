// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "LineLoss.h"

#include <cstring>

namespace keypad {
namespace {

QString directionName(LineDirection d) { return d == LineDirection::Rx ? QStringLiteral("rx") : QStringLiteral("tx"); }

const char kDropped[] = "dropped";
const char kLineError[] = "line_error";

} // namespace

Event droppedEvent(LineDirection direction, QByteArrayView bytes, const QString &reason)
{
    return {kDropped, {{"direction", directionName(direction)}, {"reason", reason}}, bytes.toByteArray()};
}

Event lineErrorEvent(LineDirection direction, qint64 count, const QString &reason)
{
    return {kLineError, {{"direction", directionName(direction)}, {kBytesField, count}, {"reason", reason}}};
}

void LineLossCounters::count(const Event &event)
{
    const bool dropped = std::strcmp(event.name, kDropped) == 0;
    if (!dropped && std::strcmp(event.name, kLineError) != 0)
        return;
    const int d = int(event.fields.value(u"direction").toString() == u"rx" ? LineDirection::Rx : LineDirection::Tx);
    if (dropped)
        m_dropped[d] += event.bytes ? event.bytes->size() : 0;
    else
        m_lineErrors[d] += event.fields.value(QLatin1String(kBytesField)).toInteger();
}

QJsonObject LineLossCounters::toJson() const
{
    const auto both = [](const std::array<qint64, 2> &n) {
        return QJsonObject{{"rx", n[int(LineDirection::Rx)]}, {"tx", n[int(LineDirection::Tx)]}};
    };
    return {{kDropped, both(m_dropped)}, {kLineError, both(m_lineErrors)}};
}

} // namespace keypad
