// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// A responder keypad-bench measures (the simulator, or one of its reference
// programs) as a child process, and the host's end of its line: the master
// side of a pseudo-terminal whose device side it opens, or what it prints
// first: for the simulator's own --virtual line its path, for a network line
// (--tcp) its URL.
#pragma once

#include "LineEnd.h"
#include "PtyLine.h"
#include "SimProcess.h"
#include "TcpHost.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace bench {

class Responder {
public:
    enum Kind { Device, Virtual, Network };

    Responder(QString label, QString program, QStringList args, Kind kind);
    ~Responder();

    const QString &label() const { return m_label; }
    LineEnd &host() { return m_pty ? static_cast<LineEnd &>(*m_pty) : *m_host; }
    const SimProcess &process() const { return *m_process; }

    // Starts it; with waitReady, returns once it answers and all is quiet.
    // startNs: when it was started.
    bool start(qint64 *startNs = nullptr, bool waitReady = true);
    void ready();
    void stop();
    // The host of the --virtual or network line closes its end, or opens it again.
    void detachHost() { m_host.reset(); }
    bool attachHost();

    // The next line it printed after the first (a server's address).
    QString nextPrinted() { return m_process->firstLine(); }

    // One presence check; its time in µs, or a negative number when none came.
    double roundTrip();

private:
    QString m_label, m_program;
    QStringList m_args;
    Kind m_kind;
    std::unique_ptr<SimProcess> m_process;
    std::unique_ptr<PtyLine> m_pty;  // a device line: the host's end is its master
    std::unique_ptr<LineEnd> m_host; // on the path or URL it printed
    QString m_printed;
};

} // namespace bench
