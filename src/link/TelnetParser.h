// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Splits the bytes from the network into Telnet's parts: runs of data (IAC
// IAC already one FF), commands, option negotiations and subnegotiations.
// It keeps only where it is in the syntax and one fixed buffer for a
// subnegotiation, so a stream cut anywhere gives the same parts, and no
// input makes it grow.
//
// A subnegotiation longer than kMaxSubnegotiation is dropped whole, up to
// its IAC SE. One that an IAC with any other command interrupts is dropped
// too, and the command is taken: a client that forgot its IAC SE must not
// lose the negotiation that follows.
#pragma once

#include "Telnet.h"

#include <QByteArrayView>

#include <array>
#include <cstdint>

namespace keypad {

class TelnetSink {
public:
    virtual void telnetData(QByteArrayView bytes) = 0;
    // Any two-byte command but SB and SE: NOP, BRK, AYT, GA, ...
    virtual void telnetCommand(std::uint8_t command) = 0;
    virtual void telnetNegotiation(std::uint8_t verb, std::uint8_t option) = 0;
    virtual void telnetSubnegotiation(std::uint8_t option, QByteArrayView payload) = 0;

protected:
    ~TelnetSink() = default;
};

class TelnetParser {
public:
    void reset();
    void feed(QByteArrayView bytes, TelnetSink &sink);

private:
    enum class State : std::uint8_t { Data, Iac, Option, SubOption, SubData, SubIac };

    void takeCommand(std::uint8_t b, TelnetSink &sink);
    void keep(std::uint8_t b);

    State m_state = State::Data;
    std::uint8_t m_verb = 0;
    std::uint8_t m_subOption = 0;
    bool m_subTooLong = false;
    int m_subLength = 0;
    std::array<std::uint8_t, telnet::kMaxSubnegotiation> m_sub{};
};

} // namespace keypad
