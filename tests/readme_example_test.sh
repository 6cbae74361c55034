#!/usr/bin/env bash
# The README's Python examples, run as written against the built simulator,
# under Debian's Python (pyserial is among the test packages).
set -euo pipefail
readme=$1
bindir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk '/^```python$/ {on=1; next} /^```$/ {on=0} on' "$readme" >"$work/example.py"
[ -s "$work/example.py" ] || { echo "no Python example in the README"; exit 1; }
PATH="$bindir:$PATH" timeout 60 /usr/bin/python3 "$work/example.py"
echo "README example ok"
