# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
"""A pytest plugin for testing a host against keypad-sim.

Installed (the wheel, or the Debian package), pytest loads it by itself
through its ``pytest11`` entry point; from a source tree on PYTHONPATH,
``pytest_plugins = ["keypad_sim.pytest_plugin"]`` in a conftest.py loads it.

Then a test that takes ``keypad`` gets a running Simulator: one for the
whole session, reset before each test, so that nothing a test leaves on the
panel or the line (text, lamps, an error box, faults, bytes in flight) meets
the next one. Options:

    --keypad-sim PATH    the program (else $KEYPAD_SIM, else keypad-sim on PATH)
    --keypad-line LINE   virtual (the default), tcp, rfc2217 or a device path
    --keypad-url URLS    simulators already running elsewhere, by their control
                         channels (tcp://HOST:PORT,...; or @FILE, one a line):
                         the session gets the first; under pytest-xdist,
                         worker N gets the Nth, so each has one of its own
    --keypad-token-file FILE   their token, where they want one

A conftest may override the ``keypad_sim_args`` fixture to start it with
more options (["--pace"], say). The host opens ``keypad.url``.
"""

import pytest

from .simulator import LINES, Simulator

# The plugin's word when there are fewer simulators than workers.
TOO_FEW = "--keypad-url names {urls} simulator(s) for {workers} pytest-xdist workers: one each is needed"


def pytest_addoption(parser):
    group = parser.getgroup("keypad-sim")
    group.addoption("--keypad-sim", metavar="PATH", default=None,
                    help="the keypad-sim program to test against (default: $KEYPAD_SIM, else keypad-sim on PATH)")
    group.addoption("--keypad-line", metavar="LINE", default="virtual",
                    help=f"the line the host gets: {', '.join(LINES)} or a serial device's path (default: virtual)")
    group.addoption("--keypad-url", metavar="URLS", default=None,
                    help="simulators running elsewhere, by control channel: tcp://HOST:PORT[,...] or @FILE of "
                         "them, one a line; each pytest-xdist worker takes its own (worker N the Nth)")
    group.addoption("--keypad-token-file", metavar="FILE", default=None,
                    help="the file holding the token the --keypad-url simulators want")


def keypad_urls(config):
    """The --keypad-url simulators' control URLs, in order; [] without it."""
    given = config.getoption("--keypad-url")
    if not given:
        return []
    if given.startswith("@"):
        with open(given[1:], encoding="utf-8") as f:
            urls = [line.strip() for line in f if line.strip() and not line.lstrip().startswith("#")]
    else:
        urls = [url.strip() for url in given.split(",") if url.strip()]
    if not urls:
        raise pytest.UsageError(f"--keypad-url {given}: no URL")
    return urls


def pytest_configure(config):
    # On the controller, as soon as it knows how many workers it starts.
    urls = keypad_urls(config)
    workers = getattr(config.option, "numprocesses", None)
    if urls and isinstance(workers, int) and workers > len(urls):
        raise pytest.UsageError(TOO_FEW.format(urls=len(urls), workers=workers))


@pytest.fixture(scope="session")
def keypad_sim_args():
    """More options for the simulator; none by default."""
    return []


@pytest.fixture(scope="session")
def keypad_session(request, keypad_sim_args):
    """The session's one simulator, as it is: not reset."""
    config = request.config
    urls = keypad_urls(config)
    if urls:
        worker = getattr(config, "workerinput", None)
        index, workers = (0, 1) if worker is None else (int(worker["workerid"][2:]), worker["workercount"])
        if workers > len(urls):
            pytest.exit(TOO_FEW.format(urls=len(urls), workers=workers), returncode=4)
        with Simulator.connect(urls[index], token_file=config.getoption("--keypad-token-file")) as simulator:
            yield simulator
        return
    with Simulator(program=config.getoption("--keypad-sim"), args=keypad_sim_args,
                   line=config.getoption("--keypad-line")) as simulator:
        yield simulator


@pytest.fixture
def keypad(keypad_session):
    """The session's simulator, reset to a fresh start for this test."""
    keypad_session.reset()
    return keypad_session
