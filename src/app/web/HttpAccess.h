// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Who may use the web panel, judged from a request's head before anything
// else reads it. A page from elsewhere in the user's browser must not drive
// the simulator: the Host must be one of the names it serves (an address, or
// localhost, with its port: a name that a rebinding DNS points at loopback
// is not), and where a browser says which page asks (Origin), on a WebSocket
// upgrade and a POST, it must be the simulator's own. With a token, every
// request but the page's own files (which hold nothing of the run) must show
// it as a Bearer; a browser's WebSocket, which cannot, shows it in its first
// message instead.
//
//   HttpGate -> HttpHead (parsed) -> HttpAccess::judge -> pass, or a status and why
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

#include <optional>

namespace keypad {

class AccessGuard;

// A request's line and header fields, names in lower case.
struct HttpHead {
    QByteArray method;
    QByteArray path; // without the query
    QList<QPair<QByteArray, QByteArray>> fields;
    qsizetype length = 0; // of the head, the blank line included

    // The field's value; an empty one where it is absent. count(): how often it came.
    QByteArray value(QByteArrayView name) const;
    int count(QByteArrayView name) const;
    bool isUpgrade() const;

    // The head at the front of bytes: nullopt while it is not all there yet;
    // *malformed set (and nullopt) where it can never be a request.
    static std::optional<HttpHead> parse(QByteArrayView bytes, bool *malformed);
};

struct HttpVerdict {
    int status = 0; // 0: it may pass
    QByteArray error;
    bool wrongToken = false; // counted as a refusal
    bool tokenShown = false; // a Bearer came and matched
};

class HttpAccess {
public:
    explicit HttpAccess(AccessGuard &guard) : m_guard(guard) {}
    void setPort(int port) { m_port = port; }

    // The page's own files: served to anyone who may reach the port.
    static bool isPageFile(QByteArrayView path);

    HttpVerdict judge(const HttpHead &head) const;
    bool hostAllowed(QByteArrayView host) const;
    static bool originAllowed(QByteArrayView origin, QByteArrayView host);

private:
    AccessGuard &m_guard;
    int m_port = 0;
};

} // namespace keypad
