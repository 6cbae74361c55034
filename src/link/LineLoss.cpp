// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "LineLoss.h"

#include "Hex.h"

#include <cstring>

namespace keypad {
namespace {

QString directionName(LineDirection d) { return d == LineDirection::Rx ? QStringLiteral("rx") : QStringLiteral("tx"); }

const char kDropped[] = "dropped";
const char kLineError[] = "line_error";

} // namespace

Event droppedEvent(LineDirection direction, QByteArrayView bytes, const QString &reason)
{
    return {kDropped, {{"direction", directionName(direction)}, {"bytes", hexBytes(bytes)}, {"reason", reason}}};
}

Event lineErrorEvent(LineDirection direction, qint64 count, const QString &reason)
{
    return {kLineError, {{"direction", directionName(direction)}, {"bytes", count}, {"reason", reason}}};
}

void LineLossCounters::count(const Event &event)
{
    const bool dropped = std::strcmp(event.name, kDropped) == 0;
    if (!dropped && std::strcmp(event.name, kLineError) != 0)
        return;
    const int d = int(event.fields.value(u"direction").toString() == u"rx" ? LineDirection::Rx : LineDirection::Tx);
    const QJsonValue bytes = event.fields.value(u"bytes");
    if (dropped)
        m_dropped[d] += bytes.toString().size() / 2;
    else
        m_lineErrors[d] += bytes.toInteger();
}

QJsonObject LineLossCounters::toJson() const
{
    const auto both = [](const std::array<qint64, 2> &n) {
        return QJsonObject{{"rx", n[int(LineDirection::Rx)]}, {"tx", n[int(LineDirection::Tx)]}};
    };
    return {{kDropped, both(m_dropped)}, {kLineError, both(m_lineErrors)}};
}

} // namespace keypad
