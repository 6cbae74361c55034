// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Herd.h"
#include "Table.h"

#include <QFile>
#include <QMap>
#include <QProcess>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace bench {

Herd::Herd() : m_errors(m_dir.filePath("stderr"))
{
    m_errorFd = ::open(m_errors.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

Herd::~Herd()
{
    stop();
    if (m_errorFd >= 0)
        ::close(m_errorFd);
}

void Herd::start(const QString &program, const QStringList &args, int n)
{
    const QByteArray path = program.toLocal8Bit();
    const pid_t parent = ::getpid();
    for (int i = 0; i < n; ++i) {
        Member m;
        std::vector<QByteArray> words{path};
        for (const QString &a : args) {
            if (a == QLatin1String("%socket")) {
                m.socket = m_dir.filePath(QString("s%1.sock").arg(m_members.size()));
                words.push_back(m.socket.toLocal8Bit());
            } else {
                words.push_back(a.toLocal8Bit());
            }
        }
        std::vector<char *> argv;
        for (QByteArray &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            m_members.push_back(m);
            continue;
        }
        m.pid = ::fork();
        if (m.pid == 0) {
            // It ends with the bench, however the bench ends.
            if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)
                ::_exit(127);
            ::dup2(pipe[1], 1);
            if (m_errorFd >= 0)
                ::dup2(m_errorFd, 2);
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::execve(argv[0], argv.data(), environ);
            ::_exit(127);
        }
        ::close(pipe[1]);
        m.out = pipe[0];
        if (m.pid < 0) {
            ::close(m.out);
            m.out = -1;
        }
        m_members.push_back(m);
    }
}

void Herd::readFirstLines(int timeoutMs)
{
    const qint64 deadline = nowNs() + qint64(timeoutMs) * 1000000;
    std::vector<QByteArray> partial(m_members.size());
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < m_members.size(); ++i) {
            if (m_members[i].out >= 0) {
                fds.push_back({m_members[i].out, POLLIN, 0});
                which.push_back(i);
            }
        }
        const qint64 left = (deadline - nowNs()) / 1000000;
        if (fds.empty() || left <= 0 || ::poll(fds.data(), fds.size(), int(left)) < 0)
            break;
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (!fds[k].revents)
                continue;
            Member &m = m_members[which[k]];
            char buf[512];
            const ssize_t got = ::read(m.out, buf, sizeof buf);
            if (got > 0)
                partial[which[k]].append(buf, got);
            const qsizetype end = partial[which[k]].indexOf('\n');
            if (got <= 0 || end >= 0) {
                m.first = QString::fromLocal8Bit(partial[which[k]].left(end)).trimmed();
                // Nothing more is read: the programs started here ignore a
                // broken pipe, and the bench keeps no descriptor per child.
                ::close(m.out);
                m.out = -1;
            }
        }
    }
    for (Member &m : m_members) {
        if (m.out >= 0) {
            ::close(m.out);
            m.out = -1;
        }
    }
}

