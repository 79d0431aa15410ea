#!/usr/bin/python3
"""driver_bench's PyVISA-py side: one query asked N times through PyVISA's
pure-Python backend (over VXI-11 or a raw socket); prints one sample per
line, nanoseconds.

  pyvisa_query.py RESOURCE QUERY N [WARMUP]

Exits 77 when PyVISA or pyvisa-py is missing.
"""
import sys
import time

try:
    import pyvisa
except ImportError:
    print("no pyvisa", file=sys.stderr)
    sys.exit(77)


def main():
    resource, query, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    warmup = int(sys.argv[4]) if len(sys.argv) > 4 else 200
    try:
        rm = pyvisa.ResourceManager("@py")
    except Exception as e:  # pyvisa-py missing
        print("no pyvisa-py: %s" % e, file=sys.stderr)
        sys.exit(77)
    inst = rm.open_resource(resource, open_timeout=5000)
    inst.timeout = 5000
    inst.read_termination = "\n"
    inst.write_termination = "\n"
    for _ in range(warmup):
        inst.query(query)
    out = []
    for _ in range(n):
        t0 = time.perf_counter_ns()
        reply = inst.query(query)
        t1 = time.perf_counter_ns()
        float(reply)
        out.append(t1 - t0)
    inst.close()
    rm.close()
    sys.stdout.write("".join("%d\n" % x for x in out))


if __name__ == "__main__":
    main()
