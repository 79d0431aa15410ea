#!/usr/bin/python3
"""A real VISA client checks instsim: PyVISA with its pure-Python backend.

Starts instsim on a free port with the given device file (the spectrum
analyser), reads the port from its first line, and talks to it as
TCPIP0::127.0.0.1::PORT::SOCKET: *IDN?, a property set and read back, an
out-of-range set and the error queue, and traces through
query_binary_values and query_ascii_values. Exits 0 on success, 1 on a
failed check, 77 (skipped) when PyVISA or pyvisa-py cannot be imported.
Every wait is bounded.
"""
import argparse
import math
import os
import select
import subprocess
import sys
import time

SKIP = 77


def start_instsim(program, device, timeout_s=10.0):
    proc = subprocess.Popen([program, "--port", "0", "--device", device],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + timeout_s
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or proc.poll() is not None:
            proc.kill()
            _, err = proc.communicate(timeout=5)
            raise RuntimeError("instsim did not start: " + err.decode(errors="replace").strip())
        ready, _, _ = select.select([proc.stdout], [], [], left)
        if ready:
            byte = os.read(proc.stdout.fileno(), 1)
            if not byte:
                continue
            line += byte
    text = line.decode().strip()
    prefix = "instsim listening on "
    if not text.startswith(prefix):
        proc.kill()
        raise RuntimeError("unexpected first line: " + text)
    endpoint = text[len(prefix):].split(" ", 1)[0]
    return proc, int(endpoint.rsplit(":", 1)[1])


def stop_instsim(proc):
    proc.terminate()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=5)
    return proc.returncode


def check(condition, what):
    if not condition:
        raise AssertionError(what)
    print("ok:", what)


def run(inst):
    inst.read_termination = "\n"
    inst.write_termination = "\n"
    inst.timeout = 5000  # ms

    idn = inst.query("*IDN?").strip()
    check(idn == "KSINST,SA300,000003,1.0", "*IDN? answers " + idn)

    inst.write("*CLS")
    inst.write("FREQ:CENT 2.5e6")
    centre = float(inst.query("FREQ:CENT?"))
    check(centre == 2.5e6, "FREQ:CENT set and read back: %r" % centre)

    inst.write("FREQ:CENT 5e9")  # above 3e9
    first = inst.query("SYST:ERR?").strip()
    check(first.startswith("-222"), "out-of-range set queues " + first)
    second = inst.query("SYST:ERR?").strip()
    check(second.startswith("0"), "then the queue is empty: " + second)
    check(float(inst.query("FREQ:CENT?")) == 2.5e6, "the refused value left FREQ:CENT alone")

    points = 101
    inst.write("SWE:POIN %d" % points)
    inst.write("FORM REAL")
    ramp = inst.query_binary_values("TRAC:RAMP?", datatype="d", is_big_endian=False)
    check(list(ramp) == [float(i) for i in range(points)],
          "binary ramp of %d float64 through query_binary_values" % points)
    trace = inst.query_binary_values("TRAC?", datatype="d", is_big_endian=False)
    check(len(trace) == points and all(-80.6 <= v <= -39.4 for v in trace),
          "binary sine trace of %d points within -60 +- 20.5" % len(trace))

    inst.write("SWE:POIN 100000")
    big = inst.query_binary_values("TRAC:RAMP?", datatype="d", is_big_endian=False)
    check(len(big) == 100000 and big[99999] == 99999.0, "binary ramp of 100000 points")
    inst.write("SWE:POIN %d" % points)

    inst.write("FORM ASC")
    ascii_ramp = inst.query_ascii_values("TRAC:RAMP?")
    check(list(ascii_ramp) == [float(i) for i in range(points)],
          "ascii ramp through query_ascii_values")
    ascii_trace = inst.query_ascii_values("TRAC?")
    check(len(ascii_trace) == points and all(math.isfinite(v) for v in ascii_trace),
          "ascii sine trace of %d points" % len(ascii_trace))
    peak = inst.query_ascii_values("MARK:PEAK?")
    check(len(peak) == 2 and peak[0] == 2.5e6, "MARK:PEAK? gives frequency,level: %r" % peak)
    check(inst.query("*OPC?").strip() == "1", "*OPC? answers 1")
    check(inst.query("SYST:ERR?").strip().startswith("0"), "no error left at the end")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--instsim", required=True, help="the instsim program")
    parser.add_argument("--device", required=True, help="the spectrum analyser's device file")
    args = parser.parse_args()
    try:
        import pyvisa  # noqa: F401
        import pyvisa_py  # noqa: F401
    except ImportError as e:
        print("skipped: %s" % e)
        return SKIP

    proc, port = start_instsim(args.instsim, args.device)
    code = 1
    try:
        rm = pyvisa.ResourceManager("@py")
        resource = "TCPIP0::127.0.0.1::%d::SOCKET" % port
        inst = rm.open_resource(resource, open_timeout=5000)
        try:
            run(inst)
            code = 0
        finally:
            inst.close()
            rm.close()
    except Exception as e:  # a failed check or a VISA error: one line, then exit 1
        print("FAILED: %s: %s" % (type(e).__name__, e))
    finally:
        rc = stop_instsim(proc)
        if rc != 0 and code == 0:
            print("FAILED: instsim exited with %d" % rc)
            code = 1
    return code


if __name__ == "__main__":
    sys.exit(main())
