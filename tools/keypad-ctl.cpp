// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// keypad-ctl: a command-line client of the simulator's control channel, for
// shell scripts. Sends one request, prints the answer and exits with a code a
// script can branch on: 0 the answer was ok, 1 it was not (a wait that timed
// out included), 2 a usage error, 3 the simulator could not be reached.
// "watch" prints events until it is interrupted or the simulator goes (then
// it cannot reach it, as for any request).
//
// The socket is reached by the path exactly as given (relative to the
// current directory, with "./" or not), through a plain Unix socket, or at
// tcp://HOST:PORT over TCP, where --token-file gives the token to show first.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kOk = 0, kNotOk = 1, kUsageError = 2, kUnreachable = 3;

// The simulator's own limits: its default wait, and the longest it accepts.
constexpr qint64 kDefaultWaitMs = 5000;
constexpr qint64 kLongestWaitMs = 3'600'000;
// How much longer than the wait the simulator may take to answer.
constexpr qint64 kAnswerSlackMs = 5000;

const char kUsage[] =
    "Usage: keypad-ctl [--token-file FILE] SOCKET REQUEST...\n"
    "  or:  keypad-ctl --help | --version\n"
    "Sends one request to the control socket of a keypad-sim started with\n"
    "--control SOCKET and prints the answer. SOCKET is a path, or\n"
    "tcp://HOST:PORT for --control tcp://.\n"
    "\n"
    "Options:\n"
    "  --token-file FILE               show the token in FILE first, as a simulator\n"
    "                                  with --token-file wants\n"
    "\n"
    "Requests:\n"
    "  press KEY                       click a key: 0-9, <, OK\n"
    "  state                           the display, the lamps, the port, the error box\n"
    "  wait display TEXT [TIMEOUT_MS]  until the display ends with TEXT\n"
    "  wait lamp LAMP STATE [TIMEOUT_MS]\n"
    "                                  until LAMP (upper, lower) is STATE (on, off, flashing)\n"
    "                                  TIMEOUT_MS: from 0; a longer one than 3600000\n"
    "                                  (one hour) waits an hour; without it 5000\n"
    "  watch                           print events as they happen, until interrupted\n"
    "  dismiss                         close the error box as its OK button does\n"
    "  '{\"cmd\": ...}'                  any request as JSON\n"
    "\n"
    "Exit status:\n"
    "  0 the answer was ok, 1 it was not (a wait that timed out too), 2 a usage\n"
    "  error, 3 the simulator could not be reached.\n"
    "\n"
    "Examples:\n"
    "  keypad-ctl /tmp/kp.sock press OK\n"
    "\n"
    "  keypad-ctl /tmp/kp.sock wait display \"READY\" 2000\n"
    "\n"
    "  keypad-ctl --token-file ~/.keypad-token tcp://lab3:5001 state\n";

int usageError(const QString &why = {})
{
    if (!why.isEmpty())
        std::fprintf(stderr, "keypad-ctl: %s\n", qPrintable(why));
    std::fputs(kUsage, stderr);
    return kUsageError;
}

// Any run of digits is a timeout; the simulator caps it at an hour, and so
// does this, before the number could overflow anything.
bool parseTimeout(const QStringList &args, int at, QJsonObject &request)
{
    if (args.size() <= at)
        return true;
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    if (!digits.match(args[at]).hasMatch() || args.size() > at + 1)
        return false;
    QStringView number = args[at];
    while (number.size() > 1 && number.front() == u'0')
        number = number.mid(1);
    const qint64 ms = number.size() > 7 ? kLongestWaitMs : std::min(number.toLongLong(), kLongestWaitMs);
    request.insert(QStringLiteral("timeout_ms"), ms);
    return true;
}

