// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Hex.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    const auto *from = reinterpret_cast<const unsigned char *>(bytes.data());
    qsizetype i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: a transcript turns every byte of a burst into
    // text on its writer's thread, and byte by byte that was 19 instructions
    // a byte, a core busy for a quarter of the burst.
    const __m128i low = _mm_set1_epi8(0x0F);
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i toLetter = _mm_set1_epi8('A' - '9' - 1);
    const __m128i zero = _mm_set1_epi8('0');
    const auto digits = [&](__m128i n) {
        return _mm_add_epi8(_mm_add_epi8(n, zero), _mm_and_si128(_mm_cmpgt_epi8(n, nine), toLetter));
    };
    for (; i + 16 <= bytes.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i));
        const __m128i hi = digits(_mm_and_si128(_mm_srli_epi16(v, 4), low));
        const __m128i lo = digits(_mm_and_si128(v, low));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i), _mm_unpacklo_epi8(hi, lo));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i + 16), _mm_unpackhi_epi8(hi, lo));
    }
#endif
    fillHex(out + 2 * i, from + i, bytes.size() - i);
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
