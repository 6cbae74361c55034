// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Responder.h"
#include "Table.h"

#include <QThread>

namespace bench {

Responder::Responder(QString label, QString program, QStringList args, Kind kind)
    : m_label(std::move(label)), m_program(std::move(program)), m_args(std::move(args)), m_kind(kind)
{}

Responder::~Responder() { stop(); }

bool Responder::start(qint64 *startNs, bool waitReady)
{
    QStringList args = m_args;
    if (m_kind == Device) {
        m_pty = std::make_unique<PtyLine>(LineEnd::Waiting::PollOnly);
        args << m_pty->devicePath();
    }
    if (startNs)
        *startNs = nowNs();
    m_process = std::make_unique<SimProcess>(args, SimProcess::offscreen(), m_program);
    if (!m_process->isRunning())
        return false;
    if (m_kind != Device) {
        m_printed = m_process->firstLine();
        if (m_printed.isEmpty() || !attachHost())
            return false;
    }
    if (waitReady)
        ready();
    return true;
}

bool Responder::attachHost()
{
    if (m_kind == Network)
        m_host = std::make_unique<TcpHost>(m_printed);
    else
        m_host = std::make_unique<HostEnd>(m_printed);
    return m_host->isOpen();
}

void Responder::ready()
{
    for (int i = 0; i < 100; ++i) {
        host().send("$NOP");
        if (host().receiveUntil("$OK", 200))
            break;
    }
    QThread::msleep(100);
    host().drain();
}

void Responder::stop()
{
    m_process.reset();
    m_pty.reset();
    m_host.reset();
}

double Responder::roundTrip()
{
    const qint64 t0 = nowNs();
    host().send("$NOP");
    if (!host().receiveUntil("$OK", 20000))
        return -1;
    return double(nowNs() - t0) / 1000.0;
}

} // namespace bench
