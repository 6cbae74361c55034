# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
"""The simulator as a child process, and its control channel: one JSON
request a line, answers paired with requests by their "id" (a wait is
answered when it is met, after later requests), errors as exceptions that
carry the simulator's own text."""

import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import weakref

PROGRAM_VARIABLE = "KEYPAD_SIM"

# How long past its own timeout a wait's answer may take, and how long any
# other answer may take: the simulator answers at once, so only a simulator
# that hangs meets these.
ANSWER_SLACK = 10.0
START_TIMEOUT = 30.0
STOP_TIMEOUT = 10.0


class SimulatorError(Exception):
    """The simulator said no, could not be started, or went away.

    error: the simulator's own text (or ours, when it could not answer);
    field: the request's field it names, or None; answer: the whole answer.
    """

    def __init__(self, error, answer=None):
        super().__init__(error)
        self.error = error
        self.answer = answer or {}
        self.field = self.answer.get("field")


class WaitTimeout(SimulatorError):
    """A wait that was not met in time; state is the panel when it gave up."""

    @property
    def state(self):
        return self.answer.get("state")


def find_program(program=None):
    """The keypad-sim to run: program, else $KEYPAD_SIM, else the one on PATH."""
    chosen = program or os.environ.get(PROGRAM_VARIABLE)
    if chosen:
        if not (os.path.isfile(chosen) and os.access(chosen, os.X_OK)):
            raise SimulatorError(f"{chosen} is not a program that can be run")
        return os.path.abspath(chosen)  # the same program from any directory
    found = shutil.which("keypad-sim")
    if not found:
        raise SimulatorError(f"keypad-sim is not on PATH; install it, or name it in ${PROGRAM_VARIABLE}")
    return found


def _seconds_to_ms(seconds):
    return max(0, int(round(seconds * 1000)))


def connect(address):
    """A socket connected to a control channel: a Unix socket's path, or
    tcp://HOST:PORT for a simulator started with --control tcp://."""
    if address.startswith("tcp://"):
        host, _, port = address[len("tcp://"):].rpartition(":")
        sock = socket.create_connection((host.strip("[]"), int(port)))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(address)
    except OSError:
        sock.close()
        raise
    return sock


