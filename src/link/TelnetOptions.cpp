// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "TelnetOptions.h"

#include "Telnet.h"

namespace keypad {

using namespace telnet;

void TelnetOptions::reset()
{
    m_options = {{
        {kBinary, Side::No, Side::No},
        {kSuppressGoAhead, Side::No, Side::No},
        {kComPortOption, Side::No, Side::No},
    }};
}

[[gnu::hot]] TelnetOptions::Option *TelnetOptions::find(std::uint8_t option)
{
    for (Option &o : m_options)
        if (o.code == option)
            return &o;
    return nullptr;
}

[[gnu::hot]] const TelnetOptions::Option *TelnetOptions::find(std::uint8_t option) const
{
    return const_cast<TelnetOptions *>(this)->find(option);
}

// One side of an option. The client's yes answers our request or asks us;
// its no answers our request or takes the option back.
void TelnetOptions::negotiate(bool yes, std::uint8_t option, std::uint8_t sayYes, std::uint8_t sayNo, Side &side,
                              QByteArray &reply)
{
    if (yes) {
        if (side == Side::No)
            appendNegotiation(reply, sayYes, option);
        side = Side::Yes;
    } else {
        if (side == Side::Yes)
            appendNegotiation(reply, sayNo, option);
        side = Side::No;
    }
}

void TelnetOptions::offer(QByteArray &out)
{
    for (Option &o : m_options) {
        // The client offers its COM-PORT-OPTION with WILL; the server accepts
        // with DO and only answers a DO of the client's own.
        if (o.code != kComPortOption && o.local == Side::No) {
            appendNegotiation(out, kWill, o.code);
            o.local = Side::Asked;
        }
        if (o.remote == Side::No) {
            appendNegotiation(out, kDo, o.code);
            o.remote = Side::Asked;
        }
    }
}

void TelnetOptions::receive(std::uint8_t verb, std::uint8_t option, QByteArray &reply)
{
    const bool yes = verb == kWill || verb == kDo;
    const bool aboutClient = verb == kWill || verb == kWont;
    Option *o = find(option);
    if (!o) {
        // Refused; a refusal of something never on is not answered.
        if (yes)
            appendNegotiation(reply, aboutClient ? kDont : kWont, option);
        return;
    }
    if (aboutClient)
        negotiate(yes, option, kDo, kDont, o->remote, reply);
    else
        negotiate(yes, option, kWill, kWont, o->local, reply);
}

[[gnu::hot]] bool TelnetOptions::local(std::uint8_t option) const
{
    const Option *o = find(option);
    return o && o->local == Side::Yes;
}

[[gnu::hot]] bool TelnetOptions::remote(std::uint8_t option) const
{
    const Option *o = find(option);
    return o && o->remote == Side::Yes;
}

} // namespace keypad
