// keypad-bench: the simulator against the least any program could do on the
// same line, measured side by side in one run.
//
//   floor      bench/floor.c: poll, read, a four-byte window, write "$OK"
//   plain Qt   bench/plain_qt.cpp: QSerialPort and a line edit set per byte
//   keypad-sim on a pseudo-terminal device, and on its own --virtual line
//
// Usage: keypad-bench [--quick]   (--quick: few repetitions, to show it runs)
#include "app/TForm1.h"
#include "platform/TButton.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace keypad;

namespace {

bool g_quick = false;

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool writeAll(int fd, const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n > 0) {
            data += n;
            size -= n;
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return false;
    }
    return true;
}

// Waits for bytes and appends what came; false when nothing came in time.
bool receiveSome(int fd, QByteArray &into, int timeoutMs = 20000)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0)
        into.append(buf, n);
    return true;
}

// Reads until the data read so far ends with `tail`; false on timeout.
bool readUntil(int fd, const QByteArray &tail, int timeoutMs = 20000)
{
    QByteArray got;
    const qint64 deadline = nowNs() + qint64(timeoutMs) * 1'000'000;
    while (!got.endsWith(tail)) {
        pollfd p{fd, POLLIN, 0};
        const int left = int((deadline - nowNs()) / 1'000'000);
        if (left <= 0 || ::poll(&p, 1, left) <= 0)
            return false;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            got.append(buf, n);
        if (got.size() > 4096)
            got = got.right(8);
    }
    return true;
}

// A pseudo-terminal pair with the device side raw and the host side non-blocking.
struct RawPty {
    int master = -1, slave = -1;
    QString deviceName;

    RawPty()
    {
        char name[128] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
            return;
        termios tio {};
        ::tcgetattr(slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        deviceName = QString::fromLocal8Bit(name);
    }
    ~RawPty()
    {
        for (int fd : {master, slave})
            if (fd >= 0)
                ::close(fd);
    }
    RawPty(const RawPty &) = delete;
    RawPty &operator=(const RawPty &) = delete;
};

struct Stats {
    double median = 0, p99 = 0;
};

Stats stats(std::vector<double> v)
{
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// A responder process and the host's end of its line.
class Responder {
public:
    enum Kind { Device, Virtual };

    Responder(QString label, QString program, QStringList args, Kind kind)
        : m_label(std::move(label)), m_program(std::move(program)), m_args(std::move(args)), m_kind(kind) {}
    ~Responder() { stop(); }

    const QString &label() const { return m_label; }
    int host() const { return m_host; }
    qint64 pid() const { return m_process.processId(); }

    // Starts it and returns when it answers; startNs is when it was started.
    bool start(qint64 *startNs = nullptr, bool waitReady = true)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        QStringList args = m_args;
        if (m_kind == Device) {
            m_pty = std::make_unique<RawPty>();
            m_host = m_pty->master;
            args << m_pty->deviceName;
        }
        if (startNs)
            *startNs = nowNs();
        m_process.start(m_program, args);
        if (!m_process.waitForStarted(10000))
            return false;
        if (m_kind == Virtual) {
            while (!m_process.canReadLine())
                if (!m_process.waitForReadyRead(10000))
                    return false;
            const QByteArray path = m_process.readLine().trimmed();
            m_host = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (m_host < 0)
                return false;
        }
        ::fcntl(m_host, F_SETFL, ::fcntl(m_host, F_GETFL) | O_NONBLOCK);
        return !waitReady || ready();
    }

    bool ready()
    {
        for (int i = 0; i < 100; ++i) {
            writeAll(m_host, "$NOP", 4);
            if (readUntil(m_host, "$OK", 200))
                break;
        }
        QThread::msleep(100);
        drain();
        return true;
    }

    void drain()
    {
        char buf[4096];
        while (::read(m_host, buf, sizeof buf) > 0) {
        }
    }

    void stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished(5000);
        }
        if (m_pty)
            m_pty.reset();
        else if (m_host >= 0)
            ::close(m_host);
        m_host = -1;
    }

    // From /proc: CPU time in ns (all threads), voluntary switches, peak RSS in KiB.
    qint64 cpuNs() const { return sumOverThreads("schedstat", [](const QByteArray &t) { return t.split(' ').value(0).toLongLong(); }); }
    qint64 voluntarySwitches() const
    {
        return sumOverThreads("status", [](const QByteArray &t) { return field(t, "voluntary_ctxt_switches:"); });
    }
    qint64 peakRssKiB() const
    {
        QFile f(QString("/proc/%1/status").arg(pid()));
        return f.open(QIODevice::ReadOnly) ? field(f.readAll(), "VmHWM:") : -1;
    }

