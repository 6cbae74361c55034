// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// What the fault plan costs per byte: a line asks it about every byte, with
// no plan as with a full one, so the answer for no plan must be next to
// nothing and a busy plan must still be far below a byte time on the line.
#include "link/FaultParser.h"
#include "link/FaultPlan.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace keypad;

namespace {

// Host text with a "$NOP" now and then; its replies judged as the panel's bytes.
void judge(benchmark::State &state, const std::vector<QString> &faults)
{
    FaultPlan plan(12345);
    for (const QString &text : faults)
        plan.add(*parseFault(text).value);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1024; ++i) {
            const std::uint8_t b = "HELLO $NOP WORLD"[i % 16];
            benchmark::DoNotOptimize(plan.judgeHostByte(b));
            if (b == 'P')
                for (char c : {'$', 'O', 'K'})
                    benchmark::DoNotOptimize(plan.judgePanelByte(std::uint8_t(c)));
        }
        bytes += 1024 + 64 * 3;
    }
    state.SetItemsProcessed(bytes);
}

void BM_NoPlan(benchmark::State &state) { judge(state, {}); }

void BM_NoFaultTaken(benchmark::State &state)
{
    judge(state, {"drop:direction=both,probability=0", "reply_delay:ms=100,after=1000000000"});
}

// What keypad-bench's plan that never strikes asks of every byte.
void BM_NeverStrikes(benchmark::State &state)
{
    judge(state, {"drop:direction=both,probability=0", "corrupt:direction=both,probability=0", "bounce:probability=0"});
}

void BM_TypicalPlan(benchmark::State &state)
{
    judge(state,
          {"drop:direction=rx,probability=0.01", "corrupt:direction=both,every=500", "reply_delay:ms=50,jitter_ms=20"});
}

void BM_FullPlan(benchmark::State &state)
{
    std::vector<QString> faults;
    for (int i = 0; i < FaultPlan::kMaxFaults; ++i)
        faults.push_back(i % 2 ? "duplicate:direction=both,probability=0.001" : "drop:direction=both,every=1000");
    judge(state, faults);
}

} // namespace

BENCHMARK(BM_NoPlan);
BENCHMARK(BM_NoFaultTaken);
BENCHMARK(BM_NeverStrikes);
BENCHMARK(BM_TypicalPlan);
BENCHMARK(BM_FullPlan);
BENCHMARK_MAIN();
