// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Hex.h"

namespace keypad {

QString hexBytes(QByteArrayView bytes, char separator)
{
    if (bytes.isEmpty())
        return {};
    // Filled in place, the digits computed rather than looked up, so that
    // the compiler takes many bytes at a time (this file is built to let
    // it): a transcript turns every byte of a burst into text.
    const auto digit = [](unsigned n) { return char16_t(n + '0' + (n > 9 ? 'A' - '9' - 1 : 0)); };
    const qsizetype width = separator ? 3 : 2;
    QString out(bytes.size() * width - (separator ? 1 : 0), Qt::Uninitialized);
    auto *at = reinterpret_cast<char16_t *>(out.data());
    const auto *from = reinterpret_cast<const unsigned char *>(bytes.data());
    if (!separator) {
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            at[2 * i] = digit(from[i] >> 4);
            at[2 * i + 1] = digit(from[i] & 0xF);
        }
        return out;
    }
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (i)
            *at++ = char16_t(static_cast<unsigned char>(separator));
        *at++ = digit(from[i] >> 4);
        *at++ = digit(from[i] & 0xF);
    }
    return out;
}

} // namespace keypad
