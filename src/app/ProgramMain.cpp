// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "ProgramMain.h"

#include "CommandLine.h"
#include "SimulatorRun.h"
#include "Toolkit.h"

#include "platform/QuitOnSignal.h"

#include <QCoreApplication>
#include <QSerialPortInfo>
#include <QTextStream>

#include <cstdio>

namespace keypad {
namespace {

constexpr int kUsageError = 2;
constexpr int kStartError = 1;

// What is wrong, in one line, and where to read more, as GNU tools say it.
int usageError(const char *program, const QString &why)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, qPrintable(why), program);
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

int simulatorMain(const char *program, int argc, char *argv[], const WindowKit *windows)
{
    // Before anything is written: a reader of our output that goes away must
    // not take the simulator with it.
    ignoreBrokenPipes();
    ignoreFileSizeLimits();
    installStopSignals();
    keepFreedHeap();

    ParsedOptions parsed = parseCommandLine(argc, argv);
    if (!parsed.error.isEmpty())
        return usageError(program, parsed.error);
    Options &options = parsed.options;
    if (!windows) // a program without windows runs headless, asked or not
        options.headless = true;
    switch (options.action) {
    case Options::Action::ShowHelp: std::fputs(kUsage, stdout); return 0;
    case Options::Action::ShowVersion: std::printf("%s %s\n", program, KEYPAD_VERSION); return 0;
    case Options::Action::ListPorts: return listPorts(argc, argv);
    case Options::Action::Run: break;
    }
    if (!options.headless && !haveDisplay()) {
        std::fprintf(stderr,
                     "keypad-sim: no display to open the window on (DISPLAY is not set).\n"
                     "Start it from a desktop session, or without a window: --headless.\n");
        return kStartError;
    }

    SimulatorRun run(options, argc, argv, windows);
    if (const int failed = run.start(); failed != 0)
        return failed;
    return run.exec();
}

} // namespace keypad
