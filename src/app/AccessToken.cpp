// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "AccessToken.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keypad {
namespace {

constexpr qsizetype kMaxFileBytes = 4096;

QByteArray digest(QByteArrayView bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); }

QString systemError(const QString &what)
{
    return what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

AccessToken::AccessToken(const QByteArray &secret) : m_digest(digest(secret)) {}

std::optional<AccessToken> AccessToken::load(const QString &path, QString *error)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *error = systemError(QStringLiteral("cannot read %1").arg(path));
        return std::nullopt;
    }
    struct stat st {};
    QByteArray secret;
    if (::fstat(fd, &st) != 0) {
        *error = systemError(QStringLiteral("cannot look at %1").arg(path));
    } else if (!S_ISREG(st.st_mode)) {
        *error = QStringLiteral("%1 is not a regular file").arg(path);
    } else if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        *error = QStringLiteral("%1 may be read or written by others (mode %2); make it the user's own: chmod 600 %1")
                     .arg(path)
                     .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    } else {
        secret.resize(kMaxFileBytes + 1);
        qsizetype got = 0;
        for (ssize_t n;
             got < secret.size() && (n = ::read(fd, secret.data() + got, size_t(secret.size() - got))) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                *error = systemError(QStringLiteral("cannot read %1").arg(path));
                break;
            }
            got += n;
        }
        secret.resize(got);
    }
    ::close(fd);
    if (!error->isEmpty())
        return std::nullopt;
    if (secret.size() > kMaxFileBytes) {
        *error = QStringLiteral("%1 is longer than %2 bytes: not a token").arg(path).arg(kMaxFileBytes);
        return std::nullopt;
    }
    if (secret.endsWith('\n'))
        secret.chop(secret.endsWith("\r\n") ? 2 : 1);
    for (const char c : std::as_const(secret)) {
        if (c < 0x21 || c > 0x7e) {
            *error = QStringLiteral(
                         "%1: a token is visible ASCII, without spaces or more lines (as base64 or hex "
                         "digits are)")
                         .arg(path);
            return std::nullopt;
        }
    }
    if (secret.size() < kMinBytes) {
        *error =
            QStringLiteral("%1 holds %2 bytes; a token has at least %3").arg(path).arg(secret.size()).arg(kMinBytes);
        return std::nullopt;
    }
    return AccessToken(secret);
}

bool AccessToken::matches(QByteArrayView given) const
{
    // Digests of the same length, every byte compared: the time is the same
    // wherever they differ.
    const QByteArray other = digest(given);
    unsigned char diff = 0;
    for (qsizetype i = 0; i < m_digest.size(); ++i)
        diff |= static_cast<unsigned char>(m_digest[i] ^ other[i]);
    return diff == 0;
}

bool AccessToken::matchesBearer(QByteArrayView header) const
{
    constexpr QByteArrayView scheme("Bearer ");
    if (header.size() <= scheme.size()
        || QByteArrayView(header.first(scheme.size())).compare(scheme, Qt::CaseInsensitive) != 0)
        return false;
    return matches(header.sliced(scheme.size()).trimmed());
}

bool AccessToken::matchesAuthRequest(QByteArrayView line, QJsonValue *id) const
{
    QJsonObject request = QJsonDocument::fromJson(line.toByteArray()).object();
    *id = request.take(QStringLiteral("id"));
    const QJsonValue token = request.value(QStringLiteral("token"));
    return request.size() == 2 && request.value(QStringLiteral("cmd")) == QStringLiteral("auth") && token.isString()
           && matches(token.toString().toUtf8());
}

QJsonObject authAccepted(const QJsonValue &id, quint64 seq)
{
    QJsonObject answer{{"ok", true}, {"authenticated", true}, {"seq", qint64(seq)}};
    if (!id.isUndefined())
        answer.insert("id", id);
    return answer;
}

QString authRefusedText()
{
    return QStringLiteral(
        "a missing or wrong token: this simulator takes a first request "
        "{\"cmd\":\"auth\",\"token\":...} (on HTTP, Authorization: Bearer ...); closing");
}

void AccessGuard::refused(const char *transport, const QString &peer)
{
    if (m_refused++ == 0) {
        std::fprintf(stderr,
                     "keypad-sim: %s: refused a client from %s without the right token (said once; every "
                     "refusal is counted)\n",
                     transport, qPrintable(peer));
    }
}

} // namespace keypad
