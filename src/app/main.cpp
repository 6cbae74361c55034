// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// keypad-sim: the program entry. Reads the command line, composes the line
// stack that the port builds at each open (a serial device, a virtual line of
// its own or a network line, checked against the host's settings and paced if
// asked, the run's faults on top), then runs the window until it is closed or
// the process is told to stop; with --headless, the panel without a window
// until the process is told to stop.
#include "CommandLine.h"
#include "ControlProtocol.h"
#include "ControlServer.h"
#include "Diagnostics.h"
#include "EventStream.h"
#include "FormCore.h"
#include "PathLink.h"
#include "Recorder.h"
#include "Replay.h"
#include "TForm1.h"
#include "Toolkit.h"
#include "Trace.h"

#include "link/FaultParser.h"
#include "platform/DeviceUsers.h"
#include "platform/ExitWithFd.h"
#include "platform/FaultInjector.h"
#include "platform/FaultLine.h"
#include "platform/HostSettingsCheck.h"
#include "platform/NetworkLine.h"
#include "platform/NetworkListener.h"
#include "platform/PacedLine.h"
#include "platform/PseudoTerminal.h"
#include "platform/QuitOnSignal.h"
#include "platform/SerialDeviceLine.h"
#include "platform/TApdComPort.h"
#include "platform/VirtualLine.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QJsonArray>
#include <QSerialPortInfo>
#include <QTextStream>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <sys/stat.h>

using namespace keypad;