class _Lines:
    """Lines from a socket, each with a deadline."""

    def __init__(self, sock):
        self._sock = sock
        self._buffer = b""

    def next(self, timeout=None):
        """The next line as a JSON object; None at the end; TimeoutError after timeout seconds."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while b"\n" not in self._buffer:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            ready, _, _ = select.select([self._sock], [], [], left)
            if not ready:
                raise TimeoutError
            chunk = self._sock.recv(65536)
            if not chunk:
                return None
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return json.loads(line)


class Pending:
    """An answer still to come; result() waits for it."""

    def __init__(self, connection, request_id, request, timeout):
        self._connection = connection
        self.id = request_id
        self.request = request
        self._timeout = timeout

    def done(self):
        return self._connection.has_answer(self.id)

    def result(self, timeout=None):
        """The answer when it is ok; SimulatorError (WaitTimeout for a wait) when not."""
        answer = self._connection.take(self.id, self._timeout if timeout is None else timeout)
        if answer.get("ok"):
            return answer
        error_class = WaitTimeout if answer.get("met") is False else SimulatorError
        raise error_class(answer.get("error", "the simulator said no without saying why"), answer)


class _Connection:
    """One control connection; a reader thread files each answer under its id."""

    def __init__(self, path):
        self._sock = connect(path)
        self._send_lock = threading.Lock()
        self._answers = {}
        self._gone = None  # why no more answers will come
        self._changed = threading.Condition()
        self._next_id = 0
        self._reader = threading.Thread(target=self._read, name="keypad-sim control", daemon=True)
        self._reader.start()

    def submit(self, request, timeout):
        with self._send_lock:
            self._next_id += 1
            request_id = self._next_id
            line = json.dumps(dict(request, id=request_id)).encode() + b"\n"
            try:
                self._sock.sendall(line)
            except OSError as e:
                raise SimulatorError(f"cannot reach the simulator: {e}") from e
        return Pending(self, request_id, request, timeout)

    def has_answer(self, request_id):
        with self._changed:
            return request_id in self._answers

    def take(self, request_id, timeout):
        with self._changed:
            if not self._changed.wait_for(lambda: request_id in self._answers or self._gone, timeout):
                raise SimulatorError(f"no answer from the simulator within {timeout:g} s")
            if request_id in self._answers:
                return self._answers.pop(request_id)
            raise SimulatorError(self._gone)

    def _read(self):
        lines = _Lines(self._sock)
        why = "the simulator closed the control connection"
        try:
            while (answer := lines.next()) is not None:
                with self._changed:
                    if "id" in answer:
                        self._answers[answer["id"]] = answer
                    elif not answer.get("ok", True):  # about the connection, not a request
                        why = answer.get("error", why)
                    self._changed.notify_all()
        except (OSError, ValueError) as e:
            why = f"the control connection failed: {e}"
        with self._changed:
            self._gone = why
            self._changed.notify_all()

    def close(self):
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        self._reader.join(STOP_TIMEOUT)


class Watch:
    """The simulator's events as they happen, on a connection of their own:
    dictionaries with "event", its fields and "seq". Read them, or the
    simulator drops a watcher that falls megabytes behind."""

    def __init__(self, socket_path):
        self._sock = connect(socket_path)
        self._lines = _Lines(self._sock)
        self._sock.sendall(b'{"cmd":"watch","id":"watch"}\n')
        answer = self._next(ANSWER_SLACK)
        if not answer.get("ok"):
            raise SimulatorError(answer.get("error", "watch refused"), answer)

    def _next(self, timeout):
        try:
            line = self._lines.next(timeout)
        except TimeoutError:
            raise WaitTimeout(f"no event within {timeout:g} s") from None
        except (OSError, ValueError) as e:
            raise SimulatorError(f"the watch failed: {e}") from e
        if line is None:
            raise SimulatorError("the simulator closed the watch")
        return line

    def next(self, timeout=10.0):
        """The next event; WaitTimeout when none comes in time."""
        return self._next(timeout)

    def wait_for(self, event, timeout=10.0, **fields):
        """The next event of that name whose fields have these values; those before it are passed over."""
        deadline = time.monotonic() + timeout
        while True:
            e = self._next(max(0.0, deadline - time.monotonic()))
            if e.get("event") == event and all(e.get(k) == v for k, v in fields.items()):
                return e

    def __iter__(self):
        while True:
            try:
                yield self._next(None)
            except SimulatorError:
                return

    def close(self):
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# The kinds of line a Simulator makes itself; anything else is a device path.
LINES = ("virtual", "tcp", "rfc2217")
SOCKET_NAME = "control.sock"
# The longest path a Unix domain socket can be bound at: sun_path's 108
# bytes, less the NUL that ends it.
SOCKET_PATH_MAX = 107
# Where a private directory goes when the temporary directory's own path is
# too long for a socket in it.
SHORT_PARENTS = ("/tmp", "/var/tmp", "/dev/shm")
# How long a replaying simulator gives a host short of the recorded bytes
# after the recording's end, as keypad-sim does.
REPLAY_SETTLE = 5.0


def _private_directory():
    """A new directory of this user's alone (mode 0700), short enough for the
    control socket's path: in the temporary directory, else in a short one."""
    for parent in (tempfile.gettempdir(), *SHORT_PARENTS):
        try:
            directory = tempfile.mkdtemp(prefix="keypad-sim-", dir=parent)
        except OSError:
            continue
        if len(os.fsencode(os.path.join(directory, SOCKET_NAME))) <= SOCKET_PATH_MAX:
            return directory
        os.rmdir(directory)
    raise SimulatorError(f"no temporary directory with a path short enough for a Unix socket "
                         f"(at most {SOCKET_PATH_MAX} bytes): {tempfile.gettempdir()} and {', '.join(SHORT_PARENTS)}")


