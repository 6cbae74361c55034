// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Hex.h"

namespace keypad {
namespace {

// Filled in place, the digits computed rather than looked up, so that the
// compiler can take many bytes at a time: a transcript turns every byte of a
// burst into text.
template <typename Char>
constexpr Char digit(unsigned n)
{
    return Char(n + '0' + (n > 9 ? 'A' - '9' - 1 : 0));
}

template <typename Char>
void fillHex(Char *at, const unsigned char *from, qsizetype n)
{
    for (qsizetype i = 0; i < n; ++i) {
        at[2 * i] = digit<Char>(from[i] >> 4);
        at[2 * i + 1] = digit<Char>(from[i] & 0xF);
    }
}

} // namespace

void writeHexBytes(char *out, QByteArrayView bytes)
{
    fillHex(out, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

void appendHexBytes(QByteArray &out, QByteArrayView bytes)
{
    const qsizetype start = out.size();
    out.resize(start + 2 * bytes.size());
    writeHexBytes(out.data() + start, bytes);
}

QString hexBytes(QByteArrayView bytes, char separator)
{
    if (bytes.isEmpty())
        return {};
    const qsizetype width = separator ? 3 : 2;
    QString out(bytes.size() * width - (separator ? 1 : 0), Qt::Uninitialized);
    auto *at = reinterpret_cast<char16_t *>(out.data());
    const auto *from = reinterpret_cast<const unsigned char *>(bytes.data());
    if (!separator) {
        fillHex(at, from, bytes.size());
        return out;
    }
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (i)
            *at++ = char16_t(static_cast<unsigned char>(separator));
        *at++ = digit<char16_t>(from[i] >> 4);
        *at++ = digit<char16_t>(from[i] & 0xF);
    }
    return out;
}

} // namespace keypad
