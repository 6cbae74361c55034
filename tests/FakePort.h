// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// A HostPort over two byte queues: what the host has sent and not yet been
// read, and what the terminal wrote back. writeLimit makes writes fail the way
// a full output buffer does, after that many successful ones.
#pragma once

#include "link/HostPort.h"

#include <QByteArray>

#include <stdexcept>

class FakePort : public keypad::HostPort {
public:
    QByteArray unread;
    QByteArray written;
    int writeLimit = -1; // -1: unlimited

    std::uint8_t readByte() override
    {
        if (unread.isEmpty())
            throw std::runtime_error("Buffer is empty");
        const auto b = static_cast<std::uint8_t>(unread.front());
        unread.remove(0, 1);
        return b;
    }

    void write(const std::uint8_t *data, std::size_t size) override
    {
        if (writeLimit == 0)
            throw std::runtime_error("Output buffer too small for block");
        if (writeLimit > 0)
            --writeLimit;
        written.append(reinterpret_cast<const char *>(data), qsizetype(size));
    }
};
