# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
"""What a Simulator leaves when the tests that started it end badly: a real
pytest, with the keypad fixture, killed from outside while a test runs; and
a temporary directory whose path is too long for a socket."""
import os
import signal
import stat
import subprocess
import sys
import tempfile
import time

import pytest

import keypad_sim
from keypad_sim import Simulator

# The inner suite: its test tells where its simulator is, then waits to be killed.
WAITS_TO_BE_KILLED = '''
import json, os, time

def test_waits(keypad):
    keypad.press("OK")
    with open(os.environ["KEYPAD_TEST_REPORT"] + ".part", "w") as f:
        json.dump({"simulator": keypad._process.pid, "guard": getattr(keypad, "_guard", None) and keypad._guard.pid,
                   "directory": os.path.dirname(keypad.socket_path)}, f)
    os.rename(os.environ["KEYPAD_TEST_REPORT"] + ".part", os.environ["KEYPAD_TEST_REPORT"])
    time.sleep(600)
'''

DEADLINE = 10.0


def running(pid):
    """Whether pid runs: a process that has ended but is not reaped yet does not."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def until(condition):
    deadline = time.monotonic() + DEADLINE
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)
    return condition()


@pytest.mark.parametrize("signum", [signal.SIGKILL, signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_nothing_outlives_a_killed_pytest(tmp_path, signum):
    import json
    suite = tmp_path / "suite"
    suite.mkdir()
    (suite / "conftest.py").write_text('pytest_plugins = ["keypad_sim.pytest_plugin"]\n'
                                       f'import pytest\n@pytest.fixture(scope="session")\n'
                                       f'def keypad_sim_args():\n    return ["--link", {str(tmp_path / "line")!r}]\n')
    (suite / "test_killed.py").write_text(WAITS_TO_BE_KILLED)
    report = tmp_path / "report.json"
    package = os.path.dirname(os.path.dirname(os.path.abspath(keypad_sim.__file__)))
    env = dict(os.environ, KEYPAD_TEST_REPORT=str(report), PYTHONPATH=package,
               KEYPAD_SIM=keypad_sim.find_program())
    pytest_run = subprocess.Popen([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(suite)],
                                  cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seen = None
    try:
        assert until(lambda: report.exists() or pytest_run.poll() is not None)
        assert report.exists(), pytest_run.communicate()[0].decode()
        seen = json.loads(report.read_text())
        assert running(seen["simulator"]) and os.path.isdir(seen["directory"])
        assert os.path.islink(tmp_path / "line")
        pytest_run.send_signal(signum)
        assert pytest_run.wait(DEADLINE) == -signum  # it still ends by that signal
        assert until(lambda: not running(seen["simulator"])), "the simulator runs on"
        assert seen["guard"] is None or until(lambda: not running(seen["guard"])), "the directory's guard runs on"
        assert until(lambda: not os.path.exists(seen["directory"])), os.listdir(seen["directory"])
        # Only the simulator's own clean end removes its link.
        assert not os.path.lexists(tmp_path / "line")
    finally:
        if pytest_run.poll() is None:
            pytest_run.kill()
        pytest_run.wait()
        pytest_run.stdout.close()
        if seen:
            for pid in (seen["simulator"], seen["guard"]):
                if pid and running(pid):
                    os.kill(pid, signal.SIGKILL)


def test_a_temporary_directory_too_long_for_a_socket_gives_way(tmp_path, monkeypatch):
    long = tmp_path / ("d" * max(1, 90 - len(str(tmp_path)) - 1))
    long.mkdir()
    assert len(str(long)) >= 90
    monkeypatch.setenv("TMPDIR", str(long))
    monkeypatch.setattr(tempfile, "tempdir", None)  # read TMPDIR again
    assert tempfile.gettempdir() == str(long)
    with Simulator() as sim:
        directory = os.path.dirname(sim.socket_path)
        assert len(os.fsencode(sim.socket_path)) <= 107
        assert not directory.startswith(str(long))
        assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700
        assert sim.state()["port"]["open"]
    assert not os.path.exists(directory)


def test_a_short_temporary_directory_is_used(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setattr(tempfile, "tempdir", None)
    with Simulator() as sim:
        assert os.path.dirname(sim.socket_path).startswith(str(tmp_path) + os.sep)
