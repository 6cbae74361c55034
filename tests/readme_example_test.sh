#!/usr/bin/env bash
# The README's Python example, run as written: each block is the file its
# first line names (# conftest.py), run by pytest against the built
# simulator, with the Python module from the source tree.
set -euo pipefail
readme=$(realpath "$1")
bindir=$(realpath "$2")
python_dir=$(realpath "$3")
python=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk -v dir="$work" '
  /^```python$/ { on = 1; file = ""; next }
  /^```$/ { on = 0; next }
  on && file == "" {
    if ($0 !~ /^# [A-Za-z0-9_]+\.py$/) { print "a Python block that names no file: " $0 > "/dev/stderr"; exit 1 }
    file = dir "/" $2
  }
  on { print > file }
' "$readme"
ls "$work"/*.py >/dev/null 2>&1 || { echo "no Python example in the README"; exit 1; }
cd "$work"
PATH="$bindir:$PATH" PYTHONPATH="$python_dir" PYTHONDONTWRITEBYTECODE=1 \
  timeout 120 "$python" -m pytest -q -p no:cacheprovider
echo "README example ok"
