# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
"""What the browser tests share: the built simulator with --http as a
child process, a host on its virtual line (pyserial), its control socket,
headless Chromium driven by Selenium, and a screenshot's pixels (read
through ImageMagick's PPM, which needs no image library in Python)."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

import pytest
import serial
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

DEADLINE = 10.0


class Sim:
    """keypad-sim with --http on a free port, its control socket, and the
    addresses it printed once ready."""

    def __init__(self, args=(), env=None, display=None):
        self.dir = tempfile.mkdtemp(prefix="keypad-web-")
        self.socket_path = os.path.join(self.dir, "control.sock")
        program = os.environ.get("KEYPAD_SIM", "keypad-sim")
        environment = dict(os.environ if env is None else env)
        command = [program, "--http", "0", "--control", self.socket_path, *args]
        if display is None:
            command.insert(1, "--headless")
        else:
            environment["DISPLAY"] = display
            environment.pop("QT_QPA_PLATFORM", None)
        self.stderr = open(os.path.join(self.dir, "stderr"), "w+b")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=self.stderr, env=environment)
        self.line = None
        self.url = None
        while self.url is None:
            text = self.process.stdout.readline().decode()
            if not text:
                raise RuntimeError("keypad-sim ended before it was ready: " + self.said())
            word, _, rest = text.strip().partition(" ")
            if word == "http":
                self.url = rest
            elif not rest:
                self.line = word

    def said(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")

    def ask(self, **request):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(DEADLINE)
            s.connect(self.socket_path)
            s.sendall(json.dumps(request).encode() + b"\n")
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        return json.loads(answer)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(DEADLINE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def start_sim():
    started = []

    def start(*args, **kw):
        sim = Sim(args, **kw)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.close()


@pytest.fixture
def sim(start_sim):
    return start_sim("--virtual")


@pytest.fixture
def host(sim):
    with serial.Serial(sim.line, 2400, timeout=DEADLINE) as line:
        yield line


@pytest.fixture(scope="module")
def browser():
    options = webdriver.ChromeOptions()
    profile = tempfile.mkdtemp(prefix="keypad-chromium-")
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                 "--window-size=1200,900", "--force-device-scale-factor=1"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses root
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                              options=options)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def until(driver, condition, timeout=DEADLINE):
    return WebDriverWait(driver, timeout, poll_frequency=0.05).until(lambda d: condition())


def open_page(driver, sim):
    driver.get(sim.url)
    until(driver, lambda: driver.find_element("id", "connection").text == "connected")


def wait_state(sim, condition, timeout=DEADLINE):
    deadline = time.monotonic() + timeout
    while True:
        state = sim.ask(cmd="state")
        if condition(state) or time.monotonic() > deadline:
            return state
        time.sleep(0.05)


class Pixels:
    """A picture's pixels as (r, g, b), from any format ImageMagick reads."""

    def __init__(self, picture, crop=None):
        command = ["convert", "-", *(["-crop", crop, "+repage"] if crop else []), "ppm:-"]
        ppm = subprocess.run(command, input=picture, stdout=subprocess.PIPE, check=True).stdout
        fields = ppm.split(maxsplit=4)
        assert fields[0] == b"P6" and fields[3] == b"255"
        self.width, self.height = int(fields[1]), int(fields[2])
        self.data = fields[4]

    def __getitem__(self, xy):
        x, y = xy
        i = 3 * (y * self.width + x)
        return tuple(self.data[i:i + 3])

    def area(self, rect):
        x, y, w, h = rect
        return [self[x + i, y + j] for j in range(h) for i in range(w)]


def page_panel(driver):
    return Pixels(driver.find_element("id", "form1").screenshot_as_png)


def layout(driver):
    return json.loads(driver.find_element("id", "layout").get_attribute("textContent"))
