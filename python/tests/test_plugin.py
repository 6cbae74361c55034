# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
"""The keypad fixture as a suite of its own sees it, run by pytest's
pytester: one simulator for the session, and a reset before each test, so
that one test's text never meets the next one's wait."""

import os

import pytest

import keypad_sim

CONFTEST = 'pytest_plugins = ["keypad_sim.pytest_plugin"]\n'

LEAVES_TEXT = '''
import serial

def test_leaves_text_behind(keypad):
    with serial.Serial(keypad.line_path, 2400, timeout=10) as host:
        host.write(b"READY$L2F")
        keypad.wait_display("READY")
        keypad.wait_lamp("upper", "flashing")
'''

WAITS_FOR_ITS_OWN = '''
import pytest
import serial
from keypad_sim import WaitTimeout

def test_waits_for_its_own_text(keypad):
    with pytest.raises(WaitTimeout):
        keypad.wait_display("READY", timeout=0.5)
    assert keypad.state()["lamps"]["upper"] == {"lit": False, "flashing": False}
    with serial.Serial(keypad.line_path, 2400, timeout=10) as host:
        host.write(b"READY")
        keypad.wait_display("READY")
'''

# The same suite with a keypad fixture that does not reset: the check above
# fails then, so it is one that can fail.
NO_RESET = CONFTEST + '''
import pytest

@pytest.fixture
def keypad(keypad_session):
    return keypad_session
'''

SAME_SIMULATOR = '''
import pytest

@pytest.mark.parametrize("n", range(3))
def test_one_simulator(keypad, n, tmp_path_factory):
    record = tmp_path_factory.getbasetemp() / "sockets"
    with open(record, "a") as f:
        f.write(keypad.socket_path + "\\n")
'''


@pytest.fixture
def run(pytester, monkeypatch, program):
    """Runs a suite of these files in a pytest of its own, in a directory of its own."""
    package = os.path.dirname(os.path.dirname(os.path.abspath(keypad_sim.__file__)))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [package, os.environ.get("PYTHONPATH")])))
    monkeypatch.setenv("KEYPAD_SIM", program)

    def run(conftest, **files):
        pytester.makeconftest(conftest)
        pytester.makepyfile(**files)
        return pytester.runpytest_subprocess("-p", "no:cacheprovider")

    return run


def test_reset_isolates_tests(run):
    result = run(CONFTEST, test_a=LEAVES_TEXT, test_b=WAITS_FOR_ITS_OWN)
    result.assert_outcomes(passed=2)


def test_without_the_reset_the_old_text_meets_the_wait(run):
    result = run(NO_RESET, test_a=LEAVES_TEXT, test_b=WAITS_FOR_ITS_OWN)
    result.assert_outcomes(passed=1, failed=1)
    result.stdout.fnmatch_lines(["*DID NOT RAISE*WaitTimeout*"])


def test_one_simulator_for_the_session(run, pytester):
    result = run(CONFTEST, test_same=SAME_SIMULATOR)
    result.assert_outcomes(passed=3)
    recorded = list(pytester.path.glob("**/sockets"))
    assert recorded, f"no record of the sockets under {pytester.path}"
    paths = recorded[0].read_text().split()
    assert len(paths) == 3 and len(set(paths)) == 1
