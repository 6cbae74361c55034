// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Whether tests may change the machine: make a device another user may not
// open, remove lock files under /run/lock, install the package. Only where
// KEYPAD_TEST_SYSTEM=1 says so (CI does); elsewhere such a test skips:
//
//   if (!systemTestsAllowed())
//       QSKIP(kSystemTestsSkipped);
#pragma once

#include <QtGlobal>

inline bool systemTestsAllowed() { return qEnvironmentVariable("KEYPAD_TEST_SYSTEM") == QLatin1String("1"); }

inline constexpr char kSystemTestsSkipped[] =
    "changes the machine (a device's owner and mode, lock files, another user): set KEYPAD_TEST_SYSTEM=1 to run it";
