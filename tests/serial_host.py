"""A host on pyserial, driven a step at a time: one command a line on
standard input, one JSON answer a line on standard output ({"ok": true, ...}
or {"ok": false, "error": ...}), so a test can interleave what the host does
with what it does to the simulator. The port is opened with
serial.serial_for_url, as a host written against pyserial opens a URL.

  open URL BAUD          serial_for_url(URL, baudrate=BAUD, timeout=10)
  write HEX              write the bytes and flush
  read N                 {"hex": up to N bytes, within the timeout}
  timeout SECONDS        the timeout of reads from now on
  baud N                 change the speed of the open port
  dtr 0|1, rts 0|1       drop or raise the line
  lines                  {"cts", "dsr", "cd", "ri"}
  close
"""
import json
import sys

import serial

port = None
for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    command, args = words[0], words[1:]
    answer = {}
    try:
        if command == "open":
            port = serial.serial_for_url(args[0], baudrate=int(args[1]), timeout=10)
        elif command == "write":
            port.write(bytes.fromhex(args[0] if args else ""))
            port.flush()
        elif command == "read":
            answer["hex"] = port.read(int(args[0])).hex()
        elif command == "timeout":
            port.timeout = float(args[0])
        elif command == "baud":
            port.baudrate = int(args[0])
        elif command in ("dtr", "rts"):
            setattr(port, command, args[0] == "1")
        elif command == "lines":
            answer = {"cts": port.cts, "dsr": port.dsr, "cd": port.cd, "ri": port.ri}
        elif command == "close":
            port.close()
        else:
            raise ValueError("unknown command " + command)
        answer["ok"] = True
    except Exception as e:  # the test reads what went wrong
        answer = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
    print(json.dumps(answer), flush=True)
