// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "JsonMembers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QVarLengthArray>

#include <algorithm>

namespace keypad {

QByteArray jsonValue(const QJsonValue &value)
{
    // QJsonDocument writes only arrays and objects: a value is written as the
    // one element of an array, brackets taken off.
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.sliced(1, array.size() - 2);
}

QByteArray jsonString(const QString &text)
{
    // Printable ASCII but for the two escaped characters goes as it is, which
    // is what Qt writes for it; anything else is left to Qt.
    const bool plain = std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return c.unicode() >= 0x20 && c.unicode() < 0x7f && c != u'"' && c != u'\\';
    });
    if (!plain)
        return jsonValue(text);
    QByteArray json;
    json.reserve(text.size() + 2);
    json += '"';
    json += text.toLatin1();
    json += '"';
    return json;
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
    m_values += jsonString(text);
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

void JsonMembers::addNull(QLatin1StringView key) { addRaw(key, "null"); }

void JsonMembers::addRaw(QLatin1StringView key, QByteArrayView json)
{
    start(key);
    m_values += json;
    end();
}

QByteArray JsonMembers::object() const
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
    QByteArray json;
    json.reserve(m_values.size() + qsizetype(m_members.size()) * 16 + 2);
    json += '{';
    for (qsizetype i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && order[i + 1]->key == order[i]->key)
            continue;
        if (json.size() > 1)
            json += ',';
        json += '"';
        json.append(order[i]->key.data(), order[i]->key.size());
        json += "\":";
        json += QByteArrayView(m_values).sliced(order[i]->at, order[i]->size);
    }
    json += '}';
    return json;
}

} // namespace keypad
