// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// keypad-sim's command line, read into one Options value: every option is a
// row of one table in CommandLine.cpp and a member here, so that a new option
// is those two and a paragraph of the usage text. Everything the options say
// is checked here, before anything starts (a usage error, exit status 2):
// arguments that are not UTF-8 (they could not reach open(2) unchanged),
// options given twice or empty, options that go with another, options that
// each make the line, values out of range, a PORT that can name no serial
// line, faults a plan cannot take.
#pragma once

#include "AccessToken.h"
#include "ControlServer.h"

#include "link/Fault.h"
#include "platform/NetworkAddress.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace keypad {

struct Options {
    enum class Action { Run, ShowHelp, ShowVersion, ListPorts };
    enum class LineKind { Device, Virtual, Tcp, Rfc2217 };

    Action action = Action::Run;
    LineKind line = LineKind::Device;
    QString port;         // PORT as given; empty: port number 1
    ListenAddress listen; // with Tcp and Rfc2217
    QString link;         // with Virtual
    QString control;
    std::optional<ListenAddress> controlTcp;  // --control tcp://[ADDR:]PORT instead of a path
    std::optional<ListenAddress> http;        // --http
    std::shared_ptr<const AccessToken> token; // read from --token-file
    int maxClients = ControlServer::kDefaultMaxClients;
    bool pace = false;
    bool strictLine = false;
    quint32 seed = 0; // a fresh one unless given
    QList<Fault> faults;
    QStringList faultTexts; // as given, for the transcript's header
    bool trace = false;
    QString record;
    QString replay;
    double replaySpeed = 1;
    bool headless = false;
    bool failFast = false; // a line that does not open at start ends the run
    int exitWithFd = -1; // the starter's pipe, or none

    bool isNetwork() const { return line == LineKind::Tcp || line == LineKind::Rfc2217; }
    // How the transcript's header and the messages name the line: "tcp", "rfc2217", "virtual", "device".
    QString lineName() const;
};

// The options, or the usage error that says what is wrong with them.
struct ParsedOptions {
    Options options;
    QString error; // empty when options holds what the command line says
};

ParsedOptions parseCommandLine(int argc, char *argv[]);
ParsedOptions parseCommandLine(const QStringList &args);

// The usage text, as --help prints it.
extern const char kUsage[];

// The arguments as text; false with *error set when one is not valid UTF-8.
bool decodeArguments(int argc, char *argv[], QStringList *args, QString *error);

// Empty, or why port (as the user typed it) can name no serial line.
QString checkPortArgument(const QString &port);

} // namespace keypad
