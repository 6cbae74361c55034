// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The server side of a Telnet connection that carries the terminal's line
// with the COM-PORT-OPTION: everything the network line does to bytes, and
// nothing about sockets, so that line is a thin shell around it:
//
//   connect         -> startSession()                 -> to the host
//   bytes from host -> receive() -> data              -> to the terminal
//                                -> reply             -> to the host
//                                -> changes           -> host settings, lines, purges
//   terminal writes -> toNetwork()                    -> to the host
//   port open/close -> setPortOpen()                  -> to the host
//
// While comPort().outputSuspended() the shell holds back everything for the
// host, data and answers alike, in its own bounded buffer.
//
// Data on a direction the client has not made binary is the network virtual
// terminal's: a bare CR travels as CR NUL.
//
// The COM-PORT-OPTION is served once the client has agreed to it either
// way round; its commands before that are ignored, as subnegotiations of an
// option not agreed are. When it is agreed, the server reports the modem
// lines once, so a client can read them before any of them changes.
#pragma once

#include "ComPortControl.h"
#include "TelnetOptions.h"
#include "TelnetParser.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>

namespace keypad {

class Rfc2217Server : private TelnetSink {
public:
    // What the host has made of the port, as far as a line can tell it.
    struct HostState {
        std::optional<LineSettings> settings; // none until the COM-PORT-OPTION is agreed
        std::optional<bool> dtr;
        std::optional<bool> rts;
        friend bool operator==(const HostState &, const HostState &) = default;
    };
    // The host's state from this byte of the data on.
    struct StateChange {
        qsizetype at;
        HostState state;
    };
    struct Input {
        // For the terminal, as the host meant it: of the bytes given when
        // they are one run of data (the usual request), else of a copy.
        QByteArrayView data;
        QByteArray reply; // for the host, ahead of anything else sent to it
        HostChanges changes;
        // Where within the data the host changed its state, in order; changes
        // with no data between them are one.
        QList<StateChange> stateChanges;
    };

    explicit Rfc2217Server(QByteArray signature = "keypad-sim");

    // Forgets the last session (options, the host's settings, lines and
    // masks; not the terminal's port) and returns what the server offers a
    // new client.
    QByteArray startSession();

    // A purge of the host's bytes also drops the data before it in this same
    // call: those had not reached the terminal yet. What it returns holds
    // until the next call, which uses its room again, and its data no longer
    // than the bytes given.
    const Input &receive(QByteArrayView bytes);

    QByteArray toNetwork(QByteArrayView data) const;
    // The same written at out, which has room for
    // telnet::escapedSize(data.size()); returns how many bytes that made.
    qsizetype toNetwork(QByteArrayView data, char *out) const;

    // Returns the notification the change calls for, if any.
    QByteArray setPortOpen(bool open);

    const ComPortControl &comPort() const { return m_comPort; }
    const TelnetOptions &options() const { return m_options; }
    bool comPortActive() const;
    HostState hostState() const;

private:
    void telnetData(QByteArrayView bytes) override;
    void telnetCommand(std::uint8_t command) override;
    void telnetNegotiation(std::uint8_t verb, std::uint8_t option) override;
    void telnetSubnegotiation(std::uint8_t option, QByteArrayView payload) override;
    void noteState();
    void takeData(QByteArrayView run);

    TelnetParser m_parser;
    TelnetOptions m_options;
    ComPortControl m_comPort;
    bool m_wasActive = false;
    HostState m_noted;        // as the last change left it; only receive() makes one
    bool m_afterCr = false;   // the last data byte was a CR, on a line that is not binary
    Input m_received;         // the last receive()'s
    QByteArray m_data;        // its data, when not one run of the bytes given
    Input *m_input = nullptr; // while receive() runs
};

} // namespace keypad
