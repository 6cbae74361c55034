#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
# Where a request's CPU goes at a thousand, by the scheduler's samples: N
# floors on TCP and N of each given simulator build on RFC 2217 ports, polled
# in turns of a second by poll_load, while perf samples every core on the
# CPU clock. Prints each group's round trips, then each program's samples in
# user space and in the kernel (0.5 ms each). Two builds of keypad-simd
# compared this way differ by their own CPU to a fraction of a microsecond a
# request, where their round-trip medians are a microsecond apart at best.
#
#   bench/thousand_samples.sh BUILD_DIR N SECONDS SIMULATOR...
#
# The simulators are told apart by their first 15 characters (perf's comm):
# copy the builds to distinct names first. Needs perf (linux-perf), and
# descriptors for 2 x N x (builds + 1).
set -euo pipefail
build=$1 n=$2 seconds=$3
shift 3
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
for i in $(seq "$n"); do
  "$build/bench/floor" --tcp >"$work/f$i" 2>/dev/null & pids+=($!)
  g=0
  for sim in "$@"; do
    g=$((g + 1))
    "$sim" --rfc2217 0 >"$work/g${g}_$i" 2>/dev/null & pids+=($!)
  done
done
ready() { for f in "$work"/f* "$work"/g*; do [ -s "$f" ] || return 1; done; }
for _ in $(seq 300); do ready && break; sleep 0.1; done
{
  for i in $(seq "$n"); do head -1 "$work/f$i"; done
  for g in $(seq $#); do echo; for i in $(seq "$n"); do head -1 "$work/g${g}_$i"; done; done
} >"$work/targets"
"$build/bench/poll_load" --seconds "$seconds" --turn-ms 1000 <"$work/targets" >"$work/out" &
load=$!
sleep 2
perf record -q -e cpu-clock -F 2000 -a -o "$work/perf.data" -- sleep $((seconds * ($# + 1) - 4)) 2>/dev/null
wait "$load"
paste <(echo floor; printf '%s\n' "$@") <(sed 's/ max_us.*//; s/targets=.*unanswered/unanswered/' "$work/out")
perf report -i "$work/perf.data" -n --sort comm,dso --stdio 2>/dev/null |
  awk '/^ +[0-9.]+%/ { where = ($4 ~ /kernel/) ? "kernel" : "user"; samples[$3 " " where] += $2 }
       END { for (k in samples) print k, samples[k] }' | sort
