// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "JsonMembers.h"

#include "link/Hex.h"

#include <QCborValue>
#include <QJsonArray>
#include <QJsonObject>
#include <QVarLengthArray>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

namespace keypad {

namespace {

// Printable ASCII but for the two escaped characters goes as it is, which is
// what Qt writes for it; anything else is left to Qt. Narrowed and tested in
// one pass that never stops early, so that the compiler can take many
// characters at a time: a burst's hex digits come through here.
template <typename Bytes, typename Char, typename Text>
void appendString(Bytes &out, const Char *from, qsizetype n, const Text &text)
{
    const qsizetype start = out.size();
    if (out.capacity() < start + n + 2) // grown by doubling, as appending would
        out.reserve(std::max(2 * out.capacity(), start + n + 2));
    out.resize(start + n + 2);
    char *to = out.data() + start;
    unsigned escaped = 0;
    *to++ = '"';
    for (qsizetype i = 0; i < n; ++i) {
        const auto c = from[i];
        escaped |= unsigned(c < 0x20) | unsigned(c >= 0x7f) | unsigned(c == '"') | unsigned(c == '\\');
        to[i] = char(c);
    }
    const bool plain = escaped == 0;
    to[n] = '"';
    if (!plain) {
        out.resize(start);
        const QByteArray json = jsonValue(QString(text));
        out.append(json.constData(), json.size());
    }
}

template <typename Bytes>
void appendString(Bytes &out, const QString &text)
{
    appendString(out, reinterpret_cast<const char16_t *>(text.utf16()), text.size(), text);
}

template <typename Bytes>
void appendString(Bytes &out, QLatin1StringView text)
{
    appendString(out, reinterpret_cast<const unsigned char *>(text.data()), text.size(), text);
}

// A value as Qt's compact writer writes it. Arrays and objects are written
// here, each in the order Qt keeps it (an object's keys sorted), so that a
// state's fault plan does not go through a QJsonDocument; only a number that
// is not an integer is left to Qt, whose shortest form of a double is not
// repeated here.
template <typename Bytes>
void appendValue(Bytes &out, const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null: out.append("null", 4); return;
    case QJsonValue::Bool:
        if (value.toBool())
            out.append("true", 4);
        else
            out.append("false", 5);
        return;
    case QJsonValue::String: appendString(out, value.toString()); return;
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        out.append("[", 1);
        for (qsizetype i = 0; i < array.size(); ++i) {
            if (i > 0)
                out.append(",", 1);
            appendValue(out, array.at(i));
        }
        out.append("]", 1);
        return;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        out.append("{", 1);
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            if (it != object.constBegin())
                out.append(",", 1);
            appendString(out, it.key());
            out.append(":", 1);
            appendValue(out, it.value());
        }
        out.append("}", 1);
        return;
    }
    case QJsonValue::Double:
        if (const QCborValue number = QCborValue::fromJsonValue(value); number.isInteger()) {
            char digits[24];
            const auto written = std::to_chars(digits, digits + sizeof digits, number.toInteger());
            out.append(digits, written.ptr - digits);
            return;
        }
        break;
    case QJsonValue::Undefined: break;
    }
    const QByteArray json = jsonValue(value);
    out.append(json.constData(), json.size());
}

} // namespace

void JsonMembers::start(QLatin1StringView key) { m_members.push_back({key, m_values.size(), 0}); }

void JsonMembers::end() { m_members.back().size = m_values.size() - m_members.back().at; }

void JsonMembers::add(QLatin1StringView key, bool value)
{
    addRaw(key, value ? QByteArrayView("true") : QByteArrayView("false"));
}

void JsonMembers::add(QLatin1StringView key, qint64 value)
{
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    addRaw(key, QByteArrayView(digits, written.ptr));
}

void JsonMembers::add(QLatin1StringView key, const QString &text)
{
    start(key);
    appendString(m_values, text);
    end();
}

void JsonMembers::add(QLatin1StringView key, QLatin1StringView text)
{
    start(key);
    appendString(m_values, text);
    end();
}

