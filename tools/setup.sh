#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
# One entry point for a fresh Debian machine: installs what is missing, builds,
# then either starts the simulator or runs the whole test suite.
#
#   tools/setup.sh run                  the simulator on a virtual line, with the demo host
#   tools/setup.sh run [ARGUMENTS...]   the simulator with these arguments (a port, ...)
#   tools/setup.sh test                 the whole test suite
#   tools/setup.sh test quick           build, and only the fast tests (labels unit, process)
#
# The builds are CMakePresets.json's: build (default), build-fuzz, build-asan.
# Tests that change the machine run only with KEYPAD_TEST_SYSTEM=1 (CI sets it).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mode=${1:-}
[ $# -gt 0 ] && shift

packages=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-serialport-dev qt6-httpserver-dev qt6-websockets-dev
          libgl-dev fonts-dejavu-core)
test_packages=(clang clang-tidy libclang-rt-dev libbenchmark-dev python3 python3-serial python3-pytest
               python3-pip python3-setuptools python3-wheel python3-venv openbox xvfb xauth xdotool x11-utils imagemagick dpkg-dev file
               desktop-file-utils groff-base man-db lintian socat bash-completion podman catatonit runc
               chromium chromium-driver python3-selenium)

quick=""
case "$mode" in
  run) ;;
  test)
    packages+=("${test_packages[@]}")
    case "${1:-}" in
      "") ;;
      quick) quick=1 ;;
      *) echo "usage: $0 test [quick]" >&2; exit 2 ;;
    esac ;;
  *) echo "usage: $0 run [simulator arguments...] | $0 test [quick]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Another apt-get or dpkg (an unattended upgrade, a second set-up) may hold
# the package locks: wait for them a bounded time (KEYPAD_APT_LOCK_WAIT
# seconds), then fail with apt's own message.
lock_wait=${KEYPAD_APT_LOCK_WAIT:-300}
apt_get() {
  local deadline=$((SECONDS + lock_wait)) err
  err=$(mktemp)
  until DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@" 2>"$err"; do
    if ! grep -qE 'Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock' "$err" \
       || [ "$SECONDS" -ge "$deadline" ]; then
      cat "$err" >&2
      rm -f "$err"
      return 1
    fi
    echo "Waiting for another package manager to finish ($((deadline - SECONDS)) s at most)" >&2
    sleep 5
  done
  cat "$err" >&2
  rm -f "$err"
}
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  apt_get update -q
  apt_get install -y -q --no-install-recommends "${missing[@]}"
fi

# KEYPAD_JOBS: build jobs, for a machine shared with others.
jobs=${KEYPAD_JOBS:-$(nproc)}

# cmake, ctest: with the presets, which are read from the source tree.
in_tree() { (cd "$here" && "$@"); }
configure() { # PRESET [cmake options...]
  local preset=$1; shift
  in_tree cmake --preset "$preset" "$@" >/dev/null
}

if [ "$mode" = run ]; then
  configure default
  # Every program and what installs with them, so that `cmake --install build` works.
  cmake --build "$here/build" -j "$jobs" --target installable
  sim="$here/build/src/keypad-sim"
  [ $# -gt 0 ] && exec "$sim" "$@"
  if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
    echo "No desktop display here (DISPLAY is not set): the simulator is a window and needs one." >&2
    echo "Run this from a desktop session, or see the README for running it headless." >&2
    exit 1
  fi
  # The simulator on a virtual line, and the demo host on the other end.
  out=$(mktemp)
  "$sim" --virtual >"$out" &
  sim_pid=$!
  trap 'kill "$sim_pid" ${demo_pid:+"$demo_pid"} 2>/dev/null; rm -f "$out"' EXIT
  trap 'exit 130' INT TERM
  path=""
  for _ in $(seq 100); do
    path=$(head -n 1 "$out")
    [ -n "$path" ] && break
    kill -0 "$sim_pid" 2>/dev/null || exit 1
    sleep 0.1
  done
  [ -n "$path" ] || { echo "The simulator did not start." >&2; exit 1; }
  echo "Virtual line: $path (close the window to stop)"
  "$here/build/tools/keypad-host-demo" "$path" &
  demo_pid=$!
  wait "$sim_pid"
  exit 0
fi

# CI treats every warning as an error; a developer's newer compiler need not.
werror=OFF
[ -n "${CI:-}" ] && werror=ON

echo "== build and test${quick:+ (quick: labels unit and process only)}"
configure default -DKEYPAD_WERROR=$werror
in_tree cmake --build --preset default -j "$jobs"
if [ -n "$quick" ]; then
  in_tree ctest --preset quick -j "$jobs"
  exit 0
fi
in_tree ctest --preset default -j "$jobs"

echo "== the panel engine, the fault plan and the network line's protocol under libFuzzer, from their seed corpora"
configure fuzz
in_tree cmake --build --preset fuzz -j "$jobs"
fuzz_dir=$(mktemp -d)
trap 'rm -rf "$fuzz_dir"' EXIT
# One time budget, shared by the targets: TARGET:SEED_CORPUS
targets=(fuzz_engine:corpus fuzz_faultplan:corpus_faultplan fuzz_rfc2217:corpus_rfc2217)
fuzz_seconds=$(( ${KEYPAD_FUZZ_SECONDS:-60} / ${#targets[@]} ))
[ "$fuzz_seconds" -ge 1 ] || fuzz_seconds=1
for entry in "${targets[@]}"; do
  target=${entry%%:*}
  mkdir "$fuzz_dir/$target"
  if ! "$here/build-fuzz/fuzz/$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
       -artifact_prefix="$fuzz_dir/$target-" "$fuzz_dir/$target" "$here/fuzz/${entry#*:}" \
       >"$fuzz_dir/$target.log" 2>&1; then
    tail -n 40 "$fuzz_dir/$target.log"
    for f in "$fuzz_dir/$target"-crash-* "$fuzz_dir/$target"-leak-* "$fuzz_dir/$target"-timeout-*; do
      [ -e "$f" ] && { echo "failing input $(basename "$f"):"; od -A x -t x1z "$f"; }
    done
    exit 1
  fi
  echo "$target:"
  grep -E 'stat::(number_of_executed_units|new_units_added)' "$fuzz_dir/$target.log"
done

echo "== again under AddressSanitizer and UndefinedBehaviorSanitizer"
configure asan -DKEYPAD_WERROR=$werror
in_tree cmake --build --preset asan -j "$jobs"
in_tree ctest --preset asan -j "$jobs"