// The request the words stand for, or an empty object when they make none.
QJsonObject requestFrom(const QStringList &w)
{
    if (w.size() == 1 && w[0].startsWith(u'{')) {
        const QJsonDocument doc = QJsonDocument::fromJson(w[0].toUtf8());
        return doc.isObject() ? doc.object() : QJsonObject();
    }
    const QString cmd = w.value(0);
    if (cmd == "press" && w.size() == 2)
        return {{"cmd", "press"}, {"key", w[1]}};
    if ((cmd == "state" || cmd == "watch" || cmd == "dismiss") && w.size() == 1)
        return {{"cmd", cmd}};
    if (cmd == "wait" && w.value(1) == "display" && w.size() >= 3) {
        QJsonObject r{{"cmd", "wait"}, {"display", w[2]}};
        return parseTimeout(w, 3, r) ? r : QJsonObject();
    }
    if (cmd == "wait" && w.value(1) == "lamp" && w.size() >= 4) {
        QJsonObject r{{"cmd", "wait"}, {"lamp", w[2]}, {"state", w[3]}};
        return parseTimeout(w, 4, r) ? r : QJsonObject();
    }
    return {};
}

class Connection {
public:
    ~Connection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // The exit code of a failure, with its message printed; kOk when connected.
    int open(const char *path)
    {
        if (std::strncmp(path, "tcp://", 6) == 0)
            return openTcp(path);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const size_t length = std::strlen(path);
        if (length >= sizeof addr.sun_path)
            return usageError(QStringLiteral("%1: %2 bytes is too long for a Unix socket's path (at most %3); "
                                             "give it relative to its directory, from there")
                                  .arg(QString::fromLocal8Bit(path))
                                  .arg(length)
                                  .arg(sizeof addr.sun_path - 1));
        std::memcpy(addr.sun_path, path, length);
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
            const QString reason = errno == ENOENT ? QStringLiteral("no socket at this path")
                                   : errno == ECONNREFUSED
                                       ? QStringLiteral("nobody answers there (not a socket, or its simulator ended)")
                                       : QString::fromLocal8Bit(std::strerror(errno));
            std::fprintf(stderr, "keypad-ctl: cannot reach %s: %s; is keypad-sim running with --control %s?\n", path,
                         qPrintable(reason), path);
            return kUnreachable;
        }
        return kOk;
    }

    // tcp://HOST:PORT, HOST a name, an address or [IPv6].
    int openTcp(const char *url)
    {
        const QString where = QString::fromLocal8Bit(url + 6);
        const qsizetype colon = where.lastIndexOf(u':');
        QString host = where.left(colon);
        if (host.startsWith(u'[') && host.endsWith(u']'))
            host = host.mid(1, host.size() - 2);
        const QString port = where.mid(colon + 1);
        if (colon <= 0 || port.isEmpty())
            return usageError(QStringLiteral("%1: a TCP address is tcp://HOST:PORT").arg(QString::fromLocal8Bit(url)));
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo *found = nullptr;
        if (const int failed =
                ::getaddrinfo(host.toLocal8Bit().constData(), port.toLatin1().constData(), &hints, &found);
            failed != 0) {
            std::fprintf(stderr, "keypad-ctl: cannot reach %s: %s\n", url, ::gai_strerror(failed));
            return kUnreachable;
        }
        int error = 0;
        for (const addrinfo *a = found; a && m_fd < 0; a = a->ai_next) {
            m_fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (m_fd >= 0 && ::connect(m_fd, a->ai_addr, a->ai_addrlen) != 0) {
                error = errno;
                ::close(m_fd);
                m_fd = -1;
            }
        }
        ::freeaddrinfo(found);
        if (m_fd < 0) {
            std::fprintf(stderr, "keypad-ctl: cannot reach %s: %s; is keypad-sim running with --control %s?\n", url,
                         std::strerror(error), url);
            return kUnreachable;
        }
        const int on = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return kOk;
    }

    bool send(const QByteArray &bytes)
    {
        for (qsizetype done = 0; done < bytes.size();) {
            const ssize_t n = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }

    // The next line, with its newline; empty when the connection ended or
    // nothing came within timeoutMs (negative: no limit).
    QByteArray readLine(qint64 timeoutMs)
    {
        const qint64 deadline = timeoutMs < 0 ? -1 : nowMs() + timeoutMs;
        while (true) {
            if (const qsizetype end = m_buffer.indexOf('\n'); end >= 0) {
                QByteArray line = m_buffer.left(end + 1);
                m_buffer.remove(0, end + 1);
                return line;
            }
            const qint64 left = deadline < 0 ? -1 : std::max<qint64>(0, deadline - nowMs());
            pollfd p{m_fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, int(std::min<qint64>(left, 60'000)));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0 && deadline >= 0 && nowMs() >= deadline)
                return {};
            if (ready <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return {};
            m_buffer.append(chunk, n);
        }
    }

private:
    static qint64 nowMs()
    {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
    }

    int m_fd = -1;
    QByteArray m_buffer;
};

void print(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    if (args.value(0) == "-h" || args.value(0) == "--help") {
        std::fputs(kUsage, stdout);
        return kOk;
    }
    if (args.value(0) == "--version") {
        std::printf("keypad-ctl %s\n", KEYPAD_VERSION);
        return kOk;
    }
    int first = 0; // of SOCKET in args
    QByteArray token;
    if (args.value(0) == "--token-file") {
        if (args.size() < 2)
            return usageError(QStringLiteral("--token-file takes a file"));
        QFile file(args[1]);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "keypad-ctl: --token-file: %s\n", qPrintable(file.errorString()));
            return kUsageError;
        }
        token = file.readAll();
        if (token.endsWith('\n'))
            token.chop(token.endsWith("\r\n") ? 2 : 1);
        first = 2;
    }
    if (args.size() < first + 2)
        return usageError();
    if (args[first].isEmpty())
        return usageError(QStringLiteral("SOCKET is empty"));
    const QJsonObject request = requestFrom(args.mid(first + 1));
    if (request.isEmpty())
        return usageError(QStringLiteral("not a request: %1").arg(args.mid(first + 1).join(u' ')));

    // The path goes to connect(2) byte for byte, as the shell gave it.
    const char *path = argv[first + 1];
    Connection connection;
    if (const int failed = connection.open(path); failed != kOk)
        return failed;
    if (first > 0) {
        const QJsonObject auth{{"cmd", "auth"}, {"token", QString::fromLatin1(token)}};
        const QByteArray accepted = connection.send(QJsonDocument(auth).toJson(QJsonDocument::Compact) + '\n')
                                        ? connection.readLine(kAnswerSlackMs)
                                        : QByteArray();
        if (!QJsonDocument::fromJson(accepted).object().value("ok").toBool()) {
            std::fprintf(stderr, "keypad-ctl: %s refused the token: %s", path,
                         accepted.isEmpty() ? "no answer\n" : accepted.constData());
            return kUnreachable;
        }
    }
    if (!connection.send(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n')) {
        std::fprintf(stderr, "keypad-ctl: %s closed the connection before the request was sent\n", path);
        return kUnreachable;
    }

    const bool watching = request.value("cmd") == "watch";
    const qint64 waitMs = std::clamp<qint64>(request.value("timeout_ms").toInteger(kDefaultWaitMs), 0, kLongestWaitMs);
    const QByteArray answer = connection.readLine(waitMs + kAnswerSlackMs);
    if (answer.isEmpty()) {
        std::fprintf(stderr, "keypad-ctl: no answer from %s\n", path);
        return kUnreachable;
    }
    print(answer);
    const bool ok = QJsonDocument::fromJson(answer).object().value("ok").toBool();
    if (!watching || !ok)
        return ok ? kOk : kNotOk;
    // Events until the simulator goes; an interrupt ends it sooner.
    for (QByteArray event; !(event = connection.readLine(-1)).isEmpty();)
        print(event);
    // A watch has no end of its own: the simulator is gone.
    std::fprintf(stderr, "keypad-ctl: cannot reach %s any more: the connection ended\n", path);
    return kUnreachable;
}
