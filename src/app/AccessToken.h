// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The secret a client off loopback must present (--token-file), and the
// tally of those that did not. A token is compared in constant time, as a
// digest, so neither its bytes nor its length leak through the time an
// answer takes. Refusals are said once on standard error, and counted.
//
//   HTTP, WebSocket upgrade -> matchesBearer(Authorization)
//   TCP, the page           -> matchesAuthRequest(first line: {"cmd":"auth","token":...})
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace keypad {

class AccessToken {
public:
    static constexpr qsizetype kMinBytes = 16;

    // The secret in the file at path: a regular file that neither the group
    // nor others may read or write, holding at least kMinBytes of visible
    // ASCII (one line end after it is not part of it). nullopt with *error
    // saying why otherwise.
    static std::optional<AccessToken> load(const QString &path, QString *error);
    explicit AccessToken(const QByteArray &secret);

    bool matches(QByteArrayView given) const;
    // An Authorization header's value: "Bearer " and the secret.
    bool matchesBearer(QByteArrayView header) const;
    // A request line {"cmd":"auth","token":...} with nothing else but an
    // "id", which *id is set to (undefined without one).
    bool matchesAuthRequest(QByteArrayView line, QJsonValue *id) const;

private:
    QByteArray m_digest;
};

// The answer to an accepted auth request.
QJsonObject authAccepted(const QJsonValue &id, quint64 seq);
// Why a client without the right token is closed.
QString authRefusedText();

// The run's token, where it has one, and the clients refused for a missing
// or wrong one: the first is said on standard error, every one counted.
// Every network transport of the run checks its clients against it.
class AccessGuard {
public:
    explicit AccessGuard(std::optional<AccessToken> token = std::nullopt) : m_token(std::move(token)) {}

    bool required() const { return m_token.has_value(); }
    const AccessToken &token() const { return *m_token; }

    void refused(const char *transport, const QString &peer);
    int refusedCount() const { return m_refused; }

private:
    std::optional<AccessToken> m_token;
    int m_refused = 0;
};

} // namespace keypad
