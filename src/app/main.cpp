// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// keypad-sim: the program entry. Reads the command line into its options
// (CommandLine), answers --help, --version and --list-ports, and otherwise
// makes the run the options ask for (SimulatorRun) and serves until the
// window is closed, the replay is over or the process is told to stop.
#include "CommandLine.h"
#include "SimulatorRun.h"
#include "Toolkit.h"

#include "platform/QuitOnSignal.h"

#include <QCoreApplication>
#include <QSerialPortInfo>
#include <QTextStream>

#include <cstdio>

using namespace keypad;

namespace {

constexpr int kUsageError = 2;
constexpr int kStartError = 1;

// What is wrong, in one line, and where to read more, as GNU tools say it.
int usageError(const QString &why)
{
    std::fprintf(stderr, "keypad-sim: %s\nTry 'keypad-sim --help' for more information.\n", qPrintable(why));
    return kUsageError;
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

} // namespace

int main(int argc, char *argv[])
{
    // Before anything is written: a reader of our output that goes away must
    // not take the simulator with it.
    ignoreBrokenPipes();
    ignoreFileSizeLimits();
    installStopSignals();
    keepFreedHeap();

    const ParsedOptions parsed = parseCommandLine(argc, argv);
    if (!parsed.error.isEmpty())
        return usageError(parsed.error);
    const Options &options = parsed.options;
    switch (options.action) {
    case Options::Action::ShowHelp: std::fputs(kUsage, stdout); return 0;
    case Options::Action::ShowVersion: std::printf("keypad-sim %s\n", KEYPAD_VERSION); return 0;
    case Options::Action::ListPorts: return listPorts(argc, argv);
    case Options::Action::Run: break;
    }
    if (!options.headless && !haveDisplay()) {
        std::fprintf(stderr,
                     "keypad-sim: no display to open the window on (DISPLAY is not set).\n"
                     "Start it from a desktop session, or without a window: --headless.\n");
        return kStartError;
    }

    SimulatorRun run(options, argc, argv);
    if (const int failed = run.start(); failed != 0)
        return failed;
    return run.exec();
}