private:
    static qint64 field(const QByteArray &text, const char *name)
    {
        for (const QByteArray &line : text.split('\n'))
            if (line.startsWith(name))
                return line.mid(qsizetype(qstrlen(name))).trimmed().split(' ').value(0).toLongLong();
        return 0;
    }
    template <typename F>
    qint64 sumOverThreads(const char *file, F read) const
    {
        qint64 sum = 0;
        const QString dir = QString("/proc/%1/task").arg(pid());
        for (const QString &tid : QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile f(dir + "/" + tid + "/" + file);
            if (f.open(QIODevice::ReadOnly))
                sum += read(f.readAll());
        }
        return sum;
    }

    QString m_label, m_program;
    QStringList m_args;
    Kind m_kind;
    QProcess m_process;
    std::unique_ptr<RawPty> m_pty; // a device line: the host's end is its master
    int m_host = -1;
};

// One presence check; its time in µs, or a negative number when none came.
double roundTrip(Responder &r)
{
    const qint64 t0 = nowNs();
    writeAll(r.host(), "$NOP", 4);
    if (!readUntil(r.host(), "$OK"))
        return -1;
    return double(nowNs() - t0) / 1000.0;
}

QByteArray makeBurst(qsizetype size)
{
    QByteArray burst(size, 'x');
    for (qsizetype i = 0; i < size; ++i)
        burst[i] = char('A' + i % 26);
    return burst + "$NOP";
}

// One burst of text and a presence check; µs until "$OK", or negative.
double burstTrip(Responder &r, const QByteArray &burst)
{
    const qint64 t0 = nowNs();
    // Writing and reading at once: a full queue in either direction must not stall.
    qsizetype done = 0;
    QByteArray got;
    while (!got.endsWith("$OK")) {
        if (done < burst.size()) {
            const ssize_t w = ::write(r.host(), burst.constData() + done, size_t(burst.size() - done));
            if (w > 0)
                done += w;
        }
        pollfd p{r.host(), short(POLLIN | (done < burst.size() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 20000) <= 0)
            return -1;
        char buf[256];
        const ssize_t n = ::read(r.host(), buf, sizeof buf);
        if (n > 0)
            got.append(buf, n);
    }
    return double(nowNs() - t0) / 1000.0;
}

// Runs `trip` n times on each responder in turn, one after the other, so that
// what the machine does meanwhile falls on all of them alike.
template <typename Trip>
std::vector<std::vector<double>> interleaved(const std::vector<Responder *> &rs, int n, Trip trip)
{
    std::vector<std::vector<double>> us(rs.size());
    for (int i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < rs.size(); ++k) {
            const double t = trip(*rs[k]);
            if (t >= 0)
                us[k].push_back(t);
        }
    }
    return us;
}

struct Idle {
    double cpuPercent = 0, switchesPerSecond = 0;
};

Idle idle(Responder &r, double seconds)
{
    const qint64 cpu0 = r.cpuNs(), sw0 = r.voluntarySwitches();
    QThread::msleep(ulong(seconds * 1000));
    return {double(r.cpuNs() - cpu0) / (seconds * 1e9) * 100.0, double(r.voluntarySwitches() - sw0) / seconds};
}

// The key click to the byte at the host's end, in this process, on the real window.
std::vector<double> keyClicks(int n)
{
    RawPty pty;
    std::vector<double> us;
    TForm1 form(pty.deviceName);
    form.show();
    QCoreApplication::processEvents();
    for (int i = 0; i < n; ++i) {
        const qint64 t0 = nowNs();
        form.Button(5)->click();
        if (!readUntil(pty.master, QByteArray(1, '\x05')))
            break;
        us.push_back(double(nowNs() - t0) / 1000.0);
        QCoreApplication::processEvents();
    }
    return us;
}

