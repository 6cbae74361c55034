// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// keypad-ctl: a command-line client of the simulator's control channel, for
// shell scripts. Sends a request (or, for press, one per key), prints the
// answers and exits with a code a script can branch on: 0 every answer was
// ok, 1 one was not (a wait that timed out included), 2 a usage error, 3 the
// simulator could not be reached. "watch" prints events until it is
// interrupted or the simulator goes (then it cannot reach it, as for any
// request).
//
// The words are checked for their shape only: what a key, a lamp or a
// fault's field may be is the simulator's to say, in its answer, so the two
// cannot disagree.
//
// The socket is reached by the path exactly as given (relative to the
// current directory, with "./" or not), through a plain Unix socket, or at
// tcp://HOST:PORT over TCP, where --token-file gives the token to show first.
#include "link/Event.h"
#include "link/Fault.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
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

// The simulator's own limits: its default wait, the longest it accepts, and
// the largest seq a JSON number holds exactly.
constexpr qint64 kDefaultWaitMs = 5000;
constexpr qint64 kLongestWaitMs = 3'600'000;
constexpr qint64 kLargestSeq = (qint64(1) << 53) - 1;
// How much longer than the wait the simulator may take to answer.
constexpr qint64 kAnswerSlackMs = 5000;

const char kUsage[] =
    "Usage: keypad-ctl [--token-file FILE] SOCKET REQUEST...\n"
    "  or:  keypad-ctl --help | --version\n"
    "Sends a request to the control socket of a keypad-sim started with\n"
    "--control SOCKET and prints the answer, one JSON object a line. SOCKET is\n"
    "a path, or tcp://HOST:PORT for --control tcp://.\n"
    "\n"
    "Requests:\n"
    "  press KEY...                    click the keys in order: 0-9, <, OK\n"
    "  reset                           return the panel to its start state\n"
    "  dismiss                         close the error box as its OK button does\n"
    "  fault KIND [FIELD=VALUE...]     plan a fault on the line: no_reply, reply_delay,\n"
    "                                  drop, corrupt, duplicate, bounce, freeze, unplug\n"
    "  fault clear                     remove every planned fault\n"
    "  wait display TEXT [--match end|exact|contains] [--since SEQ] [TIMEOUT_MS]\n"
    "                                  until the display ends with (is, contains) TEXT\n"
    "  wait lamp LAMP STATE [--since SEQ] [TIMEOUT_MS]\n"
    "                                  until LAMP (upper, lower) is STATE (on, off, flashing)\n"
    "                                  --since SEQ: only a change after seq SEQ meets it;\n"
    "                                  TIMEOUT_MS: from 0, one longer than 3600000 (an\n"
    "                                  hour) waits an hour; without it 5000\n"
    "  watch [EVENT...]                print events (all, or those named) as they happen,\n"
    "                                  until interrupted\n"
    "  state [FIELD]                   the display, the lamps, the port, the line, the error\n"
    "                                  box; FIELD (such as lamps.upper.lit): that one alone,\n"
    "                                  a text as it is, anything else as JSON\n"
    "  '{\"cmd\": ...}'                  any request as JSON\n"
    "\n"
    "Options:\n"
    "  --token-file FILE               show the token in FILE first, as a simulator\n"
    "                                  with --token-file wants\n"
    "  -h, --help                      show this help and exit\n"
    "  --version                       show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0 every answer was ok, 1 one was not (a wait that timed out too), 2 a usage\n"
    "  error, 3 the simulator could not be reached.\n"
    "\n"
    "Examples:\n"
    "  keypad-ctl /tmp/kp.sock press 1 2 3 OK\n"
    "\n"
    "  keypad-ctl /tmp/kp.sock wait display \"READY\" --match exact 2000\n"
    "\n"
    "  keypad-ctl /tmp/kp.sock fault drop direction=tx every=3\n"
    "\n"
    "  keypad-ctl --token-file ~/.keypad-token tcp://lab3:5001 state\n";

int usageError(const QString &why)
{
    std::fprintf(stderr, "keypad-ctl: %s\nTry 'keypad-ctl --help' for more information.\n", qPrintable(why));
    return kUsageError;
}

