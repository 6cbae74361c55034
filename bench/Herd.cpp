// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Herd.h"
#include "Table.h"

#include <QFile>
#include <QMap>
#include <QProcess>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace bench {

namespace {

// What a child needs between its clone and its exec, all made beforehand: it
// runs in the bench's memory on a stack of its own, and makes system calls
// only.
struct Child {
    char *const *argv = nullptr;
    int out = -1, errors = -1, input = -1;
    pid_t parent = -1;
    const sigset_t *mask = nullptr;            // the bench's own, restored before the exec
    const std::vector<int> *handled = nullptr; // the signals the bench has handlers for
};

int childMain(void *arg)
{
    const Child &c = *static_cast<const Child *>(arg);
    // A handler of the bench's must not run here, in its memory, nor be
    // left to the program: a handled signal is the default until the exec.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : *c.handled)
        ::sigaction(sig, &dfl, nullptr);
    ::pthread_sigmask(SIG_SETMASK, c.mask, nullptr);
    // It ends with the bench, however the bench ends.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != c.parent)
        ::_exit(127);
    ::dup2(c.out, 1);
    if (c.errors >= 0)
        ::dup2(c.errors, 2);
    ::dup2(c.input, 0);
    ::execve(c.argv[0], c.argv, environ);
    ::_exit(127);
}

// The epoll set's keys: what became readable, of which member (counted from
// the first of the start), on which descriptor.
enum Source : std::uint64_t { Output, Line, Control };
constexpr std::uint64_t kSpawned = ~std::uint64_t(0); // all children made

std::uint64_t keyOf(std::size_t member, int fd, Source source)
{
    return std::uint64_t(member) << 32 | std::uint64_t(fd) << 2 | source;
}

bool watch(int ep, int fd, std::uint64_t key, std::uint32_t events = EPOLLIN)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    return ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
}

} // namespace

// A fork copies the bench's page tables (a Qt program's) for each child: most
// of the time of starting a thousand went there. A clone that shares the
// memory until the exec (what posix_spawn does, which cannot ask for the
// parent-death signal) costs the exec alone, and waits for it: so a few
// threads clone at once. The parent-death signal comes when the thread that
// cloned ends, so the threads live as long as the herd.
class Herd::Spawner {
public:
    struct Job {
        std::vector<QByteArray> words;
        pid_t pid = -1;
        int out = -1;
    };

    explicit Spawner(int errors) : m_errors(errors)
    {
        m_null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // The threads take no signal: the children start with every signal
        // blocked, and get the bench's own mask back before their exec.
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &m_mask);
        const int threads = std::clamp(int(std::thread::hardware_concurrency()) / 4, 1, 4);
        for (int i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { work(); });
        ::pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
    }

    ~Spawner()
    {
        {
            std::lock_guard lock(m_mutex);
            m_ending = true;
        }
        m_wake.notify_all();
        for (std::thread &t : m_threads)
            t.join();
        if (m_null >= 0)
            ::close(m_null);
    }

    // Starts every job's program, on the threads: each child's standard
    // output goes into the epoll set ep as it is made, and once all of them
    // have exec'd or failed, done (an eventfd) is given one more than the
    // number of outputs put there. wait() is back then too.
    void begin(std::vector<Job> &jobs, int ep, int done)
    {
        m_handled.clear();
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction now {};
            if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN)
                m_handled.push_back(sig);
        }
        std::lock_guard lock(m_mutex);
        m_jobs = &jobs;
        m_next = 0;
        m_left = jobs.size();
        m_ep = ep;
        m_doneFd = done;
        m_watched = 0;
        if (m_left == 0)
            finished();
        m_wake.notify_all();
    }

    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [this] { return m_left == 0; });
        m_jobs = nullptr;
    }

