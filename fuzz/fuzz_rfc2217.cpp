// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// libFuzzer target for the network line's Telnet / COM-PORT-OPTION server.
// Each input is used twice.
//
// As a stream from an arbitrary client, fed whole and in pieces the first
// two bytes choose:
// - the pieces change nothing: data (with purges honoured), answers,
//   changes and the final state are those of the whole;
// - the output stays in proportion to the input (nothing echoes a flood
//   back larger than it came).
//
// As the script of a client that sends data in the mode it agreed (binary
// or not) between arbitrary commands (negotiations of anything but BINARY,
// subnegotiations of any option and length, lone commands), while the
// terminal's side opens and closes its port and writes data:
// - every data byte reaches the terminal unchanged and in order, and every
//   byte the terminal writes reaches a client unchanged.
#include "link/Rfc2217Server.h"
#include "link/Telnet.h"

#include "Rfc2217Bytes.h"

#include <cstdlib>

using namespace keypad;
using namespace keypad::telnet;

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// The most the server may send back per byte received: the dearest request
// is a DO COM-PORT-OPTION, three bytes answered with ten (WILL and the
// modem lines).
constexpr qsizetype kReplyPerByte = 4;

struct Outcome {
    QByteArray data;
    QByteArray reply;
    int changes = 0;
};

void take(Outcome &o, const Rfc2217Server::Input &in)
{
    if (in.changes & HostChange::PurgeFromHost)
        o.data.clear();
    o.data += in.data;
    o.reply += in.reply;
    o.changes |= int(in.changes);
}

bool sameState(const Rfc2217Server &a, const Rfc2217Server &b)
{
    const ComPortControl &p = a.comPort(), &q = b.comPort();
    bool same = p.hostSettings() == q.hostSettings() && p.dtr() == q.dtr() && p.rts() == q.rts()
                && rfc2217bytes::breakOn(p) == rfc2217bytes::breakOn(q) && p.outputSuspended() == q.outputSuspended()
                && p.lineStateMask() == q.lineStateMask() && p.modemStateMask() == q.modemStateMask()
                && a.comPortActive() == b.comPortActive();
    for (std::uint8_t option : {kBinary, kSuppressGoAhead, kComPortOption})
        same = same && a.options().local(option) == b.options().local(option)
               && a.options().remote(option) == b.options().remote(option);
    return same;
}

void arbitraryStream(QByteArrayView input)
{
    if (input.size() < 2)
        return;
    unsigned seed = unsigned(std::uint8_t(input[0])) << 8 | std::uint8_t(input[1]);
    const QByteArrayView stream = input.sliced(2);

    Rfc2217Server whole, pieces;
    whole.startSession();
    pieces.startSession();
    Outcome one, many;
    take(one, whole.receive(stream));
    const unsigned largest = 1 + seed % 97;
    for (qsizetype pos = 0; pos < stream.size();) {
        seed = seed * 1103515245u + 12345u;
        const qsizetype n = std::min<qsizetype>(1 + (seed >> 16) % largest, stream.size() - pos);
        take(many, pieces.receive(stream.sliced(pos, n)));
        pos += n;
    }
    check(one.data == many.data);
    check(one.reply == many.reply);
    check(one.changes == many.changes);
    check(sameState(whole, pieces));
    check(one.data.size() <= stream.size());
    check(one.reply.size() <= kReplyPerByte * stream.size());
}

class Script {
public:
    explicit Script(QByteArrayView bytes) : m_bytes(bytes) {}
    bool done() const { return m_pos >= m_bytes.size(); }
    std::uint8_t next() { return done() ? 0 : std::uint8_t(m_bytes[m_pos++]); }
    QByteArrayView take(qsizetype n)
    {
        n = std::min(n, m_bytes.size() - m_pos);
        const QByteArrayView out = m_bytes.sliced(m_pos, n);
        m_pos += n;
        return out;
    }

private:
    QByteArrayView m_bytes;
    qsizetype m_pos = 0;
};

void clientScript(QByteArrayView input)
{
    Script script(input);
    const std::uint8_t mode = script.next();
    const bool binary = mode & 1;

    Rfc2217Server server, client; // client: a peer that reads what the server sends
    server.startSession();
    client.startSession();
    QByteArray wire;
    appendNegotiation(wire, binary ? kWill : kWont, kBinary);
    appendNegotiation(wire, binary ? kDo : kDont, kBinary);
    if (mode & 2)
        appendNegotiation(wire, kWill, kComPortOption);
    QByteArray peerMode;
    appendNegotiation(peerMode, binary ? kWill : kWont, kBinary);
    client.receive(peerMode);

    QByteArray sent, arrived;     // the host's data
    QByteArray written, readBack; // the terminal's data
    qsizetype received = 0;
    int changes = 0;
    auto feed = [&] {
        const auto in = server.receive(wire);
        received += wire.size();
        arrived += in.data; // a view of wire's bytes, while they last
        wire.clear();
        changes |= int(in.changes);
        check(in.reply.size() <= kReplyPerByte * received);
        readBack += client.receive(in.reply).data; // answers are no data
    };

    feed(); // the mode is agreed before the terminal writes

    while (!script.done()) {
        switch (script.next() % 8) {
        case 0:
        case 1: {
            const QByteArrayView chunk = script.take(script.next() % 64);
            sent += chunk;
            appendData(wire, chunk, binary);
            break;
        }
        case 2: { // bytes that need escaping, and what follows a CR
            static constexpr char kAwkward[] = {'\xFF', '\r', '\0', '\n'};
            QByteArray chunk;
            for (int n = script.next() % 16; n > 0; --n)
                chunk += kAwkward[script.next() % 4];
            sent += chunk;
            appendData(wire, chunk, binary);
            break;
        }
        case 3: {
            const std::uint8_t verb = kWill + script.next() % 4;
            std::uint8_t option = script.next();
            if (option == kBinary) // the agreed mode stays
                option = kEcho;
            appendNegotiation(wire, verb, option);
            break;
        }
        case 4: {
            const std::uint8_t option = script.next() & 1 ? kComPortOption : script.next();
            qsizetype length = script.next();
            if (script.next() % 8 == 0)
                length *= 8; // past the limit
            QByteArray payload = script.take(length).toByteArray();
            // A purge of the host's bytes drops data by design.
            if (option == kComPortOption && payload.size() >= 2 && payload[0] == comport::kPurgeData)
                payload[1] = char(std::uint8_t(payload[1]) & ~2);
            appendSubnegotiation(wire, option, payload);
            break;
        }
        case 5: // lone commands, and SE outside a subnegotiation
            wire += char(kIac);
            wire += char(kSe + script.next() % 10);
            break;
        case 6: feed(); break;
        case 7: { // the terminal's side
            readBack += client.receive(server.setPortOpen(script.next() & 1)).data;
            const QByteArrayView chunk = script.take(script.next() % 32);
            written += chunk;
            readBack += client.receive(server.toNetwork(chunk)).data;
            break;
        }
        }
    }
    feed();
    check(!(changes & int(HostChange::PurgeFromHost)));
    check(arrived == sent);
    check(readBack == written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    arbitraryStream(input);
    clientScript(input);
    return 0;
}
