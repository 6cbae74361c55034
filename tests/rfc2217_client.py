# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
"""A host on pyserial's RFC 2217 client: opens the URL at 9600 7E1, drops and
raises DTR and RTS, reads the modem lines, sends every byte value once and
expects every byte value back. Prints one JSON object; exits non-zero if
anything on the way fails (an open that times out raises)."""
import json
import sys
import time

import serial

url = sys.argv[1]
started = time.monotonic()
port = serial.serial_for_url(url, baudrate=9600, bytesize=serial.SEVENBITS,
                             parity=serial.PARITY_EVEN, stopbits=serial.STOPBITS_ONE,
                             timeout=10)
opened = time.monotonic() - started
port.dtr = False
port.rts = False
lines = {"cts": port.cts, "dsr": port.dsr, "cd": port.cd, "ri": port.ri}
port.dtr = True
port.rts = True
every = bytes(range(256))
port.write(every)
back = port.read(len(every))
port.close()
print(json.dumps({"open_seconds": opened, **lines, "echo": back.hex()}))
