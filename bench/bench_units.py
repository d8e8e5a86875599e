#!/usr/bin/python3
"""Memory of several units in one daemon: the resident size of an idle daemon with one unit and
with N units, and what each further idle unit adds (target: under 1 MiB a unit).

Usage: bench_units.py [PATH_OF_tm2658-unit] [--units N]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BINARY = os.path.join(HERE, "..", "build", "release", "tm2658-unit")


def idle_rss_kib(binary, units):
    root = tempfile.mkdtemp(prefix="tm2658-bench-units-")
    proc = subprocess.Popen([binary, "--root", root, "--listen", "127.0.0.1:0", "--quiet", "--units", str(units)],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        for _ in range(units):
            line = proc.stdout.readline().decode()
            if not line.startswith("listening on "):
                sys.exit("daemon did not start: %r" % line)
        time.sleep(1.0)  # the units' threads settle
        with open("/proc/%d/status" % proc.pid) as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(root, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binary", nargs="?", default=DEFAULT_BINARY)
    p.add_argument("--units", type=int, default=8)
    args = p.parse_args()
    one = idle_rss_kib(args.binary, 1)
    many = idle_rss_kib(args.binary, args.units)
    per_unit = (many - one) / (args.units - 1)
    print("idle resident memory: 1 unit %.1f MiB, %d units %.1f MiB, %.2f MiB per further unit (target < 1)"
          % (one / 1024, args.units, many / 1024, per_unit / 1024))


if __name__ == "__main__":
    main()
