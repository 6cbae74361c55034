# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
"""Simulators already running elsewhere, reached by their control channel's
URL with their token: Simulator.connect, and the plugin's --keypad-url,
which gives each pytest-xdist worker a simulator of its own."""

import os
import subprocess

import pytest
import serial

import keypad_sim
from keypad_sim import Simulator, SimulatorError

TOKEN = "remote-token-of-the-test-0123456789"


class Running:
    """keypad-sim --headless on a TCP line, its control channel on TCP with
    a token, started here as a stand-in for one on another machine."""

    def __init__(self, program, token_file):
        self.process = subprocess.Popen(
            [program, "--headless", "--tcp", "0", "--control", "tcp://127.0.0.1:0", "--token-file", token_file],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.line = self.process.stdout.readline().strip()
        said = self.process.stdout.readline().split()
        assert said[:1] == ["control"], f"not a control line: {said}"
        self.control = said[1]

    def stop(self):
        self.process.terminate()
        return self.process.wait(10)


@pytest.fixture
def token_file(tmp_path):
    path = tmp_path / "token"
    path.write_text(TOKEN + "\n")
    path.chmod(0o600)
    return str(path)


@pytest.fixture
def running(program, token_file):
    started = []

    def start():
        sim = Running(program, token_file)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        if sim.process.poll() is None:
            sim.stop()


def test_connect_drives_a_running_simulator(running, token_file):
    sim = running()
    with Simulator.connect(sim.control, token_file=token_file) as keypad:
        assert keypad.url == sim.line  # from its state
        assert keypad.line_path is None
        with serial.serial_for_url(keypad.url, timeout=10) as host, keypad.events() as watch:
            keypad.press("OK")
            assert host.read(1) == b"\x0b"
            assert watch.wait_for("press")["key"] == "OK"
            host.write(b"FAR")
            assert keypad.wait_display("FAR")["display"].endswith("FAR")
        assert keypad.reset()["display"] == ""
    # Closing it closed the connection only.
    assert sim.process.poll() is None
    assert sim.stop() == 0


def test_a_missing_or_wrong_token_is_refused(running, tmp_path):
    sim = running()
    with pytest.raises(SimulatorError):
        Simulator.connect(sim.control).state()
    wrong = tmp_path / "wrong"
    wrong.write_text("not-the-token-of-this-run-0123456789")
    with pytest.raises(SimulatorError, match="the token was refused"):
        Simulator.connect(sim.control, token_file=str(wrong))


def test_a_line_on_every_address_is_named_by_the_control_host():
    reachable = keypad_sim.RemoteSimulator._reachable
    assert reachable("rfc2217://127.0.0.1:2217", "tcp://keypad-sim-3.keypad-sim:2218") == \
        "rfc2217://keypad-sim-3.keypad-sim:2217"
    assert reachable("socket://10.0.0.5:2217", "tcp://keypad:2218") == "socket://10.0.0.5:2217"
    assert reachable("/dev/pts/4", "tcp://keypad:2218") == "/dev/pts/4"


# Each test records which simulator it met, and that it met it reset.
WHICH = '''
import os
import pytest

@pytest.mark.parametrize("n", range(6))
def test_which(keypad, n, tmp_path_factory):
    assert keypad.state()["fault_plan"]["faults"] == []  # reset since the last test
    keypad.fault("no_reply", count=3)
    worker = os.environ.get("PYTEST_XDIST_WORKER", "none")
    with open(tmp_path_factory.getbasetemp().parent / f"met-{worker}-{n}", "w") as f:
        f.write(keypad.socket_path)
'''


@pytest.fixture
def run(pytester, monkeypatch):
    package = os.path.dirname(os.path.dirname(os.path.abspath(keypad_sim.__file__)))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [package, os.environ.get("PYTHONPATH")])))
    pytester.makeconftest('pytest_plugins = ["keypad_sim.pytest_plugin"]\n')
    pytester.makepyfile(test_which=WHICH)
    return lambda *args: pytester.runpytest_subprocess("-p", "no:cacheprovider", *args)


@pytest.mark.parametrize("as_file", [False, True], ids=["list", "@file"])
def test_each_worker_gets_its_own_simulator(run, running, token_file, pytester, as_file):
    sims = [running(), running()]
    urls = ",".join(s.control for s in sims)
    if as_file:
        listed = pytester.path / "urls"
        listed.write_text("".join(s.control + "\n" for s in sims))
        urls = f"@{listed}"
    result = run("-n", "2", "--keypad-url", urls, "--keypad-token-file", token_file)
    result.assert_outcomes(passed=6)
    met = {}
    for found in pytester.path.rglob("met-*"):
        met.setdefault(found.name.split("-")[1], set()).add(found.read_text())
    assert sorted(met) == ["gw0", "gw1"], met
    assert met["gw0"] == {sims[0].control} and met["gw1"] == {sims[1].control}, met


def test_fewer_simulators_than_workers_is_said(run, running, token_file):
    sim = running()
    result = run("-n", "2", "--keypad-url", sim.control, "--keypad-token-file", token_file)
    assert result.ret != 0
    result.stderr.fnmatch_lines(["*--keypad-url names 1 simulator(s) for 2 pytest-xdist workers*"])