namespace {

constexpr int kUsageError = 2;
constexpr int kStartError = 1;

const char kUsage[] =
    "Usage: keypad-sim [OPTIONS] [PORT]\n"
    "Simulates a serial keypad terminal: twelve keys, a sixteen-character display\n"
    "and two lamps, on a serial line at 2400 baud, 8N1, no flow control.\n"
    "\n"
    "PORT is a device path, a bare device name or COMn (COMn is /dev/ttyS(n-1));\n"
    "without it the simulator uses port number 1, /dev/ttyS0. Each option but\n"
    "--fault is given at most once.\n"
    "  keypad-sim /dev/ttyUSB0\n"
    "\n"
    "Options:\n"
    "  --virtual      Make a virtual line (a pseudo-terminal) instead of using a\n"
    "                 device. The first line on standard output is the path for\n"
    "                 the host to open.\n"
    "                   keypad-sim --virtual\n"
    "  --tcp [ADDR:]PORT\n"
    "                 Serve the line on TCP instead, as raw bytes, to one host at\n"
    "                 a time (pyserial's socket://, socat). PORT 0 picks a free\n"
    "                 port. The first line on standard output is the host's URL,\n"
    "                 e.g. socket://127.0.0.1:5000. ADDR is 127.0.0.1 unless\n"
    "                 given: any address other than a loopback one lets anyone\n"
    "                 who reaches it drive the panel (there is no authentication).\n"
    "                   keypad-sim --tcp 5000\n"
    "  --rfc2217 [ADDR:]PORT\n"
    "                 The same with Telnet's COM port control (RFC 2217): the host\n"
    "                 sets its speed, data bits, parity, stop bits, DTR and RTS,\n"
    "                 and sees the terminal's DSR, CD and CTS (pyserial's\n"
    "                 rfc2217://, a client that maps a COM port). The URL is\n"
    "                 rfc2217://127.0.0.1:PORT.\n"
    "                   keypad-sim --rfc2217 0\n"
    "  --link PATH    With --virtual: also make PATH a symbolic link to that path,\n"
    "                 removed at exit. An existing PATH is never replaced, except a\n"
    "                 dangling link into /dev/pts that an earlier run of the same\n"
    "                 user left.\n"
    "                   keypad-sim --virtual --link /tmp/keypad\n"
    "  --control PATH\n"
    "                 Listen on a Unix domain socket at PATH for a host's tests:\n"
    "                 one JSON request a line (press, state, wait, watch,\n"
    "                 dismiss, reset, fault), one JSON answer a line; see\n"
    "                 keypad-ctl.\n"
    "                 A relative PATH is in the current directory.\n"
    "                   keypad-sim --virtual --control /tmp/keypad.sock\n"
    "  --max-clients N\n"
    "                 With --control: serve at most N clients at a time (default\n"
    "                 256); more are refused with an answer that says so.\n"
    "                   keypad-sim --virtual --control kp.sock --max-clients 16\n"
    "  --pace         Move bytes at the real line's speed, 240 bytes a second\n"
    "                 each way (2400 baud, 8N1), instead of as fast as the line\n"
    "                 allows: for the virtual or network line, or a device faster\n"
    "                 than the real line (a pseudo-terminal pair such as socat's).\n"
    "                   keypad-sim --virtual --pace\n"
    "  --strict-line  While the host's line settings are known to differ from\n"
    "                 2400 8N1 without flow control, lose the bytes both ways, as\n"
    "                 two mismatched serial ports would, and report each loss.\n"
    "                 Without it the bytes pass and the difference is only\n"
    "                 reported. A virtual line cannot tell the data bits, nor\n"
    "                 even parity from none; --rfc2217 tells every setting,\n"
    "                 --tcp none.\n"
    "                   keypad-sim --virtual --strict-line\n"
    "  --fault KIND[:FIELD=VALUE,...]\n"
    "                 Make the line or the keypad fail as a test asks; repeat it\n"
    "                 for more faults, which act together. KIND and its FIELDs:\n"
    "                   no_reply     count                the next count \"$NOP\" get no \"$OK\"\n"
    "                   reply_delay  ms [jitter_ms]       every \"$OK\" leaves that much later\n"
    "                   drop         direction, probability|every   bytes lost\n"
    "                   corrupt      direction, probability|every   one bit flipped\n"
    "                   duplicate    direction, probability|every   bytes arrive twice\n"
    "                   bounce       probability          a key press sends its code twice\n"
    "                   freeze       ms                   the terminal reads and sends nothing\n"
    "                   unplug       ms                   the line gone, as a pulled cable\n"
    "                 direction: rx (host to terminal), tx (terminal to host) or\n"
    "                 both; probability from 0 to 1, or every Nth byte; ms at most\n"
    "                 3600000. Every kind takes after=N (begin after N more bytes,\n"
    "                 or presses for bounce), all but freeze and unplug count=M\n"
    "                 (stop after M). Up to 64 faults.\n"
    "                   keypad-sim --virtual --fault no_reply:count=1,after=3\n"
    "                   keypad-sim --virtual --fault drop:direction=rx,probability=0.01\n"
    "  --seed N       Where the random faults strike, from 0 to 4294967295: the\n"
    "                 same seed and the same host give the same faults. Without\n"
    "                 it a fresh one, which state and the trace's first line show.\n"
    "                   keypad-sim --virtual --seed 42 --fault corrupt:direction=tx,probability=0.1\n"
    "  --trace        Write every event to standard error, one line each: the\n"
    "                 time in microseconds, the event (received, sent, display,\n"
    "                 lamp, fault, ...) and its fields; bytes as hex and as text.\n"
    "                 The first line gives the version and the seed. Lines that\n"
    "                 standard error cannot take at once are dropped, and the\n"
    "                 count is said.\n"
    "                   keypad-sim --trace /dev/ttyUSB0\n"
    "  --record FILE  Write every event to FILE as it happens, one JSON object a\n"
    "                 line with the names and fields of the control channel's\n"
    "                 watch, and t_us (microseconds since start) and seq. The\n"
    "                 first line gives the version and the options that shape\n"
    "                 the run. A regular file at FILE is replaced; anything else\n"
    "                 there (a symbolic link, a device, ...) is refused.\n"
    "                   keypad-sim --virtual --record session.jsonl\n"
    "  --replay FILE  Play the key presses of a recorded FILE at their recorded\n"
    "                 times (counted from the host's first byte when the host\n"
    "                 spoke first) and compare what the host sends with what it\n"
    "                 sent then. At the recording's end, exit 0 if the host's\n"
    "                 bytes matched, else print the first difference (time,\n"
    "                 expected bytes, received bytes) and exit 1. A host still\n"
    "                 short of them has 5 s more.\n"
    "                   keypad-sim --virtual --replay session.jsonl\n"
    "  --replay-speed X\n"
    "                 With --replay: play X times as fast (0.5: half as fast);\n"
    "                 above 0, at most 1000; default 1.\n"
    "                   keypad-sim --virtual --replay session.jsonl --replay-speed 2\n"
    "  --headless     Run without a window, needing no display or desktop: the\n"
    "                 line, --control, --trace and --record work and answer as\n"
    "                 with it; an error box's text goes to standard error and to\n"
    "                 the control channel (state, dismiss). For many simulators\n"
    "                 on one machine, and CI. It runs until told to stop.\n"
    "                   keypad-sim --headless --virtual --control /tmp/keypad.sock\n"
    "  --exit-with-fd N\n"
    "                 End cleanly, as on SIGTERM, once file descriptor N reaches\n"
    "                 its end of file: a pipe whose other end the program that\n"
    "                 started the simulator holds, so that the simulator ends\n"
    "                 when that program does, even when it is killed (the\n"
    "                 Python client uses it). N is a whole number from 0.\n"
    "                   sleep 600 | keypad-sim --headless --virtual --exit-with-fd 0\n"
    "  --list-ports   List this machine's serial ports and exit.\n"
    "                   keypad-sim --list-ports\n"
    "  -h, --help     Show this help and exit.\n"
    "                   keypad-sim --help\n"
    "  -v, --version  Show the version and exit.\n"
    "                   keypad-sim --version\n"
    "\n"
    "Without a desktop, run it with --headless, or keep the window unseen with\n"
    "QT_QPA_PLATFORM=offscreen.\n";

int usageError(const QString &why)
{
    std::fprintf(stderr, "keypad-sim: %s\n\n%s", qPrintable(why), kUsage);
    return kUsageError;
}

// The port's bytes as events. The port copies what it announces only while
// its traffic is connected, so the connection is made while somebody listens
// to the stream, and undone at the first bytes after the last one has gone.
void publishTraffic(TApdComPort &port, EventStream &stream)
{
    auto connection = std::make_shared<QMetaObject::Connection>();
    const auto attach = [&port, &stream, connection] {
        if (*connection)
            return;
        *connection = QObject::connect(
            &port, &TApdComPort::traffic, &stream,
            [&stream, connection](TApdComPort::Direction d, QByteArrayView bytes) {
                if (!stream.wanted()) {
                    QObject::disconnect(*connection);
                    *connection = {};
                    return;
                }
                stream.publish({d == TApdComPort::Direction::Received ? "received" : "sent", {}, bytes.toByteArray()});
            });
    };
    QObject::connect(&stream, &EventStream::listenerConnected, &port, attach);
    if (stream.wanted())
        attach();
}

int listPorts(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        QString line = info.systemLocation();
        for (const QString &part : {info.description(), info.manufacturer()}) {
            if (!part.isEmpty())
                line += QStringLiteral("  ") + part;
        }
        out << line << '\n';
    }
    if (ports.isEmpty())
        std::fprintf(stderr, "keypad-sim: no serial ports found\n");
    return 0;
}