def _line_arguments(line):
    if line == "virtual":
        return ["--virtual"]
    if line in ("tcp", "rfc2217"):
        return [f"--{line}", "0"]  # a free port on the loopback address
    if not isinstance(line, (str, os.PathLike)) or not os.fspath(line) or os.fspath(line).startswith("-"):
        raise ValueError(f"line: expected one of {', '.join(LINES)} or a device path, got {line!r}")
    return [os.fspath(line)]


# The guard: a small Python of its own that removes the private directory
# once neither the starter nor the simulator holds the pipe it reads, so that
# not even a starter killed by SIGKILL leaves the directory behind.
_GUARD = "import shutil, sys\nwhile sys.stdin.buffer.read(65536):\n    pass\nshutil.rmtree(sys.argv[1], True)\n"


def _start_guard(directory):
    """The guard for directory, and the pipe's end to hand on; (None, None) where no Python can be run."""
    if not sys.executable:
        return None, None
    reading, writing = os.pipe()
    try:
        # A session of its own: a terminal's Ctrl+C or hangup meant for the
        # tests must not take the guard before it has done its work.
        guard = subprocess.Popen([sys.executable, "-I", "-S", "-c", _GUARD, directory], stdin=reading,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    except OSError:
        os.close(writing)
        return None, None
    finally:
        os.close(reading)
    return guard, writing


_live = weakref.WeakSet()  # the simulators not closed yet
_signals_taken = set()


def _stop_all_and_die(signum, frame):
    for simulator in list(_live):
        simulator._abandon_now()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def _clean_up_on_ending_signals():
    """On SIGTERM and SIGHUP, stop every simulator and remove its directory
    as a normal end does, then end by that signal as before. Only where
    nobody else handles the signal, and only from the main thread, which is
    where Python runs its handlers."""
    if threading.current_thread() is not threading.main_thread():
        return
    for signum in (signal.SIGTERM, signal.SIGHUP):
        if signum not in _signals_taken and signal.getsignal(signum) == signal.SIG_DFL:
            signal.signal(signum, _stop_all_and_die)
            _signals_taken.add(signum)


def _abandon(process, directory, held):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    shutil.rmtree(directory, ignore_errors=True)
    _close_all(held)


def _close_all(fds):
    while fds:
        try:
            os.close(fds.pop())
        except OSError:
            pass


def _without_options(args, options):
    """args without these options that take a value, in either form (--record F, --record=F)."""
    kept, it = [], iter(args)
    for arg in it:
        if arg in options:
            next(it, None)
        elif not any(arg.startswith(o + "=") for o in options):
            kept.append(arg)
    return kept


class Simulator:
    """keypad-sim without a window (--headless) on a line of its own, with its
    control socket in a private temporary directory. A context manager: leaving
    it stops the simulator cleanly, and raises if the simulator did not exit
    cleanly. The simulator ends with the process that started it, however that
    ends (SIGKILL included), and its directory goes with it.

    line: "virtual" (a pseudo-terminal of its own, the default), "tcp" (raw
    bytes on a loopback TCP port), "rfc2217" (the same with the host's serial
    settings, DTR and RTS), or the path of a serial device to serve.

    url: what the host opens, for pyserial's serial_for_url: the line's path,
    or socket://127.0.0.1:PORT, or rfc2217://127.0.0.1:PORT.
    line_path: the path the host opens as a serial port; None on a network line.

    Every time this API takes is in seconds (waits, fault delays and
    durations); the answers and events are the JSON protocol's, whose times
    are in milliseconds ("timeout_ms", a fault's "ms") or microseconds ("t_us").
    """

    def __init__(self, program=None, args=(), env=None, start_timeout=START_TIMEOUT, line="virtual"):
        self.program = find_program(program)
        self.line = line
        self.args = list(args)
        self._env = env
        line_arguments = _line_arguments(line)
        self._dir = _private_directory()
        self.socket_path = os.path.join(self._dir, SOCKET_NAME)
        self._stderr = open(os.path.join(self._dir, "stderr"), "w+b")
        self._control = None
        # The guard's pipe, held here and by the simulator; the starter's
        # pipe, held here only: the simulator ends at its end of file, which
        # comes when this process closes it or dies.
        self._guard, guard_end = _start_guard(self._dir)
        watched, starter = os.pipe()
        self._held = [starter] + ([guard_end] if guard_end is not None else [])
        try:
            self._process = subprocess.Popen(
                [self.program, "--headless", *line_arguments, "--control", self.socket_path,
                 "--exit-with-fd", str(watched), *self.args],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._stderr,
                env=dict(os.environ if env is None else env), pass_fds=[watched, *self._held[1:]])
        except BaseException:
            _close_all(self._held)
            self._stderr.close()
            shutil.rmtree(self._dir, ignore_errors=True)
            raise
        finally:
            os.close(watched)
        _live.add(self)
        _clean_up_on_ending_signals()
        # A simulator nobody closed must not outlive this Python.
        self._finalizer = weakref.finalize(self, _abandon, self._process, self._dir, self._held)
        try:
            said = self._ready_line(start_timeout, device=line not in LINES)
            self._control = _Connection(self.socket_path)
            if line in LINES:
                self.url = said
            else:
                self.url = self._opened_device()
            self.line_path = None if line in ("tcp", "rfc2217") else self.url
        except BaseException:
            self._stop()
            self._cleanup()
            raise

    def _ready_line(self, timeout, device):
        # The first line says where the line is, printed once the line and
        # the control socket are both ready; on a device, a simulator of an
        # earlier version said nothing, and is ready once its socket answers.
        line = b""
        deadline = time.monotonic() + timeout
        out = self._process.stdout
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0:
                raise SimulatorError(f"{self.program} was not ready within {timeout:g} s{self._said()}")
            if not select.select([out], [], [], min(left, 0.05) if device else left)[0]:
                if device and self._socket_answers():
                    break
                continue
            chunk = os.read(out.fileno(), 4096)
            if not chunk:
                code = self._process.wait()
                raise SimulatorError(f"{self.program} exited with status {code} before it was ready{self._said()}")
            line += chunk
        return line.decode().strip()

    def _socket_answers(self):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            try:
                probe.connect(self.socket_path)
            except OSError:
                return False
        return True

    def _opened_device(self):
        # A device that cannot be opened is a test that cannot run: said
        # now, in the simulator's words, rather than as a silent line.
        port = self.state()["port"]
        if not port.get("open"):
            box = self.state().get("error_box")
            raise SimulatorError(f"{self.program} cannot open {self.line}: {box or 'the port is closed'}")
        return port["name"]

    def _said(self):
        text = self.log().strip()
        return f"; it said: {text}" if text else ""

    def log(self):
        """What the simulator wrote on its standard error so far."""
        # Read where it lies, without moving the offset the simulator writes at.
        fd = self._stderr.fileno()
        return os.pread(fd, os.fstat(fd).st_size, 0).decode(errors="replace")

    # Requests. Each returns the answer when it is ok, and raises
    # SimulatorError with the simulator's error text when not.

    def submit(self, cmd, **fields):
        """Sends a request of the JSON protocol as it is (its times in ms) and
        returns at once; the Pending's result() is its answer."""
        timeout = ANSWER_SLACK
        if cmd == "wait" and isinstance(fields.get("timeout_ms", 5000), (int, float)):
            timeout += fields.get("timeout_ms", 5000) / 1000  # a wrong one is refused at once
        return self._connection().submit(dict(fields, cmd=cmd), timeout)

    def request(self, cmd, **fields):
        return self.submit(cmd, **fields).result()

    def press(self, key):
        """Clicks a key as a user does: "0"-"9" (or 0-9), "<" or "OK"."""
        return self.request("press", key=str(key))

    def state(self):
        """The display, the stored cells, the lamps, the port, the line, the error box and seq.
        Bytes, here and in events, are hex digits without spaces ("2020..."): see cells()."""
        return self._strip(self.request("state"))

    def cells(self):
        """The sixteen bytes the display stores, as bytes."""
        return bytes.fromhex(self.state()["cells"])

    def wait_display(self, text, match="end", since=None, timeout=5.0):
        """Until the display ends with text ("exact": is it, "contains": has it); the state then.
        since: only a change after that seq counts. timeout: in seconds.
        WaitTimeout when not met in time."""
        return self._wait(display=text, match=match, since=since, timeout=timeout)

    def wait_lamp(self, lamp, state, since=None, timeout=5.0):
        """Until lamp ("upper", "lower") is state ("on", "off", "flashing"); the state then.
        timeout: in seconds."""
        return self._wait(lamp=lamp, state=state, since=since, timeout=timeout)

    def reset(self):
        """Back to a fresh start: display, lamps, error box, faults, and what the line holds; the new state."""
        return self.request("reset")["state"]

    def dismiss(self):
        """Closes the error box as its OK button does; SimulatorError when none is open."""
        return self.request("dismiss")

    # A fault's times in seconds here, in milliseconds on the protocol.
    _FAULT_SECONDS = {"seconds": "ms", "jitter": "jitter_ms"}

    def fault(self, kind=None, clear=False, **fields):
        """Adds a planned fault, or with clear=True removes them all. The
        fields are the protocol's but for its times, which are in seconds:
        seconds= for a delay or a duration (reply_delay, freeze, unplug) and
        jitter= for reply_delay's jitter:

            fault("no_reply", count=1)
            fault("reply_delay", seconds=0.25, jitter=0.05)
            fault("unplug", seconds=2, after=3)
        """
        if clear:
            if kind is not None or fields:
                raise ValueError("clear: takes no kind nor fields, as it removes every fault")
            return self.request("fault", clear=True)
        request = {}
        for name, value in fields.items():
            if name in self._FAULT_SECONDS.values():
                ours = next(k for k, v in self._FAULT_SECONDS.items() if v == name)
                raise ValueError(f"{name}: times are in seconds here; give {ours}= instead")
            if name in self._FAULT_SECONDS:
                if isinstance(value, bool) or not isinstance(value, (int, float)):
                    raise ValueError(f"{name}: expected a number of seconds, got {value!r}")
                name, value = self._FAULT_SECONDS[name], _seconds_to_ms(value)
            request[name] = value
        return self.request("fault", kind=kind, **request)

    def supports(self, cmd):
        """Whether this simulator knows the command. Asked with a field no
        command takes, so that nothing is done either way."""
        try:
            self.request(cmd, **{" probe": True})
        except SimulatorError as e:
            return e.field != "cmd"
        return True

    def events(self):
        """A Watch of the events from now on; close it (or use it in a with) when done."""
        self._connection()
        return Watch(self.socket_path)

    # Golden masters.

    def _like_this(self, *more, cls=None, **kwargs):
        args = _without_options(self.args, ("--record", "--replay", "--replay-speed")) + list(more)
        return (cls or Simulator)(program=self.program, args=args, env=self._env, line=self.line, **kwargs)

    def record(self, path):
        """A simulator of its own, like this one (program, line, options),
        that records every event of one test into path (--record) until it
        is closed: a golden master for replay(). Use it in a with block."""
        return self._like_this("--record", os.fspath(path))

    def replay(self, path, speed=1.0):
        """A simulator of its own, like this one, that plays the key presses
        recorded in path at their times (speed 2: twice as fast) and checks
        what its host sends against the recording (--replay). The host opens
        its url. Leaving its with block waits for the recording's end and
        raises AssertionError with the first difference, its expected and
        its received bytes."""
        return self._like_this(cls=Replay, path=path, speed=speed)

    # Shutdown.

    @property
    def returncode(self):
        return self._process.poll()

    def close(self):
        """Stops the simulator as SIGTERM does and removes its directory;
        SimulatorError when it did not exit cleanly, now or before."""
        if self._dir is None:
            return
        ended_before = self._process.poll() is not None
        self._stop()
        said = self._said()
        self._cleanup()
        code = self._process.returncode
        if code != 0:
            how = "had exited" if ended_before else "exited when stopped"
            raise SimulatorError(f"{self.program} {how} with status {code}{said}")

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            self.close()
            return
        try:
            self.close()
        except SimulatorError:
            pass  # the exception already on its way says more

    def _abandon_now(self):
        # From a signal handler: no waiting on the control connection's
        # thread, which the interrupted code may hold up.
        if self._dir is not None:
            self._finalizer()

    def _stop(self):
        if self._control is not None:
            self._control.close()
            self._control = None
        if self._process.poll() is None:
            self._process.send_signal(signal.SIGTERM)
            try:
                self._process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        if self._process.stdout and not self._process.stdout.closed:
            self._process.stdout.close()

    def _cleanup(self):
        self._finalizer.detach()
        _live.discard(self)
        self._stderr.close()
        shutil.rmtree(self._dir, ignore_errors=True)
        self._dir = None
        _close_all(self._held)
        if self._guard is not None:
            try:
                self._guard.wait(STOP_TIMEOUT)  # the simulator and these ends gone: its pipe is at its end
            except subprocess.TimeoutExpired:
                pass
            self._guard = None

    def _connection(self):
        if self._control is None:
            raise SimulatorError("the simulator has been stopped")
        return self._control

    def _wait(self, timeout, since, **condition):
        fields = dict(condition, timeout_ms=_seconds_to_ms(timeout))
        if since is not None:
            fields["since"] = since
        return self.request("wait", **fields)["state"]

    @staticmethod
    def _strip(answer):
        return {k: v for k, v in answer.items() if k not in ("ok", "id")}


def _recorded_seconds(path):
    """The time of the last whole line of a transcript, in seconds."""
    with open(path, "rb") as f:
        f.seek(0, os.SEEK_END)
        f.seek(max(0, f.tell() - 65536))
        tail = f.read()
    for line in reversed(tail.splitlines()):
        try:
            return json.loads(line)["t_us"] / 1e6
        except (ValueError, KeyError, TypeError):
            continue
    return 0.0


class Replay(Simulator):
    """A simulator replaying a recording (Simulator.replay). finish() waits
    for the recording's end; leaving a with block does so too, unless the
    block raised."""

    def __init__(self, path, speed=1.0, args=(), **kwargs):
        self.recording = os.fspath(path)
        self.speed = speed
        self._duration = _recorded_seconds(self.recording) / speed
        more = ["--replay", self.recording] + ([] if speed == 1 else ["--replay-speed", repr(float(speed))])
        super().__init__(args=[*args, *more], **kwargs)

    def finish(self, timeout=None):
        """Waits until the recording has been played, or the host's bytes
        have differed from it (at most timeout seconds; by default the
        recording's length and the host's settling time, with room to
        spare); AssertionError with the simulator's account of the first
        difference, its expected and its received bytes, when they did."""
        if self._dir is None:
            return
        if timeout is None:
            timeout = self._duration + REPLAY_SETTLE + ANSWER_SLACK
        try:
            code = self._process.wait(timeout)
        except subprocess.TimeoutExpired:
            code = None
        said = self.log()
        self.close_quietly()
        if code == 1:
            found = [line for line in said.splitlines() if line.startswith("keypad-sim: replay: ")]
            raise AssertionError(found[-1][len("keypad-sim: replay: "):] if found else said.strip())
        if code != 0:
            how = f"exited with status {code}" if code is not None else f"did not end within {timeout:g} s"
            raise SimulatorError(f"{self.program} replaying {self.recording} {how}; it said: {said.strip()}")

    def close_quietly(self):
        try:
            self.close()
        except SimulatorError:
            pass

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            self.finish()
            return
        # The replay ends at the first difference, and a host may fail for
        # the line that went with it: then the difference is the news. A
        # line that failed (pyserial's errors are OSErrors) went because the
        # simulator is ending, which a loaded machine may take a while to see
        # through; any other failure is the host's own, and gets a short look.
        try:
            self._process.wait(ANSWER_SLACK if isinstance(exc, OSError) else 1.0)
        except subprocess.TimeoutExpired:
            pass
        if self._process.poll() == 1:
            self.finish()
        self.close_quietly()
