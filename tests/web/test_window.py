# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
"""The page's panel beside the window's, area by area: the simulator runs
its window on a private Xvfb with --http, a host lights the lamps and writes
text, and the window's picture is taken from the X server as the README's
screenshot is; the page's from headless Chromium."""
import os
import subprocess
import tempfile

import pytest
import serial

from conftest import DEADLINE, Pixels, open_page, page_panel, layout, until, wait_state


@pytest.fixture
def display():
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "640x480x24", "-nolisten", "tcp"],
                            pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as number:
        name = ":" + number.readline().strip()
    try:
        yield name
    finally:
        xvfb.terminate()
        xvfb.wait(DEADLINE)


def window_picture(display, table):
    (x, y), (w, h) = (235, 194), table["size"]  # no window manager: the window sits at its stored place
    shot = subprocess.run(["import", "-display", display, "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage",
                           "png:-"], stdout=subprocess.PIPE, check=True).stdout
    return Pixels(shot)


def ring(rect):
    x, y, w, h = rect
    return [(x + i, y) for i in range(w)] + [(x + i, y + h - 1) for i in range(w)] + \
        [(x, y + j) for j in range(h)] + [(x + w - 1, y + j) for j in range(h)]


def ink(pixels, rect):
    """The bounding box of the text's dark pixels inside rect."""
    x, y, w, h = rect
    dark = [(i, j) for j in range(y, y + h) for i in range(x, x + w) if sum(pixels[i, j]) < 200]
    return (min(p[0] for p in dark), min(p[1] for p in dark), max(p[0] for p in dark), max(p[1] for p in dark))


def test_the_page_looks_like_the_window(browser, start_sim, display):
    sim = start_sim("--virtual", display=display)
    with serial.Serial(sim.line, 2400, timeout=DEADLINE) as host:
        host.write(b"HELLO FROM HOST!$L21$L11")
        wait_state(sim, lambda s: s["lamps"]["lower"]["lit"] and s["display"] == "HELLO FROM HOST!")
        open_page(browser, sim)
        until(browser, lambda: browser.find_element("id", "form1").get_attribute("data-lower") == "lit")
        table = layout(browser)
        # The window on a display without a window manager is never active,
        # so it shows no focus: nor does the page for the picture.
        browser.execute_script("document.activeElement.blur()")
        page = page_panel(browser)
        until(browser, lambda: window_picture(display, table)[table["lamps"][1]["rect"][0] + 8,
                                                              table["lamps"][1]["rect"][1] + 8] == (255, 0, 0))
        window = window_picture(display, table)
    assert (page.width, page.height) == (window.width, window.height) == tuple(table["size"])

    # The lamps, every pixel: colours and places exact.
    for lamp in table["lamps"]:
        assert page.area(lamp["rect"]) == window.area(lamp["rect"]), lamp["name"]
    # The display field: its rings, its olive, and the text where the window has it.
    x, y, w, h = table["display"]["rect"]
    for inset in (0, 1):
        frame = ring((x + inset, y + inset, w - 2 * inset, h - 2 * inset))
        assert [page[p] for p in frame] == [window[p] for p in frame]
    assert page[x + w - 6, y + h // 2] == window[x + w - 6, y + h // 2] == (128, 128, 0)
    inner = (x + 3, y + 3, w - 6, h - 6)
    assert all(abs(a - b) <= 1 for a, b in zip(ink(page, inner), ink(window, inner)))
    # The keys: in their places, with their captions.
    captions = [b.text for b in browser.find_elements("css selector", "#form1 .key")]
    assert captions == [k["caption"] for k in table["keys"]]
    for key in table["keys"]:
        kx, ky, kw, kh = key["rect"]
        for edge in ((kx + kw // 2, ky), (kx + kw // 2, ky + kh - 1), (kx, ky + kh // 2), (kx + kw - 1, ky + kh // 2)):
            assert page[edge] == window[edge], (key["caption"], edge)
        # Some ink of the caption in the key's middle, in both.
        middle = (kx + 5, ky + 5, kw - 10, kh - 10)
        assert ink(page, middle) and ink(window, middle)
    # The window's face around them.
    assert page[3, 3] == window[3, 3] and page[190, 260] == window[190, 260]
