// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The simulator's program entry, shared by keypad-sim and keypad-simd: reads
// the command line into its options (CommandLine), answers --help, --version
// and --list-ports, and otherwise makes the run the options ask for
// (SimulatorRun) and serves until the window is closed, the replay is over or
// the process is told to stop.
#pragma once

namespace keypad {

struct WindowKit;

// program: the name --version and usage errors give. windows: how the window
// is made, or null for a program that has none (it always runs headless).
int simulatorMain(const char *program, int argc, char *argv[], const WindowKit *windows);

} // namespace keypad