// The floor for a key: one byte written on the device side, read at the host's.
std::vector<double> oneByteFloor(int n)
{
    RawPty pty;
    std::vector<double> us;
    for (int i = 0; i < n; ++i) {
        const qint64 t0 = nowNs();
        writeAll(pty.slave, "\x05", 1);
        if (!readUntil(pty.master, QByteArray(1, '\x05')))
            break;
        us.push_back(double(nowNs() - t0) / 1000.0);
    }
    return us;
}

struct Startup {
    double ms = 0;
    qint64 peakKiB = 0;
};

Startup startup(const QString &label, const QString &program, const QStringList &args, Responder::Kind kind, int n)
{
    std::vector<double> ms;
    std::vector<double> kib;
    for (int i = 0; i < n; ++i) {
        Responder r(label, program, args, kind);
        qint64 t0 = 0;
        if (!r.start(&t0, false))
            continue;
        // Asked at once: the question waits in the line until the program reads it.
        bool answered = false;
        for (int tries = 0; tries < 2000 && !answered; ++tries) {
            writeAll(r.host(), "$NOP", 4);
            answered = readUntil(r.host(), "$OK", 5);
        }
        if (!answered)
            continue;
        ms.push_back(double(nowNs() - t0) / 1e6);
        QThread::msleep(200);
        kib.push_back(double(r.peakRssKiB()));
    }
    return {stats(ms).median, qint64(stats(kib).median)};
}

struct PaceRates {
    double in = 0, out = 0;
};

PaceRates paced()
{
    QTemporaryDir dir;
    const QString sock = dir.filePath("kp.sock");
    Responder r("paced", KEYPAD_SIM_BINARY, {"--virtual", "--pace", "--control", sock}, Responder::Virtual);
    if (!r.start())
        return {};
    const int n = g_quick ? 30 : 240; // "$NOP"s: four bytes each
    QByteArray asks;
    for (int i = 0; i < n; ++i)
        asks += "$NOP";
    qint64 t0 = nowNs();
    writeAll(r.host(), asks.constData(), asks.size());
    QByteArray replies;
    while (replies.count("$OK") < n && receiveSome(r.host(), replies)) {
    }
    // The last reply's own three bytes out come after the last byte in.
    const double inSeconds = double(nowNs() - t0) / 1e9 - 3.0 / 240.0;
    PaceRates rates;
    rates.in = double(asks.size()) / inSeconds;

    QLocalSocket control;
    control.connectToServer(sock);
    control.waitForConnected(5000);
    const int keys = g_quick ? 60 : 480;
    QByteArray presses;
    for (int i = 0; i < keys; ++i)
        presses += "{\"cmd\":\"press\",\"key\":\"5\"}\n";
    t0 = nowNs();
    control.write(presses);
    control.flush();
    QByteArray received;
    while (received.size() < keys) {
        control.waitForReadyRead(0);
        control.readAll(); // the answers: not what is measured
        if (!receiveSome(r.host(), received))
            break;
    }
    rates.out = double(received.size()) / (double(nowNs() - t0) / 1e9);
    return rates;
}

QString figure(double v)
{
    return v >= 1000 ? QString::number(v, 'f', 0) : QString::number(v, 'g', 3);
}

