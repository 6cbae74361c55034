# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
"""A pytest plugin for testing a host against keypad-sim.

Installed (the wheel, or the Debian package), pytest loads it by itself
through its ``pytest11`` entry point; from a source tree on PYTHONPATH,
``pytest_plugins = ["keypad_sim.pytest_plugin"]`` in a conftest.py loads it.

Then a test that takes ``keypad`` gets a running Simulator: one for the
whole session, reset before each test, so that nothing a test leaves on the
panel or the line (text, lamps, an error box, faults, bytes in flight) meets
the next one. Options:

    --keypad-sim PATH    the program (else $KEYPAD_SIM, else keypad-sim on PATH)
    --keypad-line LINE   virtual (the default), tcp, rfc2217 or a device path

A conftest may override the ``keypad_sim_args`` fixture to start it with
more options (["--pace"], say). The host opens ``keypad.url``.
"""

import pytest

from .simulator import LINES, Simulator


def pytest_addoption(parser):
    group = parser.getgroup("keypad-sim")
    group.addoption("--keypad-sim", metavar="PATH", default=None,
                    help="the keypad-sim program to test against (default: $KEYPAD_SIM, else keypad-sim on PATH)")
    group.addoption("--keypad-line", metavar="LINE", default="virtual",
                    help=f"the line the host gets: {', '.join(LINES)} or a serial device's path (default: virtual)")


@pytest.fixture(scope="session")
def keypad_sim_args():
    """More options for the simulator; none by default."""
    return []


@pytest.fixture(scope="session")
def keypad_session(request, keypad_sim_args):
    """The session's one simulator, as it is: not reset."""
    config = request.config
    with Simulator(program=config.getoption("--keypad-sim"), args=keypad_sim_args,
                   line=config.getoption("--keypad-line")) as simulator:
        yield simulator


@pytest.fixture
def keypad(keypad_session):
    """The session's simulator, reset to a fresh start for this test."""
    keypad_session.reset()
    return keypad_session