void JsonMembers::add(QLatin1StringView key, const QJsonValue &value)
{
    start(key);
    appendValue(m_values, value);
    end();
}

void JsonMembers::addHex(QLatin1StringView key, QByteArrayView bytes)
{
    start(key);
    const qsizetype at = m_values.size();
    m_values.resize(at + 2 * bytes.size() + 2);
    m_values[at] = '"';
    writeHexBytes(m_values.data() + at + 1, bytes);
    m_values.back() = '"';
    end();
}

void JsonMembers::addNull(QLatin1StringView key) { addRaw(key, "null"); }

void JsonMembers::addRaw(QLatin1StringView key, QByteArrayView json)
{
    start(key);
    m_values.append(json.data(), json.size());
    end();
}

QByteArray JsonMembers::object() const
{
    QByteArray json;
    appendObject(json);
    return json;
}

void JsonMembers::appendObject(QByteArray &json) const
{
    // Sorted by key, the latest of a key kept: a stable insertion sort (an
    // answer has a dozen members at most), then the last of each run.
    QVarLengthArray<const Member *, 16> order;
    for (const Member &m : m_members) {
        qsizetype i = order.size();
        order.append(&m);
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 at -O3 sees memcmp in Qt's QLatin1StringView operator< reach an
// impossible length (a negative size taken as unsigned): a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
        for (; i > 0 && m.key < order[i - 1]->key; --i)
            order[i] = order[i - 1];
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
        order[i] = &m;
    }
    QVarLengthArray<const Member *, 16> kept;
    qsizetype size = 2; // the braces
    for (qsizetype i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && order[i + 1]->key == order[i]->key)
            continue;
        kept.append(order[i]);
        size += (kept.size() > 1 ? 1 : 0) + order[i]->key.size() + 3 + order[i]->size; // ,"key":value
    }
    // Measured first and copied in: appended piece by piece, the punctuation
    // alone cost more than the rest of a short answer. Room grows by at least
    // twice what there was: many lines appended to one buffer must not each
    // reallocate it.
    const qsizetype start = json.size();
    if (json.capacity() < start + size)
        json.reserve(start == 0 ? size : std::max(start + size, 2 * json.capacity()));
    json.resize(start + size);
    char *to = json.data() + start;
    const auto copy = [&to](const char *from, qsizetype n) {
        std::memcpy(to, from, std::size_t(n));
        to += n;
    };
    *to++ = '{';
    for (qsizetype i = 0; i < kept.size(); ++i) {
        if (i > 0)
            *to++ = ',';
        *to++ = '"';
        copy(kept[i]->key.data(), kept[i]->key.size());
        copy("\":", 2);
        copy(m_values.constData() + kept[i]->at, kept[i]->size);
    }
    *to = '}';
}

QByteArray eventJson(const Event &event, quint64 seq, std::optional<qint64> tUs)
{
    QByteArray json;
    appendEventJson(json, event, seq, tUs);
    return json;
}

void appendEventJson(QByteArray &out, const Event &event, quint64 seq, std::optional<qint64> tUs)
{
    // Written straight to bytes: a burst's events carry its bytes, and a
    // QJsonDocument of them in hex cost more than the burst itself.
    std::vector<QByteArray> keys; // alive until the object is written
    keys.reserve(std::size_t(event.fields.size()));
    JsonMembers line;
    for (auto it = event.fields.constBegin(); it != event.fields.constEnd(); ++it) {
        keys.push_back(it.key().toLatin1());
        line.add(QLatin1StringView(keys.back()), it.value());
    }
    // Beside its fields, its name and number, and its bytes last: the members
    // are sorted when written, so nothing added after the one long member
    // makes the values move.
    line.add(QLatin1StringView("event"), QString::fromLatin1(event.name));
    line.add(QLatin1StringView("seq"), qint64(seq));
    if (tUs)
        line.add(QLatin1StringView("t_us"), *tUs);
    if (event.bytes)
        line.addHex(QLatin1StringView(kBytesField), *event.bytes);
    line.appendObject(out);
}

} // namespace keypad
