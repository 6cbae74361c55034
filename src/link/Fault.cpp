// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Fault.h"

#include <QLocale>

#include <array>

namespace keypad {
namespace {

constexpr std::array<const char *, kFaultKindCount> kKindNames = {"no_reply",  "reply_delay", "drop",   "corrupt",
                                                                  "duplicate", "bounce",      "freeze", "unplug"};

bool takesMs(FaultKind kind) { return kind == FaultKind::ReplyDelay || isOutage(kind); }

QString numberText(double value) { return QString::number(value, 'g', QLocale::FloatingPointShortest); }

} // namespace

QString faultKindName(FaultKind kind) { return QLatin1String(kKindNames[std::size_t(kind)]); }

std::optional<FaultKind> faultKindFromName(QStringView name)
{
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (name == QLatin1String(kKindNames[i]))
            return FaultKind(i);
    }
    return std::nullopt;
}

QString faultDirectionName(FaultDirection direction)
{
    switch (direction) {
    case FaultDirection::Rx: return QStringLiteral("rx");
    case FaultDirection::Tx: return QStringLiteral("tx");
    case FaultDirection::Both: return QStringLiteral("both");
    }
    return {};
}

QJsonObject faultToJson(const Fault &fault)
{
    QJsonObject json{{"kind", faultKindName(fault.kind)}};
    if (hasDirectionField(fault.kind))
        json.insert("direction", faultDirectionName(fault.direction));
    if (fault.probability)
        json.insert("probability", *fault.probability);
    if (fault.every)
        json.insert("every", *fault.every);
    if (takesMs(fault.kind))
        json.insert("ms", fault.ms);
    if (fault.kind == FaultKind::ReplyDelay)
        json.insert("jitter_ms", fault.jitterMs);
    json.insert("after", fault.after);
    if (fault.count)
        json.insert("count", *fault.count);
    return json;
}

QString faultToText(const Fault &fault)
{
    QStringList fields;
    if (hasDirectionField(fault.kind))
        fields << "direction=" + faultDirectionName(fault.direction);
    if (fault.probability)
        fields << "probability=" + numberText(*fault.probability);
    if (fault.every)
        fields << "every=" + QString::number(*fault.every);
    if (takesMs(fault.kind))
        fields << "ms=" + QString::number(fault.ms);
    if (fault.kind == FaultKind::ReplyDelay)
        fields << "jitter_ms=" + QString::number(fault.jitterMs);
    fields << "after=" + QString::number(fault.after);
    if (fault.count)
        fields << "count=" + QString::number(*fault.count);
    return faultKindName(fault.kind) + ':' + fields.join(',');
}

} // namespace keypad
