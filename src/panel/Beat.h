// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The flashing timer's beat: ticks at origin + k * period for every whole k,
// from the first tick to the last. The timer sleeps while no lamp flashes
// and may wake late; each time it is armed for the next beat of this grid,
// so a lamp's half-periods stay whole periods however the timer slept.
#pragma once

#include <chrono>

namespace keypad {

// From now to the first beat after it: a whole period when now is on a beat
// (that tick is the one being served), a moment when it is just before one.
// Any origin and now, also now before origin, without overflow; period > 0.
constexpr std::chrono::nanoseconds untilNextBeat(std::chrono::nanoseconds origin, std::chrono::nanoseconds period,
                                                 std::chrono::nanoseconds now)
{
    const auto p = period.count();
    // Each reduced to [0, p) on its own: their difference then fits.
    const auto phase = [p](auto t) { return t % p < 0 ? t % p + p : t % p; };
    const auto ahead = phase(origin.count()) - phase(now.count());
    return std::chrono::nanoseconds(ahead > 0 ? ahead : ahead + p);
}

} // namespace keypad
