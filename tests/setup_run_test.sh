#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
# A fresh copy of the tree (the files git knows, as they are now, with no
# build in it): `tools/setup.sh run` builds it and starts the simulator
# (headless on a virtual line, ended once it is ready), and then
# `cmake --install build` installs every program, page and completion.
set -euo pipefail
source=$1
scratch=$2 # where the copy is built: under the build, for the compiler cache
mkdir -p "$scratch"
work=$(mktemp -d -p "$scratch")
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir "$work/tree"
git -C "$source" ls-files -z --cached --others --exclude-standard |
  (cd "$source" && tar --null --files-from=- --ignore-failed-read -cf -) | tar -C "$work/tree" -xf -
[ ! -e "$work/tree/build" ] || fail "the copy has a build directory"

KEYPAD_JOBS=${KEYPAD_JOBS:-6} bash "$work/tree/tools/setup.sh" run --headless --virtual >"$work/out" 2>"$work/err" &
pid=$!
line=""
for _ in $(seq 1200); do # the build of every program first: up to 20 minutes
  line=$(grep -m1 '^/dev/pts/' "$work/out" || true)
  [ -n "$line" ] && break
  kill -0 "$pid" 2>/dev/null || { tail -n 30 "$work/out" "$work/err"; fail "setup.sh run ended before the simulator was ready"; }
  sleep 1
done
[ -n "$line" ] || { tail -n 30 "$work/out" "$work/err"; fail "no virtual line within 20 minutes"; }
[ -c "$line" ] || fail "the simulator's line $line is no device"
kill "$pid"
wait "$pid" || true
pid=""

prefix="$work/prefix"
cmake --install "$work/tree/build" --prefix "$prefix" >"$work/install" 2>&1 || { cat "$work/install"; fail "cmake --install failed"; }
for f in bin/keypad-sim bin/keypad-ctl bin/keypad-host-demo share/man/man1/keypad-sim.1.gz share/man/man1/keypad-ctl.1.gz \
         share/man/man1/keypad-host-demo.1.gz share/man/man7/keypad-control.7.gz \
         share/bash-completion/completions/keypad-ctl; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
"$prefix/bin/keypad-ctl" --version | grep -q '^keypad-ctl ' || fail "the installed keypad-ctl does not run"
echo "setup.sh run and cmake --install ok"
