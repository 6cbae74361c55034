// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The error box on screen: a modal stop box with one OK button and the
// application's title, showing an open ErrorBox. Its OK button dismisses the
// box; a box dismissed otherwise (by the control channel) takes it away.
#pragma once

class QWidget;

namespace keypad {

class ErrorBox;

// Opens the dialog for box, which must be open, without waiting for it.
void openErrorDialog(ErrorBox &box, QWidget *parent);

} // namespace keypad
