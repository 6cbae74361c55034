# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
"""Golden masters of one test: a simulator of its own records the test's
events, and another replays its presses against a host and checks the
host's bytes, the first difference raised as an assertion."""
import json
import time

import pytest
import serial

from keypad_sim import Simulator


def host_session(url, greeting=b"HELLO"):
    """A host that greets, waits for a key, then checks the terminal is there."""
    with serial.serial_for_url(url, 2400, timeout=10) as host:
        host.write(greeting)
        assert host.read(1) == b"\x01"
        host.write(b"$NOP")
        assert host.read(3) == b"$OK"


@pytest.fixture(scope="module")
def golden(tmp_path_factory):
    """A recording of host_session with the user pressing 1 after the greeting."""
    path = tmp_path_factory.mktemp("golden") / "greeting.jsonl"
    with Simulator() as sim:
        with sim.record(path) as recording:
            assert recording is not sim and recording.socket_path != sim.socket_path
            with serial.serial_for_url(recording.url, 2400, timeout=10) as host:
                host.write(b"HELLO")
                recording.wait_display("HELLO")
                recording.press("1")
                assert host.read(1) == b"\x01"
                host.write(b"$NOP")
                assert host.read(3) == b"$OK"
    return path


def test_record_writes_one_tests_transcript(golden):
    lines = [json.loads(line) for line in golden.read_text().splitlines()]
    assert lines[0]["event"] == "record" and lines[0]["line"] == "virtual"
    assert [e["key"] for e in lines if e["event"] == "press"] == ["1"]
    received = b"".join(bytes.fromhex(e["bytes"]) for e in lines if e["event"] == "received")
    assert received == b"HELLO$NOP"


@pytest.mark.parametrize("line", ["virtual", "tcp"])
def test_a_host_that_does_the_same_passes(golden, line):
    with Simulator(line=line) as sim, sim.replay(golden, speed=2) as replaying:
        assert replaying.line == line
        host_session(replaying.url)


def test_the_last_answer_reaches_a_host_that_reads_it_late(golden):
    # The replay is over once the host's bytes match, at its last request:
    # the answer to it, sent already, is still the host's to read.
    with Simulator() as sim, sim.replay(golden, speed=2) as replaying:
        with serial.serial_for_url(replaying.url, 2400, timeout=10) as host:
            host.write(b"HELLO")
            assert host.read(1) == b"\x01"
            host.write(b"$NOP")
            deadline = time.monotonic() + 10
            while "matched the recording" not in replaying.log() and time.monotonic() < deadline:
                time.sleep(0.02)
            assert "matched the recording" in replaying.log(), replaying.log()
            assert host.read(3) == b"$OK"


def test_the_first_difference_is_an_assertion_with_both_bytes(golden):
    with Simulator() as sim:
        with pytest.raises(AssertionError) as differs:
            with sim.replay(golden) as replaying:
                host_session(replaying.url, greeting=b"HELP!")
    said = str(differs.value)
    assert "differ from the recording at byte 3" in said
    assert 'expected 4C 4F' in said and 'received 50 21' in said, said
