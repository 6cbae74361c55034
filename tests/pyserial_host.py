# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
"""A host on pyserial, driven one JSON request a line on standard input, one
JSON answer a line on standard output, so that a test can play a host
program step by step on a serial line:

  {"open": PATH, "baudrate": 9600, "bytesize": 7, "parity": "E",
   "stopbits": 2, "rtscts": true, "xonxoff": false}  -> {"ok": true}
      (a URL such as socket://... or rfc2217://... opens through
       serial.serial_for_url, as a host written against pyserial does)
  {"settings": {"baudrate": 2400, ...}}             -> {"ok": true}
  {"write": "244E4F50"}                             -> {"ok": true}
  {"read": 3, "timeout": 10}     -> {"ok": true, "bytes": "244F4B"} (what came in time)
  {"close": true}                                   -> {"ok": true}
  {"modem": "dtr" | "rts", "value": false}         -> {"ok": true} (raised without "value")
  {"modem": "cts" | "dsr" | "cd" | "ri"}            -> {"ok": true, "cts": true}

A request that fails is answered {"ok": false, "error": "..."}; the host goes on.

On a pseudo-terminal, glibc's tcsetattr fails with EINVAL when the kernel has
not kept all it was asked (7 data bits, a parity flag), after the rest was
set; pyserial then refuses to open, or raises at a later change. This host
carries on as a C host that ignores the result would: it opens at 2400 8N1
and sets the rest, and says "einval": true."""
import errno
import io
import json
import select
import sys
import termios
import time

import serial

port = None


def settings(request):
    return {key: request[key] for key in
            ("baudrate", "bytesize", "parity", "stopbits", "rtscts", "xonxoff") if key in request}


def configure(wanted):
    try:
        port.apply_settings(wanted)
    except termios.error as e:
        if e.args[0] != errno.EINVAL:
            raise
        return {"einval": True}
    return {}


def wait_readable(left):
    try:
        fd = port.fileno()
    except (AttributeError, io.UnsupportedOperation):
        fd = None
    if fd is not None:
        return bool(select.select([fd], [], [], left)[0])
    # rfc2217:// has no descriptor of its own: its reader thread fills a queue.
    deadline = time.monotonic() + left
    while not port.in_waiting:
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.005)
    return True


def read(count, seconds):
    # Without a timeout of pyserial's own: changing it sets the line again.
    data = b""
    deadline = time.monotonic() + seconds
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0 or not wait_readable(left):
            break
        data += port.read(count - len(data))
    return data


def handle(request):
    global port
    if "open" in request:
        if "://" in request["open"]:
            port = serial.serial_for_url(request["open"], timeout=0, **settings(request))
            return {}
        try:
            port = serial.Serial(request["open"], timeout=0, **settings(request))
        except termios.error as e:
            if e.args[0] != errno.EINVAL:
                raise
            port = serial.Serial(request["open"], baudrate=2400, timeout=0)
            return configure(settings(request))
    elif "settings" in request:
        return configure(settings(request["settings"]))
    elif "write" in request:
        port.write(bytes.fromhex(request["write"]))
    elif "read" in request:
        return {"bytes": read(request["read"], request.get("timeout", 10)).hex().upper()}
    elif "close" in request:
        port.close()
        port = None
    elif "modem" in request:
        line = request["modem"]
        if line in ("cts", "dsr", "cd", "ri"):
            return {line: getattr(port, line)}
        if line not in ("dtr", "rts"):
            raise ValueError("no modem line " + line)
        setattr(port, line, request.get("value", True))
    return {}


for text in sys.stdin:
    try:
        answer = {"ok": True, **handle(json.loads(text))}
    except Exception as e:  # every failure is the answer, as a host would see it
        answer = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
    print(json.dumps(answer), flush=True)
