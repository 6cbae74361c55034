// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "FaultParser.h"
#include "JsonText.h"

#include <array>
#include <cmath>
#include <utility>

namespace keypad {
namespace {

// The fields each kind takes, those it needs first.
struct KindFields {
    std::array<const char *, 5> names; // unused places are null
    int required;
};

constexpr std::array<KindFields, kFaultKindCount> kKindFields = {{
    {{"count", "after"}, 1},                                      // no_reply
    {{"ms", "jitter_ms", "after", "count"}, 1},                   // reply_delay
    {{"direction", "probability", "every", "after", "count"}, 1}, // drop
    {{"direction", "probability", "every", "after", "count"}, 1}, // corrupt
    {{"direction", "probability", "every", "after", "count"}, 1}, // duplicate
    {{"probability", "after", "count"}, 1},                       // bounce
    {{"ms", "after"}, 1},                                         // freeze
    {{"ms", "after"}, 1},                                         // unplug
}};

constexpr qsizetype kLongestShownValue = 40;

const char kWholeFromZero[] = "a whole number from 0 to 2147483647";
const char kWholeFromOne[] = "a whole number from 1 to 2147483647";
const char kMilliseconds[] = "a whole number of milliseconds from 0 to 3600000";
const char kProbability[] = "a number from 0 to 1";
const char kDirections[] = "rx, tx or both";

QString kindList()
{
    QStringList names;
    for (int i = 0; i < kFaultKindCount; ++i)
        names << faultKindName(FaultKind(i));
    return names.join(", ");
}

QString fieldList(FaultKind kind)
{
    QStringList names;
    for (const char *name : kKindFields[std::size_t(kind)].names) {
        if (name)
            names << QLatin1String(name);
    }
    return names.join(", ");
}

bool takesField(FaultKind kind, QStringView name)
{
    for (const char *known : kKindFields[std::size_t(kind)].names) {
        if (known && name == QLatin1String(known))
            return true;
    }
    return false;
}

// A value as the user wrote it, cut short when it is long.
QString shown(const QJsonValue &value)
{
    QString text = QString::fromUtf8(jsonValue(value));
    if (text.size() > kLongestShownValue)
        text = text.left(kLongestShownValue) + "...";
    return text;
}

// A name as the user wrote it, cut short when it is long.
QString shownName(QStringView name)
{
    return name.size() > kLongestShownValue ? name.left(kLongestShownValue).toString() + "..." : name.toString();
}

template <typename T>
Parsed<T> failure(const QString &field, const QString &error)
{
    return {std::nullopt, error, field};
}

// The fields of one fault as given, in either form: from the command line
// every value is text, from JSON each keeps its type.
struct RawFields {
    bool fromText = false;
    QList<std::pair<QString, QJsonValue>> items;

