# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
"""A pytest plugin for testing a host against keypad-sim.

In a conftest.py:

    pytest_plugins = ["keypad_sim.pytest_plugin"]

Then a test that takes ``keypad`` gets a running Simulator: one for the
whole session, reset before each test, so that nothing a test leaves on the
panel or the line (text, lamps, an error box, faults, bytes in flight) meets
the next one. The program is --keypad-sim=PATH (with "=": pytest reads
the command line before conftest.py brings in this plugin, and would take a
PATH after a space for a test to run), else $KEYPAD_SIM, else keypad-sim on
PATH; a conftest may override the ``keypad_sim_args`` fixture
to start it with more options (["--pace"], say).
"""

import pytest

from .simulator import Simulator


def pytest_addoption(parser):
    group = parser.getgroup("keypad-sim")
    group.addoption("--keypad-sim", metavar="PATH", default=None,
                    help="the keypad-sim program to test against (default: $KEYPAD_SIM, else keypad-sim on PATH)")


@pytest.fixture(scope="session")
def keypad_sim_args():
    """More options for the simulator; none by default."""
    return []


@pytest.fixture(scope="session")
def keypad_session(request, keypad_sim_args):
    """The session's one simulator, as it is: not reset."""
    with Simulator(program=request.config.getoption("--keypad-sim"), args=keypad_sim_args) as simulator:
        yield simulator


@pytest.fixture
def keypad(keypad_session):
    """The session's simulator, reset to a fresh start for this test."""
    keypad_session.reset()
    return keypad_session
