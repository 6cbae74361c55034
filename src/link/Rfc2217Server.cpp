// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Rfc2217Server.h"

#include "Telnet.h"

#include <cstring>
#include <utility>

namespace keypad {

using namespace telnet;

Rfc2217Server::Rfc2217Server(QByteArray signature) : m_comPort(std::move(signature)) {}

QByteArray Rfc2217Server::startSession()
{
    m_parser.reset();
    m_options.reset();
    m_comPort.reset();
    m_wasActive = false;
    m_afterCr = false;
    m_noted = hostState();
    QByteArray offer;
    m_options.offer(offer);
    return offer;
}

bool Rfc2217Server::comPortActive() const
{
    return m_options.remote(kComPortOption) || m_options.local(kComPortOption);
}

Rfc2217Server::HostState Rfc2217Server::hostState() const
{
    if (!comPortActive())
        return {};
    return {m_comPort.hostSettings(), m_comPort.dtr(), m_comPort.rts()};
}

void Rfc2217Server::noteState()
{
    const HostState now = hostState();
    if (now == m_noted)
        return;
    m_noted = now;
    QList<StateChange> &changes = m_input->stateChanges;
    if (!changes.isEmpty() && changes.last().at == m_input->data.size())
        changes.last().state = now;
    else
        changes.append({m_input->data.size(), now});
}

[[gnu::hot]] const Rfc2217Server::Input &Rfc2217Server::receive(QByteArrayView bytes)
{
    // Emptied, not freed: a request at a time then allocates nothing.
    Input &input = m_received;
    input.data = {};
    // Most requests have neither; resizing an empty list still reallocates.
    if (!input.reply.isEmpty())
        input.reply.resize(0);
    input.changes = {};
    if (!input.stateChanges.isEmpty())
        input.stateChanges.resize(0);
    m_input = &input;
    m_parser.feed(bytes, *this);
    m_input = nullptr;
    return input;
}

[[gnu::hot]] void Rfc2217Server::takeData(QByteArrayView run)
{
    QByteArrayView &data = m_input->data;
    if (run.isEmpty())
        return;
    const bool copied = !data.isEmpty() && data.data() == m_data.constData();
    if (!copied && (data.isEmpty() || data.end() == run.begin())) {
        data = QByteArrayView(data.isEmpty() ? run.begin() : data.begin(), data.size() + run.size());
        return;
    }
    // Escapes or a CR's NUL taken out: the runs no longer lie together.
    if (!copied) {
        m_data.resize(0); // emptied, not freed
        m_data.append(data);
    }
    m_data.append(run);
    data = m_data;
}

[[gnu::hot]] void Rfc2217Server::telnetData(QByteArrayView bytes)
{
    if (m_options.remote(kBinary)) {
        m_afterCr = false;
        takeData(bytes);
        return;
    }
    // A bare CR comes as CR NUL: the runs between CRs are taken whole.
    qsizetype i = 0;
    const qsizetype n = bytes.size();
    if (n == 0)
        return;
    if (m_afterCr && bytes[0] == 0)
        i = 1;
    m_afterCr = false;
    while (i < n) {
        const auto *cr = static_cast<const char *>(std::memchr(bytes.data() + i, kCr, std::size_t(n - i)));
        if (!cr) {
            takeData(bytes.sliced(i));
            return;
        }
        const qsizetype end = cr - bytes.data() + 1;
        takeData(bytes.sliced(i, end - i));
        i = end;
        if (i == n)
            m_afterCr = true;
        else if (bytes[i] == 0)
            ++i;
    }
}

void Rfc2217Server::telnetCommand(std::uint8_t)
{
    // NOP, go-ahead, are-you-there and the rest mean nothing to a serial line;
    // an answer to are-you-there would land in the host's data.
}

void Rfc2217Server::telnetNegotiation(std::uint8_t verb, std::uint8_t option)
{
    m_options.receive(verb, option, m_input->reply);
    const bool active = comPortActive();
    if (active && !m_wasActive)
        m_comPort.announceModemState(m_input->reply);
    m_wasActive = active;
    noteState();
}

void Rfc2217Server::telnetSubnegotiation(std::uint8_t option, QByteArrayView payload)
{
    if (option != kComPortOption || !comPortActive())
        return;
    HostChanges changes;
    m_comPort.handle(payload, m_input->reply, changes);
    if (changes & HostChange::PurgeFromHost) {
        m_input->data = {};
        m_afterCr = false;
        // What those bytes were sent under no longer matters.
        if (!m_input->stateChanges.isEmpty()) {
            m_input->stateChanges = {{0, m_input->stateChanges.last().state}};
        }
    }
    m_input->changes |= changes;
    noteState();
}

QByteArray Rfc2217Server::toNetwork(QByteArrayView data) const
{
    QByteArray out(telnet::escapedSize(data.size()), Qt::Uninitialized);
    out.resize(toNetwork(data, out.data()));
    return out;
}

[[gnu::hot]] qsizetype Rfc2217Server::toNetwork(QByteArrayView data, char *out) const
{
    return telnet::writeData(out, data, m_options.local(kBinary));
}

QByteArray Rfc2217Server::setPortOpen(bool open)
{
    QByteArray out;
    if (m_comPort.setPortOpen(open) && comPortActive())
        m_comPort.notifyModemState(out, comport::kDeltaCarrierDetect | comport::kDeltaDataSetReady
                                            | comport::kDeltaClearToSend);
    return out;
}

} // namespace keypad
