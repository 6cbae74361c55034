// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "NetworkLine.h"

#include "link/LineLoss.h"

namespace keypad {

NetworkLine::NetworkLine(NetworkListener &listener, const LineLimits &limits, QObject *parent)
    : Line(parent), m_listener(listener), m_in(limits.receiveCapacity), m_out(limits.outSize)
{
    connect(&m_listener, &NetworkListener::statusChanged, this, &Line::statusChanged);
    connect(&m_listener, &NetworkListener::reported, this, &Line::reported);
}

NetworkLine::~NetworkLine() { close(); }

QString NetworkLine::name() const { return m_listener.url(); }

LineStatus NetworkLine::status() const { return m_listener.status(); }

void NetworkLine::open()
{
    if (m_open)
        return;
    m_open = true;
    m_listener.attach(this);
}

void NetworkLine::close() { closeFor(kPortClosed); }

void NetworkLine::unplug() { closeFor(kUnplugged); }

void NetworkLine::closeFor(const char *why)
{
    if (!m_open)
        return;
    m_open = false;
    forgetReceived();
    m_out.clear();
    m_listener.detach(this, why);
}

void NetworkLine::forgetReceived()
{
    m_in.clear();
    m_runs.clear();
    m_taken = m_received;
}

void NetworkLine::received(qint64 n)
{
    m_in.grow(n);
    m_received += n;
}

void NetworkLine::hostLeft()
{
    if (m_out.size() == 0)
        return;
    QByteArray lost(m_out.size(), Qt::Uninitialized);
    m_out.peek(lost.data(), lost.size());
    m_out.clear();
    dropped(lost);
}

[[gnu::hot]] qint64 NetworkLine::receive(QByteArrayView data, const std::optional<LineSettings> &hostSettings)
{
    if (data.isEmpty())
        return 0;
    if (m_in.size() == 0) { // all read: the runs start anew
        if (m_runs.size() == 1)
            m_runs.front().from = m_received; // the usual request: its one run kept in place
        else
            m_runs.clear();
    }
    if (!m_runs.empty() && m_runs.back().from == m_received)
        m_runs.back().settings = hostSettings;
    else if (m_runs.empty() || m_runs.back().settings != hostSettings)
        m_runs.push_back({m_received, hostSettings});
    const qint64 n = m_in.push(data.data(), data.size());
    m_received += n;
    return n;
}

Line::ReceivedRun NetworkLine::receivedRun() const
{
    if (m_runs.empty())
        return Line::receivedRun();
    const qint64 end = m_runs.size() > 1 ? m_runs[1].from : m_received;
    return {m_runs.front().settings, end - m_taken};
}

[[gnu::hot]] qint64 NetworkLine::read(char *data, qint64 max)
{
    const bool wasFull = m_in.room() == 0;
    const qint64 n = m_in.pop(data, max);
    m_taken += n;
    while (m_runs.size() > 1 && m_runs[1].from <= m_taken)
        m_runs.pop_front();
    // Room again for what waits in the kernel, or the last of a host that
    // has stopped sending.
    if (n > 0 && (wasFull || m_in.size() == 0))
        m_listener.lineTook();
    return n;
}

[[gnu::hot]] void NetworkLine::write(const char *data, qint64 size)
{
    if (!m_open)
        return;
    if (!m_listener.hostConnected()) {
        dropped(QByteArrayView(data, size));
        return;
    }
    m_out.push(data, size);
    m_listener.lineWrote();
}

[[gnu::hot]] void NetworkLine::flush()
{
    if (m_open)
        m_listener.send();
}

void NetworkLine::takeWaiting()
{
    if (m_open)
        m_listener.takeWaiting();
}

void NetworkLine::discardQueued()
{
    forgetReceived();
    m_out.clear();
    if (m_open)
        m_listener.discardWaiting();
}

void NetworkLine::dropped(QByteArrayView bytes)
{
    emit reported(droppedEvent(LineDirection::Tx, bytes, QString::fromLatin1(kNoHost)));
}

} // namespace keypad
