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


def _abandon(process, directory):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    shutil.rmtree(directory, ignore_errors=True)


class Simulator:
    """keypad-sim without a window (--headless) on a virtual line, with its
    control socket in a private temporary directory. A context manager: leaving it stops the
    simulator cleanly, and raises if the simulator did not exit cleanly.

    line_path: the line for the host to open, as a serial port.
    """

    def __init__(self, program=None, args=(), env=None, start_timeout=START_TIMEOUT):
        self.program = find_program(program)
        self._dir = tempfile.mkdtemp(prefix="keypad-sim-")
        self.socket_path = os.path.join(self._dir, "control.sock")
        self._stderr = open(os.path.join(self._dir, "stderr"), "w+b")
        environment = dict(os.environ if env is None else env)
        self._control = None
        self._process = subprocess.Popen(
            [self.program, "--headless", "--virtual", "--control", self.socket_path, *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._stderr, env=environment)
        # A simulator nobody closed must not outlive this Python.
        self._finalizer = weakref.finalize(self, _abandon, self._process, self._dir)
        try:
            self.line_path = self._ready_line(start_timeout)
            self._control = _Connection(self.socket_path)
        except BaseException:
            self._stop()
            self._cleanup()
            raise

    def _ready_line(self, timeout):
        # The first line is the line's path, printed once the line and the
        # control socket are both ready.
        line = b""
        deadline = time.monotonic() + timeout
        out = self._process.stdout
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([out], [], [], left)[0]:
                raise SimulatorError(f"{self.program} was not ready within {timeout:g} s{self._said()}")
            chunk = os.read(out.fileno(), 4096)
            if not chunk:
                code = self._process.wait()
                raise SimulatorError(f"{self.program} exited with status {code} before it was ready{self._said()}")
            line += chunk
        out.close()
        return line.decode().strip()

    def _said(self):
        text = self.log().strip()
        return f"; it said: {text}" if text else ""

    def log(self):
        """What the simulator wrote on its standard error so far."""
        self._stderr.flush()
        with open(self._stderr.name, "rb") as f:
            return f.read().decode(errors="replace")

    # Requests. Each returns the answer when it is ok, and raises
    # SimulatorError with the simulator's error text when not.

    def submit(self, cmd, **fields):
        """Sends a request and returns at once; the Pending's result() is its answer."""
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
        """The display, the stored cells, the lamps, the port, the line, the error box and seq."""
        return self._strip(self.request("state"))

    def wait_display(self, text, match="end", since=None, timeout=5.0):
        """Until the display ends with text ("exact": is it, "contains": has it); the state then.
        since: only a change after that seq counts. WaitTimeout when not met in time."""
        return self._wait(display=text, match=match, since=since, timeout=timeout)

    def wait_lamp(self, lamp, state, since=None, timeout=5.0):
        """Until lamp ("upper", "lower") is state ("on", "off", "flashing"); the state then."""
        return self._wait(lamp=lamp, state=state, since=since, timeout=timeout)

    def reset(self):
        """Back to a fresh start: display, lamps, error box, faults, and what the line holds; the new state."""
        return self.request("reset")["state"]

    def dismiss(self):
        """Closes the error box as its OK button does; SimulatorError when none is open."""
        return self.request("dismiss")

    def fault(self, kind=None, clear=False, **fields):
        """Adds a planned fault (fault("no_reply", count=1)), or with clear=True removes them all."""
        if clear:
            if kind is not None or fields:
                raise ValueError("clear=True takes no kind or fields")
            return self.request("fault", clear=True)
        return self.request("fault", kind=kind, **fields)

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
        self._stderr.close()
        shutil.rmtree(self._dir, ignore_errors=True)
        self._dir = None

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
