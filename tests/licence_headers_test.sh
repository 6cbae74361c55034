#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
# Every source file says its licence in its first lines, so that a file
# copied out of the tree still carries it.
#   licence_headers_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
missing=0
while IFS= read -r -d '' f; do
  if ! head -n 4 "$f" | grep -q 'SPDX-License-Identifier: MIT'; then
    echo "no SPDX licence header: $f"
    missing=1
  fi
done < <(find src tests bench fuzz tools python CMakeLists.txt \
           \( -name 'build*' -o -name __pycache__ -o -name 'corpus*' \) -prune -o \
           -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.py' -o -name '*.sh' \
                      -o -name CMakeLists.txt \) -print0)
exit $missing
