# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
"""Drive keypad-sim, the serial keypad terminal simulator, from Python tests.

    from keypad_sim import Simulator

    with Simulator() as keypad:          # headless, on a virtual line of its own
        host = serial.Serial(keypad.line_path, 2400)
        host.write(b"READY")
        keypad.wait_display("READY")
        keypad.press("OK")
        assert host.read(1) == b"\\x0b"

With pytest, ``pytest_plugins = ["keypad_sim.pytest_plugin"]`` in a
conftest.py gives every test a ``keypad`` fixture: one simulator for the
session, reset before each test.

Standard library only. The program is the one named by the ``program``
argument, else by the KEYPAD_SIM environment variable, else ``keypad-sim``
on PATH.
"""

from .simulator import (
    Pending,
    Simulator,
    SimulatorError,
    WaitTimeout,
    Watch,
    find_program,
)

__all__ = ["Pending", "Simulator", "SimulatorError", "WaitTimeout", "Watch", "find_program"]
