#!/usr/bin/env bash
# One entry point for a fresh Debian machine: installs what is missing, builds,
# then either starts the simulator or runs the whole test suite.
#
#   tools/setup.sh run [simulator arguments...]
#   tools/setup.sh test
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mode=${1:-}
[ $# -gt 0 ] && shift

packages=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-serialport-dev libgl-dev
          fonts-dejavu-core)
test_packages=(libbenchmark-dev xvfb xauth xdotool x11-utils imagemagick)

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

build() { # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S "$here" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

if [ "$mode" = run ]; then
  build "$here/build" -DBUILD_TESTING=OFF -DKEYPAD_BENCHMARKS=OFF
  exec "$here/build/src/keypad-sim" "$@"
fi

# CI treats every warning as an error; a developer's newer compiler need not.
werror=OFF
[ -n "${CI:-}" ] && werror=ON

echo "== build and test"
build "$here/build" -DKEYPAD_WERROR=$werror
ctest --test-dir "$here/build" --output-on-failure -j "$jobs"

echo "== again under AddressSanitizer and UndefinedBehaviorSanitizer"
build "$here/build-asan" -DKEYPAD_WERROR=$werror -DKEYPAD_SANITIZE=ON -DKEYPAD_BENCHMARKS=OFF \
  -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$here/build-asan" --output-on-failure -j "$jobs"