// Words that make no request, and why.
struct Misuse {
    QString why;
};

[[noreturn]] void refuse(const QString &why) { throw Misuse{why}; }

QString quoted(const QString &word) { return u'"' + word + u'"'; }

template <std::size_t N>
QString listed(const std::array<std::string_view, N> &names)
{
    QStringList out;
    for (std::string_view n : names)
        out << QString::fromLatin1(n.data(), qsizetype(n.size()));
    return out.join(QStringLiteral(", "));
}

QString faultKinds()
{
    QStringList names;
    for (int i = 0; i < keypad::kFaultKindCount; ++i)
        names << keypad::faultKindName(keypad::FaultKind(i));
    return names.join(QStringLiteral(", "));
}

// What the words ask: the requests, sent one after another on one
// connection, and what to make of the answers.
struct Plan {
    QList<QJsonObject> requests;
    bool watch = false;
    QSet<QString> events; // watch: only these; empty: every event
    QString stateField;   // state: only this member, a path like lamps.upper.lit
};

void noMoreWords(const QString &verb, const QStringList &w, int from)
{
    if (w.size() > from)
        refuse(QStringLiteral("%1: expected nothing more, got %2").arg(verb, quoted(w[from])));
}

// Any run of digits is a timeout; the simulator caps it at an hour, and so
// does this, before the number could overflow anything.
qint64 timeoutOf(const QString &word)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    if (!digits.match(word).hasMatch())
        refuse(QStringLiteral("TIMEOUT_MS: expected a whole number of milliseconds, got %1").arg(quoted(word)));
    QStringView number = word;
    while (number.size() > 1 && number.front() == u'0')
        number = number.mid(1);
    return number.size() > 7 ? kLongestWaitMs : std::min(number.toLongLong(), kLongestWaitMs);
}

QJsonObject waitRequest(const QStringList &w)
{
    const QString kind = w.value(1);
    if (kind.isEmpty())
        refuse(QStringLiteral("wait: missing; expected display TEXT or lamp LAMP STATE"));
    if (kind != "display" && kind != "lamp")
        refuse(QStringLiteral("wait: expected display or lamp, got %1").arg(quoted(kind)));
    const QString verb = QStringLiteral("wait ") + kind;
    QJsonObject request{{"cmd", "wait"}};
    QStringList positional;
    bool options = true;
    for (int i = 2; i < w.size(); ++i) {
        QString word = w[i];
        if (!options || !word.startsWith(QStringLiteral("--"))) {
            positional << word;
            continue;
        }
        if (word == QStringLiteral("--")) {
            options = false;
            continue;
        }
        QString value;
        const qsizetype eq = word.indexOf(u'=');
        const bool inline_ = eq > 0;
        if (inline_) {
            value = word.mid(eq + 1);
            word = word.left(eq);
        }
        if (word != QStringLiteral("--match") && word != QStringLiteral("--since"))
            refuse(QStringLiteral("%1: unknown option of %2; expected --match or --since").arg(word, verb));
        if (word == QStringLiteral("--match") && kind == "lamp")
            refuse(QStringLiteral("--match: goes with wait display, not wait lamp"));
        const QString expected = word == QStringLiteral("--match") ? QStringLiteral("end, exact or contains")
                                                                   : QStringLiteral("a seq, a whole number");
        if (!inline_) {
            if (i + 1 >= w.size())
                refuse(QStringLiteral("%1: missing its value; expected %2").arg(word, expected));
            value = w[++i];
        }
        if (word == QStringLiteral("--match")) {
            if (value != "end" && value != "exact" && value != "contains")
                refuse(QStringLiteral("--match: expected %1, got %2").arg(expected, quoted(value)));
            request.insert("match", value);
        } else {
            static const QRegularExpression digits(QStringLiteral("^[0-9]{1,16}$"));
            if (!digits.match(value).hasMatch() || value.toLongLong() > kLargestSeq)
                refuse(QStringLiteral("--since: expected a whole number from 0 to %1, got %2")
                           .arg(kLargestSeq)
                           .arg(quoted(value)));
            request.insert("since", value.toLongLong());
        }
    }
    const qsizetype needed = kind == "display" ? 1 : 2;
    if (positional.size() < needed) {
        refuse(kind == "display"
                   ? QStringLiteral("wait display: TEXT missing")
                   : QStringLiteral("wait lamp: %1 missing; expected upper or lower, then on, off or "
                                    "flashing")
                         .arg(positional.isEmpty() ? QStringLiteral("LAMP and STATE") : QStringLiteral("STATE")));
    }
    if (kind == "display") {
        request.insert("display", positional[0]);
    } else {
        request.insert("lamp", positional[0]);
        request.insert("state", positional[1]);
    }
    if (positional.size() > needed)
        request.insert("timeout_ms", timeoutOf(positional[needed]));
    if (positional.size() > needed + 1)
        refuse(
            QStringLiteral("%1: expected nothing after TIMEOUT_MS, got %2").arg(verb, quoted(positional[needed + 1])));
    return request;
}

