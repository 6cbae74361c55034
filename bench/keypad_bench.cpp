// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// keypad-bench: the simulator against the least any program could do on the
// same line, measured side by side in one run.
//
//   floor      bench/floor.c: poll, read, a four-byte window, write "$OK"
//   plain Qt   bench/plain_qt.cpp: QSerialPort and a line edit set per byte
//   keypad-sim on a pseudo-terminal device, and on its own --virtual line
//   floor --tcp and keypad-sim --tcp: the same presence check over loopback TCP
//   keypad-sim with a fault plan that never strikes, against none
//
// Each group of rows is measured in its own unit (Groups.h); this prints the
// table's head and runs them in order (keypad-bench --help names them).
#include "Groups.h"

#include <QApplication>
#include <QDateTime>
#include <QSysInfo>
#include <QThread>

#include <csignal>
#include <cstdio>

#include <sys/resource.h>

using namespace bench;

namespace {

// The groups in the table's order; all of them unless --only names some.
struct Group {
    const char *name;
    void (*run)(Lineup &, const Plan &);
    bool onlyWhenNamed = false; // runs for minutes and takes the machine to its limits
};
constexpr Group kGroups[] = {
    {"roundtrip", [](Lineup &l, const Plan &p) { roundTripRows(l, p); }},
    {"faults", [](Lineup &l, const Plan &p) { faultRows(l, p); }},
    {"keyclick", [](Lineup &, const Plan &p) { keyClickRows(p); }},
    {"control", [](Lineup &, const Plan &p) { controlRows(p); }},
    {"bursts", [](Lineup &l, const Plan &p) { burstRows(l, p); }},
    {"idle", [](Lineup &l, const Plan &p) { idleRows(l, p); }},
    {"beat", [](Lineup &, const Plan &p) { beatRows(p); }},
    {"startup", [](Lineup &, const Plan &p) { startupRows(p); }},
    {"pace", [](Lineup &, const Plan &p) { paceRows(p); }},
    {"many", [](Lineup &, const Plan &p) { manyRows(p); }},
    {"thousand", [](Lineup &, const Plan &p) { thousandRows(p); }},
    {"web", [](Lineup &, const Plan &p) { webRows(p); }},
    {"limits", [](Lineup &, const Plan &p) { limitRows(p); }, true},
};

bool isGroup(const QString &name)
{
    for (const Group &g : kGroups)
        if (name == QLatin1String(g.name))
            return true;
    return false;
}

void usage(std::FILE *to)
{
    QStringList names;
    for (const Group &g : kGroups)
        names << g.name;
    std::fprintf(to,
                 "Usage: keypad-bench [--quick] [--only GROUP,...]\n"
                 "Measures keypad-sim beside the least any program could do on the same line,\n"
                 "side by side in one run, and prints the table.\n\n"
                 "  --quick        few repetitions, to show that it runs\n"
                 "  --only GROUP,...\n"
                 "                 only these groups of rows: %s\n"
                 "                 (limits, which starts simulators until one fails or 5000\n"
                 "                 are up, runs only when named)\n"
                 "  -h, --help     this text\n",
                 qPrintable(names.join(", ")));
}

// What the command line asks for, or the exit code of a run that stops here.
struct Request {
    bool quick = false;
    QStringList only;
    int exitCode = -1;
};

Request parse(const QStringList &args)
{
    Request r;
    for (qsizetype i = 1; i < args.size() && r.exitCode < 0; ++i) {
        const QString &a = args[i];
        if (a == "-h" || a == "--help") {
            usage(stdout);
            r.exitCode = 0;
        } else if (a == "--quick") {
            r.quick = true;
        } else if (a == "--only" && i + 1 < args.size()) {
            r.only = args[++i].split(',');
            for (const QString &g : std::as_const(r.only)) {
                if (!isGroup(g)) {
                    std::fprintf(stderr, "keypad-bench: unknown group %s\n", qPrintable(g));
                    r.exitCode = 2;
                }
            }
        } else {
            std::fprintf(stderr, "keypad-bench: %s %s\n", a == "--only" ? "no groups after" : "unknown option",
                         qPrintable(a));
            r.exitCode = 2;
        }
    }
    if (r.exitCode == 2)
        usage(stderr);
    return r;
}

} // namespace

int main(int argc, char *argv[])
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A reader that stops reading (| head) ends the run at the next row,
    // cleanly, rather than killing it with the responders still up.
    std::signal(SIGPIPE, SIG_IGN);
    // A thousand simulators and their floors, each with a line and a socket
    // the bench opens, need more descriptors than the usual 1024.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    QApplication app(argc, argv);
    const Request request = parse(QCoreApplication::arguments());
    if (request.exitCode >= 0)
        return request.exitCode;
    const Plan plan = Plan::forRun(request.quick);

    std::printf("keypad-bench%s, %s, %s, %d cores\n\n", plan.quick ? " (quick)" : "",
                qPrintable(QDateTime::currentDateTime().toString(Qt::ISODate)),
                qPrintable(QSysInfo::prettyProductName()), QThread::idealThreadCount());
    std::printf("| measurement | keypad-sim | reference | ratio | goal |\n|---|---|---|---|---|\n");

    Responder floor("floor", FLOOR_BINARY, {}, Responder::Device);
    Responder plain("plain Qt", PLAIN_QT_BINARY, {}, Responder::Device);
    Responder device("keypad-sim", KEYPAD_SIM_BINARY, {}, Responder::Device);
    Responder virt("keypad-sim --virtual", KEYPAD_SIM_BINARY, {"--virtual"}, Responder::Virtual);
    Responder tcpFloor("floor --tcp", FLOOR_BINARY, {"--tcp"}, Responder::Network);
    Responder tcp("keypad-sim --tcp", KEYPAD_SIM_BINARY, {"--tcp", "0"}, Responder::Network);
    for (Responder *r : {&floor, &plain, &device, &virt, &tcpFloor, &tcp}) {
        if (!r->start()) {
            std::fprintf(stderr, "keypad-bench: %s did not start\n", qPrintable(r->label()));
            return 1;
        }
    }
    Lineup lineup{floor, plain, device, virt, tcpFloor, tcp};

    try {
        for (const Group &g : kGroups) {
            if (request.only.contains(QLatin1String(g.name)) || (request.only.isEmpty() && !g.onlyWhenNamed))
                g.run(lineup, plan);
        }
    } catch (const OutputClosed &) {
        return 1; // nobody reads the rest; the responders end on the way out
    }
    return 0;
}