    const QJsonValue *find(QStringView name) const
    {
        for (const auto &[key, value] : items) {
            if (key == name)
                return &value;
        }
        return nullptr;
    }
};

std::optional<qint64> readWhole(const RawFields &raw, const QJsonValue &value, qint64 min, qint64 max)
{
    qint64 n = 0;
    if (raw.fromText) {
        const QString text = value.toString();
        if (text.isEmpty() || text.size() > 10)
            return std::nullopt;
        for (QChar c : text) {
            if (c < u'0' || c > u'9')
                return std::nullopt;
        }
        n = text.toLongLong();
    } else {
        if (!value.isDouble())
            return std::nullopt;
        const double d = value.toDouble();
        if (!(d >= double(min) && d <= double(max)) || d != std::trunc(d))
            return std::nullopt;
        n = qint64(d);
    }
    if (n < min || n > max)
        return std::nullopt;
    return n;
}

std::optional<double> readProbability(const RawFields &raw, const QJsonValue &value)
{
    double p = 0;
    if (raw.fromText) {
        const QString text = value.toString();
        bool ok = false;
        if (text.isEmpty() || text.trimmed() != text)
            return std::nullopt;
        p = text.toDouble(&ok);
        if (!ok)
            return std::nullopt;
    } else {
        if (!value.isDouble())
            return std::nullopt;
        p = value.toDouble();
    }
    if (!(p >= 0.0 && p <= 1.0)) // also refuses nan
        return std::nullopt;
    return p;
}

std::optional<FaultDirection> readDirection(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    for (FaultDirection d : {FaultDirection::Rx, FaultDirection::Tx, FaultDirection::Both}) {
        if (value.toString() == faultDirectionName(d))
            return d;
    }
    return std::nullopt;
}

const char *expectation(QStringView name)
{
    if (name == u"direction")
        return kDirections;
    if (name == u"probability")
        return kProbability;
    if (name == u"ms" || name == u"jitter_ms")
        return kMilliseconds;
    if (name == u"after")
        return kWholeFromZero;
    return kWholeFromOne; // every, count
}

// Reads one known field into the fault; false when its value is wrong.
bool readField(const RawFields &raw, QStringView name, const QJsonValue &value, Fault &fault)
{
    if (name == u"direction") {
        const auto d = readDirection(value);
        fault.direction = d.value_or(fault.direction);
        return d.has_value();
    }
    if (name == u"probability") {
        fault.probability = readProbability(raw, value);
        return fault.probability.has_value();
    }
    const bool ms = name == u"ms" || name == u"jitter_ms";
    const auto n = readWhole(raw, value, name == u"after" || ms ? 0 : 1, ms ? kMaxFaultMs : kMaxFaultNumber);
    if (!n)
        return false;
    if (name == u"ms")
        fault.ms = int(*n);
    else if (name == u"jitter_ms")
        fault.jitterMs = int(*n);
    else if (name == u"after")
        fault.after = int(*n);
    else if (name == u"every")
        fault.every = int(*n);
    else
        fault.count = int(*n);
    return true;
}

// The one set of rules both forms go through.
Parsed<Fault> build(FaultKind kind, const RawFields &raw)
{
    const QString kindName = faultKindName(kind);
    for (const auto &[name, value] : raw.items) {
        if (!takesField(kind, name)) {
            QString why =
                QStringLiteral("%1: not a field of %2; it takes %3").arg(shownName(name), kindName, fieldList(kind));
            if (name == u"count" && isOutage(kind))
                why += QStringLiteral(" (a %1 happens once)").arg(kindName);
            return failure<Fault>(name, why);
        }
    }

    Fault fault;
    fault.kind = kind;
    fault.direction = isOutage(kind) ? FaultDirection::Both : FaultDirection::Tx;
    const KindFields &fields = kKindFields[std::size_t(kind)];
    for (std::size_t i = 0; i < fields.names.size() && fields.names[i]; ++i) {
        const QString name = QLatin1String(fields.names[i]);
        const QJsonValue *value = raw.find(name);
        if (!value) {
            if (int(i) < fields.required)
                return failure<Fault>(
                    name, QStringLiteral("%1: missing; %2 needs it (%3)").arg(name, kindName, expectation(name)));
            continue;
        }
        if (!readField(raw, name, *value, fault))
            return failure<Fault>(
                name, QStringLiteral("%1: expected %2, got %3").arg(name, expectation(name), shown(*value)));
    }

    if (hasDirectionField(kind)) {
        if (fault.probability && fault.every)
            return failure<Fault>(
                "every", QStringLiteral("probability, every: %1 takes one of the two, not both").arg(kindName));
        if (!fault.probability && !fault.every)
            return failure<Fault>("probability", QStringLiteral("probability or every: missing; %1 needs one of them "
                                                                "(probability %2, or every %3)")
                                                     .arg(kindName, kProbability, kWholeFromOne));
    }
    if (qint64(fault.ms) + fault.jitterMs > kMaxFaultMs)
        return failure<Fault>("jitter_ms",
                              QStringLiteral("jitter_ms: expected at most %1 with ms %2, so that the delay stays "
                                             "within an hour, got %3")
                                  .arg(kMaxFaultMs - fault.ms)
                                  .arg(fault.ms)
                                  .arg(fault.jitterMs));
    return {fault, {}, {}};
}

Parsed<FaultKind> readKind(const QJsonValue &value)
{
    const QString expected = QStringLiteral("one of %1").arg(kindList());
    if (value.isUndefined() || (value.isString() && value.toString().isEmpty()))
        return failure<FaultKind>("kind", QStringLiteral("kind: missing; expected %1").arg(expected));
    const auto kind = value.isString() ? faultKindFromName(value.toString()) : std::nullopt;
    if (!kind)
        return failure<FaultKind>("kind", QStringLiteral("kind: expected %1, got %2").arg(expected, shown(value)));
    return {kind, {}, {}};
}

} // namespace

Parsed<Fault> parseFault(QStringView text)
{
    const qsizetype colon = text.indexOf(u':');
    const auto kind = readKind(text.left(colon < 0 ? text.size() : colon).toString());
    if (!kind.value)
        return failure<Fault>(kind.field, kind.error);

    RawFields raw;
    raw.fromText = true;
    if (colon >= 0) {
        const QStringView rest = text.mid(colon + 1);
        for (QStringView part : rest.split(u',')) {
            const qsizetype eq = part.indexOf(u'=');
            if (eq <= 0)
                return failure<Fault>(part.isEmpty() || eq == 0 ? QStringLiteral("fields") : part.toString(),
                                      part.isEmpty() || eq == 0
                                          ? QStringLiteral("fields: expected FIELD=VALUE[,FIELD=VALUE...] after "
                                                           "\"%1:\", got %2")
                                                .arg(faultKindName(*kind.value), shown(rest.toString()))
                                          : QStringLiteral("%1: expected %1=VALUE").arg(shownName(part)));
            const QString name = part.left(eq).toString();
            if (raw.find(name))
                return failure<Fault>(name, QStringLiteral("%1: given twice").arg(shownName(name)));
            raw.items.append({name, part.mid(eq + 1).toString()});
        }
    }
    return build(*kind.value, raw);
}

Parsed<Fault> faultFromJson(const QJsonObject &json)
{
    const auto kind = readKind(json.value("kind"));
    if (!kind.value)
        return failure<Fault>(kind.field, kind.error);
    RawFields raw;
    for (auto it = json.begin(); it != json.end(); ++it) {
        if (it.key() != u"kind" && it.key() != u"cmd")
            raw.items.append({it.key(), it.value()});
    }
    return build(*kind.value, raw);
}

Parsed<FaultCommand> parseFaultCommand(const QJsonObject &request)
{
    if (request.contains("clear")) {
        if (request.value("clear") != QJsonValue(true))
            return failure<FaultCommand>(
                "clear", QStringLiteral("clear: expected true, got %1").arg(shown(request.value("clear"))));
        for (auto it = request.begin(); it != request.end(); ++it) {
            if (it.key() != u"clear" && it.key() != u"cmd")
                return failure<FaultCommand>(
                    it.key(),
                    QStringLiteral("%1: not taken with clear, which removes every fault").arg(shownName(it.key())));
        }
        return {FaultCommand{true, {}}, {}, {}};
    }
    const auto fault = faultFromJson(request);
    if (!fault.value)
        return failure<FaultCommand>(fault.field, fault.error);
    return {FaultCommand{false, *fault.value}, {}, {}};
}

Parsed<quint32> parseSeed(QStringView text)
{
    RawFields raw;
    raw.fromText = true;
    const auto n = readWhole(raw, text.toString(), 0, kMaxSeed);
    if (!n)
        return failure<quint32>("seed", QStringLiteral("seed: expected a whole number from 0 to %1, got %2")
                                            .arg(kMaxSeed)
                                            .arg(shown(text.toString())));
    return {quint32(*n), {}, {}};
}

} // namespace keypad
