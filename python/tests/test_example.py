# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
"""A small example suite of the kind a host's CI runs: the host's side on
pyserial, the terminal's on the keypad fixture."""
import pytest
import serial

from keypad_sim import SimulatorError, WaitTimeout

KEYS = {"1": b"\x01", "2": b"\x02", "3": b"\x03", "4": b"\x04", "5": b"\x05", "6": b"\x06", "7": b"\x07",
        "8": b"\x08", "9": b"\x09", "<": b"\x0a", "0": b"\x00", "OK": b"\x0b"}


@pytest.fixture
def host(keypad):
    with serial.Serial(keypad.line_path, 2400, timeout=10) as port:
        yield port


def test_presence_check_is_answered(host):
    host.write(b"$NOP")
    assert host.read(3) == b"$OK"


def test_text_scrolls_in_from_the_right(keypad, host):
    host.write(b"READY")
    assert keypad.wait_display("READY")["display"] == "           READY"
    host.write(b"\b")
    assert keypad.wait_display(" READ", match="end")["display"] == "            READ"


@pytest.mark.parametrize("key", KEYS)
def test_each_key_sends_its_code(keypad, host, key):
    keypad.press(key)
    assert host.read(1) == KEYS[key]


def test_lamps_follow_the_commands(keypad, host):
    host.write(b"$L2F$L11")
    keypad.wait_lamp("upper", "flashing")
    assert keypad.wait_lamp("lower", "on")["lamps"]["lower"] == {"lit": True, "flashing": False}


def test_a_test_leaves_text_and_lamps_behind(keypad, host):
    host.write(b"READY$L21$L1F")
    keypad.wait_lamp("lower", "flashing")


def test_the_next_test_starts_from_a_fresh_panel(keypad):
    state = keypad.state()
    assert state["display"] == ""
    assert state["lamps"] == {"upper": {"lit": False, "flashing": False}, "lower": {"lit": False, "flashing": False}}
    with pytest.raises(WaitTimeout):
        keypad.wait_display("READY", timeout=0.3)


def test_answers_are_paired_by_id(keypad, host):
    # Waits are answered when met, after later requests on the same connection.
    display = keypad.submit("wait", display="GO", timeout_ms=20000)
    lamp = keypad.submit("wait", lamp="lower", state="on", timeout_ms=20000)
    assert keypad.press("7")["key"] == "7"
    assert host.read(1) == b"\x07"
    assert not display.done() and not lamp.done()
    host.write(b"$L11")
    assert lamp.result()["state"]["lamps"]["lower"] == {"lit": True, "flashing": False}
    assert not display.done()
    host.write(b"GO")
    met = display.result()
    assert met["met"] and met["state"]["display"] == " " * 14 + "GO"
    assert met["id"] == display.id and met["id"] != lamp.id


def test_since_ignores_what_was_there_before(keypad, host):
    host.write(b"READY")
    before = keypad.wait_display("READY")["seq"]
    with pytest.raises(WaitTimeout) as timed_out:
        keypad.wait_display("READY", since=before, timeout=0.3)
    assert timed_out.value.state["display"] == "           READY"
    host.write(b" READY")
    assert keypad.wait_display("READY", since=before)["display"] == "     READY READY"


def test_errors_carry_the_simulators_text(keypad):
    with pytest.raises(SimulatorError) as bad_key:
        keypad.press("A")
    assert bad_key.value.field == "key"
    assert bad_key.value.error.startswith('key: expected one of "1"')
    with pytest.raises(SimulatorError) as too_long:
        keypad.wait_display("X" * 17)
    assert too_long.value.field == "display"
    assert "17 characters can never show" in str(too_long.value)
    with pytest.raises(WaitTimeout) as timed_out:
        keypad.wait_display("NEVER", timeout=0.2)
    assert timed_out.value.error == "timed out after 200 ms"
    with pytest.raises(SimulatorError, match="no error box is open"):
        keypad.dismiss()


def test_events_come_in_order(keypad, host):
    with keypad.events() as events:
        host.write(b"$NOP")
        received = events.wait_for("received")
        assert bytes.fromhex(received["bytes"]).startswith(b"$")
        events.wait_for("command", text="$NOP")
        sent = b""
        while sent != b"$OK":
            sent += bytes.fromhex(events.wait_for("sent")["bytes"])
    assert host.read(3) == b"$OK"


def test_a_fault_can_be_planned(keypad, host):
    if not keypad.supports("fault"):
        pytest.skip("this keypad-sim has no fault command")
    keypad.fault("no_reply", count=1)
    with keypad.events() as events:
        host.write(b"$NOP$NOP")
        assert events.wait_for("fault", kind="no_reply")
    # The first presence check went unanswered, the second was answered.
    assert host.read(3) == b"$OK"
    host.timeout = 0.3
    assert host.read(3) == b""
    keypad.fault(clear=True)
    host.write(b"$NOP")
    host.timeout = 10
    assert host.read(3) == b"$OK"
