// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Throughput of the panel engine: every byte through HandleHostByte and a
// refresh that builds the shown text, as the window would.
#include "link/PanelEngine.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

using namespace keypad;

namespace {

struct TextSink : DisplaySink {
    std::array<char16_t, Display::kCells> cells{};
    int length = 0;
    void displayRefreshed(const Display &display) override { length = display.shownText(cells); }
};

// What the window does per refresh: note it, and show the text once per event.
struct MarkSink : DisplaySink {
    bool dirty = false;
    void displayRefreshed(const Display &) override { dirty = true; }
};

// Replays a prepared stream; replies are counted, not stored.
struct ReplayPort : HostPort {
    const std::vector<std::uint8_t> *stream = nullptr;
    std::size_t pos = 0;
    std::size_t replied = 0;
    std::uint8_t readByte() override { return (*stream)[pos++]; }
    void write(const std::uint8_t *, std::size_t size) override { replied += size; }
};

std::vector<std::uint8_t> makeText(std::size_t n)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = std::uint8_t('A' + i % 26);
    return v;
}

std::vector<std::uint8_t> makeCommands(std::size_t n)
{
    static const char *cmds[] = {"$NOP", "$L21", "$L2F", "$L10", "$L1F", "$L20", "$xyz"};
    std::vector<std::uint8_t> v;
    for (std::size_t i = 0; v.size() < n; ++i)
        for (const char *c = cmds[i % 7]; *c; ++c)
            v.push_back(std::uint8_t(*c));
    v.resize(n);
    return v;
}

template <typename Sink = TextSink>
void run(benchmark::State &state, const std::vector<std::uint8_t> &stream, std::uint16_t eventSize)
{
    Sink sink;
    PanelEngine engine(&sink);
    engine.resetPanelState();
    ReplayPort port;
    port.stream = &stream;
    for (auto _ : state) {
        port.pos = 0;
        while (port.pos < stream.size()) {
            const auto n = std::uint16_t(std::min<std::size_t>(eventSize, stream.size() - port.pos));
            engine.ApdComPort1TriggerAvail(port, n);
        }
        benchmark::DoNotOptimize(sink);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * stream.size()));
}

void BM_Text(benchmark::State &state) { run(state, makeText(64 * 1024), 256); }
void BM_CommandDense(benchmark::State &state) { run(state, makeCommands(64 * 1024), 256); }
void BM_Burst8K(benchmark::State &state) { run(state, makeText(8192), 8192); }
void BM_Burst8K_RefreshMarked(benchmark::State &state) { run<MarkSink>(state, makeText(8192), 8192); }

} // namespace

BENCHMARK(BM_Text);
BENCHMARK(BM_CommandDense);
BENCHMARK(BM_Burst8K);
BENCHMARK(BM_Burst8K_RefreshMarked);
BENCHMARK_MAIN();
