#!/usr/bin/python3
"""PyVISA-py checks instsim serving a file in pyvisa-sim's format.

Starts instsim with the given pyvisa-sim file (pyvisa-sim's default file)
and a device file with a block property, reads one line per resource, and
talks to the resources as PyVISA does: each device's dialogues, property
getters and setters, spec limits with their error replies, status
registers and error queues, each resource its own state; then a waveform of
100,000 int16 points written with write_binary_values and read back.
Exits 0 on success, 1 on a failed check, 77 (skipped) when PyVISA or
pyvisa-py cannot be imported. Every wait is bounded.
"""
import argparse
import os
import select
import subprocess
import sys
import time

SKIP = 77
PREFIX = "instsim listening on "


def start_instsim(program, files, wanted, timeout_s=10.0):
    """Starts instsim and answers {what: port} once every name in `wanted`
    (a resource name, or a device file) has its line."""
    cmd = [program, "--port", "0"]
    for f in files:
        cmd += ["--device", f]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + timeout_s
    ports = {}
    buffer = b""
    while not wanted.issubset(ports):
        left = deadline - time.monotonic()
        if left <= 0 or proc.poll() is not None:
            proc.kill()
            _, err = proc.communicate(timeout=5)
            raise RuntimeError("instsim did not start: " + err.decode(errors="replace").strip())
        ready, _, _ = select.select([proc.stdout], [], [], left)
        if not ready:
            continue
        chunk = os.read(proc.stdout.fileno(), 4096)
        buffer += chunk
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            text = line.decode()
            if not text.startswith(PREFIX):
                raise RuntimeError("unexpected line: " + text)
            # "ADDR:PORT FILE [RESOURCE]": the resource name is the last word
            words = text[len(PREFIX):].split(" ", 2)
            port = int(words[0].rsplit(":", 1)[1])
            ports[words[-1]] = port
    return proc, ports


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


class Client:
    def __init__(self, rm, port, write_termination="\n", read_termination="\n"):
        self.inst = rm.open_resource("TCPIP0::127.0.0.1::%d::SOCKET" % port, open_timeout=5000)
        self.inst.read_termination = read_termination
        self.inst.write_termination = write_termination
        self.inst.timeout = 5000  # ms

    def query(self, message):
        return self.inst.query(message)

    def write(self, message):
        self.inst.write(message)

    def silent(self, message):
        """Writes `message`; the device must not answer it."""
        self.inst.write(message)
        old = self.inst.timeout
        self.inst.timeout = 300
        try:
            self.inst.read()
        except Exception:  # the timeout that shows no reply came
            return True
        finally:
            self.inst.timeout = old
        return False

    def close(self):
        self.inst.close()


def check_device1(rm, port, name, write_termination):
    c = Client(rm, port, write_termination=write_termination)
    try:
        table = [
            ("?IDN", "LSG Serial #1234"),
            ("?FREQ", "100.00"),
            ("!FREQ 10.3", "OK"),
            ("?FREQ", "10.30"),
            ("!FREQ 0.5", "FREQ_ERROR"),  # below min: the setter's own error
            ("?FREQ", "10.30"),
            ("!AMP 11", "ERROR"),  # above max: the device's error
            ("?AMP", "1.00"),
            ("!AMP 2.5", "OK"),
            ("?AMP", "2.50"),
            ("!OUT 2", "ERROR"),  # not one of the valid values
            ("!OUT 1", "OK"),
            ("?OUT", "1"),
            ("!WVF 3", "OK"),
            ("?WVF", "3"),
            ("!CAL", "OK"),
            ("bogus", "ERROR"),
        ]
        for send, reply in table:
            got = c.query(send)
            check(got == reply, "%s: %s answers %r (%r)" % (name, send, got, reply))
    finally:
        c.close()


