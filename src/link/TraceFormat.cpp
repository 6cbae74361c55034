// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "TraceFormat.h"

#include "Hex.h"
#include "JsonText.h"
#include "LineSettings.h"

#include <cstring>

namespace keypad {
namespace {

QString jsonText(const QJsonValue &value) { return QString::fromUtf8(jsonValue(value)); }

} // namespace

QString traceBytes(QByteArrayView bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        text += (b >= 0x20 && b < 0x7F) ? QChar(b) : QChar(u'.');
    }
    return hexBytes(bytes, ' ') + QStringLiteral(" |") + text + u'|';
}

QString traceLine(const Event &event, qint64 tUs)
{
    QString line = QString::number(tUs) + u' ' + QLatin1String(event.name);
    if (event.bytes)
        line += u' ' + traceBytes(*event.bytes);
    for (auto it = event.fields.begin(); it != event.fields.end(); ++it)
        line += u' ' + it.key() + u'=' + jsonText(it.value());
    if (std::strcmp(event.name, "line") == 0) {
        const QJsonValue open = event.fields.value(u"host_open");
        line += QStringLiteral(" -- ")
                + settingsVerdict(event.fields.value(u"kind").toString(),
                                  open.isBool() ? std::optional<bool>(open.toBool()) : std::nullopt,
                                  settingsFromJson(event.fields.value(u"host_settings")));
    }
    return line;
}

} // namespace keypad
