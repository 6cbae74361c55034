// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Throughput of the network line's protocol: a host's data through the
// Telnet server in the reads a socket delivers, and the terminal's data out.
#include "link/Rfc2217Server.h"
#include "link/Telnet.h"

#include <benchmark/benchmark.h>

#include <random>

using namespace keypad;

namespace {

// Every byte value alike, so one in 256 is an FF to undouble.
QByteArray randomBytes(qsizetype n)
{
    std::mt19937 random(2217);
    QByteArray out(n, Qt::Uninitialized);
    for (char &c : out)
        c = char(random());
    return out;
}

Rfc2217Server binaryServer()
{
    Rfc2217Server server;
    server.startSession();
    QByteArray agreed;
    telnet::appendNegotiation(agreed, telnet::kWill, telnet::kBinary);
    telnet::appendNegotiation(agreed, telnet::kDo, telnet::kBinary);
    server.receive(agreed);
    return server;
}

void fromHost(benchmark::State &state)
{
    Rfc2217Server server = binaryServer();
    QByteArray wire;
    telnet::appendData(wire, randomBytes(state.range(0)), true);
    for (auto _ : state)
        benchmark::DoNotOptimize(server.receive(wire));
    state.SetBytesProcessed(state.iterations() * wire.size());
}

void toHost(benchmark::State &state)
{
    const Rfc2217Server server = binaryServer();
    const QByteArray data = randomBytes(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(server.toNetwork(data));
    state.SetBytesProcessed(state.iterations() * data.size());
}

} // namespace

BENCHMARK(fromHost)->Arg(4)->Arg(4096);
BENCHMARK(toHost)->Arg(4)->Arg(4096);
BENCHMARK_MAIN();
