#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
# The .deb that CPack makes and what `cmake --install` installs: contents,
# manual pages of this version, copyright and changelog, the desktop entry,
# lintian's verdict, and that the program it installs serves a host. With
# KEYPAD_TEST_SYSTEM=1 as root it is installed with dpkg and removed again;
# otherwise it is unpacked and run from there.
set -euo pipefail
build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work" >/dev/null
deb=$(ls "$work"/keypad-sim_*.deb)
programs=(keypad-sim keypad-ctl keypad-host-demo)
files=(usr/share/applications/keypad-sim.desktop usr/share/icons/hicolor/scalable/apps/keypad-sim.svg
       usr/share/doc/keypad-sim/copyright usr/share/doc/keypad-sim/changelog.Debian.gz)
for p in "${programs[@]}"; do files+=("usr/bin/$p" "usr/share/man/man1/$p.1.gz"); done
files+=(usr/share/man/man7/keypad-control.7.gz usr/share/bash-completion/completions/keypad-ctl)
python_dir=usr/lib/python3/dist-packages/keypad_sim
for m in __init__ simulator pytest_plugin; do files+=("$python_dir/$m.py"); done
# With its entry point, for pytest to load the plugin; and the wheel, for a venv.
files+=("usr/lib/python3/dist-packages/keypad_sim-$version.dist-info/entry_points.txt"
        "usr/share/keypad-sim/keypad_sim-$version-py3-none-any.whl")

contents=$(dpkg-deb -c "$deb")
for f in "${files[@]}"; do
  grep -q "\./$f\$" <<<"$contents" || fail "missing from the package: $f"
done
dpkg-deb -f "$deb" Depends | grep -q libqt6serialport6 || fail "no dependency on the Qt serial port library"
dpkg-deb -f "$deb" Depends | grep -qw python3 || fail "no dependency on python3, for the Python module"
[ "$(dpkg-deb -f "$deb" Version)" = "$version-1" ] || fail "package version $(dpkg-deb -f "$deb" Version), not $version-1"
# Lintian finds no error and no warning (its overrides, with their reasons, are in the package).
if ! lintian --fail-on error,warning "$deb" >"$work/lintian" 2>&1; then
  cat "$work/lintian"
  fail "lintian objects to the package"
fi

dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/keypad-sim.desktop"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$work/root/usr/share/doc/keypad-sim/copyright" || fail "the copyright file is not in the machine-readable format"
zcat "$work/root/usr/share/doc/keypad-sim/changelog.Debian.gz" | head -n 1 | grep -q "^keypad-sim ($version-1) " \
  || fail "the changelog's newest entry is not this version"
# Each page names itself and this version, and man reads it without a complaint.
for page in "${programs[@]/%/.1}" keypad-control.7; do
  name=${page%.*} section=${page##*.}
  file="$work/root/usr/share/man/man$section/$page.gz"
  zcat "$file" | grep -q "^\.TH \"\?${name^^}\"\? \"\?$section\"\? .*keypad-sim $version" \
    || fail "$page does not name $name and keypad-sim $version"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null) || fail "man cannot read $page"
  [ -z "$warnings" ] || fail "man warns about $page: $warnings"
done

# `cmake --install` puts the same files in place.
DESTDIR="$work/installed" cmake --install "$build" --prefix /usr >/dev/null
for f in "${files[@]}"; do
  [ -e "$work/installed/$f" ] || fail "not installed by cmake --install: $f"
done
# Under /usr/local, the Python module goes where Debian's Python looks for local ones.
local_site=$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_path("purelib", "posix_local"))')
DESTDIR="$work/local" cmake --install "$build" --prefix /usr/local >/dev/null
[ -e "$work/local$local_site/keypad_sim/simulator.py" ] || fail "cmake --install to /usr/local: no keypad_sim in $local_site"

if [ "${KEYPAD_TEST_SYSTEM:-}" = 1 ] && [ "$(id -u)" -eq 0 ] && ! dpkg -s keypad-sim >/dev/null 2>&1; then
  dpkg -i "$deb" >/dev/null
  trap 'dpkg -r keypad-sim >/dev/null; rm -rf "$work"' EXIT
  bin=/usr/bin/keypad-sim
  [ "$(man -w keypad-sim)" = /usr/share/man/man1/keypad-sim.1.gz ] || fail "man does not find the installed page"
else
  echo "not installed with dpkg (that needs root and KEYPAD_TEST_SYSTEM=1): run from the unpacked package"
  bin="$work/root/usr/bin/keypad-sim"
fi
[ "$("$bin" --version)" = "keypad-sim $version" ] || fail "unexpected version: $("$bin" --version)"
# It serves a host from where it was installed.
path_file="$work/path"
QT_QPA_PLATFORM=offscreen "$bin" --virtual >"$path_file" 2>/dev/null &
pid=$!
for _ in $(seq 100); do [ -s "$path_file" ] && break; sleep 0.1; done
line=$(head -n 1 "$path_file")
exec 3<>"$line"
printf '$NOP' >&3
reply=$(timeout 5 dd bs=3 count=1 <&3 2>/dev/null)
exec 3>&-
kill "$pid"; wait "$pid" || true
[ "$reply" = '$OK' ] || fail "the installed program did not answer: '$reply'"
# The installed Python module runs the installed program, found on PATH: from
# Debian's own Python path when dpkg installed it, else from the unpacked tree.
if [ "$bin" = /usr/bin/keypad-sim ]; then
  site=/usr/lib/python3/dist-packages
  python_env=()
else
  site="$work/root/usr/lib/python3/dist-packages"
  python_env=(PYTHONPATH="$site")
fi
cd "$work"
run_python() { env PATH="$(dirname "$bin"):$PATH" PYTHONDONTWRITEBYTECODE=1 "${python_env[@]}" /usr/bin/python3 "$@"; }
run_python -c '
import sys, keypad_sim
assert keypad_sim.__file__ == sys.argv[1] + "/keypad_sim/__init__.py", keypad_sim.__file__
with keypad_sim.Simulator() as keypad:
    assert keypad.reset()["display"] == ""
' "$site" || fail "the installed Python module cannot drive the installed program"
# And its pytest plugin gives a host's suite the keypad fixture.
mkdir "$work/suite"
cat >"$work/suite/test_installed.py" <<'PY'
import serial


def test_a_key_reaches_the_host(keypad):
    with serial.Serial(keypad.line_path, 2400, timeout=10) as host:
        keypad.press("OK")
        assert host.read(1) == b"\x0b"
        host.write(b"HI")
        assert keypad.wait_display("HI")["display"].endswith("HI")


def test_the_next_test_finds_a_fresh_panel(keypad):
    assert keypad.state()["display"] == ""
PY
# No conftest.py and no -p: the entry point loads it, and the program's path
# may follow its option after a space.
run_python -m pytest -q -p no:cacheprovider --keypad-sim "$bin" "$work/suite" >"$work/pytest" 2>&1 || {
  cat "$work/pytest"
  fail "the installed pytest plugin does not serve a suite"
}
grep -q '^2 passed' "$work/pytest" || { cat "$work/pytest"; fail "the installed plugin's suite did not run both tests"; }
echo "package ok"
