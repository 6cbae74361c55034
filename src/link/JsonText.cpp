// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "JsonText.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace keypad {

QByteArray jsonValue(const QJsonValue &value)
{
    // QJsonDocument writes only arrays and objects: a value is written as the
    // one element of an array, brackets taken off.
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.sliced(1, array.size() - 2);
}

} // namespace keypad
