// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Telnet.h"

namespace keypad::telnet {

namespace {

qsizetype escapeInto(char *out, QByteArrayView bytes, bool crNul)
{
    char *to = out;
    for (const char c : bytes) {
        *to++ = c;
        const auto b = std::uint8_t(c);
        if (b == kIac || (crNul && b == kCr))
            *to++ = char(b == kIac ? kIac : 0);
    }
    return to - out;
}

void appendEscaped(QByteArray &out, QByteArrayView bytes, bool crNul)
{
    const qsizetype at = out.size();
    out.resize(at + escapedSize(bytes.size()));
    out.resize(at + escapeInto(out.data() + at, bytes, crNul));
}

} // namespace

void appendData(QByteArray &out, QByteArrayView data, bool binary) { appendEscaped(out, data, !binary); }

[[gnu::hot]] qsizetype writeData(char *out, QByteArrayView data, bool binary) { return escapeInto(out, data, !binary); }

void appendNegotiation(QByteArray &out, std::uint8_t verb, std::uint8_t option)
{
    const char bytes[] = {char(kIac), char(verb), char(option)};
    out.append(bytes, sizeof bytes);
}

void appendSubnegotiation(QByteArray &out, std::uint8_t option, QByteArrayView payload)
{
    const char head[] = {char(kIac), char(kSb), char(option)};
    out.append(head, sizeof head);
    appendEscaped(out, payload, false);
    const char tail[] = {char(kIac), char(kSe)};
    out.append(tail, sizeof tail);
}

} // namespace keypad::telnet
