#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
# Builds the service image: the headless simulator and its entry point, the
# shared libraries they load (as this Debian machine has them), a passwd
# entry for the user it runs as, and nothing else. No registry is asked for a
# base image: the root is assembled here and given to podman build FROM
# scratch.
#
#   tools/image.sh BUILD_DIR [TAG]     TAG defaults to localhost/keypad-sim:VERSION
#
# BUILD_DIR is a configured and built tree (the programs keypad-sim,
# keypad-sim-entry and keypad-ctl in it). Prints the image's tag on the last line.
set -euo pipefail

build=${1:?usage: tools/image.sh BUILD_DIR [TAG]}
build=$(cd "$build" && pwd)
program=$build/src/keypad-sim
entry=$build/tools/keypad-sim-entry
ctl=$build/tools/keypad-ctl
for f in "$program" "$entry" "$ctl"; do
  [ -x "$f" ] || { echo "image.sh: $f is not built" >&2; exit 1; }
done
version=$("$program" --version | awk '{print $2}')
tag=${2:-localhost/keypad-sim:$version}
command -v podman >/dev/null || { echo "image.sh: podman is not installed" >&2; exit 1; }

# The user the simulator runs as: no login, no home, not root.
uid=10001

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/usr/bin" "$root/etc" "$root/tmp"
chmod 1777 "$root/tmp"
install -m 0755 -s "$program" "$root/usr/bin/keypad-sim"
install -m 0755 -s "$entry" "$root/usr/bin/keypad-sim-entry"
install -m 0755 -s "$ctl" "$root/usr/bin/keypad-ctl"

# Every library as ldd resolves it here, at the path the loader looks for it
# (the loader itself included), as a plain file.
copy_libraries() { # ELF...
  ldd "$@" | awk '/=> \// {print $3} /^\t\/[^ ]+ \(/ {print $1}' | sort -u | while read -r lib; do
    [ -e "$root$lib" ] && continue
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
    strip --strip-unneeded "$root$lib" 2>/dev/null || true
  done
}
copy_libraries "$program" "$entry" "$ctl"

cat >"$root/etc/passwd" <<EOF
root:x:0:0:root:/nonexistent:/nonexistent
keypad:x:$uid:$uid:keypad-sim:/nonexistent:/nonexistent
EOF
cat >"$root/etc/group" <<EOF
root:x:0:
keypad:x:$uid:
EOF

# The line on RFC 2217 at 2217 unless KEYPAD_LINE says otherwise; the control
# channel on a Unix socket that only the container reaches (keypad-ctl
# /tmp/keypad.sock ... through exec); /tmp is the one place written, a
# tmpfs or an emptyDir under a read-only root.
cat >"$work/Containerfile" <<EOF
FROM scratch
COPY root/ /
USER $uid:$uid
ENV KEYPAD_LINE=rfc2217:0.0.0.0:2217 KEYPAD_CONTROL=/tmp/keypad.sock
EXPOSE 2217/tcp
STOPSIGNAL SIGTERM
HEALTHCHECK --interval=10s --timeout=2s --start-period=1s --retries=3 CMD ["/usr/bin/keypad-sim-entry", "--health"]
LABEL org.opencontainers.image.title="keypad-sim" org.opencontainers.image.version="$version"
ENTRYPOINT ["/usr/bin/keypad-sim-entry"]
EOF
# docker format: the OCI format has no place for the health check.
podman build --quiet --format docker --network none -t "$tag" -f "$work/Containerfile" "$work" >/dev/null
echo "$tag"