QJsonObject faultRequest(const QStringList &w)
{
    if (w.size() < 2)
        refuse(QStringLiteral("fault: KIND missing; expected clear or one of %1").arg(faultKinds()));
    if (w[1] == "clear") {
        noMoreWords(QStringLiteral("fault clear"), w, 2);
        return {{"cmd", "fault"}, {"clear", true}};
    }
    QJsonObject request{{"cmd", "fault"}, {"kind", w[1]}};
    for (int i = 2; i < w.size(); ++i) {
        const qsizetype eq = w[i].indexOf(u'=');
        if (eq <= 0)
            refuse(QStringLiteral("fault %1: expected FIELD=VALUE, got %2").arg(w[1], quoted(w[i])));
        const QString field = w[i].left(eq), text = w[i].mid(eq + 1);
        if (field == "kind" || field == "clear" || request.contains(field))
            refuse(QStringLiteral("%1: given twice").arg(field));
        // A number goes as a number, anything else (a direction) as a text;
        // which a field wants is the simulator's to check.
        const QJsonDocument number = QJsonDocument::fromJson('[' + text.toUtf8() + ']');
        const QJsonValue value = number.isArray() && number.array().size() == 1 && number.array()[0].isDouble()
                                     ? number.array()[0]
                                     : QJsonValue(text);
        request.insert(field, value);
    }
    return request;
}

QJsonObject jsonRequest(const QString &word)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(word.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        refuse(QStringLiteral("request: not JSON: %1 at offset %2").arg(error.errorString()).arg(error.offset));
    if (!doc.isObject())
        refuse(QStringLiteral("request: expected a JSON object, got an array"));
    return doc.object();
}

// The plan the words stand for; a Misuse when they make none.
Plan planOf(const QStringList &w)
{
    Plan plan;
    const QString verb = w.value(0);
    if (verb.startsWith(u'{') || verb.startsWith(u'[')) {
        noMoreWords(QStringLiteral("a request as JSON"), w, 1);
        plan.requests << jsonRequest(verb);
        plan.watch = plan.requests[0].value("cmd") == "watch";
    } else if (verb == "press") {
        if (w.size() < 2)
            refuse(QStringLiteral("press: KEY missing; expected one or more of 0-9, <, OK"));
        for (const QString &key : w.mid(1))
            plan.requests << QJsonObject{{"cmd", "press"}, {"key", key}};
    } else if (verb == "reset" || verb == "dismiss") {
        noMoreWords(verb, w, 1);
        plan.requests << QJsonObject{{"cmd", verb}};
    } else if (verb == "state") {
        noMoreWords(verb, w, 2);
        plan.stateField = w.value(1);
        plan.requests << QJsonObject{{"cmd", verb}};
    } else if (verb == "watch") {
        for (const QString &name : w.mid(1)) {
            if (std::find(keypad::kEventNames.begin(), keypad::kEventNames.end(), name.toStdString())
                == keypad::kEventNames.end())
                refuse(QStringLiteral("watch: expected event names (%1), got %2")
                           .arg(listed(keypad::kEventNames), quoted(name)));
            plan.events.insert(name);
        }
        plan.watch = true;
        plan.requests << QJsonObject{{"cmd", verb}};
    } else if (verb == "wait") {
        plan.requests << waitRequest(w);
    } else if (verb == "fault") {
        plan.requests << faultRequest(w);
    } else {
        refuse(QStringLiteral("request: expected one of press, reset, dismiss, fault, wait, watch, state or a "
                              "JSON object, got %1")
                   .arg(quoted(verb)));
    }
    return plan;
}

