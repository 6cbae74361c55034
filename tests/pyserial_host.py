"""A host on pyserial, driven one JSON request a line on standard input, one
JSON answer a line on standard output, so that a test can play a host
program step by step on a serial line:

  {"open": PATH, "baudrate": 9600, "bytesize": 7, "parity": "E",
   "stopbits": 2, "rtscts": true, "xonxoff": false}  -> {"ok": true}
  {"settings": {"baudrate": 2400, ...}}             -> {"ok": true}
  {"write": "244E4F50"}                             -> {"ok": true}
  {"read": 3, "timeout": 10}     -> {"ok": true, "bytes": "244F4B"} (what came in time)
  {"close": true}                                   -> {"ok": true}
  {"modem": "dtr" | "rts" | "cts"}                  -> {"ok": true} or {"ok": false, "error": ...}

A request that fails is answered {"ok": false, "error": "..."}; the host goes on.

On a pseudo-terminal, glibc's tcsetattr fails with EINVAL when the kernel has
not kept all it was asked (7 data bits, a parity flag), after the rest was
set; pyserial then refuses to open, or raises at a later change. This host
carries on as a C host that ignores the result would: it opens at 2400 8N1
and sets the rest, and says "einval": true."""
import errno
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


def read(count, seconds):
    # Without a timeout of pyserial's own: changing it sets the line again.
    data = b""
    deadline = time.monotonic() + seconds
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([port.fileno()], [], [], left)[0]:
            break
        data += port.read(count - len(data))
    return data


def handle(request):
    global port
    if "open" in request:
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
        if line == "cts":
            return {"cts": port.cts}
        setattr(port, line, True)
    return {}


for text in sys.stdin:
    try:
        answer = {"ok": True, **handle(json.loads(text))}
    except Exception as e:  # every failure is the answer, as a host would see it
        answer = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
    print(json.dumps(answer), flush=True)
