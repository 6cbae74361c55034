// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The two operations of the serial port that the protocol code relies on. The
// real port implements them; tests implement them over a plain byte queue.
#pragma once

#include <cstddef>
#include <cstdint>

namespace keypad {

class HostPort {
public:
    virtual ~HostPort() = default;

    // The oldest unread byte. Throws when none is waiting.
    virtual std::uint8_t readByte() = 0;

    // Queues the bytes for the line in order and returns at once; throws, having
    // queued nothing, when they do not fit.
    virtual void write(const std::uint8_t *data, std::size_t size) = 0;
};

} // namespace keypad