void Herd::stop()
{
    for (const Member &m : m_members) {
        if (m.out >= 0)
            ::close(m.out);
        if (m.pid > 0)
            ::kill(m.pid, SIGTERM);
    }
    // Gently first, as a simulator killed outright leaves its lock files.
    const qint64 deadline = nowNs() + qint64(10) * 1000000000;
    for (Member &m : m_members) {
        while (m.pid > 0) {
            const pid_t done = ::waitpid(m.pid, nullptr, WNOHANG);
            if (done == m.pid || (done < 0 && errno != EINTR)) {
                m.pid = -1;
            } else if (nowNs() > deadline) {
                ::kill(m.pid, SIGKILL);
                ::waitpid(m.pid, nullptr, 0);
                m.pid = -1;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }
    m_members.clear();
}

std::vector<pid_t> Herd::pids() const
{
    std::vector<pid_t> p;
    for (const Member &m : m_members)
        if (m.pid > 0)
            p.push_back(m.pid);
    return p;
}

QString Herd::errors(int lines) const
{
    QFile f(m_errors);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> all = f.readAll().trimmed().split('\n');
    return QString::fromLocal8Bit(all.mid(std::max<qsizetype>(0, all.size() - lines)).join(" / "));
}

namespace {

// A line's host end, opened as poll_load opens it: a device path or a URL.
int openLine(const QString &where)
{
    const qsizetype scheme = where.indexOf(QLatin1String("://"));
    if (scheme < 0)
        return ::open(where.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const QString address = where.mid(scheme + 3);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(address.section(':', -1).toUInt()));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::inet_pton(AF_INET, address.section(':', 0, -2).toLatin1().constData(), &addr.sin_addr) != 1
        || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

int openSocket(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    qstrncpy(addr.sun_path, path.toLocal8Bit().constData(), sizeof addr.sun_path);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

} // namespace

int answerAll(std::vector<Herd::Member> &members, int timeoutMs)
{
    struct Asking {
        int line = -1, control = -1;
        QByteArray fromLine, fromControl;
        bool lineDone = false, controlDone = false;
    };
    std::vector<Asking> asks(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        Asking &a = asks[i];
        if (members[i].first.isEmpty())
            continue;
        a.line = openLine(members[i].first);
        if (a.line >= 0 && ::write(a.line, "$NOP", 4) != 4) {
            ::close(a.line);
            a.line = -1;
        }
        a.controlDone = members[i].socket.isEmpty();
        if (!a.controlDone) {
            a.control = openSocket(members[i].socket);
            static const char kState[] = "{\"cmd\":\"state\"}\n";
            if (a.control >= 0 && ::send(a.control, kState, sizeof kState - 1, MSG_NOSIGNAL) != sizeof kState - 1) {
                ::close(a.control);
                a.control = -1;
            }
        }
    }
    const qint64 deadline = nowNs() + qint64(timeoutMs) * 1000000;
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<std::pair<std::size_t, bool>> which; // member, is the control socket
        for (std::size_t i = 0; i < asks.size(); ++i) {
            if (asks[i].line >= 0 && !asks[i].lineDone) {
                fds.push_back({asks[i].line, POLLIN, 0});
                which.emplace_back(i, false);
            }
            if (asks[i].control >= 0 && !asks[i].controlDone) {
                fds.push_back({asks[i].control, POLLIN, 0});
                which.emplace_back(i, true);
            }
        }
        const qint64 left = (deadline - nowNs()) / 1000000;
        if (fds.empty() || left <= 0 || ::poll(fds.data(), fds.size(), int(left)) < 0)
            break;
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (!fds[k].revents)
                continue;
            Asking &a = asks[which[k].first];
            const bool control = which[k].second;
            char buf[4096];
            const ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
            QByteArray &in = control ? a.fromControl : a.fromLine;
            if (got > 0)
                in.append(buf, got);
            else if (got == 0 || errno != EAGAIN)
                (control ? a.control : a.line) = (::close(fds[k].fd), -1);
            if (control && in.contains('\n'))
                a.controlDone = in.left(in.indexOf('\n')).contains("\"ok\":true");
            else if (!control)
                a.lineDone = in.contains("$OK");
            if (control && !a.controlDone && in.contains('\n'))
                a.control = (::close(a.control), -1); // answered, but not "ok"
        }
    }
    int ready = 0;
    for (Asking &a : asks) {
        ready += a.line >= 0 && a.lineDone && a.controlDone ? 1 : 0;
        if (a.line >= 0)
            ::close(a.line);
        if (a.control >= 0)
            ::close(a.control);
    }
    return ready;
}

Load pollAll(const std::vector<Herd::Member> &members, double seconds)
{
    QByteArray targets;
    for (const Herd::Member &m : members)
        targets += m.first.toLocal8Bit() + '\n';
    QProcess load;
    load.start(POLL_LOAD_BINARY, {"--interval-ms", "100", "--seconds", QString::number(seconds)});
    load.write(targets);
    load.closeWriteChannel();
    Load result;
    if (!load.waitForFinished(int(seconds * 1000) + 30000)) {
        load.kill();
        load.waitForFinished();
        return result;
    }
    std::fputs(load.readAllStandardError().constData(), stderr);
    QMap<QByteArray, double> fields;
    for (const QByteArray &word : load.readAllStandardOutput().trimmed().split(' ')) {
        const qsizetype eq = word.indexOf('=');
        if (eq > 0)
            fields[word.left(eq)] = word.mid(eq + 1).toDouble();
    }
    result.ran = load.exitCode() == 0 && fields.contains("median_us");
    result.medianUs = fields.value("median_us");
    result.p99Us = fields.value("p99_us");
    result.maxUs = fields.value("max_us");
    result.sent = qint64(fields.value("sent"));
    result.unanswered = qint64(fields.value("unanswered"));
    if (fields.value("wall_s") > 0)
        result.cpuPercent = fields.value("cpu_s") / fields.value("wall_s") * 100.0;
    return result;
}

qint64 procKiB(qint64 pid, const char *file, const QByteArray &name)
{
    QFile f(QString("/proc/%1/%2").arg(pid).arg(file));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace bench
