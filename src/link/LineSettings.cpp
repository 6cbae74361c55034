// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "LineSettings.h"

#include <initializer_list>

namespace keypad {

QString parityName(Parity p)
{
    switch (p) {
    case Parity::None: return QStringLiteral("none");
    case Parity::Even: return QStringLiteral("even");
    case Parity::Odd: return QStringLiteral("odd");
    case Parity::Mark: return QStringLiteral("mark");
    case Parity::Space: return QStringLiteral("space");
    }
    return {};
}

QString flowName(FlowControl f)
{
    switch (f) {
    case FlowControl::None: return QStringLiteral("none");
    case FlowControl::RtsCts: return QStringLiteral("rtscts");
    case FlowControl::XonXoff: return QStringLiteral("xonxoff");
    }
    return {};
}

std::optional<bool> settingsMatch(const LineSettings &host, const LineSettings &terminal)
{
    bool unknown = false;
    auto same = [&unknown](const auto &a, const auto &b) {
        if (!a || !b) {
            unknown = true;
            return true;
        }
        return *a == *b;
    };
    // Every field is looked at, so that an unknown one is noted even after a difference.
    const bool equal[] = {same(host.baud, terminal.baud), same(host.dataBits, terminal.dataBits),
                          same(host.parity, terminal.parity), same(host.stopBits, terminal.stopBits),
                          same(host.flow, terminal.flow)};
    for (bool e : equal) {
        if (!e)
            return false;
    }
    if (unknown)
        return std::nullopt;
    return true;
}

QString describeSettings(const LineSettings &s)
{
    static constexpr char kParityLetter[] = {'N', 'E', 'O', 'M', 'S'};
    QString text = s.baud ? QString::number(*s.baud) : QStringLiteral("?");
    text += u' ';
    text += s.dataBits ? QString::number(*s.dataBits) : QStringLiteral("?");
    text += s.parity ? QChar::fromLatin1(kParityLetter[int(*s.parity)]) : QChar(u'?');
    text += s.stopBits ? QString::number(*s.stopBits) : QStringLiteral("?");
    if (!s.flow)
        text += QStringLiteral(" flow ?");
    else if (*s.flow != FlowControl::None)
        text += u' ' + flowName(*s.flow);
    return text;
}

QJsonObject settingsToJson(const LineSettings &s)
{
    auto value = [](const auto &field, auto convert) {
        return field ? QJsonValue(convert(*field)) : QJsonValue(QJsonValue::Null);
    };
    const auto number = [](int v) { return v; };
    return {
        {"baud", value(s.baud, number)},         {"data_bits", value(s.dataBits, number)},
        {"parity", value(s.parity, parityName)}, {"stop_bits", value(s.stopBits, number)},
        {"flow", value(s.flow, flowName)},
    };
}

std::optional<LineSettings> settingsFromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    const QJsonObject o = json.toObject();
    const auto number = [&o](const char *key) {
        const QJsonValue v = o.value(QLatin1StringView(key));
        return v.isDouble() ? std::optional<int>(v.toInt()) : std::nullopt;
    };
    const auto named = [&o]<typename T>(const char *key, QString (*name)(T), std::initializer_list<T> all) {
        const QString text = o.value(QLatin1StringView(key)).toString();
        for (T value : all) {
            if (name(value) == text)
                return std::optional<T>(value);
        }
        return std::optional<T>();
    };
    LineSettings s;
    s.baud = number("baud");
    s.dataBits = number("data_bits");
    s.parity = named("parity", parityName, {Parity::None, Parity::Even, Parity::Odd, Parity::Mark, Parity::Space});
    s.stopBits = number("stop_bits");
    s.flow = named("flow", flowName, {FlowControl::None, FlowControl::RtsCts, FlowControl::XonXoff});
    return s;
}

QString settingsAgainstTerminal(const LineSettings &host, const LineSettings &terminal)
{
    return QStringLiteral("host at %1, terminal at %2").arg(describeSettings(host), describeSettings(terminal));
}

QString settingsVerdict(QStringView kind, std::optional<bool> hostOpen, const std::optional<LineSettings> &host)
{
    if (hostOpen == false)
        return QStringLiteral("no host holds the line");
    if (!host)
        return QStringLiteral("the host's settings cannot be seen on this line");
    const std::optional<bool> match = settingsMatch(*host);
    if (match == true)
        return QStringLiteral("host at %1, as the terminal").arg(describeSettings(*host));
    QString text = settingsAgainstTerminal(*host);
    text += match == false ? QStringLiteral(": they differ, a real terminal would not understand this host")
                           : QStringLiteral(": no difference seen");
    if (!host->baud || !host->dataBits || !host->parity || !host->stopBits || !host->flow) {
        // Over RFC 2217 every field can be told; one is unknown only until
        // the host sets it.
        if (kind == u"rfc2217")
            return text + QStringLiteral("; \"?\" not told by the host yet");
        text += QStringLiteral("; \"?\" cannot be told on this line");
        // The kernel's pseudo-terminal forces 8 data bits and drops the parity
        // flag on every change the host makes; only odd, mark and space leave a trace.
        if (kind == u"virtual")
            text += QStringLiteral(
                ": a pseudo-terminal keeps no data bits and shows even parity as none (the network "
                "line with RFC 2217 tells every setting)");
    }
    return text;
}

} // namespace keypad
