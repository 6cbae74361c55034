#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
# The service image, built by tools/image.sh from a clean clone of the
# source's committed tree, and run under podman: one container under a
# read-only root as its non-root user, ready by its health check, a pyserial
# host answered over rfc2217://, the environment's values taken as they are,
# SIGTERM ending it cleanly; then the Kubernetes manifests played by podman
# kube play with 20 simulators, each answering its own host and each panel
# its own, and nothing of them left after the teardown.
#
#   image_test.sh SOURCE_DIR PYTHON
#
# It makes images, containers and pods: only as root with
# KEYPAD_TEST_SYSTEM=1.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
python=$2
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

[ "${KEYPAD_TEST_SYSTEM:-}" = 1 ] && [ "$(id -u)" = 0 ] \
  || skip "changes the machine (images, containers, pods): runs only as root with KEYPAD_TEST_SYSTEM=1"
command -v podman >/dev/null || skip "podman is not installed (tools/setup.sh test installs it)"
git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1 || skip "$source_dir is not a git clone"

work=$(mktemp -d)
tag=localhost/keypad-sim-test:$$
one=keypad-image-test-$$
manifest=$work/fleet.yaml
cleanup() {
  podman rm -f -t 0 "$one" >/dev/null 2>&1 || true
  [ -f "$manifest" ] && podman kube down "$manifest" >/dev/null 2>&1 || true
  podman rmi -f "$tag" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# What this machine needs of podman, in a configuration of the test's own
# (CONTAINERS_CONF; podman kube play takes no such options on its command line):
# - crun refuses a hybrid cgroup set-up (version 1 with a controller left on
#   the unified hierarchy); runc runs there.
# - podman raises the open-files and process limits to its defaults, above
#   this process's hard limits where it may not raise them (no
#   CAP_SYS_RESOURCE, as in a container): the limits stay within them.
# - without systemd the health check has no timer: podman healthcheck run
#   runs it, and podman's complaint about the missing timer is no failure.
runtime=""
# (A cgroup file's size says nothing of its contents.)
if [ -n "$(cat /sys/fs/cgroup/unified/cgroup.controllers 2>/dev/null)" ] && [ ! -f /sys/fs/cgroup/cgroup.controllers ]; then
  command -v runc >/dev/null || skip "cgroup v1 with controllers on the unified hierarchy needs runc (not installed)"
  runtime=runc
fi
limit() { local hard; hard=$(ulimit -H "$1"); [ "$hard" = unlimited ] || [ "$hard" -gt 4096 ] && hard=4096; echo "$hard"; }
nofile=$(limit -n)
nproc=$(limit -u)
{
  echo "[containers]"
  echo "default_ulimits = [\"nofile=$nofile:$nofile\", \"nproc=$nproc:$nproc\"]"
  [ -n "$runtime" ] && printf '[engine]\nruntime = "%s"\n' "$runtime"
} >"$work/containers.conf"
export CONTAINERS_CONF=$work/containers.conf
# Runs podman, its complaint about the missing timer left out of what it says.
pm() { local out; out=$(podman "$@" 2>&1) || { printf '%s\n' "$out" | grep -v systemd >&2; return 1; }; }

# A clean clone of what is committed, built with only what the image needs.
git clone -q "$source_dir" "$work/src"
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DKEYPAD_BENCHMARKS=OFF >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$work/build" -j6 --target keypad-sim keypad-sim-entry keypad-ctl >"$work/build.log" 2>&1 \
  || { tail -30 "$work/build.log"; fail "build"; }
built=$(bash "$work/src/tools/image.sh" "$work/build" "$tag" | tail -1)
[ "$built" = "$tag" ] || fail "image.sh named $built, not $tag"

# --- one container ---------------------------------------------------------
# The seed is given as text a shell would run: it must arrive as it is.
pm run -d --name "$one" --read-only -p 127.0.0.1::2217 -e KEYPAD_SEED=42 "$tag" || fail "podman run"
ready=""
for _ in $(seq 100); do
  if podman healthcheck run "$one" >/dev/null 2>&1; then ready=1; break; fi
  sleep 0.1
done
[ -n "$ready" ] || { podman logs "$one"; fail "the container did not become healthy within 10 s"; }
[ "$(podman inspect "$one" --format '{{.HostConfig.ReadonlyRootfs}}')" = true ] || fail "the root is not read-only"
user=$(podman top "$one" user,pid,args | awk 'NR > 1 && $2 == 1 {print $1}')
[ "$user" = keypad ] || fail "PID 1 runs as '$user', not as the image's own user keypad"
podman top "$one" pid,args | awk 'NR > 1 && $1 == 1' | grep -q '/usr/bin/keypad-sim --headless' \
  || fail "PID 1 is not the simulator: $(podman top "$one" pid,args)"
ctl() { podman exec "$one" /usr/bin/keypad-ctl /tmp/keypad.sock "$@"; }
ctl state | grep -q '"seed":42' || fail "KEYPAD_SEED did not reach the simulator"
port=$(podman port "$one" 2217/tcp | sed 's/.*://')

# A host on pyserial over RFC 2217: its presence check answered, its text on
# the display, a key pressed through the control channel arriving at it.
"$python" - "rfc2217://127.0.0.1:$port" "$one" <<'EOF'
import subprocess, sys, time
import serial
url, container = sys.argv[1:3]
host = serial.serial_for_url(url, baudrate=2400, timeout=10)
host.write(b"$NOP")
got = host.read(3)
assert got == b"$OK", f"the presence check was answered {got!r}"
host.write(b"IMAGE")
subprocess.run(["podman", "exec", container, "/usr/bin/keypad-ctl", "/tmp/keypad.sock", "wait", "display", "IMAGE",
                "10000"], check=True, stdout=subprocess.DEVNULL)
subprocess.run(["podman", "exec", container, "/usr/bin/keypad-ctl", "/tmp/keypad.sock", "press", "OK"], check=True,
               stdout=subprocess.DEVNULL)
got = host.read(1)
assert got == b"\x0b", f"the OK key arrived as {got!r}"
host.close()
EOF

# SIGTERM to the container ends the simulator cleanly (its own exit status 0).
podman kill --signal TERM "$one" >/dev/null
code=$(timeout 10 podman wait "$one") || fail "the container still runs 10 s after SIGTERM"
[ "$code" = 0 ] || { podman logs "$one"; fail "after SIGTERM the simulator ended with status $code"; }
pm rm "$one"

# A value that a shell would expand is an argument as it is: the simulator
# refuses it as a seed and ends with its usage status.
podman run --rm --read-only -e 'KEYPAD_SEED=$(echo 7)' "$tag" >"$work/bad-seed.log" 2>&1 && fail "a bad seed was taken"
grep -q 'seed' "$work/bad-seed.log" || { cat "$work/bad-seed.log"; fail "the bad seed was not named"; }

# --- the fleet -------------------------------------------------------------
# podman 4.3 plays Deployments; the StatefulSet's template is the same. It
# makes an emptyDir one named volume that every pod shares, so the control
# socket goes to each pod's own /dev/shm instead.
count=20
sed -e 's/^kind: StatefulSet$/kind: Deployment/' -e "s/^  replicas: .*/  replicas: $count/" \
  -e "s#image: localhost/keypad-sim:.*#image: $tag#" -e 's#value: /tmp/keypad.sock#value: /dev/shm/keypad.sock#' \
  -e '/volumeMounts:/,$d' "$source_dir/deploy/kubernetes/keypad-fleet.yaml" >"$manifest"
grep -q /dev/shm/keypad.sock "$manifest" || fail "the manifest's control socket is not where the test looks"
volumes_before=$(podman volume ls -q | sort)
pm kube play "$manifest" || fail "podman kube play"
containers=()
for i in $(seq 0 $((count - 1))); do containers+=("keypad-sim-pod-$i-sim"); done
addresses=()
for c in "${containers[@]}"; do
  address=$(podman inspect "$c" --format '{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}') \
    || fail "no container $c"
  addresses+=("$address")
done

# Every simulator ready (its line's port taken, as the readiness probe
# does), each answering its own host, a press on one reaching only its host.
"$python" - "${addresses[@]}" -- "${containers[@]}" <<'EOF'
import socket, subprocess, sys, time
import serial
split = sys.argv.index("--")
addresses, containers = sys.argv[1:split], sys.argv[split + 1:]
deadline = time.monotonic() + 10
for address in addresses:
    while True:
        try:
            socket.create_connection((address, 2217), timeout=1).close()
            break
        except OSError:
            assert time.monotonic() < deadline, f"{address}:2217 not ready within 10 s"
            time.sleep(0.1)
hosts = [serial.serial_for_url(f"rfc2217://{a}:2217", baudrate=2400, timeout=10) for a in addresses]
for i, host in enumerate(hosts):
    host.write(b"$NOP" + f"SIM{i}".encode())
for i, (host, container) in enumerate(zip(hosts, containers)):
    got = host.read(3)
    assert got == b"$OK", f"simulator {i} answered {got!r}"
    subprocess.run(["podman", "exec", container, "/usr/bin/keypad-ctl", "/dev/shm/keypad.sock", "wait", "display",
                    f"SIM{i}", "10000"], check=True, stdout=subprocess.DEVNULL)
pressed = 3
subprocess.run(["podman", "exec", containers[pressed], "/usr/bin/keypad-ctl", "/dev/shm/keypad.sock", "press", "7"],
               check=True, stdout=subprocess.DEVNULL)
got = hosts[pressed].read(1)
assert got == b"\x07", f"the pressed simulator's host got {got!r}"
# Its key has had the time it took to reach its own host, and more: no other
# host has anything.
time.sleep(0.5)
for i, host in enumerate(hosts):
    assert host.in_waiting == 0, f"host {i} got {host.read(host.in_waiting)!r} from a press on simulator {pressed}"
    host.close()
EOF

pm kube down "$manifest" || fail "podman kube down"
for c in "${containers[@]}"; do
  podman container exists "$c" && fail "container $c is left after the teardown"
done
left=$(podman pod ps --format '{{.Name}}' | grep '^keypad-sim-pod-' || true)
[ -z "$left" ] || fail "pods left after the teardown: $left"
[ "$(podman volume ls -q | sort)" = "$volumes_before" ] || fail "volumes left after the teardown"
echo "image $tag: one container and a fleet of $count served their hosts"
