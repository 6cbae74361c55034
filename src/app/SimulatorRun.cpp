// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "SimulatorRun.h"

#include "ControlProtocol.h"
#include "ControlServer.h"
#include "Diagnostics.h"
#include "EventJournal.h"
#include "EventStream.h"
#include "FormCore.h"
#include "FormLayout.h"
#include "Recorder.h"
#include "Replay.h"
#include "Toolkit.h"
#include "Trace.h"
#include "web/PanelHttpServer.h"

#include "line/FaultInjector.h"
#include "line/FaultLine.h"
#include "line/HostSettingsCheck.h"
#include "line/NetworkLine.h"
#include "line/NetworkListener.h"
#include "line/PacedLine.h"
#include "line/SerialDeviceLine.h"
#include "line/TApdComPort.h"
#include "line/VirtualLine.h"
#include "platform/DeviceUsers.h"
#include "platform/ExitWithFd.h"
#include "platform/PseudoTerminal.h"
#include "platform/QuitOnSignal.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace keypad {
namespace {

constexpr int kStartError = 1;
// How long a replay that is over waits for its host to read the last answer.
constexpr int kLastAnswerMs = 5000;

// The replay may be over just after the panel answered the host's last
// bytes; closing the line then would throw that answer away unread. So the
// run ends once the host has read it, or has had its time.
void exitOnceHostHasRead(QObject *context, const TApdComPort &port, int code)
{
    const QDeadlineTimer deadline(kLastAnswerMs);
    auto *poll = new QTimer(context);
    poll->setInterval(10);
    const auto look = [poll, &port, deadline, code] {
        if (port.unreadByHost() > 0 && !deadline.hasExpired())
            return;
        poll->stop();
        QCoreApplication::exit(code);
    };
    QObject::connect(poll, &QTimer::timeout, poll, look);
    poll->start();
    look();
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

// A start-up step that failed: its reason, and the exit status.
int failed(const QString &what)
{
    std::fprintf(stderr, "keypad-sim: %s\n", qPrintable(what));
    return kStartError;
}

} // namespace

SimulatorRun::SimulatorRun(const Options &options, int &argc, char **argv, const WindowKit *windows)
    : m_options(options), m_windows(options.headless ? nullptr : windows)
{
    if (!m_options.port.isEmpty())
        m_holdersAhead = std::make_unique<HoldersLookAhead>(resolvePortName(m_options.port));
    quietenToolkitMessages();
    useQtEventDispatcher();
    // Without a window, no GUI application: no platform plugin, no display,
    // nothing of the toolkit's drawing in memory.
    if (m_windows) {
        m_app = m_windows->application(argc, argv);
    } else {
        useEpollDispatcher();
        m_app = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName(QStringLiteral("keypad-sim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KEYPAD_VERSION));
}

SimulatorRun::~SimulatorRun() = default;

int SimulatorRun::start()
{
    m_stream = std::make_unique<EventStream>();
    if (m_options.trace)
        m_trace = std::make_unique<Trace>(*m_stream, QJsonObject{{QStringLiteral("version"), KEYPAD_VERSION},
                                                                 {QStringLiteral("seed"), qint64(m_options.seed)}});
    // Whatever may take long or block (a transcript to read) comes before
    // anything that an exit must undo: until then a stop signal ends the
    // process at once.
    if (!readReplay())
        return kStartError;
    // From here a stop signal ends the event loop, and with it the run, as
    // soon as the loop runs.
    m_quitOnSignal = std::make_unique<QuitOnSignal>();
    QObject::connect(m_quitOnSignal.get(), &QuitOnSignal::signalled, m_app.get(), &QCoreApplication::quit);
    if (m_options.exitWithFd >= 0) {
        m_starterWatch = std::make_unique<ExitWithFd>(m_options.exitWithFd);
        QObject::connect(m_starterWatch.get(), &ExitWithFd::ended, m_app.get(), &QCoreApplication::quit);
    }
    if (!openRecord())
        return kStartError;

    // The plan lives for the run, outside the line stack, so that every line
    // the port builds carries on with it.
    m_faults = std::make_unique<FaultInjector>(m_options.seed);
    QObject::connect(m_faults.get(), &FaultInjector::reported, m_stream.get(),
                     [stream = m_stream.get()](const Event &event) { stream->publish(event); });
    for (const Fault &fault : std::as_const(m_options.faults))
        m_faults->add(fault);

    if (!makeVirtualLine() || !makeNetworkListener())
        return kStartError;
    makePanel();
    // The reason is on standard error already, as every error box's text is.
    if (m_options.failFast && !port().Open())
        return failed(QStringLiteral("--fail-fast: %1 did not open; ending").arg(port().portName()));
    if (!listenForControl() || !listenForWeb())
        return kStartError;
    // The transcript's file last: a start that failed leaves it as it was.
    if (QString error; m_recorder && !m_recorder->start(m_options.record, m_script ? &m_replayed : nullptr, &error))
        return failed(QStringLiteral("--record: %1").arg(error));
    sayServed();
    if (m_window)
        m_window->show();
    lookForHoldersOnceServing();
    return 0;
}

// Who else holds the device only fills in the line's status; a look through
// /proc takes a core and the kernel's locks for longer than the start. So it
// begins on a zero timer, which fires in the event loop's first pass after
// the line's reads: once what the host sent meanwhile is answered. Not a
// zero single shot, which Qt posts, and which runs before the pass's reads.
// Started after the window's (show()), it fires once the window is built:
// the toolkit may fork as it builds one (libdbus starting a session bus),
// and under the sanitizer a child forked while this thread allocates can
// hang before its exec, and the window with it.
void SimulatorRun::lookForHoldersOnceServing()
{
    if (!m_holdersAhead)
        return;
    HoldersLookAhead *ahead = m_holdersAhead.get();
    auto *firstPass = new QTimer(ahead); // goes with the look
    firstPass->setSingleShot(true);
    QObject::connect(firstPass, &QTimer::timeout, ahead, [ahead] { ahead->begin(); });
    firstPass->start(0);
}

int SimulatorRun::exec()
{
    const int code = QCoreApplication::exec();
    if (m_replay && !m_replay->isOver()) {
        std::fprintf(stderr, "keypad-sim: replay: stopped before the end of the recording\n");
        return 1;
    }
    return code;
}

TApdComPort &SimulatorRun::port() { return *(m_window ? m_window->core() : *m_windowless).ApdComPort1(); }

bool SimulatorRun::readReplay()
{
    if (m_options.replay.isEmpty())
        return true;
    QString error;
    m_script = readTranscript(m_options.replay, &m_replayed, &error);
    if (!m_script)
        failed(QStringLiteral("--replay: %1").arg(error));
    return m_script.has_value();
}

bool SimulatorRun::openRecord()
{
    if (m_options.record.isEmpty())
        return true;
    const QJsonObject header{{QStringLiteral("version"), KEYPAD_VERSION},
                             {QStringLiteral("line"), m_options.lineName()},
                             {QStringLiteral("pace"), m_options.pace},
                             {QStringLiteral("strict_line"), m_options.strictLine},
                             {QStringLiteral("seed"), qint64(m_options.seed)},
                             {QStringLiteral("faults"), QJsonArray::fromStringList(m_options.faultTexts)}};
    m_recorder = std::make_unique<Recorder>(*m_stream, header);
    return true;
}

// The virtual line's pair lasts for the run, so its path stays valid however
// often the port opens the line over it.
bool SimulatorRun::makeVirtualLine()
{
    if (m_options.line != Options::LineKind::Virtual)
        return true;
    try {
        m_pair = std::make_unique<PseudoTerminalPair>();
    } catch (const EAPDException &e) {
        failed(e.message());
        return false;
    }
    if (!m_pair->unwatchedBecause().isEmpty())
        std::fprintf(stderr,
                     "keypad-sim: warning: --virtual: whether a host holds the line cannot be told (%s); "
                     "host_open stays null\n",
                     qPrintable(m_pair->unwatchedBecause()));
    QString error;
    if (!m_options.link.isEmpty() && !m_pathLink.create(m_options.link, m_pair->hostPath(), &error)) {
        failed(QStringLiteral("--link: %1").arg(error));
        return false;
    }
    return true;
}

// Like the pair, the listener lasts for the run, and with it the host's URL.
bool SimulatorRun::makeNetworkListener()
{
    if (!m_options.isNetwork())
        return true;
    const QString option = QStringLiteral("--") + m_options.lineName();
    const auto protocol = m_options.line == Options::LineKind::Rfc2217 ? NetworkListener::Protocol::Rfc2217
                                                                       : NetworkListener::Protocol::Raw;
    try {
        m_listener = std::make_unique<NetworkListener>(m_options.listen, protocol);
    } catch (const EAPDException &e) {
        failed(QStringLiteral("%1: %2").arg(option, e.message()));
        return false;
    }
    const ListenAddress &listen = m_options.listen;
    if (listen.clientHost != listen.host) // the wildcard: the URL printed names loopback
        std::fprintf(stderr, "keypad-sim: %s listens on %s:%d, every address of this machine (%s)\n",
                     qPrintable(option), qPrintable(listen.host), m_listener->port(),
                     listen.socket.ss_family == AF_INET6 ? "IPv6" : "IPv4");
    if (!listen.loopback) {
        std::fprintf(stderr,
                     "keypad-sim: warning: %s listens on %s:%d, which other machines may reach: anyone "
                     "who can reach it can drive the panel, as the line has no authentication\n",
                     qPrintable(option), qPrintable(listen.host), m_listener->port());
    }
    return true;
}

void SimulatorRun::makePanel()
{
    LineFactory line = composeLine(m_pair.get(), m_listener.get(), m_holdersAhead.get(), *m_faults,
                                   m_options.strictLine, m_options.pace);
    if (m_windows)
        m_window = m_windows->window(m_options.port, std::move(line), m_stream.get(), m_faults.get(),
                                     [] { QCoreApplication::quit(); });
    else
        m_windowless =
            std::make_unique<FormCore>(m_options.port, std::move(line), m_stream.get(), m_faults.get(), nullptr);
    FormCore &core = m_window ? m_window->core() : *m_windowless;
    m_diagnostics = std::make_unique<Diagnostics>(core);
    publishTraffic(*core.ApdComPort1(), *m_stream);
    if (m_script) {
        m_replay = std::make_unique<Replay>(std::move(*m_script), m_options.replaySpeed, core, *m_stream);
        QObject::connect(m_replay.get(), &Replay::over, m_replay.get(),
                         [replay = m_replay.get(), port = core.ApdComPort1()](int code) {
                             exitOnceHostHasRead(replay, *port, code);
                         });
    }
    m_protocol = std::make_unique<ControlProtocol>(core);
    m_journal = std::make_unique<EventJournal>(*m_stream);
    m_guard =
        std::make_unique<AccessGuard>(m_options.token ? std::optional<AccessToken>(*m_options.token) : std::nullopt);
    m_server = std::make_unique<ControlServer>(*m_protocol, *m_journal);
    m_server->setMaxClients(m_options.maxClients);
}

bool SimulatorRun::listenForControl()
{
    if (m_options.control.isEmpty())
        return true;
    QString error;
    if (m_options.controlTcp ? !m_server->listenTcp(*m_options.controlTcp, *m_guard, &error)
                             : !m_server->listen(m_options.control, &error)) {
        failed(QStringLiteral("--control: %1").arg(error));
        return false;
    }
    return true;
}

bool SimulatorRun::listenForWeb()
{
    if (!m_options.http)
        return true;
    m_web = std::make_unique<PanelHttpServer>(*m_protocol, *m_journal, *m_guard, kForm1Layout,
                                              PanelHttpServer::Files{m_options.record, m_options.replay},
                                              m_options.maxClients);
    if (QString error; !m_web->listen(*m_options.http, &error)) {
        failed(QStringLiteral("--http: %1").arg(error));
        return false;
    }
    return true;
}

// Ready to serve: now tell the host where the line is (the first line, as
// clients rely on it), then where the servers whose port may be picked are.
void SimulatorRun::sayServed()
{
    // Where the line is, first and on every kind of line, so that a script
    // waits for this line rather than for the socket. A device's host is at
    // the far end of a cable: the path is the device's.
    std::printf("%s\n", qPrintable(m_pair ? m_pair->hostPath() : m_listener ? m_listener->url() : port().portName()));
    if (m_options.controlTcp)
        std::printf("control %s\n", qPrintable(m_server->path()));
    if (m_web) {
        std::printf("http %s\n", qPrintable(m_web->url()));
        m_web->setReady();
    }
    std::fflush(stdout);
}

} // namespace keypad
