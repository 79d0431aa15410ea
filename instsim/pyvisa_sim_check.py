#!/usr/bin/python3
"""PyVISA-py checks instsim serving a file in pyvisa-sim's format.

Starts instsim with the given pyvisa-sim file (pyvisa-sim's default file)
and a device file with a block property, finds each resource by its name in
the --endpoints file, and talks to the resources as PyVISA does: each
device's dialogues, property getters and setters, `specs` limits with their
error replies, status registers and error queues, each resource its own
state; then a waveform of 100,000 int16 points written with
write_binary_values and read back.

  --transport socket  every resource on its own socket
  --transport vxi11   INSTR resources as VXI-11 links (GPIB as gpib0,N), in a
                      private network namespace for the portmapper on 111;
                      also query errors (a read with nothing to read)
  --transport serial  ASRL resources on pseudo-terminals

Exits 0 on success, 1 on a failed check, 77 (skipped) when PyVISA,
pyvisa-py (pyserial for serial) or a namespace is not to be had. Every wait
is bounded.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pyvisa_vxi11_check as transports  # noqa: E402  (the started instsim, namespaces)

SKIP = 77


def check(condition, what):
    if not condition:
        raise AssertionError(what)
    print("ok:", what)


class Client:
    def __init__(self, rm, resource, write_termination="\n", read_termination="\n"):
        self.inst = rm.open_resource(resource, open_timeout=5000)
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


def check_device1(rm, resource, name, write_termination):
    c = Client(rm, resource, write_termination=write_termination)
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


def run(rm, endpoints, transport):
    # The resources each transport carries, by their names in the file, and
    # what their eom asks the client to end its messages with.
    if transport == "serial":
        one, two, three, four, other_one = ("ASRL1::INSTR", "ASRL2::INSTR", "ASRL3::INSTR",
                                            "ASRL4::INSTR", "TCPIP::localhost::10001::SOCKET")
        eom = "\r\n"
    elif transport == "vxi11":
        one, two, three, four, other_one = ("GPIB::8::INSTR", "GPIB::9::INSTR", "GPIB::10::INSTR",
                                            "GPIB::4::INSTR", "TCPIP::localhost::INSTR")
        eom = "\n"
        check_device1(rm, endpoints["USB::0x1111::0x2222::0x1234::INSTR"], "USB", "\n")
    else:
        one, two, three, four, other_one = ("TCPIP::localhost::10001::SOCKET", "GPIB::9::INSTR",
                                            "GPIB::10::INSTR", "GPIB::4::INSTR", "GPIB::8::INSTR")
        eom = "\n"
        check_device1(rm, endpoints["ASRL1::INSTR"], "ASRL1 on a socket", "\r\n")
    print("resources:", one, two, three, four, "as", endpoints[one], endpoints[two])
    check_device1(rm, endpoints[one], one, eom)
    # Each resource its own state: another resource of device 1 has its defaults.
    c = Client(rm, endpoints[other_one])
    check(c.query("?FREQ") == "100.00", other_one + " has its own state")
    c.close()

    # device 2: no error reply, a status register.
    c = Client(rm, endpoints[two], write_termination=eom)
    check(c.query("*IDN?") == "SCPI,MOCK,VERSION_1.0", "device 2 *IDN?")
    check(c.query(":VOLT:IMM:AMPL?") == "+1.00000000E+00", "device 2 voltage default")
    check(c.silent(":VOLT:IMM:AMPL 2.5"), "a setter without r answers nothing")
    check(c.query(":VOLT:IMM:AMPL?") == "+2.50000000E+00", "device 2 voltage set")
    check(c.silent(":VOLT:IMM:AMPL 7"), "an out-of-range set answers nothing (no error reply)")
    # Over VXI-11 the reads that found nothing were query errors too (bit 2).
    esr = "36" if transport == "vxi11" else "32"
    check(c.query("*ESR?") == esr, "the command error set bit 5 of *ESR?: " + esr)
    check(c.query("*ESR?") == "0", "reading *ESR? cleared it")
    check(c.silent("INST P25V"), "INST P25V")
    check(c.query("INST?") == "P25V", "str property set")
    check(c.silent("INST P7V"), "INST P7V is refused")
    check(c.query("INST?") == "P25V", "an invalid str value left the property alone")
    check(c.query("OUTP?") == "0", "int property default")
    c.close()

    # device 3: its own command error reply; a property without a setter.
    c = Client(rm, endpoints[three], write_termination=eom)
    check(c.query("bogus") == "INVALID_COMMAND", "device 3 command error reply")
    check(c.query("INST?") == "P6V", "read-only property")
    check(c.query("INST P25V") == "INVALID_COMMAND", "a property without a setter is not set")
    check(c.query("*ESR?") == "32", "device 3 *ESR? after command errors")
    c.close()

    # device 4: an error queue.
    c = Client(rm, endpoints[four], write_termination=eom)
    check(c.query(":SYST:ERR?") == "0, No Error", "empty error queue")
    check(c.silent("bogus"), "device 4 answers nothing to an unknown message")
    check(c.query(":SYST:ERR?") == "1, Command error", "the command error was queued")
    check(c.query(":SYST:ERR?") == "0, No Error", "and taken off")
    c.close()

    if transport == "vxi11":
        # A read with nothing to read is a query error, seen where reads are
        # messages: device 1 answers its error text, device 2 raises bit 2.
        c = Client(rm, endpoints[one])
        check(c.inst.read() == "ERROR", "an empty read of device 1 answers ERROR")
        c.close()
        c = Client(rm, endpoints[two])
        check(c.silent("*ESR?") is False, "*ESR? clears device 2's register")
        old_timeout = c.inst.timeout
        c.inst.timeout = 300
        try:
            c.inst.read()
            check(False, "an empty read of device 2 must time out (no query error reply)")
        except Exception:
            print("ok: an empty read of device 2 times out")
        c.inst.timeout = old_timeout
        check(c.query("*ESR?") == "4", "the query error set bit 2 of *ESR?")
        c.close()

    # A second file whose resource names a device of the first by filename:
    # a state of its own beside the first file's resources of that device.
    c = Client(rm, endpoints["GPIB0::12::INSTR"])
    check(c.query(":VOLT:IMM:AMPL?") == "+1.00000000E+00",
          "GPIB0::12 of the second file: device 2 with its own state")
    c.close()

    if transport != "socket":
        return
    # A waveform through a block argument of an instsim device.
    c = Client(rm, endpoints["block_device/socket"])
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
    parser.add_argument("--second-file", required=True,
                        help="a pyvisa-sim file whose GPIB0::12::INSTR is device 2 of the first")
    parser.add_argument("--transport", default="socket", choices=["socket", "vxi11", "serial"])
    args = parser.parse_args()
    try:
        import pyvisa
        import pyvisa_py  # noqa: F401
        if args.transport == "serial":
            import serial  # noqa: F401
    except ImportError as e:
        print("skipped: %s" % e)
        return SKIP
    if args.transport == "vxi11":
        if os.environ.get(transports.NAMESPACE_ENV) != "1":
            return transports.reexec_in_namespace(mount=False)
        transports.loopback_up()

    options = {"socket": [], "vxi11": ["--vxi11"], "serial": ["--serial"]}[args.transport]
    workdir = os.environ.get("TMPDIR", "/tmp")
    command = options + ["--port", "0", "--device", args.pyvisa_file,
                         "--device", args.second_file, "--device", args.block_device]
    code = 1
    with transports.Instsim(args.instsim, command, workdir) as instsim:
        try:
            rm = pyvisa.ResourceManager("@py")
            try:
                run(rm, instsim.endpoints, args.transport)
                code = 0
            finally:
                rm.close()
        except Exception as e:  # a failed check or a VISA error: one line, then exit 1
            print("FAILED: %s: %s" % (type(e).__name__, e))
        rc = instsim.stop()
        if rc != 0 and code == 0:
            print("FAILED: instsim exited with %d" % rc)
            code = 1
    return code


if __name__ == "__main__":
    sys.exit(main())
