// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// keypad-simd: the simulator without a window, for services and containers;
// it links no GUI library at all.
#include "ProgramMain.h"

int main(int argc, char *argv[]) { return keypad::simulatorMain("keypad-simd", argc, argv, nullptr); }