def run(rm, ports, block_port):
    # device 1 over its socket resource and over a serial one (eom \r\n).
    check_device1(rm, ports["TCPIP::localhost::10001::SOCKET"], "socket", "\n")
    check_device1(rm, ports["ASRL1::INSTR"], "ASRL1", "\r\n")
    # Each resource its own state: GPIB::8 still has its defaults.
    c = Client(rm, ports["GPIB::8::INSTR"])
    check(c.query("?FREQ") == "100.00", "GPIB::8 has its own state")
    c.close()

    # device 2: no error reply, a status register.
    c = Client(rm, ports["GPIB::9::INSTR"])
    check(c.query("*IDN?") == "SCPI,MOCK,VERSION_1.0", "device 2 *IDN?")
    check(c.query(":VOLT:IMM:AMPL?") == "+1.00000000E+00", "device 2 voltage default")
    check(c.silent(":VOLT:IMM:AMPL 2.5"), "a setter without r answers nothing")
    check(c.query(":VOLT:IMM:AMPL?") == "+2.50000000E+00", "device 2 voltage set")
    check(c.silent(":VOLT:IMM:AMPL 7"), "an out-of-range set answers nothing (no error reply)")
    check(c.query("*ESR?") == "32", "the command error set bit 5 of *ESR?")
    check(c.query("*ESR?") == "0", "reading *ESR? cleared it")
    check(c.silent("INST P25V"), "INST P25V")
    check(c.query("INST?") == "P25V", "str property set")
    check(c.silent("INST P7V"), "INST P7V is refused")
    check(c.query("INST?") == "P25V", "an invalid str value left the property alone")
    check(c.query("OUTP?") == "0", "int property default")
    c.close()

    # device 3: its own command error reply; a property without a setter.
    c = Client(rm, ports["GPIB::10::INSTR"])
    check(c.query("bogus") == "INVALID_COMMAND", "device 3 command error reply")
    check(c.query("INST?") == "P6V", "read-only property")
    check(c.query("INST P25V") == "INVALID_COMMAND", "a property without a setter is not set")
    check(c.query("*ESR?") == "32", "device 3 *ESR? after command errors")
    c.close()

    # device 4: an error queue.
    c = Client(rm, ports["GPIB::4::INSTR"])
    check(c.query(":SYST:ERR?") == "0, No Error", "empty error queue")
    check(c.silent("bogus"), "device 4 answers nothing to an unknown message")
    check(c.query(":SYST:ERR?") == "1, Command error", "the command error was queued")
    check(c.query(":SYST:ERR?") == "0, No Error", "and taken off")
    c.close()

    # A waveform through a block argument of an instsim device.
    c = Client(rm, block_port)
    values = [((i * 7919) % 65536) - 32768 for i in range(100000)]
    values[10] = 0x0A0A  # termination bytes inside the block
    c.inst.write_binary_values("DATA:ARB ", values, datatype="h", is_big_endian=False)
    back = c.inst.query_binary_values("DATA:ARB?", datatype="h", is_big_endian=False,
                                      container=list)
    check(back == values, "100000 int16 points written as a block and read back identical")
    check(c.query("SYST:ERR?") == '0,"No error"', "no error after the block")
    check(c.query("VOLT 2;VOLT?") == "2", "compound message")
    c.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--instsim", required=True, help="the instsim program")
    parser.add_argument("--pyvisa-file", required=True, help="a file in pyvisa-sim's format")
    parser.add_argument("--block-device", required=True, help="a device file with DATA:ARB")
    args = parser.parse_args()
    try:
        import pyvisa
        import pyvisa_py  # noqa: F401
    except ImportError as e:
        print("skipped: %s" % e)
        return SKIP

    wanted = {"TCPIP::localhost::10001::SOCKET", "ASRL1::INSTR", "GPIB::8::INSTR",
              "GPIB::9::INSTR", "GPIB::10::INSTR", "GPIB::4::INSTR", args.block_device}
    proc, ports = start_instsim(args.instsim, [args.pyvisa_file, args.block_device], wanted)
    code = 1
    try:
        rm = pyvisa.ResourceManager("@py")
        try:
            run(rm, ports, ports[args.block_device])
            code = 0
        finally:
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
