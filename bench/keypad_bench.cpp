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
// table's head and runs them in order.
//
// Usage: keypad-bench [--quick] [--only GROUP,...]
//   --quick  few repetitions, to show it runs
//   --only   just these groups: roundtrip, faults, keyclick, control, bursts,
//            idle, startup, pace, many
#include "Groups.h"

#include <QApplication>
#include <QDateTime>
#include <QSysInfo>
#include <QThread>

#include <cstdio>

using namespace bench;

int main(int argc, char *argv[])
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const Plan plan = Plan::forRun(args.contains("--quick"));
    const qsizetype onlyAt = args.indexOf("--only");
    const QStringList only = onlyAt > 0 ? args.value(onlyAt + 1).split(',') : QStringList();
    const auto wanted = [&only](const char *group) { return only.isEmpty() || only.contains(group); };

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

    if (wanted("roundtrip"))
        roundTripRows(lineup, plan);
    if (wanted("faults"))
        faultRows(lineup, plan);
    if (wanted("keyclick"))
        keyClickRows(plan);
    if (wanted("control"))
        controlRows(plan);
    if (wanted("bursts"))
        burstRows(lineup, plan);
    if (wanted("idle"))
        idleRows(lineup, plan);
    if (wanted("startup"))
        startupRows(plan);
    if (wanted("pace"))
        paceRows(plan);
    if (wanted("many"))
        manyRows(plan);
    return 0;
}
