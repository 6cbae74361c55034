// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The built keypad-sim (or another built program) as a child process,
// headless unless given a display, with what /proc says about it; and
// HostEnd, a host opening the virtual line's path the way host programs do.
#pragma once

#include "LineEnd.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <functional>

#include <csignal>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

class SimProcess {
public:
    // program: the simulator, or a wrapper that runs it (setpriv ...).
    // inChild: runs in the child just before it starts the program, e.g. to
    // put a pipe of the test's own in place of a standard stream.
    explicit SimProcess(const QStringList &args, QProcessEnvironment env = offscreen(),
                        const QString &program = KEYPAD_SIM_BINARY, const std::function<void()> &inChild = {})
    {
        m_process.setProcessEnvironment(env);
        // It ends with us, however we end (killed, or dead of a closed pipe),
        // gently as on Ctrl+C, so that it takes its lock files with it.
        const pid_t parent = ::getpid();
        m_process.setChildProcessModifier([parent, inChild] {
            if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)
                ::_exit(127); // we ended before it could ask
            // A process group of its own, so that what it starts in turn ends
            // with it: with a display, libdbus forks to autolaunch a session
            // bus, and such a child, left behind, runs on under init.
            ::setpgid(0, 0);
            if (inChild)
                inChild();
        });
        m_process.start(program, args);
        m_process.waitForStarted(10000);
        m_group = pid_t(m_process.processId());
    }
    ~SimProcess()
    {
        // Gently first: a killed simulator leaves its port's lock file behind.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished(5000);
        }
        // Whatever of its group is left, the simulator gone or not. The group's
        // number is not handed out again while a member is alive.
        if (m_group > 0)
            ::kill(-m_group, SIGKILL);
    }
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    static QProcessEnvironment offscreen()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        return env;
    }

    QProcess &process() { return m_process; }
    qint64 pid() const { return m_process.processId(); }
    bool isRunning() const { return m_process.state() == QProcess::Running; }

    QString firstLine(int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!m_process.canReadLine() && !deadline.hasExpired())
            m_process.waitForReadyRead(100);
        return QString::fromLocal8Bit(m_process.readLine()).trimmed();
    }

    // Everything on standard error so far.
    QByteArray stderrSoFar()
    {
        m_stderr += m_process.readAllStandardError();
        return m_stderr;
    }

    bool waitForStderr(const QByteArray &needle, int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!stderrSoFar().contains(needle) && !deadline.hasExpired())
            m_process.waitForReadyRead(50);
        return m_stderr.contains(needle);
    }

    // Ends it as a user's Ctrl+C would; returns the exit code, or -1.
    int stop()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            return -1;
        stderrSoFar();
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

    // CPU time (user + system) used so far, in clock ticks.
    long cpuTicks() const
    {
        const QByteArray text = procFile("stat");
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        return text.isEmpty() ? -1 : fields.value(11).toLong() + fields.value(12).toLong(); // utime, stime
    }

    // CPU time in ns and voluntary context switches, over all its threads.
    qint64 cpuNs() const { return cpuNsOf(pid()); }
    static qint64 cpuNsOf(qint64 pid)
    {
        return sumOverThreads(pid, "schedstat", [](const QByteArray &t) { return t.split(' ').value(0).toLongLong(); });
    }
    qint64 voluntarySwitches() const
    {
        return sumOverThreads(pid(), "status",
                              [](const QByteArray &t) { return field(t, "voluntary_ctxt_switches:"); });
    }
    // The most memory it has held resident, in KiB.
    qint64 peakRssKiB() const
    {
        const QByteArray status = procFile("status");
        return status.isEmpty() ? -1 : field(status, "VmHWM:");
    }

private:
    QByteArray procFile(const QString &name) const
    {
        QFile f(QString("/proc/%1/%2").arg(pid()).arg(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static qint64 field(const QByteArray &text, const char *name)
    {
        for (const QByteArray &line : text.split('\n'))
            if (line.startsWith(name))
                return line.mid(qsizetype(qstrlen(name))).trimmed().split(' ').value(0).toLongLong();
        return 0;
    }
    template <typename F>
    static qint64 sumOverThreads(qint64 pid, const char *file, F read)
    {
        qint64 sum = 0;
        const QString dir = QString("/proc/%1/task").arg(pid);
        for (const QString &tid : QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile f(dir + "/" + tid + "/" + file);
            if (f.open(QIODevice::ReadOnly))
                sum += read(f.readAll());
        }
        return sum;
    }

    QProcess m_process;
    pid_t m_group = -1; // the simulator's own process group
    QByteArray m_stderr;
};

// A host opening the virtual line's path the way host programs do.
class HostEnd : public LineEnd {
public:
    explicit HostEnd(const QString &path, Waiting waiting = Waiting::PollOnly)
        : LineEnd(::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK), waiting)
    {}
};
