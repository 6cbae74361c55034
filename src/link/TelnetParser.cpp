// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "TelnetParser.h"

namespace keypad {

using namespace telnet;

void TelnetParser::reset()
{
    m_state = State::Data;
    m_subLength = 0;
    m_subTooLong = false;
}

void TelnetParser::keep(std::uint8_t b)
{
    if (m_subLength < int(m_sub.size()))
        m_sub[std::size_t(m_subLength++)] = b;
    else
        m_subTooLong = true;
}

void TelnetParser::takeCommand(std::uint8_t b, TelnetSink &sink)
{
    switch (b) {
    case kIac:
        m_state = State::Data;
        sink.telnetData(QByteArrayView("\xFF", 1));
        return;
    case kSb: m_state = State::SubOption; return;
    case kWill:
    case kWont:
    case kDo:
    case kDont:
        m_verb = b;
        m_state = State::Option;
        return;
    case kSe: // outside a subnegotiation it ends nothing
        m_state = State::Data;
        return;
    default:
        m_state = State::Data;
        sink.telnetCommand(b);
        return;
    }
}

[[gnu::hot]] void TelnetParser::feed(QByteArrayView bytes, TelnetSink &sink)
{
    const auto *p = reinterpret_cast<const std::uint8_t *>(bytes.data());
    const auto *end = p + bytes.size();
    while (p != end) {
        switch (m_state) {
        case State::Data: {
            const auto *run = p;
            while (p != end && *p != kIac)
                ++p;
            if (p != run)
                sink.telnetData(QByteArrayView(reinterpret_cast<const char *>(run), p - run));
            if (p != end) {
                m_state = State::Iac;
                ++p;
            }
            break;
        }
        case State::Iac: takeCommand(*p++, sink); break;
        case State::Option:
            m_state = State::Data;
            sink.telnetNegotiation(m_verb, *p++);
            break;
        case State::SubOption:
            m_subOption = *p++;
            m_subLength = 0;
            m_subTooLong = false;
            m_state = State::SubData;
            break;
        case State::SubData: {
            const std::uint8_t b = *p++;
            if (b == kIac)
                m_state = State::SubIac;
            else
                keep(b);
            break;
        }
        case State::SubIac: {
            const std::uint8_t b = *p++;
            if (b == kIac) {
                keep(b);
                m_state = State::SubData;
            } else if (b == kSe) {
                m_state = State::Data;
                if (!m_subTooLong)
                    sink.telnetSubnegotiation(
                        m_subOption, QByteArrayView(reinterpret_cast<const char *>(m_sub.data()), m_subLength));
            } else {
                takeCommand(b, sink);
            }
            break;
        }
        }
    }
}

} // namespace keypad
