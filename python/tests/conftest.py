# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
# The keypad fixture for the example suite, and pytest's own pytester for
# running small suites of their own against the plugin.
pytest_plugins = ["keypad_sim.pytest_plugin", "pytester"]
