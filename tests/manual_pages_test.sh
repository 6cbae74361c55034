#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
# The manual pages as built: each renders with no warning from groff (-ww,
# every warning) nor from man, and each program's page names every option
# of its --help (and keypad-ctl's every request), so the two cannot drift.
set -euo pipefail
mandir=$1 # the build's packaging/man
declare -A program_file=([keypad-sim]=$2 [keypad-ctl]=$3 [keypad-host-demo]=$4)
status=0
fail() { echo "FAIL: $*"; status=1; }

pages=(keypad-sim.1 keypad-ctl.1 keypad-host-demo.1 keypad-control.7)
for page in "${pages[@]}"; do
  file="$mandir/$page"
  [ -s "$file" ] || { fail "no page $file"; continue; }
  warnings=$(groff -ww -man -t -z "$file" 2>&1) || fail "groff cannot render $page"
  [ -z "$warnings" ] || fail "groff warns about $page: $warnings"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$file" 2>&1 >/dev/null) \
    || fail "man cannot read $page"
  [ -z "$warnings" ] || fail "man warns about $page: $warnings"
done

# The page as text, one option to a search: hyphens as plain ones, no
# hyphenation or adjustment that could split a name.
text_of() { groff -man -t -Tascii -rLL=2000n -rHY=0 -P-cbou "$1" 2>/dev/null | tr -s ' \n' ' '; }

# Every --option (and -x) at the start of a line of the program's --help.
options_of() {
  QT_QPA_PLATFORM=offscreen "${program_file[$1]}" --help |
    grep -oE '^ {2}(-[a-zA-Z], )?--[a-z0-9-]+' | grep -oE -- '-[a-zA-Z]\b|--[a-z0-9-]+' | sort -u
}

for program in keypad-sim keypad-ctl keypad-host-demo; do
  text=$(text_of "$mandir/$program.1")
  options=$(options_of "$program")
  [ -n "$options" ] || fail "no options read from $program --help"
  for option in $options; do
    grep -qF -- "$option" <<<"$text" || fail "$program.1 does not name $option of $program --help"
  done
done

# keypad-ctl's requests: the first word of each line under "Requests:".
text=$(text_of "$mandir/keypad-ctl.1")
requests=$("${program_file[keypad-ctl]}" --help | sed -n '/^Requests:/,/^$/p' | grep -oE '^  [a-z]+( [a-z]+)?' | sort -u)
[ -n "$requests" ] || fail "no requests read from keypad-ctl --help"
while read -r request; do
  grep -qF -- "$request" <<<"$text" || fail "keypad-ctl.1 does not name the request \"$request\""
done <<<"$requests"

[ "$status" = 0 ] && echo "manual pages ok"
exit "$status"
