# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
"""Drive keypad-sim, the serial keypad terminal simulator, from Python tests.

    from keypad_sim import Simulator

    with Simulator() as keypad:          # headless, on a virtual line of its own
        host = serial.serial_for_url(keypad.url, 2400)
        host.write(b"READY")
        keypad.wait_display("READY")
        keypad.press("OK")
        assert host.read(1) == b"\\x0b"

Simulator(line="tcp") or "rfc2217" serves the line on the network instead,
and a device's path serves that device; url says what the host opens.

Installed as a package, it gives pytest a plugin through its ``pytest11``
entry point: every test gets a ``keypad`` fixture, one simulator for the
session reset before each test (--keypad-sim PATH, --keypad-line LINE).

Every time this API takes is in seconds; the JSON protocol's, and the
answers and events handed back as it gives them, are in milliseconds.

Standard library only. The program is the one named by the ``program``
argument, else by the KEYPAD_SIM environment variable, else ``keypad-sim``
on PATH.
"""

from .simulator import (
    LINES,
    Pending,
    RemoteSimulator,
    Replay,
    Simulator,
    SimulatorError,
    WaitTimeout,
    Watch,
    find_program,
)

__all__ = ["LINES", "Pending", "RemoteSimulator", "Replay", "Simulator", "SimulatorError", "WaitTimeout", "Watch", "find_program"]
