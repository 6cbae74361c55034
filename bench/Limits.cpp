// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// How many simulators without a window (keypad-simd) one machine holds: started in steps, each
// step until all of its own answer, until one does not (its own words say
// why) or 5,000 are up; at each thousand, a host polls all of them for a
// while. Its own table, one line a step, with what the machine has left of
// what each simulator takes: pseudo-terminals, descriptors, memory.
#include "Groups.h"
#include "Herd.h"

#include <QFile>

#include <cstdio>

namespace bench {

namespace {

QByteArray readProc(const char *path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
}

qint64 memAvailableMiB()
{
    for (const QByteArray &line : readProc("/proc/meminfo").split('\n'))
        if (line.startsWith("MemAvailable:"))
            return line.mid(13).trimmed().split(' ').value(0).toLongLong() / 1024;
    return -1;
}

// At least this much is left to the machine's other work, whatever the count.
constexpr qint64 kKeepMiB = 4096;

void grow(const QString &name, const QStringList &args, const Plan &plan)
{
    const int step = plan.quick ? 5 : 250, most = plan.quick ? 10 : 5000, pollEvery = plan.quick ? 10 : 1000;
    const double pollSeconds = plan.quick ? 1 : 5;
    std::printf(
        "\n%s, in steps of %d (pty/max %s, inotify max_user_instances %s, file-max %s, pid_max %s, %lld MiB available "
        "at the start):\n\n"
        "| up | last step until all answer | Pss of all | pseudo-terminals in use | files open | MiB "
        "available | $NOP median / p99 under the load | unanswered | poll_load CPU |\n"
        "|---|---|---|---|---|---|---|---|---|\n",
        qPrintable(name), step, readProc("/proc/sys/kernel/pty/max").constData(),
        readProc("/proc/sys/fs/inotify/max_user_instances").constData(), readProc("/proc/sys/fs/file-max").constData(),
        readProc("/proc/sys/kernel/pid_max").constData(), memAvailableMiB());
    Herd herd;
    QString stopped = QStringLiteral("none up to %1").arg(most);
    while (int(herd.members().size()) < most) {
        if (memAvailableMiB() < kKeepMiB) {
            stopped = QStringLiteral("memory: under %1 MiB left to the machine").arg(kKeepMiB);
            break;
        }
        const std::size_t from = herd.members().size();
        const qint64 t0 = nowNs();
        const int ready = herd.start(KEYPAD_SIMD_BINARY, args, step);
        const double ms = double(nowNs() - t0) / 1e6;
        const int up = int(from) + ready;
        QByteArray load = "|  |  |  |";
        if (ready == step && up % pollEvery == 0) {
            const Load f = pollAll(herd.members(), pollSeconds);
            if (f.ran)
                load = QString("| %1 / %2 µs | %3 of %4 | %5 % |")
                           .arg(f.medianUs, 0, 'f', 0)
                           .arg(f.p99Us, 0, 'f', 0)
                           .arg(f.unanswered)
                           .arg(f.sent)
                           .arg(f.cpuPercent, 0, 'f', 0)
                           .toUtf8();
        }
        double pss = 0;
        if (up % pollEvery == 0 || ready < step)
            for (pid_t p : herd.pids())
                pss += double(std::max<qint64>(0, procKiB(p, "smaps_rollup", "Pss:"))) / 1024.0;
        std::printf("| %d | %.0f ms | %s | %s | %s | %lld %s\n", up, ms,
                    pss > 0 ? qPrintable(QString::number(pss, 'f', 0) + " MiB") : "",
                    readProc("/proc/sys/kernel/pty/nr").constData(),
                    readProc("/proc/sys/fs/file-nr").split('\t').value(0).constData(), memAvailableMiB(),
                    load.constData());
        std::fflush(stdout);
        if (ready < step) {
            stopped =
                QStringLiteral("%1 of the last %2 did not answer: %3").arg(step - ready).arg(step).arg(herd.errors(1));
            break;
        }
    }
    std::printf("\nFirst limit: %s\n", qPrintable(stopped));
    std::fflush(stdout);
}

} // namespace

void limitRows(const Plan &plan)
{
    grow("keypad-simd --virtual --control", {"--virtual", "--control", "%socket"}, plan);
    grow("keypad-simd --rfc2217 0 --control", {"--rfc2217", "0", "--control", "%socket"}, plan);
}

} // namespace bench
