# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
"""The live panel in a real browser (headless Chromium) against the built
simulator and a real host on its line: what the page shows is what the
control channel's state says, and what the page does reaches the host."""
import json
import time

import pytest
import serial
from selenium.webdriver.common.keys import Keys

from conftest import DEADLINE, open_page, page_panel, layout, until, wait_state

KEY_CODES = {"1": 1, "2": 2, "3": 3, "4": 4, "5": 5, "6": 6, "7": 7, "8": 8, "9": 9, "<": 10, "0": 0, "OK": 11}


def shown_text(driver, prefix=""):
    cells = driver.find_elements("css selector", f"#{prefix}Edit1 .cell")
    assert len(cells) == 16
    return "".join(cell.get_attribute("textContent") for cell in cells)


def test_host_text_and_presence_check_show_as_state_shows_them(browser, sim, host):
    open_page(browser, sim)
    # Text with bytes beyond ASCII, a backspace and a presence check.
    host.write(b"HELLO \xe1\x01\x10 ABCX\x08$NOP")
    assert host.read(3) == b"$OK"
    state = wait_state(sim, lambda s: s["display"].endswith("$NOP"))
    until(browser, lambda: shown_text(browser) == state["display"])
    assert len(state["display"]) == 16 and "\u00df\u263a\u25ba" in state["display"]


def test_an_empty_display_shows_no_cells(browser, sim):
    open_page(browser, sim)
    assert shown_text(browser) == "" == sim.ask(cmd="state")["display"]


def read_key(browser, sim, host):
    """The byte the host reads next; if none comes, the failure says what the
    simulator and the page saw: whether the press arrived, was sent, or was
    dropped, and the line as the simulator saw it."""
    byte = host.read(1)
    if not byte:
        log = [li.text for li in browser.find_elements("css selector", "#log li")]
        pytest.fail(f"no byte for the host; state: {json.dumps(sim.ask(cmd='state'))}; "
                    f"the page's log: {log}; the simulator said: {sim.said()!r}")
    return byte


def test_clicks_and_keys_reach_the_host_as_each_keys_byte(browser, sim, host):
    open_page(browser, sim)
    for caption, code in KEY_CODES.items():
        browser.find_element("css selector", f'#form1 .key[data-key="{caption}"]').click()
        assert read_key(browser, sim, host) == bytes([code]), caption
    # From the keyboard as in the window: Button1 first, Tab to the next,
    # Space and Enter press the focused key; after OK, the display field.
    browser.find_element("id", "Button1").click()
    assert read_key(browser, sim, host) == b"\x01"
    active = browser.switch_to.active_element
    active.send_keys(Keys.TAB)
    assert browser.switch_to.active_element.get_attribute("id") == "Button2"
    browser.switch_to.active_element.send_keys(Keys.SPACE)
    assert read_key(browser, sim, host) == b"\x02"
    browser.switch_to.active_element.send_keys(Keys.TAB)
    browser.switch_to.active_element.send_keys(Keys.ENTER)
    assert read_key(browser, sim, host) == b"\x03"
    for _ in range(10):
        browser.switch_to.active_element.send_keys(Keys.TAB)
    assert browser.switch_to.active_element.get_attribute("id") == "Edit1"


