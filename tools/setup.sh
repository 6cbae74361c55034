#!/usr/bin/env bash
# One entry point for a fresh Debian machine: installs what is missing, builds,
# then either starts the simulator or runs the whole test suite.
#
#   tools/setup.sh run                  the simulator on a virtual line, with the demo host
#   tools/setup.sh run [ARGUMENTS...]   the simulator with these arguments (a port, ...)
#   tools/setup.sh test                 the whole test suite
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mode=${1:-}
[ $# -gt 0 ] && shift

packages=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-serialport-dev libgl-dev
          fonts-dejavu-core)
test_packages=(clang libclang-rt-dev libbenchmark-dev python3 openbox xvfb xauth xdotool x11-utils imagemagick dpkg-dev file
               desktop-file-utils)

case "$mode" in
  run) ;;
  test) packages+=("${test_packages[@]}") ;;
  *) echo "usage: $0 run [simulator arguments...] | $0 test" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)

configure() { # DIR [cmake options...]
  local dir=$1; shift
  cmake -S "$here" -B "$dir" -G Ninja "$@" >/dev/null
}

if [ "$mode" = run ]; then
  configure "$here/build"
  cmake --build "$here/build" -j "$jobs" --target keypad-sim keypad-host-demo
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

echo "== build and test"
configure "$here/build" -DKEYPAD_WERROR=$werror
cmake --build "$here/build" -j "$jobs"
ctest --test-dir "$here/build" --output-on-failure -j "$jobs"

echo "== the panel engine, the fault plan and the network line's protocol under libFuzzer, from their seed corpora"
configure "$here/build-fuzz" -DKEYPAD_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
cmake --build "$here/build-fuzz" -j "$jobs"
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
configure "$here/build-asan" -DKEYPAD_WERROR=$werror -DKEYPAD_SANITIZE=ON -DKEYPAD_BENCHMARKS=OFF \
  -DCMAKE_BUILD_TYPE=Debug
cmake --build "$here/build-asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions="$here/tests/lsan.supp" \
  UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$here/build-asan" --output-on-failure -j "$jobs"
