# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
"""A host for record and replay tests, on pyserial as a host program would
be: it greets, then answers each key with text ("K" and the key's digit,
"<" with a backspace, OK with "$L2F" and "OK"). --change N makes its Nth
answer differ by one byte. It ends when the line hangs up."""
import argparse
import sys

import serial

KEYS = {0x00: "0", 0x01: "1", 0x02: "2", 0x03: "3", 0x04: "4", 0x05: "5", 0x06: "6", 0x07: "7", 0x08: "8",
        0x09: "9", 0x0A: "<", 0x0B: "OK"}


def answer(key):
    if key == "<":
        return b"\b"
    if key == "OK":
        return b"$L2FOK"
    return b"K" + key.encode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("line")
    parser.add_argument("--change", type=int, default=0, help="the answer, counted from 1, to change by one byte")
    args = parser.parse_args()
    port = serial.Serial(args.line, 2400, timeout=None)
    port.write(b"READY$L21")
    answers = 0
    try:
        while True:
            byte = port.read(1)
            if not byte:
                return 0
            key = KEYS.get(byte[0])
            if key is None:  # the terminal's "$OK" and the like
                continue
            answers += 1
            reply = bytearray(answer(key))
            if answers == args.change:
                reply[-1] ^= 0x01
            port.write(bytes(reply))
    except serial.SerialException:  # the simulator closed the line
        return 0


if __name__ == "__main__":
    sys.exit(main())
