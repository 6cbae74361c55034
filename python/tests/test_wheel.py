# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
"""The wheel the build makes, as a user of another Python installs it: into a
fresh venv with no network, and into one with pytest, where its entry point
gives a suite without a conftest.py the keypad fixture and its options."""
import os
import subprocess
import sys

import pytest

import keypad_sim

WHEEL = os.environ.get("KEYPAD_WHEEL")
pytestmark = pytest.mark.skipif(not WHEEL, reason="no wheel built (KEYPAD_WHEEL is not set)")

SUITE = '''
import importlib.metadata
import os
import sys

import serial


def test_the_plugin_is_the_wheels(keypad, pytestconfig):
    plugin = pytestconfig.pluginmanager.get_plugin("keypad_sim.pytest_plugin")
    assert plugin.__file__.startswith(sys.prefix + os.sep), plugin.__file__
    entry_points = importlib.metadata.entry_points(group="pytest11")
    assert [e.value for e in entry_points if e.name == "keypad_sim.pytest_plugin"] == ["keypad_sim.pytest_plugin"]


def test_a_key_reaches_the_host(keypad):
    with serial.serial_for_url(keypad.url, 2400, timeout=10) as host:
        keypad.press("OK")
        assert host.read(1) == b"\\x0b"
'''


def clean_environment(**more):
    """This environment without the source tree on the path."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON") and k != "VIRTUAL_ENV"}
    return dict(env, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONDONTWRITEBYTECODE="1", **more)


def venv(directory, *options):
    """A venv at directory with the wheel installed, offline; its python."""
    env = clean_environment()
    subprocess.run([sys.executable, "-m", "venv", *options, str(directory)], check=True, env=env)
    python = str(directory / "bin" / "python")
    # Into the venv even where the same version is installed on the system
    # (the package's own test installs it there for a while).
    subprocess.run([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps", "--ignore-installed", WHEEL],
                   check=True, env=env)
    return python


def test_a_fresh_venv_installs_it_offline_and_imports_it(tmp_path, program):
    python = venv(tmp_path / "venv")
    out = subprocess.run(
        [python, "-c", "import sys, keypad_sim\n"
                       "assert sys.prefix != sys.base_prefix\n"
                       "print(keypad_sim.__file__)\n"
                       "with keypad_sim.Simulator() as keypad:\n"
                       "    assert keypad.reset()['display'] == ''\n"],
        check=True, capture_output=True, text=True, cwd=tmp_path, env=clean_environment(KEYPAD_SIM=program))
    assert out.stdout.startswith(str(tmp_path / "venv") + os.sep), out.stdout


@pytest.mark.parametrize("form", ["space", "equals"])
def test_its_entry_point_serves_a_suite_without_a_conftest(tmp_path, program, form):
    # pytest and pyserial from the system; keypad_sim from the wheel alone,
    # the source tree being off the path.
    python = venv(tmp_path / "venv", "--system-site-packages")
    suite = tmp_path / "suite"
    suite.mkdir()
    (suite / "test_host.py").write_text(SUITE)
    given = ["--keypad-sim", program] if form == "space" else [f"--keypad-sim={program}"]
    run = subprocess.run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider", *given, "--keypad-line", "tcp",
                          str(suite)], capture_output=True, text=True, cwd=tmp_path, env=clean_environment())
    assert run.returncode == 0, run.stdout + run.stderr
    assert "2 passed" in run.stdout
    assert not list(suite.glob("conftest.py"))
