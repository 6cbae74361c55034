// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The built program against what its surroundings do to it: signals from a
// closed terminal or a logout, a reader of its output that goes away, and a
// standard error that nobody drains while --trace writes to it.
#include "SimProcess.h"

#include "platform/QuitOnSignal.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A pipe of the test's own for one of the simulator's standard streams. The
// read end stays with the test (close-on-exec), so closing it here is the
// reader going away.
class Pipe {
public:
    explicit Pipe(int capacity = 0)
    {
        if (::pipe2(m_fd, O_CLOEXEC) != 0)
            qFatal("pipe2 failed");
        if (capacity > 0)
            ::fcntl(m_fd[1], F_SETPIPE_SZ, capacity);
        ::fcntl(m_fd[0], F_SETFL, O_NONBLOCK);
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    // Makes it the child's descriptor `target` (1 or 2).
    std::function<void()> asChildStream(int target) const
    {
        const int w = m_fd[1];
        return [w, target] { ::dup2(w, target); };
    }
    // Fills it, as a reader that has stopped reading leaves it.
    void fill()
    {
        const int flags = ::fcntl(m_fd[1], F_GETFL);
        ::fcntl(m_fd[1], F_SETFL, flags | O_NONBLOCK);
        const QByteArray block(4096, 'x');
        while (::write(m_fd[1], block.constData(), block.size()) > 0) {
        }
        ::fcntl(m_fd[1], F_SETFL, flags); // the child's copy blocks, as a standard stream does
    }
    // Makes its read end the child's descriptor `target`, the write end staying here.
    std::function<void()> readEndAsChildDescriptor(int target) const
    {
        const int r = m_fd[0];
        return [r, target] { ::dup2(r, target); };
    }
    void closeRead() { closeEnd(0); }
    void closeWrite() { closeEnd(1); } // once the child has its copy
    bool write(const QByteArray &bytes) { return ::write(m_fd[1], bytes.constData(), bytes.size()) == bytes.size(); }
    int capacity() const { return ::fcntl(m_fd[1] >= 0 ? m_fd[1] : m_fd[0], F_GETPIPE_SZ); }
    int unread() const
    {
        int n = 0;
        ::ioctl(m_fd[0], FIONREAD, &n);
        return n;
    }
    // Everything that has arrived so far.
    QByteArray drain()
    {
        QByteArray got;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(m_fd[0], buf, sizeof buf)) > 0)
            got.append(buf, n);
        return got;
    }
    // Reads until needle has come, or the deadline passes.
    bool readUntil(QByteArray &seen, const QByteArray &needle, int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!seen.contains(needle) && !deadline.hasExpired()) {
            seen += drain();
            ::usleep(10000);
        }
        return seen.contains(needle);
    }

private:
    void closeEnd(int end)
    {
        if (m_fd[end] >= 0)
            ::close(m_fd[end]);
        m_fd[end] = -1;
    }
    int m_fd[2] = {-1, -1};
};

bool existsAtAll(const QString &path)
{
    struct stat st {};
    return ::lstat(path.toLocal8Bit().constData(), &st) == 0;
}

// Presence checks until one is answered; false if none is within 10 s.
bool answersPresence(HostEnd &host, int times = 1)
{
    for (int i = 0; i < times; ++i) {
        if (!host.send("$NOP") || host.receive(3) != "$OK")
            return false;
    }
    return true;
}

} // namespace

class TestSignals : public QObject {
    Q_OBJECT
private slots:
    void signalEndsItCleanly_data();
    void signalEndsItCleanly();
    void signalDuringStartUpEndsIt_data();
    void signalDuringStartUpEndsIt();
    void readerGoingAwayEndsOnlyThatOutput_data();
    void readerGoingAwayEndsOnlyThatOutput();
    void undrainedStandardErrorNeverBlocks();
    void starterGoneEndsItCleanly();
    void forkedChildEndsOnAStopSignal();
};

void TestSignals::signalEndsItCleanly_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGHUP: its terminal closed, or a logout") << SIGHUP;
    QTest::newRow("SIGQUIT") << SIGQUIT;
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
}

void TestSignals::signalEndsItCleanly()
{
    QFETCH(int, signalNumber);
    QTemporaryDir dir;
    const QString link = dir.filePath("keypad"), socket = dir.filePath("kp.sock");
    SimProcess sim({"--virtual", "--link", link, "--control", socket});
    QVERIFY(!sim.firstLine().isEmpty());
    QVERIFY(existsAtAll(link) && existsAtAll(socket));
    QCOMPARE(::kill(pid_t(sim.pid()), signalNumber), 0);
    QVERIFY(sim.process().waitForFinished(10000));
    QCOMPARE(sim.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process().exitCode(), 0);
    // A link left behind soon points at somebody else's terminal.
    QVERIFY(!existsAtAll(link));
    QVERIFY(!existsAtAll(socket));
}

void TestSignals::signalDuringStartUpEndsIt_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM while the first line waits for a reader") << SIGTERM;
    QTest::newRow("SIGINT while the first line waits for a reader") << SIGINT;
}

// Before the event loop runs, the main thread may be held: telling the host
// where the line is on a standard output nobody reads. A stop signal must end
// the process all the same. (A FIFO given to --replay no longer holds it: such
// a file is refused without waiting for a writer.)
void TestSignals::signalDuringStartUpEndsIt()
{
    QFETCH(int, signalNumber);
    QTemporaryDir dir;
    const QString link = dir.filePath("keypad"), socket = dir.filePath("kp.sock");
    const QStringList args{"--virtual", "--link", link, "--control", socket};
    Pipe out;
    out.fill();
    SimProcess sim(args, SimProcess::offscreen(), KEYPAD_SIM_BINARY, out.asChildStream(1));
    out.closeWrite();
    // Held once the line and the socket are made.
    QTRY_VERIFY_WITH_TIMEOUT(existsAtAll(socket), 10000);
    QVERIFY(sim.isRunning());
    QCOMPARE(::kill(pid_t(sim.pid()), signalNumber), 0);
    QVERIFY2(sim.process().waitForFinished(10000), "a stop signal left it running");
}