// Qt's platform plugins say a few things on every start that are no news to
// a user (the offscreen plugin's missing window features, a runtime directory
// it made up); the simulator logs nothing of its own, so it passes on only
// what may matter.
QtMessageHandler g_standardHandler = nullptr;

void quietMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    if (message.contains(QLatin1String("propagateSizeHints")) || message.startsWith(QLatin1String("QStandardPaths:")))
        return;
    if (g_standardHandler)
        g_standardHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

// The port's line, built anew at each open: the base line (the virtual line
// over the pair, the network line over the listener, or the device by path),
// then the wrappers, from the host's end of a cable to the terminal's:
// - the settings check: it stands for the host's UART, the one at other
//   settings; it asks the base line, which knows the host's settings.
// - pacing: the cable's speed.
// - the run's faults (in the stack always, as faults may come over the
//   control channel at any time). A host's byte is lost, damaged or doubled
//   as it arrives at the terminal, after its time on the cable, as noise
//   takes a byte that still took the wire's time; a freeze begins when its
//   Nth byte has arrived, and nothing on the cable reaches the busy terminal
//   after that; an unplug pulls the cable with whatever is on it still. The
//   terminal's bytes are judged as it sends them, so a doubled one takes
//   two characters' time on the cable, and a late "$OK" is late by its delay
//   plus the cable's time, as on the real line.
LineFactory composeLine(PseudoTerminalPair *pair, NetworkListener *listener, HoldersLookAhead *ahead,
                        FaultInjector &faults, bool strict, bool paced)
{
    return [pair, listener, ahead, &faults, strict, paced](const LineRequest &request) mutable {
        std::unique_ptr<Line> line;
        if (pair)
            line = std::make_unique<VirtualLine>(*pair, request.limits);
        else if (listener)
            line = std::make_unique<NetworkLine>(*listener, request.limits);
        else
            line = openDeviceByPath(request, std::exchange(ahead, nullptr));
        if (strict)
            line = std::make_unique<HostSettingsCheck>(std::move(line), request.limits);
        if (paced)
            line = std::make_unique<PacedLine>(std::move(line), request.limits);
        return std::make_unique<FaultLine>(std::move(line), faults, request.limits);
    };
}

