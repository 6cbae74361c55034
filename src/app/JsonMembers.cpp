// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "JsonMembers.h"

#include "link/Hex.h"

#include <QVarLengthArray>

#include <algorithm>

namespace keypad {

QByteArray jsonString(const QString &text)
{
    QByteArray json;
    appendJsonString(json, text);
    return json;
}

void appendJsonString(QByteArray &out, const QString &text)
{
    // Printable ASCII but for the two escaped characters goes as it is, which
    // is what Qt writes for it; anything else is left to Qt. Narrowed and
    // tested in one pass that never stops early, so that the compiler takes
    // many characters at a time (this file is built to let it): a burst's
    // hex digits come through here.
    const qsizetype start = out.size();
    const qsizetype n = text.size();
    out.resize(start + n + 2);
    char *to = out.data() + start;
    const auto *from = reinterpret_cast<const char16_t *>(text.utf16());
    unsigned escaped = 0;
    *to++ = '"';
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = from[i];
        escaped |= unsigned(c < 0x20) | unsigned(c >= 0x7f) | unsigned(c == u'"') | unsigned(c == u'\\');
        to[i] = char(c);
    }
    const bool plain = escaped == 0;
    to[n] = '"';
    if (!plain) {
        out.truncate(start);
        out += jsonValue(text);
    }
}

void JsonMembers::start(QLatin1StringView key) { m_members.push_back({key, m_values.size(), 0}); }

void JsonMembers::end() { m_members.back().size = m_values.size() - m_members.back().at; }

void JsonMembers::add(QLatin1StringView key, bool value)
{
    addRaw(key, value ? QByteArrayView("true") : QByteArrayView("false"));
}

void JsonMembers::add(QLatin1StringView key, qint64 value)
{
    start(key);
    m_values += QByteArray::number(value);
    end();
}

void JsonMembers::add(QLatin1StringView key, const QString &text)
{
    start(key);
    appendJsonString(m_values, text);
    end();
}

void JsonMembers::add(QLatin1StringView key, const QJsonValue &value)
{
    if (value.isString())
        return add(key, value.toString());
    if (value.isBool())
        return add(key, value.toBool());
    if (value.isNull())
        return addNull(key);
    start(key);
    m_values += jsonValue(value);
    end();
}

void JsonMembers::addHex(QLatin1StringView key, QByteArrayView bytes)
{
    start(key);
    m_values += '"';
    appendHexBytes(m_values, bytes);
    m_values += '"';
    end();
}

void JsonMembers::addNull(QLatin1StringView key) { addRaw(key, "null"); }

void JsonMembers::addRaw(QLatin1StringView key, QByteArrayView json)
{
    start(key);
    m_values += json;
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
        for (; i > 0 && m.key < order[i - 1]->key; --i)
            order[i] = order[i - 1];
        order[i] = &m;
    }
    const qsizetype start = json.size();
    // Room grows by at least twice what there was: many lines appended to one
    // buffer must not each reallocate it.
    const qsizetype needed = start + m_values.size() + qsizetype(m_members.size()) * 16 + 2;
    if (json.capacity() < needed)
        json.reserve(std::max(needed, 2 * json.capacity()));
    json += '{';
    for (qsizetype i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && order[i + 1]->key == order[i]->key)
            continue;
        if (json.size() > start + 1)
            json += ',';
        json += '"';
        json.append(order[i]->key.data(), order[i]->key.size());
        json += "\":";
        json += QByteArrayView(m_values).sliced(order[i]->at, order[i]->size);
    }
    json += '}';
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
    // As eventToJson has them.
    if (event.bytes)
        line.addHex(QLatin1StringView(kBytesField), *event.bytes);
    line.add(QLatin1StringView("event"), QString::fromLatin1(event.name));
    line.add(QLatin1StringView("seq"), qint64(seq));
    if (tUs)
        line.add(QLatin1StringView("t_us"), *tUs);
    line.appendObject(out);
}

} // namespace keypad
