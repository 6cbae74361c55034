#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
# The service image's figures: its size, start to ready (podman run until
# the line's port takes a connection, as a readiness probe does), and the
# simulator's resident memory in each container, idle.
#
#   bench/image_bench.sh BUILD_DIR [RUNS]
#
# Runs podman with the same machine options as tests/image_test.sh (runc on a
# hybrid cgroup set-up, limits within this process's own).
set -euo pipefail
build=$1
runs=${2:-10}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
tag=localhost/keypad-sim-bench:$$
trap 'podman rm -f -t 0 $(podman ps -aq --filter name=keypad-bench-$$) >/dev/null 2>&1; podman rmi -f "$tag" >/dev/null 2>&1; rm -rf "$work"' EXIT
{
  echo "[containers]"
  echo 'default_ulimits = ["nofile=4096:4096", "nproc=4096:4096"]'
  if [ -n "$(cat /sys/fs/cgroup/unified/cgroup.controllers 2>/dev/null)" ] && [ ! -f /sys/fs/cgroup/cgroup.controllers ]; then
    printf '[engine]\nruntime = "runc"\n'
  fi
} >"$work/containers.conf"
export CONTAINERS_CONF=$work/containers.conf
bash "$here/tools/image.sh" "$build" "$tag" >/dev/null
echo "image size: $(podman image inspect "$tag" --format '{{.Size}}' | awk '{printf "%.1f MB", $1 / 1e6}')"
for i in $(seq "$runs"); do
  /usr/bin/python3 - "$tag" "keypad-bench-$$-$i" <<'PY'
import socket, subprocess, sys, time
tag, name = sys.argv[1:3]
start = time.monotonic()
subprocess.run(["podman", "run", "-d", "--read-only", "--name", name, tag], check=True,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
ip = subprocess.run(["podman", "inspect", name, "--format", "{{.NetworkSettings.IPAddress}}"], check=True,
                    capture_output=True, text=True).stdout.strip()
while True:
    try:
        socket.create_connection((ip, 2217), timeout=1).close()
        break
    except OSError:
        time.sleep(0.002)
print(f"{(time.monotonic() - start) * 1000:.0f}")
PY
done >"$work/ready"
sort -n "$work/ready" | awk '{a[NR]=$1} END {printf "start to ready (podman run included), ms: median %d, min %d, max %d over %d\n", a[int((NR+1)/2)], a[1], a[NR], NR}'
# Resident (shared pages in every process) and proportional (shared pages
# divided among their users; the containers share the image's files, so
# their page cache too): what each container's simulator adds to the node.
memory() { # FIELD
  for c in $(podman ps -q --filter name=keypad-bench-$$); do
    awk -v f="$1:" '$1 == f {print $2}' "/proc/$(podman inspect "$c" --format '{{.State.Pid}}')/smaps_rollup"
  done | sort -n | awk '{a[NR]=$1} END {printf "median %d KiB, max %d KiB", a[int((NR+1)/2)], a[NR]}'
}
echo "simulator idle in each of $runs containers: resident $(memory Rss); proportional $(memory Pss)"
