// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// How much the far end of a TCP connection has written into it so far, where
// that end is a socket of this same machine. Beyond our own receive queue
// its kernel may hold megabytes the host wrote and we have not yet taken
// (our window was closed): a reset that must drop everything the host sent
// before it needs that count to drop those too, and not one byte more. For a
// host elsewhere nobody can tell what is on its way.
#pragma once

#include <QtGlobal>

#include <optional>

namespace keypad {

// Bytes the peer of the connected socket fd has written, counted from the
// start of the connection; empty when the peer is not a socket of this
// machine or the kernel does not say.
std::optional<qint64> localPeerWritten(int fd);

} // namespace keypad
