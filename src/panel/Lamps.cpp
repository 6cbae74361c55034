// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Lamps.h"

namespace keypad {

void Lamps::reset()
{
    for (State &s : m_lamps)
        s.flashing = false;
}

void Lamps::setSteadyOff(Lamp lamp) { state(lamp) = {false, false}; }

void Lamps::setSteadyOn(Lamp lamp) { state(lamp) = {true, false}; }

void Lamps::setFlashing(Lamp lamp) { state(lamp).flashing = true; }

void Lamps::Timer1Timer()
{
    for (State &s : m_lamps) {
        if (s.flashing)
            s.lit = !s.lit;
    }
}

} // namespace keypad
