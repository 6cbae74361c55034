// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// A transcript (--record) as the tests read it: its lines as JSON objects,
// only when every one is whole, and the events of one name or their bytes.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

inline QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The transcript's lines; an empty list, with the reason, unless every line
// is whole and a JSON object.
inline QList<QJsonObject> transcript(const QString &path, QString *fault = nullptr)
{
    const QByteArray text = readAll(path);
    QList<QJsonObject> lines;
    const auto bad = [&](const QString &why) {
        if (fault)
            *fault = why;
        return QList<QJsonObject>();
    };
    if (!text.endsWith('\n'))
        return bad(QStringLiteral("the last line is not whole: ") + QString::fromUtf8(text.right(80)));
    for (const QByteArray &line : text.chopped(1).split('\n')) {
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (!doc.isObject())
            return bad(QStringLiteral("not a JSON object: ") + QString::fromUtf8(line));
        lines << doc.object();
    }
    return lines;
}

inline QList<QJsonObject> named(const QList<QJsonObject> &lines, const QString &name)
{
    QList<QJsonObject> out;
    for (const QJsonObject &l : lines) {
        if (l.value("event").toString() == name)
            out << l;
    }
    return out;
}

inline QByteArray bytesOf(const QList<QJsonObject> &lines, const QString &name)
{
    QByteArray all;
    for (const QJsonObject &l : named(lines, name))
        all += QByteArray::fromHex(l.value("bytes").toString().toLatin1());
    return all;
}
