#include "LineSettings.h"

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
        {"baud", value(s.baud, number)},
        {"data_bits", value(s.dataBits, number)},
        {"parity", value(s.parity, parityName)},
        {"stop_bits", value(s.stopBits, number)},
        {"flow", value(s.flow, flowName)},
    };
}

} // namespace keypad
