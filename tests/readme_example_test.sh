#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
# The README's Python examples, run as written against the built simulator,
# under Debian's Python (pyserial and pytest are among the test packages): a
# block whose first line names a file (# conftest.py) is that file of a
# pytest suite, run by pytest with the Python module from the source tree;
# the other blocks are one script, run as it is.
set -euo pipefail
readme=$(realpath "$1")
bindir=$(realpath "$2")
python_dir=$(realpath "$3")
python=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/suite"
awk -v dir="$work" '
  /^```python$/ { on = 1; file = ""; next }
  /^```$/ { on = 0; next }
  on && file == "" { file = ($0 ~ /^# [A-Za-z0-9_]+\.py$/) ? dir "/suite/" $2 : dir "/example.py" }
  on { print > file }
' "$readme"
[ -s "$work/example.py" ] || { echo "no Python example script in the README"; exit 1; }
ls "$work"/suite/*.py >/dev/null 2>&1 || { echo "no pytest example in the README"; exit 1; }
cd "$work"
PATH="$bindir:$PATH" PYTHONDONTWRITEBYTECODE=1 timeout 60 "$python" "$work/example.py"
cd "$work/suite"
PATH="$bindir:$PATH" PYTHONPATH="$python_dir" PYTHONDONTWRITEBYTECODE=1 \
  timeout 120 "$python" -m pytest -q -p no:cacheprovider -p keypad_sim.pytest_plugin
echo "README example ok"