// The transcript at path, read whole; *file is what was read.
std::optional<ReplayScript> readTranscript(const QString &path, struct stat *file, QString *error)
{
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, in.errorString());
        return std::nullopt;
    }
    if (::fstat(in.handle(), file) != 0) {
        *error = QStringLiteral("cannot look at %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return std::nullopt;
    }
    std::optional<ReplayScript> script = parseTranscript(in.readAll(), error);
    if (!script)
        *error = path + QStringLiteral(": ") + *error;
    else if (script->cutOffLine)
        std::fprintf(stderr,
                     "keypad-sim: --replay: %s: line %lld is cut off (its run ended while writing it); "
                     "replaying the lines before it\n",
                     qPrintable(path), static_cast<long long>(*script->cutOffLine));
    return script;
}

} // namespace

int main(int argc, char *argv[])
{
    // Before anything is written: a reader of our output that goes away must
    // not take the simulator with it.
    ignoreBrokenPipes();
    keepFreedHeap();
    QStringList args;
    if (QString error; !decodeArguments(argc, argv, &args, &error))
        return usageError(error);

    QCommandLineParser parser;
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, QString());
    const QCommandLineOption virtualLine(QStringLiteral("virtual"), QString());
    const QCommandLineOption link(QStringLiteral("link"), QString(), QStringLiteral("path"));
    const QCommandLineOption trace(QStringLiteral("trace"), QString());
    const QCommandLineOption listPortsOption(QStringLiteral("list-ports"), QString());
    const QCommandLineOption control(QStringLiteral("control"), QString(), QStringLiteral("path"));
    const QCommandLineOption pace(QStringLiteral("pace"), QString());
    const QCommandLineOption strictLine(QStringLiteral("strict-line"), QString());
    const QCommandLineOption maxClients(QStringLiteral("max-clients"), QString(), QStringLiteral("count"));
    const QCommandLineOption tcp(QStringLiteral("tcp"), QString(), QStringLiteral("address"));
    const QCommandLineOption rfc2217(QStringLiteral("rfc2217"), QString(), QStringLiteral("address"));
    const QCommandLineOption faultOption(QStringLiteral("fault"), QString(), QStringLiteral("fault"));
    const QCommandLineOption seedOption(QStringLiteral("seed"), QString(), QStringLiteral("seed"));
    const QCommandLineOption record(QStringLiteral("record"), QString(), QStringLiteral("file"));
    const QCommandLineOption replay(QStringLiteral("replay"), QString(), QStringLiteral("file"));
    const QCommandLineOption replaySpeed(QStringLiteral("replay-speed"), QString(), QStringLiteral("speed"));
    const QCommandLineOption headless(QStringLiteral("headless"), QString());
    const QCommandLineOption exitWithFd(QStringLiteral("exit-with-fd"), QString(), QStringLiteral("fd"));
    // --fault alone may be given again and again.
    const QList<QCommandLineOption> options{help,       version, virtualLine, link,        trace,    listPortsOption,
                                            control,    pace,    strictLine,  maxClients,  tcp,      rfc2217,
                                            seedOption, record,  replay,      replaySpeed, headless, exitWithFd};
    parser.addOptions(options);
    parser.addOption(faultOption);
    parser.addPositionalArgument(QStringLiteral("port"), QString());

    if (!parser.parse(args))
        return usageError(parser.errorText());
    if (const QString error = checkValueOptions(parser, options); !error.isEmpty())
        return usageError(error);
    if (parser.isSet(help)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("keypad-sim %s\n", KEYPAD_VERSION);
        return 0;
    }
    if (parser.isSet(listPortsOption))
        return listPorts(argc, argv);
    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1)
        return usageError(QStringLiteral("more than one port given"));
    const QCommandLineOption *network = parser.isSet(tcp) ? &tcp : parser.isSet(rfc2217) ? &rfc2217 : nullptr;
    const QString networkName = network ? QStringLiteral("--") + network->names().constFirst() : QString();
    if (parser.isSet(tcp) && parser.isSet(rfc2217))
        return usageError(QStringLiteral("--tcp and --rfc2217 each make the line; give one of them"));
    if (network && parser.isSet(virtualLine))
        return usageError(QStringLiteral("%1 and --virtual each make the line; give one of them").arg(networkName));
    if (network && !positional.isEmpty())
        return usageError(QStringLiteral("%1 makes its own line; give no PORT with it").arg(networkName));
    if (parser.isSet(virtualLine) && !positional.isEmpty())
        return usageError(QStringLiteral("--virtual makes its own line; give no PORT with it"));
    ListenAddress listenAddress;
    if (network) {
        if (QString error; !parseListenAddress(parser.value(*network), &listenAddress, &error))
            return usageError(networkName + QStringLiteral(": ") + error);
    }
    if (parser.isSet(link) && !parser.isSet(virtualLine))
        return usageError(QStringLiteral("--link goes with --virtual"));
    if (!positional.isEmpty()) {
        if (const QString error = checkPortArgument(positional[0]); !error.isEmpty())
            return usageError(error);
    }
    int clientCap = ControlServer::kDefaultMaxClients;
    if (parser.isSet(maxClients)) {
        if (!parser.isSet(control))
            return usageError(QStringLiteral("--max-clients goes with --control"));
        bool ok = false;
        clientCap = parser.value(maxClients).toInt(&ok);
        if (!ok || clientCap < 1 || clientCap > 65536)
            return usageError(QStringLiteral("--max-clients takes a whole number from 1 to 65536"));
    }
    double speed = 1;
    if (parser.isSet(replaySpeed)) {
        if (!parser.isSet(replay))
            return usageError(QStringLiteral("--replay-speed goes with --replay"));
        bool ok = false;
        speed = parser.value(replaySpeed).toDouble(&ok);
        if (!ok || !std::isfinite(speed) || speed <= 0 || speed > 1000)
            return usageError(
                QStringLiteral("--replay-speed takes a number above 0 and at most 1000 (2: twice as fast)"));
    }
    int starterFd = -1;
    if (parser.isSet(exitWithFd)) {
        const QString value = parser.value(exitWithFd);
        bool ok =
            !value.isEmpty() && std::all_of(value.begin(), value.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
        starterFd = ok ? value.toInt(&ok) : -1;
        if (!ok)
            return usageError(QStringLiteral("--exit-with-fd takes a file descriptor, a whole number from 0"));
        if (const QString error = ExitWithFd::check(starterFd); !error.isEmpty())
            return usageError(QStringLiteral("--exit-with-fd: %1").arg(error));
    }
    quint32 seed = 0;
    if (parser.isSet(seedOption)) {
        const Parsed<quint32> parsed = parseSeed(parser.value(seedOption));
        if (!parsed.value)
            return usageError(QStringLiteral("--seed: %1").arg(parsed.error));
        seed = *parsed.value;
    } else {
        seed = FaultPlan::freshSeed();
    }
    // Checked whole before anything starts: a test that asks for a fault it
    // does not get tests nothing.
    FaultPlan checkedPlan(seed);
    QList<Fault> faults;
    for (const QString &text : parser.values(faultOption)) {
        const Parsed<Fault> parsed = parseFault(text);
        QString error = parsed.error;
        if (parsed.value)
            error = checkedPlan.add(*parsed.value).error;
        if (!error.isEmpty())
            return usageError(QStringLiteral("--fault %1: %2").arg(text, error));
        faults.append(*parsed.value);
    }

    const bool windowed = !parser.isSet(headless);
    if (windowed && !haveDisplay()) {
        std::fprintf(stderr,
                     "keypad-sim: no display to open the window on (DISPLAY is not set).\n"
                     "Start it from a desktop session, or without a window: --headless.\n");
        return kStartError;
    }

    // Who else holds the device is looked for while the toolkit starts.
    const auto holdersAhead =
        positional.isEmpty() ? nullptr : std::make_unique<HoldersLookAhead>(resolvePortName(positional[0]));
    g_standardHandler = qInstallMessageHandler(quietMessages);
    // Without a window, no GUI application: no platform plugin, no display,
    // nothing of the toolkit's drawing in memory.
    const std::unique_ptr<QCoreApplication> app =
        windowed ? std::make_unique<QApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("keypad-sim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KEYPAD_VERSION));
    // Before anything is made that an exit must clean up (the link).
    QuitOnSignal quitOnSignal;
    QObject::connect(&quitOnSignal, &QuitOnSignal::signalled, app.get(), &QCoreApplication::quit);
    std::unique_ptr<ExitWithFd> starterWatch;
    if (starterFd >= 0) {
        starterWatch = std::make_unique<ExitWithFd>(starterFd);
        QObject::connect(starterWatch.get(), &ExitWithFd::ended, app.get(), &QCoreApplication::quit);
    }
    EventStream stream;
    std::unique_ptr<Trace> traceOutput;
    if (parser.isSet(trace))
        traceOutput = std::make_unique<Trace>(
            stream, QJsonObject{{QStringLiteral("version"), KEYPAD_VERSION}, {QStringLiteral("seed"), qint64(seed)}});
    std::optional<ReplayScript> script;
    struct stat replayed {};
    if (parser.isSet(replay)) {
        QString error;
        script = readTranscript(parser.value(replay), &replayed, &error);
        if (!script) {
            std::fprintf(stderr, "keypad-sim: --replay: %s\n", qPrintable(error));
            return kStartError;
        }
    }
    std::unique_ptr<Recorder> recorder;
    if (parser.isSet(record)) {
        const QString lineKind = network                     ? network->names().constFirst()
                                 : parser.isSet(virtualLine) ? QStringLiteral("virtual")
                                                             : QStringLiteral("device");
        const QJsonObject header{{QStringLiteral("version"), KEYPAD_VERSION},
                                 {QStringLiteral("line"), lineKind},
                                 {QStringLiteral("pace"), parser.isSet(pace)},
                                 {QStringLiteral("strict_line"), parser.isSet(strictLine)},
                                 {QStringLiteral("seed"), qint64(seed)},
                                 {QStringLiteral("faults"), QJsonArray::fromStringList(parser.values(faultOption))}};
        QString error;
        recorder = Recorder::open(parser.value(record), stream, header, script ? &replayed : nullptr, &error);
        if (!recorder) {
            std::fprintf(stderr, "keypad-sim: --record: %s\n", qPrintable(error));
            return kStartError;
        }
    }

    // The plan lives for the run, outside the line stack, so that every line
    // the port builds carries on with it.
    FaultInjector faultInjector(seed);
    QObject::connect(&faultInjector, &FaultInjector::reported, &stream,
                     [&stream](const Event &event) { stream.publish(event); });
    for (const Fault &fault : std::as_const(faults))
        faultInjector.add(fault);

    // The virtual line's pair lasts for the run, so its path stays valid
    // however often the port opens the line over it.
    std::unique_ptr<PseudoTerminalPair> pair;
    PathLink pathLink;
    if (parser.isSet(virtualLine)) {
        try {
            pair = std::make_unique<PseudoTerminalPair>();
        } catch (const EAPDException &e) {
            std::fprintf(stderr, "keypad-sim: %s\n", qPrintable(e.message()));
            return kStartError;
        }
        QString error;
        if (parser.isSet(link) && !pathLink.create(parser.value(link), pair->hostPath(), &error)) {
            std::fprintf(stderr, "keypad-sim: --link: %s\n", qPrintable(error));
            return kStartError;
        }
    }

    // Like the pair, the listener lasts for the run, and with it the host's URL.
    std::unique_ptr<NetworkListener> listener;
    if (network) {
        const auto protocol = network == &rfc2217 ? NetworkListener::Protocol::Rfc2217 : NetworkListener::Protocol::Raw;
        try {
            listener = std::make_unique<NetworkListener>(listenAddress, protocol);
        } catch (const EAPDException &e) {
            std::fprintf(stderr, "keypad-sim: %s: %s\n", qPrintable(networkName), qPrintable(e.message()));
            return kStartError;
        }
        if (!listenAddress.loopback) {
            std::fprintf(stderr,
                         "keypad-sim: warning: %s listens on %s:%d, which other machines may reach: anyone "
                         "who can reach it can drive the panel, as the line has no authentication\n",
                         qPrintable(networkName), qPrintable(listenAddress.host), listener->port());
        }
    }

    LineFactory line = composeLine(pair.get(), listener.get(), holdersAhead.get(), faultInjector,
                                   parser.isSet(strictLine), parser.isSet(pace));
    std::unique_ptr<TForm1> window;
    std::unique_ptr<FormCore> windowless;
    if (windowed) {
        // The window decides when the program ends; an error box closing
        // while the window is still hidden must not end it.
        QApplication::setQuitOnLastWindowClosed(false);
        window = std::make_unique<TForm1>(positional.value(0), std::move(line), &stream, &faultInjector);
        QObject::connect(window.get(), &TForm1::closed, app.get(), &QCoreApplication::quit);
    } else {
        windowless = std::make_unique<FormCore>(positional.value(0), std::move(line), &stream, &faultInjector, nullptr);
    }
    FormCore &core = window ? window->core() : *windowless;
    Diagnostics diagnostics(core);
    publishTraffic(*core.ApdComPort1(), stream);
    std::unique_ptr<Replay> replaying;
    if (script) {
        replaying = std::make_unique<Replay>(std::move(*script), speed, core, stream);
        QObject::connect(replaying.get(), &Replay::over, app.get(), [](int code) { QCoreApplication::exit(code); });
    }
    ControlProtocol protocol(core);
    ControlServer server(protocol, stream);
    server.setMaxClients(clientCap);
    if (parser.isSet(control)) {
        QString error;
        if (!server.listen(parser.value(control), &error)) {
            std::fprintf(stderr, "keypad-sim: --control: %s\n", qPrintable(error));
            return kStartError;
        }
    }
    // Ready to serve: now tell the host where the line is.
    if (pair || listener) {
        std::printf("%s\n", qPrintable(pair ? pair->hostPath() : listener->url()));
        std::fflush(stdout);
    }
    // An error at start-up is shown before the window, which opens once the
    // box is dismissed.
    if (window && core.errorBox().isOpen())
        QObject::connect(&core.errorBox(), &ErrorBox::closed, window.get(), &QWidget::show, Qt::SingleShotConnection);
    else if (window)
        window->show();
    const int code = QCoreApplication::exec();
    if (replaying && !replaying->isOver()) {
        std::fprintf(stderr, "keypad-sim: replay: stopped before the end of the recording\n");
        return 1;
    }
    return code;
}
