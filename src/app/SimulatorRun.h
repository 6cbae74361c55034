// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// One run of the simulator as the options ask for it: the toolkit, the line
// stack that the port builds at each open (a serial device, a virtual line of
// its own or a network line, checked against the host's settings and paced if
// asked, the run's faults on top), the panel with or without its window, and
// the servers around it (--control, --http, --trace, --record, --replay). It makes
// them in start-up order, owns them for the run and takes them down in the
// reverse order, so that everything an exit must undo (a link, a socket) is
// undone however the run ends.
#pragma once

#include "CommandLine.h"
#include "PanelWindow.h"
#include "PathLink.h"

#include "link/ReplayScript.h"

#include <memory>
#include <optional>

#include <sys/stat.h>

class QCoreApplication;

namespace keypad {

class AccessGuard;
class ControlProtocol;
class ControlServer;
class Diagnostics;
class EventJournal;
class EventStream;
class ExitWithFd;
class FaultInjector;
class FormCore;
class HoldersLookAhead;
class NetworkListener;
class PanelHttpServer;
class PseudoTerminalPair;
class QuitOnSignal;
class Recorder;
class TApdComPort;
class Replay;
class Trace;

class SimulatorRun {
public:
    // The toolkit is started here, with argc and argv (which it may change).
    // windows: how the window is made, for a run that has one (not
    // options.headless); null in a program without windows.
    SimulatorRun(const Options &options, int &argc, char **argv, const WindowKit *windows);
    ~SimulatorRun();
    SimulatorRun(const SimulatorRun &) = delete;
    SimulatorRun &operator=(const SimulatorRun &) = delete;

    // Makes everything, in order, and tells the host where the line is: 0,
    // or the exit status of a start that failed (its reason on stderr).
    int start();
    // Serves until the window is closed, the replay is over or the process
    // is told to stop; the exit status.
    int exec();

private:
    bool readReplay();
    bool openRecord();
    bool makeVirtualLine();
    bool makeNetworkListener();
    void makePanel();
    bool listenForControl();
    bool listenForWeb();
    void sayServed();
    void lookForHoldersOnceServing();
    TApdComPort &port();

    Options m_options;
    const WindowKit *m_windows;
    // Who else holds the device is looked for while the toolkit starts.
    std::unique_ptr<HoldersLookAhead> m_holdersAhead;
    std::unique_ptr<QCoreApplication> m_app;
    std::unique_ptr<QuitOnSignal> m_quitOnSignal;
    std::unique_ptr<ExitWithFd> m_starterWatch;
    std::unique_ptr<EventStream> m_stream;
    std::unique_ptr<Trace> m_trace;
    std::optional<ReplayScript> m_script;
    struct stat m_replayed {}; // the transcript read, which --record may not overwrite
    std::unique_ptr<Recorder> m_recorder;
    std::unique_ptr<FaultInjector> m_faults;
    std::unique_ptr<PseudoTerminalPair> m_pair;
    PathLink m_pathLink;
    std::unique_ptr<NetworkListener> m_listener;
    std::unique_ptr<PanelWindow> m_window;
    std::unique_ptr<FormCore> m_windowless;
    std::unique_ptr<Diagnostics> m_diagnostics;
    std::unique_ptr<Replay> m_replay;
    std::unique_ptr<ControlProtocol> m_protocol;
    std::unique_ptr<EventJournal> m_journal; // every transport's watchers
    std::unique_ptr<AccessGuard> m_guard;    // every network transport's clients
    std::unique_ptr<ControlServer> m_server;
    std::unique_ptr<PanelHttpServer> m_web;
};

} // namespace keypad
