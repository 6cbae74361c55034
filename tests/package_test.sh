#!/usr/bin/env bash
# The .deb that CPack makes: its contents, its desktop entry, and that the
# program it installs runs. As root it is installed for real and removed
# again; otherwise it is unpacked and run from there.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$work" >/dev/null
deb=$(ls "$work"/keypad-sim_*.deb)
contents=$(dpkg-deb -c "$deb")
for f in usr/bin/keypad-sim usr/bin/keypad-host-demo usr/share/applications/keypad-sim.desktop \
         usr/share/icons/hicolor/scalable/apps/keypad-sim.svg; do
  grep -q "\./$f\$" <<<"$contents" || { echo "missing from the package: $f"; exit 1; }
done
dpkg-deb -f "$deb" Depends | grep -q libqt6serialport6 || { echo "no dependency on the Qt serial port library"; exit 1; }
dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/keypad-sim.desktop"

if [ "$(id -u)" -eq 0 ] && ! dpkg -s keypad-sim >/dev/null 2>&1; then
  dpkg -i "$deb" >/dev/null
  trap 'dpkg -r keypad-sim >/dev/null; rm -rf "$work"' EXIT
  bin=/usr/bin/keypad-sim
else
  bin="$work/root/usr/bin/keypad-sim"
fi
version=$("$bin" --version)
[ "$version" = "keypad-sim $2" ] || { echo "unexpected version: $version"; exit 1; }
# It serves a host from where it was installed.
path_file="$work/path"
QT_QPA_PLATFORM=offscreen "$bin" --virtual >"$path_file" 2>/dev/null &
pid=$!
for _ in $(seq 100); do [ -s "$path_file" ] && break; sleep 0.1; done
line=$(head -n 1 "$path_file")
exec 3<>"$line"
printf '$NOP' >&3
reply=$(timeout 5 dd bs=3 count=1 <&3 2>/dev/null)
exec 3>&-
kill "$pid"; wait "$pid" || true
[ "$reply" = '$OK' ] || { echo "the installed program did not answer: '$reply'"; exit 1; }
echo "package ok"
