// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Hex.h"

namespace keypad {

QString hexBytes(QByteArrayView bytes, char separator)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    if (bytes.isEmpty())
        return {};
    // Filled in place: a transcript turns every byte of a burst into text,
    // and appending character by character cost more than the rest of it.
    const qsizetype width = separator ? 3 : 2;
    QString out(bytes.size() * width - (separator ? 1 : 0), Qt::Uninitialized);
    QChar *at = out.data();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (separator && i)
            *at++ = QLatin1Char(separator);
        *at++ = QLatin1Char(kDigits[b >> 4]);
        *at++ = QLatin1Char(kDigits[b & 0xF]);
    }
    return out;
}

} // namespace keypad
