// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Telnet and COM-PORT-OPTION byte strings as a client sends them and as the
// server answers, spelled by the engine's own wire helpers.
#pragma once

#include "link/ComPortControl.h"
#include "link/Telnet.h"

#include <QByteArray>

namespace rfc2217bytes {

using namespace keypad::telnet;

inline QByteArray neg(std::uint8_t verb, std::uint8_t option)
{
    QByteArray out;
    appendNegotiation(out, verb, option);
    return out;
}

// A client's COM-PORT-OPTION command, and the server's answer to it.
inline QByteArray cmd(std::uint8_t command, QByteArrayView value = {})
{
    QByteArray out;
    appendSubnegotiation(out, kComPortOption, char(command) + value.toByteArray());
    return out;
}
inline QByteArray ans(std::uint8_t command, QByteArrayView value = {})
{
    return cmd(command + comport::kServerOffset, value);
}
inline QByteArray byte(int b) { return QByteArray(1, char(b)); }
inline QByteArray be32(quint32 v) { return byte(int(v >> 24)) + byte(int(v >> 16)) + byte(int(v >> 8)) + byte(int(v)); }
inline QByteArray all256()
{
    QByteArray out;
    for (int b = 0; b < 256; ++b)
        out += char(b);
    return out;
}

// Whether the port holds a break, as it answers a client that asks.
inline bool breakOn(keypad::ComPortControl port)
{
    QByteArray reply;
    keypad::HostChanges changes;
    port.handle(QByteArray(1, char(comport::kSetControl)) + byte(4), reply, changes);
    return reply == ans(comport::kSetControl, byte(5));
}

} // namespace rfc2217bytes
