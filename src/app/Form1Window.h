// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// keypad-sim's window for its run: Form1 on a GUI application.
#pragma once

#include "PanelWindow.h"

namespace keypad {

WindowKit form1WindowKit();

} // namespace keypad
