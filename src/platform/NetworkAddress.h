// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Where the network line listens, as a user gives it on the command line
// ("[ADDR:]PORT") and as a host's URL names it. Only numeric addresses (and
// "localhost") are taken, so the address listened on is exactly the one
// given; without one it is the loopback address, which only this machine can
// reach. Neither of the line's protocols has any authentication, so whether
// the address is a loopback one is part of what is known about it.
#pragma once

#include <QString>

#include <sys/socket.h>

namespace keypad {

struct ListenAddress {
    sockaddr_storage socket{}; // the address and port to bind, in network order
    socklen_t length = 0;
    QString host;       // as a URL spells it: 127.0.0.1, [::1], 0.0.0.0
    QString clientHost; // what a client on this machine connects to: host, or loopback for the wildcard
    bool loopback = true;
};

// "PORT", "ADDR:PORT" or "[IPv6]:PORT", PORT 0 to 65535 (0: the system picks
// a free one). false with *error set when text is none of those, or names a
// broadcast or multicast address, which no host can connect to.
bool parseListenAddress(const QString &text, ListenAddress *out, QString *error);

// The port the address names, as bound (after a bind to port 0, the one picked).
int portOf(const sockaddr_storage &address);

// A peer's address as a URL spells it, with its port: 127.0.0.1:5000, [::1]:5000.
QString describePeer(const sockaddr_storage &peer);

// A non-blocking socket listening at the address ([::] is IPv6 only, as
// written), with *port the one bound; -1 with *error set when it cannot be.
int listenAt(const ListenAddress &address, int backlog, int *port, QString *error);

} // namespace keypad
