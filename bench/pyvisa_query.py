#!/usr/bin/python3
"""driver_bench's PyVISA-py side: one query asked through PyVISA's
pure-Python backend (over VXI-11 or a raw socket), timed per query in
nanoseconds.

  pyvisa_query.py RESOURCE QUERY N [WARMUP]
      asks N times and prints one sample per line.
  pyvisa_query.py --rounds RESOURCE QUERY [WARMUP]
      opens the resource, warms up, prints "ready"; then for each line "N"
      read from stdin asks N times and prints the N samples and a line ".",
      so that the bench can alternate its rows with this one in rounds.
      Ends at end of input.

Exits 77 when PyVISA or pyvisa-py is missing.
"""
import sys
import time

try:
    import pyvisa
except ImportError:
    print("no pyvisa", file=sys.stderr)
    sys.exit(77)


def open_instrument(resource):
    try:
        rm = pyvisa.ResourceManager("@py")
    except Exception as e:  # pyvisa-py missing
        print("no pyvisa-py: %s" % e, file=sys.stderr)
        sys.exit(77)
    inst = rm.open_resource(resource, open_timeout=5000)
    inst.timeout = 5000
    inst.read_termination = "\n"
    inst.write_termination = "\n"
    return rm, inst


def samples(inst, query, n):
    out = []
    for _ in range(n):
        t0 = time.perf_counter_ns()
        reply = inst.query(query)
        t1 = time.perf_counter_ns()
        float(reply)
        out.append(t1 - t0)
    return "".join("%d\n" % x for x in out)


def main():
    rounds = len(sys.argv) > 1 and sys.argv[1] == "--rounds"
    args = sys.argv[2:] if rounds else sys.argv[1:]
    resource, query = args[0], args[1]
    rest = args[2:] if rounds else args[3:]
    warmup = int(rest[0]) if rest else 200
    rm, inst = open_instrument(resource)
    for _ in range(warmup):
        inst.query(query)
    if not rounds:
        sys.stdout.write(samples(inst, query, int(args[2])))
    else:
        sys.stdout.write("ready\n")
        sys.stdout.flush()
        for line in sys.stdin:
            sys.stdout.write(samples(inst, query, int(line)) + ".\n")
            sys.stdout.flush()
    inst.close()
    rm.close()


if __name__ == "__main__":
    main()
