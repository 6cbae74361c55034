# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
"""The keypad fixture on every kind of line, a pyserial host on each opening
what the fixture says (--keypad-line), run as a suite of its own; and what
only the network line with the serial settings shows."""
import os
import shutil
import subprocess
import time

import pytest
import serial

import keypad_sim
from keypad_sim import Simulator, SimulatorError

CONFTEST = 'pytest_plugins = ["keypad_sim.pytest_plugin"]\n'

ON_ITS_LINE = '''
import os
import serial

def test_the_host_on_its_line(keypad):
    with serial.serial_for_url(os.environ.get("KEYPAD_TEST_HOST") or keypad.url, 2400, timeout=10) as host:
        host.write(b"$NOP")
        assert host.read(3) == b"$OK"
        keypad.press("OK")
        assert host.read(1) == b"\\x0b"
        host.write(b"HI")
        keypad.wait_display("HI")
    assert keypad.state()["line"]["kind"] == os.environ["KEYPAD_TEST_KIND"]
    assert (keypad.line_path is None) == (os.environ["KEYPAD_TEST_KIND"] in ("tcp", "rfc2217"))
'''


@pytest.fixture
def device_pair(tmp_path):
    """A pseudo-terminal pair of socat's: the simulator's end and the host's, by path."""
    if not shutil.which("socat"):
        pytest.skip("no socat (Debian: socat)")
    ends = tmp_path / "terminal", tmp_path / "host"
    pair = subprocess.Popen(["socat", f"pty,raw,echo=0,link={ends[0]}", f"pty,raw,echo=0,link={ends[1]}"],
                            stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while not all(e.exists() for e in ends) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert all(e.exists() for e in ends), "socat made no pair"
        yield str(ends[0]), str(ends[1])
    finally:
        pair.terminate()
        pair.wait()


@pytest.fixture
def run(pytester, monkeypatch, program):
    package = os.path.dirname(os.path.dirname(os.path.abspath(keypad_sim.__file__)))
    monkeypatch.setenv("PYTHONPATH", package)

    def run(line, kind, host=None):
        monkeypatch.setenv("KEYPAD_TEST_KIND", kind)
        monkeypatch.setenv("KEYPAD_TEST_HOST", host or "")
        pytester.makeconftest(CONFTEST)
        pytester.makepyfile(test_line=ON_ITS_LINE)
        # With "=": a plugin that a conftest.py loads is not there yet when
        # pytest first reads its command line.
        return pytester.runpytest_subprocess("-p", "no:cacheprovider", f"--keypad-sim={program}",
                                             f"--keypad-line={line}")

    return run


@pytest.mark.parametrize("line", ["virtual", "tcp", "rfc2217"])
def test_the_fixture_on_a_line_of_its_own(run, line):
    run(line, line).assert_outcomes(passed=1)


def test_the_fixture_on_a_device(run, device_pair):
    terminal, host = device_pair
    run(terminal, "device", host=host).assert_outcomes(passed=1)


def test_the_network_line_shows_the_hosts_settings_and_signals():
    with Simulator(line="rfc2217") as sim, serial.serial_for_url(sim.url, 9600, timeout=10) as host:
        host.dtr = False
        deadline = time.monotonic() + 10
        while sim.state()["line"]["host_dtr"] is not False and time.monotonic() < deadline:
            time.sleep(0.02)
        line = sim.state()["line"]
        assert line["host_settings"]["baud"] == 9600 and line["settings_match"] is False
        assert line["host_dtr"] is False and line["host_rts"] is True
        assert sim.url.startswith("rfc2217://127.0.0.1:") and sim.line_path is None


def test_a_device_that_cannot_be_opened_is_said_at_start(tmp_path):
    with pytest.raises(SimulatorError) as failed:
        Simulator(line=str(tmp_path / "ttyNONE"))
    assert str(tmp_path / "ttyNONE") in failed.value.error


@pytest.mark.parametrize("line", ["", "--tcp", 5])
def test_a_line_that_is_none_is_refused(line):
    with pytest.raises(ValueError, match="^line: expected one of virtual, tcp, rfc2217 or a device path, got "):
        Simulator(line=line)