// The member at a dotted path, or undefined.
QJsonValue memberAt(const QJsonObject &object, const QString &path)
{
    QJsonValue value = object;
    for (const QString &name : path.split(u'.')) {
        if (!value.isObject() || !value.toObject().contains(name))
            return QJsonValue(QJsonValue::Undefined);
        value = value.toObject().value(name);
    }
    return value;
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
            return usageError(
                QStringLiteral("SOCKET: expected tcp://HOST:PORT, got \"%1\"").arg(QString::fromLocal8Bit(url)));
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

// The state's one member a script asked for: a text as it is, for the
// shell; anything else as JSON.
int printField(const QJsonObject &answer, const QString &path)
{
    const QJsonValue value = memberAt(answer, path);
    if (value.isUndefined()) {
        QStringList names = answer.keys();
        names.removeAll(QStringLiteral("ok"));
        return usageError(QStringLiteral("state: expected a field of %1, got %2")
                              .arg(names.join(QStringLiteral(", ")), quoted(path)));
    }
    if (value.isString())
        print(value.toString().toUtf8() + '\n');
    else if (value.isObject())
        print(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact) + '\n');
    else if (value.isArray())
        print(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact) + '\n');
    else // a number, a boolean or null: the array's one element, as JSON writes it
        print(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).chopped(1).mid(1) + '\n');
    return kOk;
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
            return usageError(QStringLiteral("--token-file: missing its value; expected a file"));
        QFile file(args[1]);
        if (!file.open(QIODevice::ReadOnly))
            return usageError(QStringLiteral("--token-file: %1: %2").arg(args[1], file.errorString()));
        token = file.readAll();
        if (token.endsWith('\n'))
            token.chop(token.endsWith("\r\n") ? 2 : 1);
        first = 2;
    }
    if (args.size() <= first)
        return usageError(QStringLiteral("SOCKET and REQUEST missing"));
    if (args[first].startsWith(u'-'))
        return usageError(
            QStringLiteral("%1: unknown option; expected --token-file, --help or --version").arg(args[first]));
    if (args.size() < first + 2)
        return usageError(QStringLiteral("REQUEST missing after SOCKET"));
    if (args[first].isEmpty())
        return usageError(QStringLiteral("SOCKET: expected a path, got an empty one"));
    Plan plan;
    try {
        plan = planOf(args.mid(first + 1));
    } catch (const Misuse &misuse) {
        return usageError(misuse.why);
    }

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
    for (const QJsonObject &request : std::as_const(plan.requests)) {
        if (!connection.send(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n')) {
            std::fprintf(stderr, "keypad-ctl: %s closed the connection before the request was sent\n", path);
            return kUnreachable;
        }
        const qint64 waitMs =
            std::clamp<qint64>(request.value("timeout_ms").toInteger(kDefaultWaitMs), 0, kLongestWaitMs);
        const QByteArray answer = connection.readLine(waitMs + kAnswerSlackMs);
        if (answer.isEmpty()) {
            std::fprintf(stderr, "keypad-ctl: no answer from %s\n", path);
            return kUnreachable;
        }
        const QJsonObject object = QJsonDocument::fromJson(answer).object();
        const bool ok = object.value("ok").toBool();
        if (ok && !plan.stateField.isEmpty())
            return printField(object, plan.stateField);
        print(answer);
        if (!ok)
            return kNotOk;
    }
    if (!plan.watch)
        return kOk;
    // Events until the simulator goes; an interrupt ends it sooner.
    for (QByteArray event; !(event = connection.readLine(-1)).isEmpty();) {
        if (plan.events.isEmpty() || plan.events.contains(QJsonDocument::fromJson(event)["event"].toString()))
            print(event);
    }
    // A watch has no end of its own: the simulator is gone.
    std::fprintf(stderr, "keypad-ctl: cannot reach %s any more: the connection ended\n", path);
    return kUnreachable;
}