void row(const QString &what, double sim, const QString &refName, double ref, const QString &unit, const QString &goal)
{
    std::printf("| %s | %s %s | %s %s %s | %.2f | %s |\n", qPrintable(what), qPrintable(figure(sim)),
                qPrintable(unit), qPrintable(refName), qPrintable(figure(ref)), qPrintable(unit),
                ref > 0 ? sim / ref : 0.0, qPrintable(goal));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    g_quick = QCoreApplication::arguments().contains("--quick");
    const int trips = g_quick ? 100 : 3000;
    const int smallBursts = g_quick ? 5 : 100;
    const int bigBursts = g_quick ? 1 : 7;
    const double idleSeconds = g_quick ? 1.0 : 10.0;
    const int startups = g_quick ? 2 : 9;

    std::printf("keypad-bench%s, %s, %s, %d cores\n\n", g_quick ? " (quick)" : "",
                qPrintable(QDateTime::currentDateTime().toString(Qt::ISODate)),
                qPrintable(QSysInfo::prettyProductName()), QThread::idealThreadCount());
    std::printf("| measurement | keypad-sim | reference | ratio | goal |\n|---|---|---|---|---|\n");

    Responder floor("floor", FLOOR_BINARY, {}, Responder::Device);
    Responder plain("plain Qt", PLAIN_QT_BINARY, {}, Responder::Device);
    Responder device("keypad-sim", KEYPAD_SIM_BINARY, {}, Responder::Device);
    Responder virt("keypad-sim --virtual", KEYPAD_SIM_BINARY, {"--virtual"}, Responder::Virtual);
    for (Responder *r : {&floor, &plain, &device, &virt}) {
        if (!r->start()) {
            std::fprintf(stderr, "keypad-bench: %s did not start\n", qPrintable(r->label()));
            return 1;
        }
    }

    const auto tripTimes = interleaved({&floor, &device, &virt, &plain}, trips, roundTrip);
    const Stats floorTrip = stats(tripTimes[0]);
    for (std::size_t k : {1, 2}) {
        const Stats st = stats(tripTimes[k]);
        const QString label = k == 1 ? device.label() : virt.label();
        row(label + ": $NOP to $OK, median", st.median, "floor", floorTrip.median, "µs", "≤ 1.25");
        row(label + ": $NOP to $OK, 99th percentile", st.p99, "floor", floorTrip.p99, "µs", "");
    }
    row("plain Qt: $NOP to $OK, median", stats(tripTimes[3]).median, "floor", floorTrip.median, "µs", "(reference)");

    const Stats click = stats(keyClicks(trips));
    const Stats oneByte = stats(oneByteFloor(trips));
    row("key click to byte at host, median", click.median, "floor write-to-read", oneByte.median, "µs", "≤ 1.25");

    for (auto [size, reps, name] : {std::tuple{qsizetype(8 * 1024), smallBursts, "8 KiB"},
                                    std::tuple{qsizetype(1024 * 1024), bigBursts, "1 MiB"}}) {
        const QByteArray burst = makeBurst(size);
        const auto us = interleaved({&floor, &device, &virt}, reps, [&](Responder &r) { return burstTrip(r, burst); });
        const Stats f = stats(us[0]);
        for (std::size_t k : {1, 2}) {
            row(QString("%1: %2 text + $NOP to $OK, median").arg(k == 1 ? device.label() : virt.label(), name),
                stats(us[k]).median, "floor", f.median, "µs", size < 65536 ? "≤ 2, < 16 ms" : "≤ 2");
        }
        // The plain build sets its field's text per byte: seconds for a mebibyte, once is enough.
        const auto p = interleaved({&plain}, size < 65536 ? reps : 1, [&](Responder &r) { return burstTrip(r, burst); });
        row(QString("plain Qt: %1 text + $NOP to $OK, median").arg(name), stats(p[0]).median, "floor", f.median, "µs",
            "(reference)");
    }

    for (bool flashing : {false, true}) {
        for (Responder *r : {&device, &virt, &plain}) {
            writeAll(r->host(), flashing ? "$L2F" : "$L20", 4);
            QThread::msleep(100);
        }
        const Idle p = idle(plain, idleSeconds);
        for (Responder *r : {&device, &virt}) {
            const Idle i = idle(*r, idleSeconds);
            const QString lamps = flashing ? "one lamp flashing" : "lamps steady";
            row(QString("%1: idle CPU, %2").arg(r->label(), lamps), i.cpuPercent, "plain Qt", p.cpuPercent, "% of a core", "< 0.1 %");
            row(QString("%1: idle wake-ups, %2").arg(r->label(), lamps), i.switchesPerSecond, "plain Qt",
                p.switchesPerSecond, "/s", "tick and toolkit only");
        }
    }

    const Startup plainStart = startup("plain Qt", PLAIN_QT_BINARY, {}, Responder::Device, startups);
    const Startup simStart = startup("keypad-sim", KEYPAD_SIM_BINARY, {}, Responder::Device, startups);
    row("start-up to first $OK, median", simStart.ms, "plain Qt", plainStart.ms, "ms", "≤ 1.2");
    row("peak resident memory", double(simStart.peakKiB), "plain Qt", double(plainStart.peakKiB), "KiB", "≤ 1.2");

    const PaceRates pace = paced();
    row("--pace: host to panel", pace.in, "2400 baud 8N1", 240.0, "bytes/s", "1.00 ± a few %");
    row("--pace: panel to host", pace.out, "2400 baud 8N1", 240.0, "bytes/s", "1.00 ± a few %");
    return 0;
}
