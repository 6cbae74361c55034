# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
"""The Simulator by itself: started headless on a line of its own with a
private control socket, stopped cleanly, and every failure an exception
with the simulator's own words."""
import os
import stat

import pytest
import serial

from keypad_sim import Simulator, SimulatorError, find_program


def test_starts_on_a_line_and_stops_cleanly():
    with Simulator() as sim:
        directory = os.path.dirname(sim.socket_path)
        assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700
        assert stat.S_ISSOCK(os.stat(sim.socket_path).st_mode)
        with serial.Serial(sim.line_path, 2400, timeout=10) as host:
            host.write(b"$NOP")
            assert host.read(3) == b"$OK"
        assert sim.state()["port"]["name"] == sim.line_path
    assert sim.returncode == 0
    assert not os.path.exists(directory)


def test_cells_are_the_stored_bytes():
    with Simulator() as sim:
        with serial.Serial(sim.line_path, 2400, timeout=10) as host:
            # The answer to "$NOP" comes once every byte before it is taken.
            host.write(b"AB\x00CD$NOP")
            assert host.read(3) == b"$OK"
        # The text shown ends at the zero byte; the cells keep every byte.
        assert sim.state()["display"] == " " * 11 + "AB"
        assert sim.cells() == b" " * 11 + b"AB\x00CD"


def test_options_reach_the_program(tmp_path):
    record = tmp_path / "session.jsonl"
    with Simulator(args=["--record", str(record)]) as sim:
        sim.press("OK")
    first = record.read_text().splitlines()[0]
    assert '"event":"record"' in first


def test_a_program_that_cannot_start_says_why():
    with pytest.raises(SimulatorError) as failed:
        Simulator(args=["--frobnicate"])
    assert "exited with status 2 before it was ready" in failed.value.error
    assert "frobnicate" in failed.value.error


def test_the_program_is_found_by_argument_variable_or_path(monkeypatch, tmp_path):
    built = os.path.abspath(os.environ["KEYPAD_SIM"])
    assert find_program(os.path.relpath(built)) == built
    with pytest.raises(SimulatorError, match="is not a program"):
        find_program(str(tmp_path / "nothing"))
    monkeypatch.delenv("KEYPAD_SIM")
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(SimulatorError, match="not on PATH"):
        find_program()
    os.symlink(built, tmp_path / "keypad-sim")
    assert find_program() == str(tmp_path / "keypad-sim")


def test_a_simulator_that_died_is_reported():
    sim = Simulator()
    sim._process.kill()
    sim._process.wait()
    with pytest.raises(SimulatorError, match="had exited with status -9"):
        sim.close()


def test_requests_after_close_are_refused():
    sim = Simulator()
    sim.close()
    with pytest.raises(SimulatorError, match="has been stopped"):
        sim.state()


def test_fault_times_are_in_seconds():
    with Simulator() as sim:
        planned = sim.fault("reply_delay", seconds=0.25, jitter=0.05)["fault_plan"]["faults"][0]
        assert (planned["ms"], planned["jitter_ms"]) == (250, 50)
        sim.fault("freeze", seconds=1.5, after=1000)
        assert sim.state()["fault_plan"]["faults"][1]["ms"] == 1500
        with pytest.raises(ValueError, match="ms: times are in seconds here; give seconds= instead"):
            sim.fault("freeze", ms=1500)
        with pytest.raises(ValueError, match="jitter_ms: times are in seconds here; give jitter= instead"):
            sim.fault("reply_delay", seconds=1, jitter_ms=5)
        with pytest.raises(ValueError, match="^seconds: expected a number of seconds, got '2'$"):
            sim.fault("freeze", seconds="2")
        with pytest.raises(ValueError, match="^clear: takes no kind nor fields, as it removes every fault$"):
            sim.fault("drop", clear=True)
        assert len(sim.state()["fault_plan"]["faults"]) == 2


def test_a_watch_reaches_a_control_channel_on_tcp():
    from keypad_sim import Watch
    import subprocess
    sim = subprocess.Popen([find_program(), "--headless", "--virtual", "--control", "tcp://0"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    try:
        line_path = sim.stdout.readline().decode().strip()
        kind, url = sim.stdout.readline().decode().split()
        assert kind == "control" and url.startswith("tcp://127.0.0.1:")
        with Watch(url) as events, serial.Serial(line_path, 2400, timeout=10) as host:
            host.write(b"HI")
            assert events.wait_for("display", text=" " * 14 + "HI")["seq"] > 0
    finally:
        sim.terminate()
        sim.wait(10)
