// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The two status lamps: whether each is lit and whether it is flashing. The
// flashing itself is the free-running 500 ms tick toggling every lamp whose
// flag is set. The lamp widgets mirror this state; they hold none of their own.
#pragma once

#include <array>

namespace keypad {

enum class Lamp {
    Upper = 0, // ApdStatusLight1, lime, its flag Light1Flashing; the host calls it light 2
    Lower = 1, // ApdStatusLight2, red, its flag Light2Flashing; the host calls it light 1
};

class Lamps {
public:
    void reset(); // clears both flashing flags; Lit is left as it is

    void setSteadyOff(Lamp lamp);
    void setSteadyOn(Lamp lamp);
    void setFlashing(Lamp lamp); // Lit unchanged: the next tick makes the first change

    // One tick of the flashing timer.
    void Timer1Timer();

    bool lit(Lamp lamp) const { return state(lamp).lit; }
    bool flashing(Lamp lamp) const { return state(lamp).flashing; }

private:
    struct State {
        bool lit = false;
        bool flashing = false;
    };
    State &state(Lamp lamp) { return m_lamps[static_cast<int>(lamp)]; }
    const State &state(Lamp lamp) const { return m_lamps[static_cast<int>(lamp)]; }

    std::array<State, 2> m_lamps{};
};

} // namespace keypad