void TestSignals::readerGoingAwayEndsOnlyThatOutput_data()
{
    QTest::addColumn<int>("stream");
    QTest::addColumn<bool>("readFirst"); // the reader takes some output before it goes
    QTest::newRow("trace reader exits") << 2 << true;
    QTest::newRow("standard output read by nobody") << 1 << false;
}

void TestSignals::readerGoingAwayEndsOnlyThatOutput()
{
    QFETCH(int, stream);
    QFETCH(bool, readFirst);
    QTemporaryDir dir;
    const QString link = dir.filePath("keypad");
    Pipe pipe;
    if (!readFirst)
        pipe.closeRead();
    SimProcess sim({"--virtual", "--trace", "--link", link}, SimProcess::offscreen(), KEYPAD_SIM_BINARY,
                   pipe.asChildStream(stream));
    pipe.closeWrite();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(link).exists(), 10000);
    HostEnd host(link);
    QVERIFY(host.isOpen());
    if (readFirst) {
        QVERIFY(answersPresence(host));
        QByteArray seen;
        QVERIFY(pipe.readUntil(seen, "\n"));
        pipe.closeRead();
    }
    // Every one of these is traced into a pipe that nobody reads any more.
    QVERIFY(answersPresence(host, 20));
    QCOMPARE(sim.process().state(), QProcess::Running);
    host.close();
    QCOMPARE(sim.stop(), 0);
    QVERIFY(!existsAtAll(link));
}

// The kernel closes a dead starter's end of the pipe, whatever killed it;
// closing it here is the same to the simulator.
void TestSignals::starterGoneEndsItCleanly()
{
    QTemporaryDir dir;
    const QString link = dir.filePath("keypad"), socket = dir.filePath("kp.sock");
    Pipe starter;
    SimProcess sim({"--virtual", "--link", link, "--control", socket, "--exit-with-fd", "3"}, SimProcess::offscreen(),
                   KEYPAD_SIM_BINARY, starter.readEndAsChildDescriptor(3));
    starter.closeRead();
    QVERIFY(!sim.firstLine().isEmpty());
    // What the starter writes is no reason to end.
    QVERIFY(starter.write("still here\n"));
    HostEnd host(link);
    QVERIFY(answersPresence(host));
    QCOMPARE(sim.process().state(), QProcess::Running);
    starter.closeWrite();
    QVERIFY(sim.process().waitForFinished(10000));
    QCOMPARE(sim.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process().exitCode(), 0);
    QVERIFY(!existsAtAll(link));
    QVERIFY(!existsAtAll(socket));
}

void TestSignals::undrainedStandardErrorNeverBlocks()
{
    QTemporaryDir dir;
    Pipe err(4096);
    SimProcess sim({"--virtual", "--trace"}, SimProcess::offscreen(), KEYPAD_SIM_BINARY, err.asChildStream(2));
    err.closeWrite();
    HostEnd host(sim.firstLine());
    QVERIFY(host.isOpen());

    // Far more trace than the pipe and any backlog hold, nobody reading it.
    const QByteArray burst = QByteArray("$NOP").repeated(64);
    const auto flood = [&] {
        for (int i = 0; i < 300; ++i) {
            if (!host.send(burst) || host.receive(3 * 64) != QByteArray("$OK").repeated(64))
                return false;
        }
        return true;
    };
    QVERIFY2(flood(), "the simulator stopped answering while its standard error was full");
    QVERIFY(err.capacity() - err.unread() < 1024); // it really was full: no room for one more line

    // Read again: what was dropped is said, and tracing goes on.
    QByteArray seen = err.drain();
    QVERIFY(answersPresence(host));
    QVERIFY2(err.readUntil(seen, "lines dropped"), seen.right(400).constData());
    QVERIFY(answersPresence(host));
    QVERIFY(err.readUntil(seen, " received 24 4E 4F 50 |$NOP|\n"));

    // Full again, and a stop still ends it at once.
    QVERIFY(flood());
    QVERIFY(err.capacity() - err.unread() < 1024);
    QCOMPARE(::kill(pid_t(sim.pid()), SIGTERM), 0);
    QVERIFY(sim.process().waitForFinished(10000));
    QCOMPARE(sim.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process().exitCode(), 0);
}

// A library may fork a child that runs on in our image until it execs (libdbus
// does, to autolaunch a session bus; under the sanitizer such a child was seen
// stuck on an allocator lock its parent's other thread held). It inherits the
// stop handlers but not the event loop that would read their pipe: a stop
// signal must end it all the same. The handlers are the program's own, in this
// process.
void TestSignals::forkedChildEndsOnAStopSignal()
{
    keypad::QuitOnSignal served; // as in a running simulator: the loop reads the pipe
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::raise(SIGTERM);
        ::_exit(0); // a stop signal that did not stop it
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    // Inside the handler the signal is blocked, so it ends as the shell
    // reports a death by it: status 128 + SIGTERM.
    const bool stopped = (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
                         || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM);
    QVERIFY2(stopped, "the child ran on after SIGTERM");
}

QTEST_GUILESS_MAIN(TestSignals)
#include "tst_signals.moc"
