#!/usr/bin/python3
"""Independent clients check instsim's VXI-11 and serial transports.

PyVISA with its pure-Python backend opens what instsim's --endpoints file
names and queries, reads the status byte, clears, locks and unlocks; Debian's
rpcinfo probes the portmapper. Checks that need port 111 run inside a private
network namespace (unshare -n, loopback brought up), never on the machine's
own port 111; the rpcbind check also mounts a private /run for rpcbind.

  --check own       instsim answers the portmapper itself (inst0, inst1)
  --check gateway   the gateway's devices as gpib0,N
  --check rpcbind   instsim registers with a running rpcbind, and unsets at exit
  --check serial    a pseudo-terminal as ASRL/dev/pts/N::INSTR (no namespace)

Exits 0 on success, 1 on a failed check, 77 (skipped) when PyVISA,
pyvisa-py, pyserial, rpcinfo/rpcbind or a namespace is not to be had. Every
wait is bounded.
"""
import argparse
import fcntl
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

SKIP = 77
NAMESPACE_ENV = "INSTSIM_VXI11_CHECK_NAMESPACE"


def check(condition, what):
    if not condition:
        raise AssertionError(what)
    print("ok:", what)


def loopback_up():
    """Brings lo up in a fresh network namespace (SIOCGIFFLAGS/SIOCSIFFLAGS)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        request = struct.pack("16sH14s", b"lo", 0, b"")
        flags = struct.unpack("16sH14s", fcntl.ioctl(s, 0x8913, request))[1]
        fcntl.ioctl(s, 0x8914, struct.pack("16sH14s", b"lo", flags | 1, b""))
    finally:
        s.close()


def reexec_in_namespace(mount):
    """Runs this script again inside new namespaces; answers its exit status."""
    unshare = shutil.which("unshare")
    if not unshare:
        print("skipped: no unshare program")
        return SKIP
    command = [unshare, "-n"] + (["-m"] if mount else []) + [sys.executable] + sys.argv
    env = dict(os.environ, **{NAMESPACE_ENV: "1"})
    probe = subprocess.run([unshare, "-n"] + (["-m"] if mount else []) + ["true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
    if probe.returncode != 0:
        print("skipped: cannot make a private namespace (needs root): " +
              probe.stderr.decode(errors="replace").strip())
        return SKIP
    return subprocess.run(command, env=env, timeout=240).returncode


def run_quiet(command, timeout_s=10):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=timeout_s).stdout.decode(errors="replace")


class Instsim:
    """instsim started with --endpoints; stopped (SIGTERM, bounded) on exit."""

    def __init__(self, program, args, workdir, timeout_s=10.0):
        self.endpoints_file = os.path.join(workdir, "endpoints-%d.json" % os.getpid())
        if os.path.exists(self.endpoints_file):
            os.remove(self.endpoints_file)
        self.proc = subprocess.Popen([program, "--endpoints", self.endpoints_file] + args,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + timeout_s
        while not os.path.exists(self.endpoints_file):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.proc.kill()
                _, err = self.proc.communicate(timeout=5)
                raise RuntimeError("instsim did not start: " + err.decode(errors="replace"))
            time.sleep(0.02)
        with open(self.endpoints_file) as f:
            self.endpoints = json.load(f)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=5)
        os.remove(self.endpoints_file)
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.stop()


def open_instrument(rm, resource):
    inst = rm.open_resource(resource, open_timeout=5000)
    inst.timeout = 5000  # ms
    inst.read_termination = "\n"
    inst.write_termination = "\n"
    return inst


def check_link(rm, resource, identity):
    """Query, status byte, clear, and a lock that keeps a second client out."""
    import pyvisa
    inst = open_instrument(rm, resource)
    other = open_instrument(rm, resource)
    try:
        check(inst.query("*IDN?").strip() == identity, resource + " answers *IDN?")
        inst.write("*CLS")
        check(inst.read_stb() == 0, "read_stb is 0 after *CLS")
        inst.write("NO:SUCH:COMMAND")
        check(inst.read_stb() & 0x04, "read_stb shows the error queue bit after a bad command")
        check(inst.query("SYST:ERR?").startswith("-113"), "the error is -113")
        inst.write("*ESE 32")
        inst.write("*SRE 32")
        inst.write("NO:SUCH:COMMAND")
        stb = inst.read_stb()
        check(stb & 0x60 == 0x60, "ESB and RQS set once an enabled event happened: %d" % stb)
        check(int(inst.query("*ESR?")) & 0x20, "*ESR? shows the command error")
        inst.write("*CLS")
        inst.write("*IDN?")
        check(inst.read_stb() & 0x10, "MAV while a reply waits")
        inst.clear()
        check(inst.read_stb() & 0x10 == 0, "clear dropped the waiting reply")
        check(inst.query("*OPC?").strip() == "1", "after clear the next query is answered")

        inst.lock(timeout=1000)
        try:
            other.lock(timeout=100)
            check(False, "a second client's lock must fail while the first holds it")
        except pyvisa.errors.VisaIOError as e:
            print("ok: a second client's lock is refused while held:", e.abbreviation)
        try:
            other.query("*IDN?")
            check(False, "a second client's query must fail while the lock is held")
        except pyvisa.errors.VisaIOError as e:
            print("ok: a second client's query is refused while locked:", e.abbreviation)
        check(inst.query("*IDN?").strip() == identity, "the holder still queries")
        inst.unlock()
        other.lock(timeout=1000)
        check(other.query("*IDN?").strip() == identity, "after unlock the second client locks")
        other.unlock()
    finally:
        other.close()
        inst.close()


def check_portmapper_probes():
    rpcinfo = shutil.which("rpcinfo") or "/usr/sbin/rpcinfo"
    if not os.path.exists(rpcinfo):
        print("note: no rpcinfo, portmapper probes left out")
        return
    listing = run_quiet([rpcinfo, "-p", "127.0.0.1"])
    check("395183" in listing, "rpcinfo -p lists the VXI-11 core program:\n" + listing)
    tcp = run_quiet([rpcinfo, "-t", "127.0.0.1", "395183", "1"])
    check("ready and waiting" in tcp, "rpcinfo -t reaches the core channel: " + tcp.strip())
    udp = run_quiet([rpcinfo, "-u", "127.0.0.1", "100000", "2"])
    check("ready and waiting" in udp, "rpcinfo -u reaches the portmapper over UDP: " + udp.strip())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--instsim", required=True)
    parser.add_argument("--examples", required=True, help="examples/instruments")
    parser.add_argument("--check", required=True, choices=["own", "gateway", "rpcbind", "serial"])
    args = parser.parse_args()
    try:
        import pyvisa
        import pyvisa_py  # noqa: F401
        if args.check == "serial":
            import serial  # noqa: F401
    except ImportError as e:
        print("skipped: %s" % e)
        return SKIP
    rpcbind = shutil.which("rpcbind") or "/usr/sbin/rpcbind"
    if args.check == "rpcbind" and not os.path.exists(rpcbind):
        print("skipped: rpcbind is not installed")
        return SKIP
    if args.check != "serial" and os.environ.get(NAMESPACE_ENV) != "1":
        return reexec_in_namespace(mount=args.check == "rpcbind")

    dmm = os.path.join(args.examples, "dmm.yaml")
    specan = os.path.join(args.examples, "specan.yaml")
    siggen = os.path.join(args.examples, "siggen.yaml")
    workdir = os.environ.get("TMPDIR", "/tmp")
    rpcbind_proc = None
    code = 1
    try:
        if args.check != "serial":
            loopback_up()
        rm = pyvisa.ResourceManager("@py")
        if args.check == "own":
            with Instsim(args.instsim, ["--vxi11", "--port", "0", "--device", dmm,
                                        "--device", specan], workdir) as sim:
                e = sim.endpoints
                check(e["vxi11/portmapper"] == "own on port 111", "instsim answers port 111")
                check(e["dmm/vxi11"] == "TCPIP0::127.0.0.1::inst0::INSTR", "dmm is inst0")
                check(e["specan/vxi11"] == "TCPIP0::127.0.0.1::inst1::INSTR", "specan is inst1")
                check_portmapper_probes()
                check_link(rm, e["dmm/vxi11"], "KSINST,DMM100,000001,1.0")
                check_link(rm, e["specan/vxi11"], "KSINST,SA300,000003,1.0")
                inst = open_instrument(rm, e["specan/vxi11"])
                try:
                    inst.write("SWE:POIN 131072")
                    inst.write("FORM REAL")
                    ramp = inst.query_binary_values("TRAC:RAMP?", datatype="d",
                                                    is_big_endian=False)
                    check(len(ramp) == 131072 and ramp[-1] == 131071.0,
                          "a 1 MiB block over VXI-11 through query_binary_values")
                finally:
                    inst.close()
                check(sim.stop() == 0, "instsim stops cleanly")
        elif args.check == "gateway":
            with Instsim(args.instsim, ["--vxi11", "--gateway", "--port", "0", "--device",
                                        "20=" + dmm, "--device", "10=" + siggen], workdir) as sim:
                e = sim.endpoints
                check(e["dmm/gpib20"] == "TCPIP0::127.0.0.1::gpib0,20::INSTR", "dmm is gpib0,20")
                check_link(rm, e["dmm/gpib20"], "KSINST,DMM100,000001,1.0")
                check_link(rm, e["siggen/gpib10"], "KSINST,SG200,000002,1.0")
                check(sim.stop() == 0, "instsim stops cleanly")
        elif args.check == "rpcbind":
            # rpcbind keeps its state under /run: a private one in this mount namespace.
            for mount in (["mount", "--make-rprivate", "/"], ["mount", "-t", "tmpfs", "tmpfs", "/run"]):
                done = subprocess.run(mount, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                      timeout=10)
                if done.returncode != 0:
                    print("skipped: cannot give rpcbind a private /run: " +
                          done.stderr.decode(errors="replace").strip())
                    return SKIP
            rpcbind_proc = subprocess.Popen([rpcbind, "-f", "-w"], stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while "portmapper" not in run_quiet(["rpcinfo", "-p", "127.0.0.1"]):
                if time.monotonic() > deadline:
                    raise RuntimeError("rpcbind did not start")
                time.sleep(0.05)
            with Instsim(args.instsim, ["--vxi11", "--port", "0", "--device", dmm],
                         workdir) as sim:
                check(sim.endpoints["vxi11/portmapper"].startswith("registered"),
                      "instsim registers with the running rpcbind")
                check_portmapper_probes()
                check_link(rm, sim.endpoints["dmm/vxi11"], "KSINST,DMM100,000001,1.0")
                check(sim.stop() == 0, "instsim stops cleanly")
            listing = run_quiet(["rpcinfo", "-p", "127.0.0.1"])
            check("395183" not in listing, "instsim unset its registration at exit")
        else:
            with Instsim(args.instsim, ["--serial", "--port", "0", "--device", dmm],
                         workdir) as sim:
                resource = sim.endpoints["dmm/serial"]
                check(resource.startswith("ASRL/dev/pts/") and resource.endswith("::INSTR"),
                      "the serial resource is " + resource)
                inst = open_instrument(rm, resource)
                try:
                    for _ in range(3):
                        check(inst.query("*IDN?").strip() == "KSINST,DMM100,000001,1.0",
                              "*IDN? over the pseudo-terminal")
                    inst.write("*CLS")
                    check(inst.query("*STB?").strip() == "0", "*STB? over the pseudo-terminal")
                finally:
                    inst.close()
                # A second client after the first closed it.
                inst = open_instrument(rm, resource)
                try:
                    check(inst.query("*OPC?").strip() == "1", "a later client is answered too")
                finally:
                    inst.close()
                check(sim.stop() == 0, "instsim stops cleanly")
        rm.close()
        code = 0
    except Exception as e:  # a failed check or a VISA error: one line, then exit 1
        print("FAILED: %s: %s" % (type(e).__name__, e))
    finally:
        if rpcbind_proc is not None:
            rpcbind_proc.terminate()
            try:
                rpcbind_proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                rpcbind_proc.kill()
    return code


if __name__ == "__main__":
    sys.exit(main())
