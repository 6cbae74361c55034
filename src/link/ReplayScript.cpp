// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "ReplayScript.h"

#include "Event.h"
#include "KeyCodeTable.h"
#include "TraceFormat.h"

#include <QJsonDocument>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace keypad {
namespace {

struct BadLine {
    QString why;
};

qint64 integerField(const QJsonObject &line, QStringView name)
{
    const QJsonValue value = line.value(name);
    const double d = value.toDouble(-1);
    if (!value.isDouble() || d < 0 || d != std::floor(d) || d > 9007199254740991.0)
        throw BadLine{QStringLiteral("\"%1\" is not a whole number of 0 or more").arg(name)};
    return qint64(d);
}

int keyOf(const QJsonValue &key)
{
    if (const std::optional<std::size_t> index = keyOfCaption(key.toString()); index && key.isString())
        return int(*index);
    throw BadLine{QStringLiteral("a press of no key the terminal has")};
}

bool hexDigits(QStringView text)
{
    return std::all_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() < 128 && std::isxdigit(c.unicode()); });
}

// Bytes as a transcript writes them ("244E4F50"); also with a space between
// the bytes, as the trace shows them ("24 4E 4F 50"), for a line written by
// hand from a trace.
QByteArray hexField(const QJsonValue &value)
{
    const QString hex = value.toString();
    const bool spaced = hex.contains(u' ');
    bool valid = value.isString() && (spaced || (hex.size() % 2 == 0 && hexDigits(hex)));
    if (spaced) {
        for (QStringView pair : QStringView(hex).split(u' '))
            valid = valid && pair.size() == 2 && hexDigits(pair);
    }
    if (!valid)
        throw BadLine{QStringLiteral("\"bytes\" is not hexadecimal bytes")};
    return QByteArray::fromHex(hex.toLatin1());
}

QByteArray shown(QByteArrayView bytes)
{
    return bytes.first(std::min(bytes.size(), HostBytesCheck::kShown)).toByteArray();
}

QString seconds(qint64 us) { return QString::number(double(us) / 1e6, 'f', 3) + QStringLiteral(" s"); }

} // namespace

qint64 ReplayScript::timeOfByte(qsizetype offset) const
{
    const auto after = std::upper_bound(chunks.begin(), chunks.end(), offset,
                                        [](qsizetype o, const Chunk &c) { return o < c.offset; });
    return after == chunks.begin() ? endUs : std::prev(after)->tUs;
}

std::optional<ReplayScript> parseTranscript(QByteArrayView text, QString *error)
{
    ReplayScript script;
    qsizetype lineNumber = 0;
    qint64 lastUs = 0;
    try {
        for (qsizetype at = 0; at < text.size();) {
            qsizetype end = text.indexOf('\n', at);
            if (end < 0)
                end = text.size();
            const QByteArrayView bytes = text.sliced(at, end - at);
            at = end + 1;
            ++lineNumber;
            QJsonParseError parseError;
            const QJsonDocument doc = QJsonDocument::fromJson(bytes.toByteArray(), &parseError);
            if (!doc.isObject() && at > text.size() && lineNumber > 1) {
                script.cutOffLine = lineNumber;
                break;
            }
            if (!doc.isObject())
                throw BadLine{QStringLiteral("not a JSON object")};
            QJsonObject line = doc.object();
            const QString event = line.take(u"event").toString();
            const qint64 tUs = integerField(line, u"t_us");
            if (lineNumber == 1) {
                if (event != QLatin1String("record"))
                    throw BadLine{QStringLiteral("not the first line of a keypad-sim transcript (\"record\")")};
                script.header = line;
            }
            if (tUs < lastUs)
                throw BadLine{QStringLiteral("\"t_us\" goes back in time, from %1 to %2").arg(lastUs).arg(tUs)};
            lastUs = tUs;
            if (event == QLatin1String("press")) {
                script.presses.push_back({tUs, keyOf(line.value(u"key"))});
            } else if (event == QLatin1String("received")) {
                const QByteArray bytes = hexField(line.value(QLatin1String(kBytesField)));
                if (script.hostBytes.isEmpty() && script.presses.empty())
                    script.hostStartUs = tUs;
                script.chunks.push_back({tUs, script.hostBytes.size()});
                script.hostBytes += bytes;
            }
        }
    } catch (const BadLine &bad) {
        *error = QStringLiteral("line %1: %2").arg(lineNumber).arg(bad.why);
        return std::nullopt;
    }
    if (lineNumber == 0) {
        *error = QStringLiteral("empty: not a keypad-sim transcript");
        return std::nullopt;
    }
    script.endUs = lastUs;
    return script;
}

void HostBytesCheck::feed(QByteArrayView bytes, qint64 tUs)
{
    if (bytes.isEmpty())
        return;
    m_received += bytes.size();
    if (!m_difference) {
        const QByteArrayView rest = QByteArrayView(m_expected).sliced(m_matched);
        qsizetype same = 0;
        while (same < bytes.size() && same < rest.size() && bytes[same] == rest[same])
            ++same;
        m_matched += same;
        bytes = bytes.sliced(same);
        if (bytes.isEmpty())
            return;
        m_difference = Difference{m_matched, shown(rest.sliced(same)), {}, std::nullopt};
    }
    QByteArray &received = m_difference->received;
    if (received.isEmpty())
        m_difference->receivedUs = tUs;
    received.append(bytes.first(std::min(bytes.size(), kShown - received.size())));
}

std::optional<HostBytesCheck::Difference> HostBytesCheck::difference() const
{
    if (m_difference || complete())
        return m_difference;
    return Difference{m_matched, shown(QByteArrayView(m_expected).sliced(m_matched)), {}, std::nullopt};
}

QString differenceText(const ReplayScript &script, const HostBytesCheck::Difference &d)
{
    const QString recorded = seconds(script.timeOfByte(d.offset));
    const QString expected = d.expected.isEmpty()
                                 ? QStringLiteral("nothing more (the recording's last byte came at %1)").arg(recorded)
                                 : QStringLiteral("%1 (recorded at %2)").arg(traceBytes(d.expected), recorded);
    const QString received = d.received.isEmpty()
                                 ? QStringLiteral("nothing more")
                                 : QStringLiteral("%1 (at %2)").arg(traceBytes(d.received), seconds(*d.receivedUs));
    return QStringLiteral("the host's bytes differ from the recording at byte %1: expected %2, received %3")
        .arg(d.offset)
        .arg(expected, received);
}

} // namespace keypad
