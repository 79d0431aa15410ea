#!/usr/bin/env python3
"""A serial line in front of a TCP instrument, for the serial end-to-end test.

Opens a pseudo-terminal in raw mode, prints its device path on stdout
("pty /dev/pts/N"), connects to HOST:PORT (instsim serving a device on a
socket) and relays bytes both ways, so that a program opening the terminal as
a serial port talks to the instrument. Keeps its own handle on the terminal,
so that ports opened and closed one after the other see one line. Stops when
the instrument closes the connection, on SIGTERM, or after --seconds (600 by
default): it never outlives the test run that started it.

Usage: pty_relay.py HOST PORT [--seconds N]
"""
import argparse
import os
import select
import socket
import sys
import time
import tty


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("--seconds", type=float, default=600.0)
    args = parser.parse_args()

    master, slave = os.openpty()
    tty.setraw(slave)
    tty.setraw(master)
    instrument = socket.create_connection((args.host, args.port), timeout=10)
    instrument.settimeout(10)  # select says when it is readable; a send waits at most this
    print("pty", os.ttyname(slave), flush=True)

    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master, instrument], [], [], 0.5)
        if master in ready:
            try:
                data = os.read(master, 4096)
            except OSError:
                data = b""
            if data:
                instrument.sendall(data)
        if instrument in ready:
            data = instrument.recv(4096)
            if not data:
                return 0
            os.write(master, data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
