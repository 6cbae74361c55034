// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Telnet.h"

namespace keypad::telnet {

namespace {

void appendEscaped(QByteArray &out, QByteArrayView bytes, bool crNul)
{
    qsizetype start = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = std::uint8_t(bytes[i]);
        if (b == kIac || (crNul && b == kCr)) {
            out.append(bytes.sliced(start, i + 1 - start));
            out.append(char(b == kIac ? kIac : 0));
            start = i + 1;
        }
    }
    out.append(bytes.sliced(start));
}

} // namespace

void appendData(QByteArray &out, QByteArrayView data, bool binary) { appendEscaped(out, data, !binary); }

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
