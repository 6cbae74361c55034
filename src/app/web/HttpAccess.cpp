// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "HttpAccess.h"

#include "app/AccessToken.h"

#include <QHostAddress>

#include <optional>

namespace keypad {
namespace {

bool isToken(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (c <= 0x20 || c >= 0x7f || QByteArrayView("()<>@,;:\\\"/[]?={}").contains(c))
            return false;
    }
    return true;
}

} // namespace

QByteArray HttpHead::value(QByteArrayView name) const
{
    for (const auto &[key, v] : fields) {
        if (key == name)
            return v;
    }
    return {};
}

int HttpHead::count(QByteArrayView name) const
{
    int n = 0;
    for (const auto &field : fields)
        n += field.first == name;
    return n;
}

bool HttpHead::isUpgrade() const
{
    return method == "GET" && value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0;
}

std::optional<HttpHead> HttpHead::parse(QByteArrayView bytes, bool *malformed)
{
    *malformed = false;
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    if (end < 0) {
        // No waiting for the rest of what cannot begin a request (a TLS
        // hello, a stray protocol): its method is a token, then a space.
        const qsizetype space = bytes.indexOf(' ');
        *malformed = !isToken(bytes.first(space < 0 ? bytes.size() : space)) && !bytes.isEmpty();
        return std::nullopt;
    }
    HttpHead head;
    head.length = end + 4;
    const QList<QByteArray> lines = bytes.first(end).toByteArray().split('\n');
    const auto bad = [malformed] {
        *malformed = true;
        return std::nullopt;
    };
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (!line.endsWith('\r') && i + 1 < lines.size())
            return bad(); // a bare LF
        if (line.endsWith('\r'))
            line.chop(1);
        if (i == 0) {
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() != 3 || !isToken(parts[0]) || !parts[1].startsWith('/')
                || (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0"))
                return bad();
            head.method = parts[0];
            const qsizetype query = parts[1].indexOf('?');
            head.path = query < 0 ? parts[1] : parts[1].left(query);
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon)))
            return bad(); // no name, or a folded line
        head.fields.append(qMakePair(line.left(colon).toLower(), line.mid(colon + 1).trimmed()));
    }
    return head;
}

bool HttpAccess::isPageFile(QByteArrayView path)
{
    for (const char *file : {"/", "/index.html", "/panel.css", "/panel.js", "/layout.json", "/display-font.ttf"}) {
        if (path == file)
            return true;
    }
    return false;
}

bool HttpAccess::hostAllowed(QByteArrayView host) const
{
    // "name:port" or "[v6]:port"; without a port, 80.
    QByteArrayView name = host;
    int port = 80;
    const qsizetype colon = host.lastIndexOf(':');
    if (colon >= 0 && !host.sliced(colon).contains(']')) {
        bool ok = false;
        port = host.sliced(colon + 1).toInt(&ok);
        if (!ok)
            return false;
        name = host.first(colon);
    }
    if (port != m_port || name.isEmpty())
        return false;
    if (name.compare("localhost", Qt::CaseInsensitive) == 0)
        return true;
    if (name.startsWith('[') && name.endsWith(']'))
        return QHostAddress(QString::fromLatin1(name.sliced(1, name.size() - 2))).protocol()
               == QAbstractSocket::IPv6Protocol;
    // An IPv4 address, written out in full: nothing a DNS answer can stand for.
    const QList<QByteArray> parts = name.toByteArray().split('.');
    if (parts.size() != 4)
        return false;
    for (const QByteArray &part : parts) {
        bool ok = false;
        if (part.isEmpty() || part.size() > 3 || part.toInt(&ok) > 255 || !ok || (part.size() > 1 && part[0] == '0'))
            return false;
    }
    return true;
}

bool HttpAccess::originAllowed(QByteArrayView origin, QByteArrayView host)
{
    // The page it was served from: this scheme, this host and port.
    return origin.compare(QByteArray("http://") + host.toByteArray(), Qt::CaseInsensitive) == 0;
}

HttpVerdict HttpAccess::judge(const HttpHead &head) const
{
    if (head.count("host") != 1)
        return {400, "a request names its Host once"};
    const QByteArray host = head.value("host");
    if (!hostAllowed(host))
        return {421, "this simulator serves by its address or as localhost, with its port; not as " + host};
    const bool unsafe = head.method != "GET" && head.method != "HEAD";
    if ((head.isUpgrade() || unsafe) && head.count("origin") > 0 && !originAllowed(head.value("origin"), host))
        return {403, "a page from elsewhere may not drive this simulator (Origin " + head.value("origin") + ")"};
    HttpVerdict pass;
    if (!m_guard.required() || isPageFile(head.path))
        return pass;
    const QByteArray authorization = head.value("authorization");
    if (!authorization.isEmpty()) {
        if (!m_guard.token().matchesBearer(authorization))
            return {401, "a wrong token", true};
        pass.tokenShown = true;
        return pass;
    }
    if (head.isUpgrade())
        return pass; // its first message must be the token
    return {401, "this simulator wants its token: Authorization: Bearer ...", true};
}

} // namespace keypad
