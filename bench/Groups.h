// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The groups of keypad-bench's rows, each measured and printed by its own
// unit, in the order of the table.
#pragma once

#include "Responder.h"
#include "Table.h"

namespace bench {

// The responders that stay up for the round-trip, burst and idle rows.
struct Lineup {
    Responder &floor;
    Responder &plain;
    Responder &device;      // keypad-sim on a pseudo-terminal's device side
    Responder &virtualLine; // keypad-sim on its own --virtual line
    Responder &tcpFloor;    // the floor on a loopback TCP port
    Responder &tcp;         // keypad-sim on its --tcp network line
};

void roundTripRows(Lineup &lineup, const Plan &plan);
void keyClickRows(const Plan &plan);
void controlRows(const Plan &plan);
void burstRows(Lineup &lineup, const Plan &plan);
void idleRows(Lineup &lineup, const Plan &plan);
void beatRows(const Plan &plan);
void startupRows(const Plan &plan);
void paceRows(const Plan &plan);
void manyRows(const Plan &plan);
void thousandRows(const Plan &plan);
void limitRows(const Plan &plan); // only when named
void faultRows(Lineup &lineup, const Plan &plan);
void webRows(const Plan &plan);

} // namespace bench