private:
    void work()
    {
        std::vector<char> stack(64 * 1024);
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_ending || (m_jobs && m_next < m_jobs->size()); });
            if (m_ending)
                return;
            const std::size_t index = m_next++;
            Job &job = (*m_jobs)[index];
            lock.unlock();
            spawn(job, stack);
            const bool watched = job.out >= 0 && watch(m_ep, job.out, keyOf(index, job.out, Output));
            if (job.out >= 0 && !watched)
                std::perror("keypad-bench: epoll_ctl");
            lock.lock();
            m_watched += watched ? 1 : 0;
            if (--m_left == 0)
                finished();
        }
    }

    void finished()
    {
        const std::uint64_t count = 1 + m_watched;
        if (::write(m_doneFd, &count, sizeof count) != sizeof count)
            std::perror("keypad-bench: eventfd");
        m_done.notify_all();
    }

    void spawn(Job &job, std::vector<char> &stack)
    {
        std::vector<char *> argv;
        for (QByteArray &w : job.words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            return;
        Child child{argv.data(), pipe[1], m_errors, m_null, ::getpid(), &m_mask, &m_handled};
        // This thread waits here until the child has exec'd or ended.
        job.pid = ::clone(childMain, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
        ::close(pipe[1]);
        if (job.pid < 0)
            ::close(pipe[0]);
        else
            job.out = pipe[0];
    }

    const int m_errors;
    int m_null = -1;
    sigset_t m_mask;
    std::vector<int> m_handled;
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_wake, m_done;
    std::vector<Job> *m_jobs = nullptr;
    std::size_t m_next = 0, m_left = 0;
    int m_ep = -1, m_doneFd = -1;
    std::size_t m_watched = 0; // outputs put into the set
    bool m_ending = false;
};

Herd::Herd() : m_errors(m_dir.filePath("stderr"))
{
    m_errorFd = ::open(m_errors.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

Herd::~Herd()
{
    stop();
    m_spawner.reset();
    if (m_errorFd >= 0)
        ::close(m_errorFd);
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

// One member's way to ready: its first line, then its answers.
struct Asking {
    QByteArray first, fromLine, fromControl;
    int out = -1, line = -1, control = -1;
    bool outSeen = false; // its standard output came out of the set: closed here
    bool lineDone = false, controlDone = false;
};

// Reads the members' first lines as the spawner adds their outputs to ep,
// and asks each as soon as its line is known: how many answered both.
int answer(std::vector<Herd::Member> &members, std::vector<Asking> &asks, int ep, int spawned, int timeoutMs)
{
    std::size_t open = 0; // lines and sockets asked, not yet answered
    bool allSpawned = false;
    std::size_t outputs = 0, firstLines = 0; // outputs in the set once all are made, first lines read
    const auto drop = [ep](int &fd) {
        // Out of the set first: a child not yet exec'd holds a copy a while.
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        fd = -1;
    };
    // The member's line is known: both questions go out at once.
    const auto ask = [&](std::size_t i) {
        const Herd::Member &m = members[i];
        Asking &a = asks[i];
        a.controlDone = m.socket.isEmpty();
        if (m.first.isEmpty())
            return;
        a.line = openLine(m.first);
        if (a.line >= 0 && (::write(a.line, "$NOP", 4) != 4 || !watch(ep, a.line, keyOf(i, a.line, Line)))) {
            ::close(a.line);
            a.line = -1;
        }
        open += a.line >= 0 ? 1 : 0;
        if (a.controlDone)
            return;
        a.control = openSocket(m.socket);
        static const char kState[] = "{\"cmd\":\"state\"}\n";
        if (a.control >= 0
            && (::send(a.control, kState, sizeof kState - 1, MSG_NOSIGNAL) != sizeof kState - 1
                || !watch(ep, a.control, keyOf(i, a.control, Control)))) {
            ::close(a.control);
            a.control = -1;
        }
        open += a.control >= 0 ? 1 : 0;
    };
    const qint64 deadline = nowNs() + qint64(timeoutMs) * 1000000;
    std::vector<epoll_event> events(256);
    while (!allSpawned || firstLines < outputs || open > 0) {
        const qint64 left = (deadline - nowNs()) / 1000000;
        const int n = left > 0 ? ::epoll_wait(ep, events.data(), int(events.size()), int(left)) : 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (int k = 0; k < n; ++k) {
            const std::uint64_t key = events[k].data.u64;
            if (key == kSpawned) {
                std::uint64_t count = 0;
                if (::read(spawned, &count, sizeof count) != sizeof count)
                    std::perror("keypad-bench: eventfd");
                allSpawned = true;
                outputs = std::size_t(std::max<std::uint64_t>(count, 1) - 1);
                continue;
            }
            const std::size_t i = std::size_t(key >> 32);
            const Source source = Source(key & 3);
            Asking &a = asks[i];
            if (source == Output && !a.outSeen) {
                a.out = int(key >> 2 & 0x3fffffff);
                a.outSeen = true;
            }
            int &fd = source == Output ? a.out : source == Line ? a.line : a.control;
            if (fd < 0)
                continue; // closed by an earlier event of this round
            QByteArray &in = source == Output ? a.first : source == Line ? a.fromLine : a.fromControl;
            char buf[4096];
            const ssize_t got = ::read(fd, buf, sizeof buf);
            if (got < 0 && errno == EAGAIN)
                continue;
            if (got > 0)
                in.append(buf, got);
            const qsizetype end = in.indexOf('\n');
            switch (source) {
            case Output:
                if (got <= 0 || end >= 0) {
                    members[i].first = QString::fromLocal8Bit(in.left(end)).trimmed();
                    // Nothing more is read: the programs started here ignore a
                    // broken pipe, and the bench keeps no descriptor per child.
                    drop(fd);
                    ++firstLines;
                    ask(i);
                }
                break;
            case Line:
                a.lineDone = in.contains("$OK");
                if (a.lineDone || got <= 0) {
                    drop(fd);
                    --open;
                }
                break;
            case Control:
                if (end >= 0)
                    a.controlDone = in.left(end).contains("\"ok\":true");
                if (end >= 0 || got <= 0) {
                    drop(fd);
                    --open;
                }
                break;
            }
        }
    }
    int ready = 0;
    for (std::size_t i = 0; i < asks.size(); ++i) {
        Asking &a = asks[i];
        ready += a.lineDone && a.controlDone ? 1 : 0;
        for (int *fd : {&a.line, &a.control, &a.out})
            if (*fd >= 0)
                drop(*fd);
    }
    return ready;
}

} // namespace

int Herd::start(const QString &program, const QStringList &args, int n, int timeoutMs)
{
    if (!m_spawner)
        m_spawner = std::make_unique<Spawner>(m_errorFd);
    const std::size_t from = m_members.size();
    const QByteArray path = program.toLocal8Bit();
    std::vector<Spawner::Job> jobs(std::size_t(std::max(0, n)));
    for (Spawner::Job &job : jobs) {
        Member m;
        job.words.push_back(path);
        for (const QString &a : args) {
            if (a == QLatin1String("%socket")) {
                m.socket = m_dir.filePath(QString("s%1.sock").arg(m_members.size()));
                job.words.push_back(m.socket.toLocal8Bit());
            } else {
                job.words.push_back(a.toLocal8Bit());
            }
        }
        m_members.push_back(m);
    }
    const int ep = ::epoll_create1(EPOLL_CLOEXEC), spawned = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep < 0 || spawned < 0 || !watch(ep, spawned, kSpawned, EPOLLIN | EPOLLONESHOT)) {
        std::perror("keypad-bench: epoll");
        for (int fd : {ep, spawned})
            if (fd >= 0)
                ::close(fd);
        return 0;
    }
    // The children come up while the rest are still being started, and each
    // is asked as soon as its line is known.
    m_spawner->begin(jobs, ep, spawned);
    std::vector<Member> added(m_members.begin() + qsizetype(from), m_members.end());
    std::vector<Asking> asks(jobs.size());
    const int ready = answer(added, asks, ep, spawned, timeoutMs);
    m_spawner->wait();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        Member &m = m_members[from + i];
        m.pid = jobs[i].pid;
        m.first = added[i].first;
        // Its output did not come out of the set in time: the bench keeps no
        // descriptor per child.
        if (jobs[i].out >= 0 && !asks[i].outSeen)
            ::close(jobs[i].out);
    }
    ::close(spawned);
    ::close(ep);
    return ready;
}

void Herd::stop()
{
    for (const Member &m : m_members) {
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

std::vector<Load> pollInTurns(const std::vector<const std::vector<Herd::Member> *> &groups, double seconds)
{
    QByteArray targets;
    for (const std::vector<Herd::Member> *members : groups) {
        for (const Herd::Member &m : *members)
            targets += m.first.toLocal8Bit() + '\n';
        targets += '\n'; // the next group
    }
    QProcess load;
    load.start(POLL_LOAD_BINARY, {"--interval-ms", "100", "--seconds", QString::number(seconds), "--turn-ms", "1000"});
    load.write(targets);
    load.closeWriteChannel();
    std::vector<Load> results(groups.size());
    if (!load.waitForFinished(int(seconds * 1000 * double(groups.size())) + 30000)) {
        load.kill();
        load.waitForFinished();
        return results;
    }
    std::fputs(load.readAllStandardError().constData(), stderr);
    const bool exited = load.exitCode() == 0;
    for (const QByteArray &line : load.readAllStandardOutput().trimmed().split('\n')) {
        QMap<QByteArray, double> fields;
        for (const QByteArray &word : line.trimmed().split(' ')) {
            const qsizetype eq = word.indexOf('=');
            if (eq > 0)
                fields[word.left(eq)] = word.mid(eq + 1).toDouble();
        }
        const auto group = std::size_t(fields.value("group", -1));
        if (!fields.contains("group") || group >= results.size())
            continue;
        Load &result = results[group];
        result.ran = exited && fields.contains("median_us");
        result.medianUs = fields.value("median_us");
        result.p99Us = fields.value("p99_us");
        result.maxUs = fields.value("max_us");
        result.sent = qint64(fields.value("sent"));
        result.unanswered = qint64(fields.value("unanswered"));
        if (fields.value("wall_s") > 0)
            result.cpuPercent = fields.value("cpu_s") / fields.value("wall_s") * 100.0;
    }
    return results;
}

Load pollAll(const std::vector<Herd::Member> &members, double seconds)
{
    return pollInTurns({&members}, seconds).front();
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
