"""Starts tm2658-unit on a free loopback port with its own temporary unit root, for the interop
tests. Each test file is run as `python3 test_x.py PATH_OF_tm2658-unit`."""

import os
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import iio

BINARY = None


def main():
    """Takes the daemon's path off the command line and runs the file's tests."""
    global BINARY
    if len(sys.argv) < 2:
        sys.exit("usage: %s PATH_OF_tm2658-unit" % sys.argv[0])
    BINARY = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


class Daemon:
    def __init__(self, channels=8, time_scale=None, extra=(), units=1, listen="127.0.0.1:0", root=None,
                 quiet=True, address_space=None):
        """`root`: a unit root prepared by the test (removed by the test); a fresh one otherwise.
        `address_space`: the daemon's limit of virtual memory in bytes (RLIMIT_AS)."""
        self.dir = tempfile.mkdtemp(prefix="tm2658-interop-")
        self.root = root or os.path.join(self.dir, "root")
        args = [BINARY, "--root", self.root, "--listen", listen, "--channels", str(channels)]
        if quiet:
            args.append("--quiet")
        if units != 1:
            args += ["--units", str(units)]
        if time_scale:
            args += ["--time-scale", str(time_scale)]
        args += list(extra)
        limit = None
        if address_space:
            def limit():
                resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limit)
        self._pending = b""
        self.addresses = []
        for _ in range(units):
            line = self._first_line(timeout=60)
            if not line.startswith("listening on "):
                self.proc.kill()
                raise RuntimeError("daemon did not start: %r %r" % (line, self.proc.stderr.read()))
            self.addresses.append(line.split()[-1])
        self.uris = ["ip:" + a for a in self.addresses]
        self.address = self.addresses[0]
        self.host, port = self.address.rsplit(":", 1)
        self.port = int(port)
        self.uri = "ip:%s:%d" % (self.host, self.port)

    def _first_line(self, timeout):
        """The next line of the daemon's standard output (what has arrived of it at the deadline)."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                return self._pending.decode()
            chunk = os.read(self.proc.stdout.fileno(), 256)
            if not chunk:
                break
            self._pending += chunk
        line, _, self._pending = self._pending.partition(b"\n")
        return line.decode().strip()

    def status_kib(self, field="VmRSS"):
        """A figure of the daemon's /proc status in KiB: VmRSS (resident) or VmSize (mapped)."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def rss_kib(self):
        return self.status_kib("VmRSS")

    def alive(self):
        return self.proc.poll() is None

    def tool(self, *args, timeout=60, check=True):
        """Runs an IIO client tool against the daemon; returns the completed process."""
        argv = [args[0], "-u", self.uri] + list(args[1:])
        done = subprocess.run(argv, capture_output=True, timeout=timeout)
        if check and done.returncode != 0:
            raise AssertionError("%s failed (%d): %s" % (" ".join(argv), done.returncode, done.stderr.decode()))
        return done

    def connect(self, source=None):
        """`source`: the local address to connect from (another loopback address, say)."""
        s = socket.create_connection((self.host, self.port), timeout=10,
                                     source_address=(source, 0) if source else None)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def stop(self, sig=signal.SIGTERM):
        """Stops the daemon with `sig`; returns its exit status."""
        rc = self.proc.poll()
        if rc is None:
            self.proc.send_signal(sig)
            try:
                rc = self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                rc = self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return rc


def signal_and_wait(proc, sig, timeout):
    """Sends `sig` to the process and waits for its end: (stdout, stderr), or None when it went on
    for `timeout` seconds (it is killed then)."""
    proc.send_signal(sig)
    try:
        return proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return None


def wait_for(predicate, timeout=20):
    """Polls `predicate` until it holds or `timeout` seconds pass; its last answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode()


class ClientTestCase(unittest.TestCase):
    """Tests against one daemon for the class, through python's iio (ctx, adc, sim) and iio_attr."""

    DAEMON_OPTIONS = {"time_scale": 20}

    @classmethod
    def setUpClass(cls):
        cls.unit = Daemon(**cls.DAEMON_OPTIONS)
        cls.ctx = iio.Context(cls.unit.uri)
        cls.adc = cls.ctx.find_device("tm2658_adc")
        cls.sim = cls.ctx.find_device("tm2658_sim")

    @classmethod
    def tearDownClass(cls):
        del cls.adc, cls.sim, cls.ctx
        assert cls.unit.stop() == 0

    def attr(self, *args):
        """iio_attr's answer, stripped."""
        return self.unit.tool("iio_attr", *args).stdout.decode().strip()

    def refused(self, name, value):
        """Writes a device attribute through python's iio; the errno the unit answered (0: accepted)."""
        try:
            self.adc.attrs[name].value = value
        except OSError as e:
            return e.errno
        return 0


class RawClient:
    """Speaks the line protocol byte by byte."""

    def __init__(self, daemon, source=None):
        self.sock = daemon.connect(source)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode()

    def exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def status(self, request):
        self.send(request)
        return int(self.line())

    def read(self, request):
        n = self.status(request)
        if n < 0:
            return n
        return self.exact(n + 1)[:-1]

    def close(self):
        self.sock.close()
