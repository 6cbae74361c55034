// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Option negotiation for the network line's server: BINARY and
// SUPPRESS-GO-AHEAD both ways and COM-PORT-OPTION are accepted, everything
// else is refused.
//
// Each side of each option is off, on, or asked for by us and not yet
// answered. A request that would change a side is answered once; one that
// would not (the side is already so, or it answers our own request) is not
// answered at all, so two parties can never answer each other's answers for
// ever. The server never takes back an option it agreed to, so it needs no
// "asked to switch off" state.
#pragma once

#include <QByteArray>

#include <array>
#include <cstdint>

namespace keypad {

class TelnetOptions {
public:
    TelnetOptions() { reset(); }

    // Everything off, as at the start of a connection.
    void reset();

    // Asks for what the server wants from the start: BINARY and
    // SUPPRESS-GO-AHEAD both ways, and the client's COM-PORT-OPTION.
    void offer(QByteArray &out);

    // WILL, WONT, DO or DONT from the client; any answer goes to reply.
    void receive(std::uint8_t verb, std::uint8_t option, QByteArray &reply);

    // The server does the option (it said WILL, the client DO).
    bool local(std::uint8_t option) const;
    // The client does the option (it said WILL, the server DO).
    bool remote(std::uint8_t option) const;

private:
    enum class Side : std::uint8_t { No, Yes, Asked };
    struct Option {
        std::uint8_t code;
        Side local;
        Side remote;
    };

    static void negotiate(bool yes, std::uint8_t option, std::uint8_t sayYes, std::uint8_t sayNo, Side &side,
                          QByteArray &reply);
    Option *find(std::uint8_t option);
    const Option *find(std::uint8_t option) const;

    std::array<Option, 3> m_options{};
};

} // namespace keypad
