// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The bytes of Telnet and of its COM-PORT-OPTION, and the two ways data is
// put on the wire: escaped data, and a subnegotiation. Every part of the
// network line's protocol spells its bytes from here.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

namespace keypad::telnet {

inline constexpr std::uint8_t kSe = 240;
inline constexpr std::uint8_t kNop = 241;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kIac = 255;

inline constexpr std::uint8_t kCr = 0x0D;

// Options.
inline constexpr std::uint8_t kBinary = 0;
inline constexpr std::uint8_t kEcho = 1;
inline constexpr std::uint8_t kSuppressGoAhead = 3;
inline constexpr std::uint8_t kComPortOption = 44;

// COM-PORT-OPTION commands as the client sends them; the access server
// answers with the same command plus kServerOffset.
namespace comport {
inline constexpr std::uint8_t kSignature = 0;
inline constexpr std::uint8_t kSetBaudRate = 1;
inline constexpr std::uint8_t kSetDataSize = 2;
inline constexpr std::uint8_t kSetParity = 3;
inline constexpr std::uint8_t kSetStopSize = 4;
inline constexpr std::uint8_t kSetControl = 5;
inline constexpr std::uint8_t kNotifyLineState = 6;
inline constexpr std::uint8_t kNotifyModemState = 7;
inline constexpr std::uint8_t kFlowControlSuspend = 8;
inline constexpr std::uint8_t kFlowControlResume = 9;
inline constexpr std::uint8_t kSetLineStateMask = 10;
inline constexpr std::uint8_t kSetModemStateMask = 11;
inline constexpr std::uint8_t kPurgeData = 12;
inline constexpr std::uint8_t kServerOffset = 100;

// NOTIFY-MODEMSTATE bits.
inline constexpr std::uint8_t kCarrierDetect = 0x80;
inline constexpr std::uint8_t kRingIndicator = 0x40;
inline constexpr std::uint8_t kDataSetReady = 0x20;
inline constexpr std::uint8_t kClearToSend = 0x10;
inline constexpr std::uint8_t kDeltaCarrierDetect = 0x08;
inline constexpr std::uint8_t kDeltaDataSetReady = 0x02;
inline constexpr std::uint8_t kDeltaClearToSend = 0x01;
} // namespace comport

// The longest subnegotiation payload taken (option byte not counted, IAC
// IAC counted once); a longer one is dropped whole.
inline constexpr int kMaxSubnegotiation = 256;

// Appends data for the wire: IAC doubled and, on a line that is not binary,
// a bare CR followed by NUL, as the network virtual terminal requires.
void appendData(QByteArray &out, QByteArrayView data, bool binary);
// The most that escaping makes of n bytes.
constexpr qsizetype escapedSize(qsizetype n) { return 2 * n; }
// The same written at out, which has room for escapedSize(data.size());
// returns how many bytes that made.
qsizetype writeData(char *out, QByteArrayView data, bool binary);

void appendNegotiation(QByteArray &out, std::uint8_t verb, std::uint8_t option);

// IAC SB option payload IAC SE, with IAC doubled in the payload.
void appendSubnegotiation(QByteArray &out, std::uint8_t option, QByteArrayView payload);

} // namespace keypad::telnet
