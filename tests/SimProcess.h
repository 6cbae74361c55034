// The built keypad-sim as a child process, headless unless given a display.
#pragma once

#include <QDeadlineTimer>
#include <QProcess>
#include <QTest>

#include <functional>

#include <fcntl.h>
#include <poll.h>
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
        if (inChild)
            m_process.setChildProcessModifier(inChild);
        m_process.start(program, args);
        m_process.waitForStarted(10000);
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
    }

    static QProcessEnvironment offscreen()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        return env;
    }

    QProcess &process() { return m_process; }
    qint64 pid() const { return m_process.processId(); }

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
        QFile stat(QString("/proc/%1/stat").arg(pid()));
        if (!stat.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        return fields.value(11).toLong() + fields.value(12).toLong(); // utime, stime
    }

private:
    QProcess m_process;
    QByteArray m_stderr;
};

// A host opening the virtual line's path the way host programs do.
class HostEnd {
public:
    explicit HostEnd(const QString &path) { m_fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK); }
    ~HostEnd() { close(); }
    bool isOpen() const { return m_fd >= 0; }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    bool send(const QByteArray &b) { return ::write(m_fd, b.constData(), size_t(b.size())) == b.size(); }
    QByteArray receive(qsizetype count, int timeoutMs = 10000)
    {
        QByteArray got;
        QDeadlineTimer deadline(timeoutMs);
        while (got.size() < count && !deadline.hasExpired()) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buf[256];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n > 0)
                got.append(buf, n);
        }
        return got;
    }

private:
    int m_fd = -1;
};
