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
#include <utility>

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

bool TranscriptReader::feed(QByteArrayView bytes, QString *error)
{
    while (!m_failed && !bytes.isEmpty()) {
        const qsizetype newline = bytes.indexOf('\n');
        const QByteArrayView piece = bytes.first(newline < 0 ? bytes.size() : newline);
        bytes = bytes.sliced(piece.size() + (newline < 0 ? 0 : 1));
        if (m_partial.size() + piece.size() > kMaxLineBytes) {
            return fail(QStringLiteral("line %1: longer than %2 MiB, the most a transcript's line may be")
                            .arg(m_lineNumber + 1)
                            .arg(kMaxLineBytes >> 20),
                        error);
        }
        if (newline < 0) {
            m_partial += piece;
        } else if (m_partial.isEmpty()) {
            take(piece, false, error);
        } else {
            m_partial += piece;
            take(m_partial, false, error);
            m_partial.clear();
        }
    }
    return !m_failed;
}

std::optional<ReplayScript> TranscriptReader::finish(QString *error)
{
    if (!m_failed && !m_partial.isEmpty())
        take(std::exchange(m_partial, {}), true, error);
    if (!m_failed && m_lineNumber == 0)
        fail(QStringLiteral("empty: not a keypad-sim transcript"), error);
    if (m_failed)
        return std::nullopt;
    m_script.endUs = m_lastUs;
    return std::move(m_script);
}

bool TranscriptReader::fail(const QString &why, QString *error)
{
    m_failed = true;
    *error = why;
    return false;
}

bool TranscriptReader::take(QByteArrayView bytes, bool last, QString *error)
{
    ++m_lineNumber;
    try {
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(bytes.toByteArray(), &parseError);
        if (!doc.isObject() && last && m_lineNumber > 1) {
            m_script.cutOffLine = m_lineNumber;
            return true;
        }
        if (!doc.isObject())
            throw BadLine{QStringLiteral("not a JSON object")};
        QJsonObject line = doc.object();
        const QString event = line.take(u"event").toString();
        const qint64 tUs = integerField(line, u"t_us");
        if (m_lineNumber == 1) {
            if (event != QLatin1String("record"))
                throw BadLine{QStringLiteral("not the first line of a keypad-sim transcript (\"record\")")};
            m_script.header = line;
        }
        if (tUs < m_lastUs)
            throw BadLine{QStringLiteral("\"t_us\" goes back in time, from %1 to %2").arg(m_lastUs).arg(tUs)};
        m_lastUs = tUs;
        if (event == QLatin1String("press")) {
            m_script.presses.push_back({tUs, keyOf(line.value(u"key"))});
        } else if (event == QLatin1String("received")) {
            const QByteArray received = hexField(line.value(QLatin1String(kBytesField)));
            if (m_script.hostBytes.isEmpty() && m_script.presses.empty())
                m_script.hostStartUs = tUs;
            m_script.chunks.push_back({tUs, m_script.hostBytes.size()});
            m_script.hostBytes += received;
        }
    } catch (const BadLine &bad) {
        return fail(QStringLiteral("line %1: %2").arg(m_lineNumber).arg(bad.why), error);
    }
    return true;
}

std::optional<ReplayScript> parseTranscript(QByteArrayView text, QString *error)
{
    TranscriptReader reader;
    if (!reader.feed(text, error))
        return std::nullopt;
    return reader.finish(error);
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
