// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "PlainRequest.h"

#include <QString>

namespace keypad {
namespace {

constexpr int kMaxDigits = 15; // every such integer is exact in a double too

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool plain(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

struct Cursor {
    const char *at;
    const char *end;

    void skipSpace()
    {
        while (at < end && space(*at))
            ++at;
    }
    bool next(char c)
    {
        skipSpace();
        return at < end && *at == c;
    }
    bool take(char c)
    {
        if (!next(c))
            return false;
        ++at;
        return true;
    }
    // A text of plain characters between quotes; none where it has an
    // escape or anything else.
    std::optional<QByteArrayView> text()
    {
        if (!take('"'))
            return std::nullopt;
        const char *start = at;
        while (at < end && plain(*at))
            ++at;
        if (at == end || *at != '"')
            return std::nullopt;
        return QByteArrayView(start, at++);
    }
    // What follows is the caller's to check: a digit more, a fraction or an
    // exponent leaves no ',' or '}' next.
    std::optional<qint64> number()
    {
        skipSpace();
        const char *start = at;
        qint64 n = 0;
        while (at < end && digit(*at) && at - start < kMaxDigits)
            n = n * 10 + (*at++ - '0');
        if (at == start || (*start == '0' && at - start > 1))
            return std::nullopt;
        return n;
    }
};

} // namespace

QJsonValue PlainRequest::Member::value() const
{
    return isText() ? QJsonValue(QString::fromLatin1(text)) : QJsonValue(number);
}

std::optional<PlainRequest> PlainRequest::read(QByteArrayView line)
{
    Cursor c{line.data(), line.data() + line.size()};
    if (!c.take('{'))
        return std::nullopt;
    PlainRequest r;
    do {
        if (r.m_count == kMaxMembers)
            return std::nullopt;
        Member m;
        const std::optional<QByteArrayView> key = c.text();
        if (!key || r.find(*key) || !c.take(':'))
            return std::nullopt;
        m.key = *key;
        if (c.next('"')) {
            const std::optional<QByteArrayView> text = c.text();
            if (!text)
                return std::nullopt;
            m.text = *text;
        } else {
            const std::optional<qint64> number = c.number();
            if (!number)
                return std::nullopt;
            m.number = *number;
        }
        r.m_members[std::size_t(r.m_count++)] = m;
    } while (c.take(','));
    if (!c.take('}'))
        return std::nullopt;
    c.skipSpace();
    if (c.at != c.end)
        return std::nullopt;
    return r;
}

const PlainRequest::Member *PlainRequest::find(QByteArrayView key) const
{
    for (int i = 0; i < m_count; ++i) {
        if (m_members[std::size_t(i)].key == key)
            return &m_members[std::size_t(i)];
    }
    return nullptr;
}

} // namespace keypad