def test_a_flashing_lamp_is_seen_lit_and_unlit(browser, sim, host):
    open_page(browser, sim)
    upper = next(l for l in layout(browser)["lamps"] if l["lamp"] == "upper")
    x, y, w, h = upper["rect"]
    centre = (x + w // 2, y + h // 2)
    rgb = lambda c: tuple(int(c[i:i + 2], 16) for i in (1, 3, 5))
    host.write(b"$L2F")
    seen = set()
    deadline = time.monotonic() + DEADLINE
    while len(seen) < 2 and time.monotonic() < deadline:
        seen.add(page_panel(browser)[centre])
        time.sleep(0.25)  # half of the lamp's beat: screenshots fall on both sides of a tick
    assert seen == {rgb(upper["lit"]), rgb(upper["unlit"])}


def test_the_error_box_is_shown_and_dismissed_from_the_page(browser, start_sim):
    sim = start_sim("/dev/ttyNOSUCHPORT")  # the open at start fails
    open_page(browser, sim)
    box = browser.find_element("id", "errorbox")
    until(browser, box.is_displayed)
    assert browser.find_element("id", "errorbox-text").text == "ie_BadId - Specified comport doesn't exist."
    assert sim.ask(cmd="state")["error_box"] == "ie_BadId - Specified comport doesn't exist."
    browser.find_element("id", "errorbox-ok").click()
    until(browser, lambda: not box.is_displayed())
    assert wait_state(sim, lambda s: s["error_box"] is None)["error_box"] is None
    # A click tries the port again, and meets the same box.
    browser.find_element("id", "Button5").click()
    until(browser, box.is_displayed)


def test_a_fault_added_from_the_page_is_taken(browser, sim, host):
    open_page(browser, sim)
    browser.find_element("id", "fault-kind").send_keys("no_reply")
    browser.find_element("id", "fault-count").send_keys("1")
    browser.find_element("id", "fault-add").click()
    until(browser, lambda: browser.find_element("id", "fault-answer").text == "added")
    faults = sim.ask(cmd="state")["fault_plan"]["faults"]
    assert [f["kind"] for f in faults] == ["no_reply"] and faults[0]["count"] == 1
    # Taken: the first presence check goes unanswered, the page's log says so,
    # and the next is answered.
    host.write(b"$NOP")
    until(browser, lambda: any(json.loads(li.text.split(" ", 2)[2]).get("kind") == "no_reply"
                               for li in browser.find_elements("css selector", "#log li")
                               if li.text.split(" ")[1] == "fault"))
    host.write(b"$NOP")
    assert host.read(3) == b"$OK"


def test_the_event_log_pauses_and_filters(browser, sim, host):
    open_page(browser, sim)
    entries = lambda: [li.text.split(" ", 2) for li in browser.find_elements("css selector", "#log li")]
    host.write(b"A")
    until(browser, lambda: any(e[1] == "display" for e in entries()))
    # Paused, the log misses what happens; it goes on once resumed.
    browser.find_element("id", "log-pause").click()
    host.write(b"B")
    wait_state(sim, lambda s: s["display"].endswith("AB"))
    browser.find_element("id", "log-pause").click()
    host.write(b"C")
    until(browser, lambda: entries()[-1][1] == "display" and json.loads(entries()[-1][2])["text"].endswith("ABC"))
    assert not [e for e in entries() if e[1] == "display" and json.loads(e[2])["text"].endswith("AB")]
    # Filtered by name, only that event is logged.
    count = len(entries())
    browser.find_element("id", "log-filter").send_keys("display")
    host.write(b"$L21D")
    until(browser, lambda: json.loads(entries()[-1][2])["text"].endswith("D"))
    assert {e[1] for e in entries()[count:]} == {"display"}


def test_the_viewer_shows_the_panel_at_a_chosen_event(browser, start_sim, tmp_path):
    transcript = tmp_path / "session.jsonl"
    sim = start_sim("--virtual", "--record", str(transcript))
    with serial.Serial(sim.line, 2400, timeout=DEADLINE) as host:
        host.write(b"FIRST$L21")
        chosen = wait_state(sim, lambda s: s["lamps"]["upper"]["lit"] and s["display"].endswith("$L21"))
        host.write(b"SECOND$L20$L11")
        wait_state(sim, lambda s: s["lamps"]["lower"]["lit"])
    sim.close()  # the transcript whole
    open_page(browser, start_sim("--virtual"))
    browser.find_element("id", "viewer-file").send_keys(str(transcript))
    until(browser, lambda: browser.find_element("id", "viewer").is_displayed())
    events = [json.loads(line) for line in transcript.read_text().splitlines()][1:]
    at = max(i for i, e in enumerate(events) if e["seq"] == chosen["seq"])
    browser.execute_script("const r = document.getElementById('viewer-at'); r.value = arguments[0];"
                           "r.dispatchEvent(new Event('input'));", at)
    until(browser, lambda: shown_text(browser, "viewer-") == chosen["display"])
    panel = browser.find_element("id", "viewer-panel")
    for lamp in ("upper", "lower"):
        assert panel.get_attribute(f"data-{lamp}") == ("lit" if chosen["lamps"][lamp]["lit"] else "unlit")
    # Stepping on shows the next moment.
    browser.find_element("id", "viewer-next").click()
    assert browser.find_element("id", "viewer-at").get_attribute("value") == str(at + 1)


def test_the_viewer_opens_the_transcript_a_run_replays(browser, start_sim, tmp_path):
    transcript = tmp_path / "session.jsonl"
    sim = start_sim("--virtual", "--record", str(transcript))
    with serial.Serial(sim.line, 2400, timeout=DEADLINE) as host:
        host.write(b"HI$L11")
        wait_state(sim, lambda s: s["lamps"]["lower"]["lit"])
        assert sim.ask(cmd="press", key="OK")["ok"]
        assert host.read(1) == b"\x0b"
    sim.close()
    # Slowed down, the replay is still waiting for its press when the page asks.
    replaying = start_sim("--virtual", "--replay", str(transcript), "--replay-speed", "0.01")
    open_page(browser, replaying)
    browser.find_element("id", "viewer-replayed").click()
    until(browser, lambda: browser.find_element("id", "viewer").is_displayed())
    last = int(browser.find_element("id", "viewer-at").get_attribute("max"))
    browser.execute_script("const r = document.getElementById('viewer-at'); r.value = arguments[0];"
                           "r.dispatchEvent(new Event('input'));", last)
    until(browser, lambda: shown_text(browser, "viewer-") == " " * 14 + "HI")
    assert browser.find_element("id", "viewer-panel").get_attribute("data-lower") == "lit"
