// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// keypad-sim: the simulator with its window (or without, --headless).
#include "Form1Window.h"
#include "ProgramMain.h"

int main(int argc, char *argv[])
{
    const keypad::WindowKit windows = keypad::form1WindowKit();
    return keypad::simulatorMain("keypad-sim", argc, argv, &windows);
}
