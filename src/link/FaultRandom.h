// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The random numbers of a fault plan: one small stream per fault and per
// stream of bytes it watches, drawn from the plan's seed, the fault's place
// in the plan and the stream alone. So where a fault strikes depends on
// nothing but those and the bytes it has seen: not on time, not on the other
// faults. SplitMix64: tiny state, good enough mixing, and the same numbers on
// every machine.
#pragma once

#include <cstdint>

namespace keypad {

class FaultRandom {
public:
    FaultRandom(std::uint32_t seed, int faultIndex, int stream)
        : m_state(mix(mix(seed) ^ (std::uint64_t(faultIndex) << 8 | std::uint64_t(stream))))
    {}

    std::uint64_t next()
    {
        m_state += 0x9E3779B97F4A7C15ULL;
        return mix(m_state);
    }

    // The top 53 bits of a draw as a number in [0, 1): below 1 always, so a
    // probability of 1 strikes every time and 0 never.
    static double unit(std::uint64_t draw) { return double(draw >> 11) * 0x1.0p-53; }

private:
    static std::uint64_t mix(std::uint64_t z)
    {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    std::uint64_t m_state;
};

} // namespace keypad
