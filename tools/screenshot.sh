#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
# Takes the README's picture of the window: the simulator under a private
# Xvfb on a virtual line, some text and both lamps lit by a host, the window
# cut out of the screen. Needs xvfb and imagemagick.
#
#   tools/screenshot.sh [BUILD_DIR] [OUTPUT.png]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build}
output=${2:-$here/docs/screenshot.png}
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT

exec 4>"$work/display"
Xvfb -displayfd 4 -screen 0 640x480x24 -nolisten tcp 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n 1 "$work/display")"
unset QT_QPA_PLATFORM

"$build/src/keypad-sim" --virtual >"$work/path" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/path" ] && break; sleep 0.1; done
line=$(head -n 1 "$work/path")
sleep 1
printf 'HELLO FROM HOST!$L21$L11' >"$line"
sleep 0.5
# No window manager: the window sits at its stored place with no frame.
import -window root -crop 200x274+235+194 +repage "$output"
echo "$output"
