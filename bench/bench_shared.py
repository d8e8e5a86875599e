#!/usr/bin/python3
"""Shared streams: the daemon's CPU with one and with four clients streaming all 11 channels at
the full rate (1496000 Hz, iio_readdev to /dev/null; target: four cost under twice one), and the
memory a client costs that stops reading (its queue grows to its bound, one second of its channels
at the full rate, then its stream is closed and the memory given back).

Usage: bench_shared.py [PATH_OF_tm2658-unit] [--seconds S]
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BINARY = os.path.join(HERE, "..", "build", "release", "tm2658-unit")
ALL_CHANNELS = ["voltage%d" % i for i in range(8)] + ["count8", "count9", "voltage10"]
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) / 1024


def start(binary, root):
    proc = subprocess.Popen([binary, "--root", root, "--listen", "127.0.0.1:0", "--quiet"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = proc.stdout.readline().decode().strip()
    if not line.startswith("listening on "):
        proc.kill()
        sys.exit("daemon did not start: %r" % line)
    return proc, line.split()[-1]


def attr(uri, *args):
    subprocess.run(["iio_attr", "-u", uri] + list(args), check=True, capture_output=True)


def cpu_with_clients(proc, uri, clients, seconds):
    readers = [subprocess.Popen(["iio_readdev", "-u", uri, "-b", "65536", "tm2658_adc"] + ALL_CHANNELS,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(clients)]
    try:
        time.sleep(1.0)  # every client streams
        before, t0 = cpu_seconds(proc.pid), time.monotonic()
        time.sleep(seconds)
        used = (cpu_seconds(proc.pid) - before) / (time.monotonic() - t0)
        alive = sum(r.poll() is None for r in readers)
    finally:
        for r in readers:
            r.terminate()
            r.wait()
    time.sleep(0.5)
    return used, alive


def stalled_client_memory(proc, uri, host, port):
    """The daemon's resident memory while one client of 11 channels streams (the DMA blocks in use),
    its peak once a second client of 11 channels stops reading (its queue grows to the bound), and
    what stays once that client's stream is closed."""
    reader = subprocess.Popen(["iio_readdev", "-u", uri, "-b", "65536", "tm2658_adc"] + ALL_CHANNELS,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(2)
        base = rss_mib(proc.pid)
        s = socket.create_connection((host, port))
        s.sendall(b"OPEN iio:device0 65536 000007ff\r\n")
        assert s.recv(16).strip() == b"0"
        peak = base
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            peak = max(peak, rss_mib(proc.pid))
            time.sleep(0.02)
        after = rss_mib(proc.pid)
        s.close()
    finally:
        reader.terminate()
        reader.wait()
    return base, peak, after


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binary", nargs="?", default=DEFAULT_BINARY)
    p.add_argument("--seconds", type=float, default=5)
    a = p.parse_args()
    root = tempfile.mkdtemp(prefix="tm2658-bench-shared-")
    proc, address = start(a.binary, root)
    host, port = address.rsplit(":", 1)
    uri = "ip:" + address
    try:
        attr(uri, "-d", "tm2658_adc", "SamplingFrequency", "1496000")
        attr(uri, "-c", "tm2658_sim", "AIN1", "kind", "sine")
        one, alive1 = cpu_with_clients(proc, uri, 1, a.seconds)
        four, alive4 = cpu_with_clients(proc, uri, 4, a.seconds)
        print("daemon CPU, 11 channels at 1496000 Hz: one client %.1f %% of a core, four clients %.1f %% "
              "(%d of 4 streaming to the end); four / one %.2f (target < 2)"
              % (one * 100, four * 100, alive4, four / one if one else 0))
        base, peak, after = stalled_client_memory(proc, uri, host, int(port))
        print("beside a client of 11 channels (resident %.0f MiB), one that reads nothing: peak +%.0f MiB (its "
              "bound: 1496000 scans x 44 B = %.0f MiB), +%.0f MiB once its stream is closed (blocks kept for "
              "reuse: 8 MiB at most)" % (base, peak - base, 1496000 * 44 / 2**20, after - base))
    finally:
        proc.terminate()
        err = proc.communicate(timeout=30)[1].decode()
        shutil.rmtree(root, ignore_errors=True)
    for line in err.splitlines():
        if "fell more than" in line:
            print("daemon: " + line)


if __name__ == "__main__":
    main()
