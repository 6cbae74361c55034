# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
# The keypad fixture for the example suite, and pytest's own pytester for
# running small suites of their own against the plugin.
pytest_plugins = ["keypad_sim.pytest_plugin", "pytester"]

import pytest

import keypad_sim


@pytest.fixture(scope="session")
def program():
    """The program this run uses, found before pytester moves to another directory."""
    return keypad_sim.find_program()
