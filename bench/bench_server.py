#!/usr/bin/python3
"""Server benchmarks, each beside its baseline measured in the same run:

  READ round trips from one python client to the unit daemon, against a raw loopback echo server
  exchanging the same request and reply sizes (target ratio >= 0.8), with the daemon's CPU time
  per READ and, where perf can count them, its system calls per READ (2: one receive, one send;
  run it on two builds side by side to compare them);
  a newcomer's first READ while 64 clients from four loopback addresses loop rate changes (each
  about 100 ms of the driver's work): the time from its connect to its reply (target < 1 s);
  READBUF throughput of an unpaced stream, against a raw loopback bulk transfer into the same
  client loop (target ratio >= 0.7).

Usage: bench_server.py [PATH_OF_tm2658-unit] [--seconds S]
"""

import argparse
import multiprocessing
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BINARY = os.path.join(HERE, "..", "build", "release", "tm2658-unit")
READ_REQUEST = b"READ iio:device0 TriggerMode\r\n"
CHUNK = 1 << 20


def start_daemon(binary, root):
    proc = subprocess.Popen([binary, "--root", root, "--listen", "127.0.0.1:0", "--quiet"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = proc.stdout.readline().decode().strip()
    if not line.startswith("listening on "):
        proc.kill()
        sys.exit("daemon did not start: %r" % line)
    return proc, int(line.rsplit(":", 1)[1])


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def recv_exact(s, n):
    data = bytearray()
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return bytes(data)


def read_reply(s):
    """One READ reply: '<L>\\n' + L bytes + '\\n'."""
    head = bytearray()
    while not head.endswith(b"\n"):
        c = s.recv(1)
        if not c:
            raise EOFError("closed by the daemon")
        head += c
    n = int(head)
    return head + recv_exact(s, n + 1) if n >= 0 else head


def echo_server(listener, request_size, reply):
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while True:
        got = 0
        while got < request_size:
            data = conn.recv(request_size - got)
            if not data:
                return
            got += len(data)
        conn.sendall(reply)


def bulk_server(listener, seconds):
    conn, _ = listener.accept()
    block = bytes(CHUNK)
    deadline = time.monotonic() + seconds + 1
    try:
        while time.monotonic() < deadline:
            conn.sendall(block)
    except OSError:
        pass


def serve_in_process(target, *args):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    proc = multiprocessing.Process(target=target, args=(listener,) + args, daemon=True)
    proc.start()
    return proc, listener.getsockname()[1]


def rate_of(op, seconds):
    n = 0
    start = time.perf_counter()
    deadline = start + seconds
    while True:
        for _ in range(100):
            op()
        n += 100
        now = time.perf_counter()
        if now >= deadline:
            return n / (now - start)


def cpu_seconds(pid):
    """User and system CPU time the process has used."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def syscalls_per_read(port, pid, reads=20000):
    """The daemon's system calls per READ round trip, counted by perf; None without perf."""
    s = connect(port)
    read_reply(s.sendall(READ_REQUEST) or s)
    try:
        perf = subprocess.Popen(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", str(pid)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    except OSError:
        return None
    time.sleep(0.5)  # perf attaches
    for _ in range(reads):
        s.sendall(READ_REQUEST)
        read_reply(s)
    perf.send_signal(signal.SIGINT)
    report = perf.communicate()[1].decode()
    s.close()
    for line in report.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2] == "raw_syscalls:sys_enter" and fields[0].isdigit():
            return int(fields[0]) / reads
    return None


def bench_read(port, pid, seconds):
    s = connect(port)
    reply = read_reply(s.sendall(READ_REQUEST) or s)
    cpu0 = cpu_seconds(pid)
    start = time.perf_counter()
    daemon_rate = rate_of(lambda: (s.sendall(READ_REQUEST), read_reply(s)), seconds)
    reads = daemon_rate * (time.perf_counter() - start)
    cpu_per_read = (cpu_seconds(pid) - cpu0) / reads
    s.close()

    echo, echo_port = serve_in_process(echo_server, len(READ_REQUEST), reply)
    e = connect(echo_port)
    echo_rate = rate_of(lambda: (e.sendall(READ_REQUEST), read_reply(e)), seconds)
    e.close()
    echo.terminate()
    return daemon_rate, echo_rate, len(reply), cpu_per_read


def loop_rate_changes(port, source, stop, closed):
    """Rate changes one after the other until `stop`; a connection the daemon closes is counted in
    `closed` and opened again."""
    rates = (b"1000\0", b"2000\0")
    i = 0
    while not stop.is_set():
        s = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            while not stop.is_set():
                control(s, b"WRITE iio:device0 SamplingFrequency 5\r\n" + rates[i % 2])
                i += 1
        except (OSError, EOFError):
            closed.append(source)
        s.close()


def bench_busy_newcomer(port, seconds):
    """Newcomers' waits beside 64 busy clients: (median, longest) in seconds, and how many times
    the daemon closed a busy client or a newcomer."""
    stop, closed = threading.Event(), []
    loopers = [threading.Thread(target=loop_rate_changes, args=(port, source, stop, closed))
               for source in ("127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4") for _ in range(16)]
    for t in loopers:
        t.start()
    time.sleep(1)  # the loopers connect and start their work
    waits = []
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline or len(waits) < 5:
            start = time.perf_counter()
            s = connect(port)
            try:
                read_reply(s.sendall(READ_REQUEST) or s)
            except (OSError, EOFError):
                closed.append("newcomer")
            waits.append(time.perf_counter() - start)
            s.close()
    finally:
        stop.set()
        for t in loopers:
            t.join()
    waits.sort()
    return waits[len(waits) // 2], waits[-1], len(closed)


def bench_python_binding(port, seconds):
    try:
        import iio
    except ImportError:
        return None
    ctx = iio.Context("ip:127.0.0.1:%d" % port)
    attr = ctx.find_device("tm2658_adc").attrs["TriggerMode"]
    rate = rate_of(lambda: attr.value, seconds)
    attr = ctx = None  # in this order (the lambda holds attr)
    return rate


def control(s, request):
    """Sends one command on a control connection; returns the reply's value (or status)."""
    s.sendall(request)
    head = bytearray()
    while not head.endswith(b"\n"):
        c = s.recv(1)
        if not c:
            raise EOFError("closed by the daemon")
        head += c
    n = int(head)
    if request.startswith(b"READ") and n > 0:
        return recv_exact(s, n + 1)[:-2].decode()
    return n


def readbuf_reader(samples, sample_bytes):
    """One READBUF of `samples` samples into a view; returns the data bytes received."""
    request = b"READBUF iio:device0 %d\r\n" % (samples * sample_bytes)
    wanted = samples * sample_bytes

    def one(s, view):
        s.sendall(request)
        got = 0
        first = True
        while got < wanted:
            head = bytearray()
            while not head.endswith(b"\n"):
                head += s.recv(1)
            n = int(head)
            if n <= 0:
                break
            if first:
                recv_exact(s, 9)
                first = False
            left = n
            while left:
                r = s.recv_into(view[got:got + left], left)
                got += r
                left -= r
        return got

    return one


def bulk_reader(wanted):
    def one(s, view):
        got = 0
        while got < wanted:
            r = s.recv_into(view[got:wanted], wanted - got)
            if not r:
                break
            got += r
        return got

    return one


def timed(s, view, reader, total_bytes):
    """Bytes per second of reading total_bytes through `reader`."""
    received = 0
    start = time.perf_counter()
    while received < total_bytes:
        got = reader(s, view)
        if got == 0:
            break
        received += got
    return received / (time.perf_counter() - start)


def bench_readbuf(port, seconds):
    """READBUF of an unpaced stream. The stream engine fills the DMA blocks first, so that the
    transfer measures the server's path from the blocks to the client rather than the model's
    sample generation, which is reported on its own."""
    ctl = connect(port)
    for request in (b"WRITE iio:device1 stream_pacing 8\r\nunpaced\0",
                    b"WRITE iio:device0 SamplingFrequency 7\r\n100000\0"):
        if control(ctl, request) < 0:
            sys.exit("daemon refused %r" % request)
    samples = 16384
    sample_bytes = 11 * 4
    st = connect(port)
    st.sendall(b"OPEN iio:device0 %d 000007ff\r\n" % samples)
    if recv_exact(st, 2) != b"0\n":
        sys.exit("OPEN failed")
    target = 64 << 20  # within the 128 blocks of 16384 samples the buffer holds
    start = time.perf_counter()
    scans0 = int(control(ctl, b"READ iio:device1 stream_scans\r\n"))
    while int(control(ctl, b"READ iio:device0 BUFFER data_available\r\n")) < target:
        time.sleep(0.05)
    generated = (int(control(ctl, b"READ iio:device1 stream_scans\r\n")) - scans0) * sample_bytes
    generation_rate = generated / (time.perf_counter() - start)

    buf = bytearray(samples * sample_bytes)
    view = memoryview(buf)
    stream_rate = timed(st, view, readbuf_reader(samples, sample_bytes), target)
    st.close()
    ctl.close()

    bulk, bulk_port = serve_in_process(bulk_server, seconds + 10)
    b = connect(bulk_port)
    bulk_rate = timed(b, view, bulk_reader(samples * sample_bytes), target)
    b.close()
    bulk.terminate()
    return stream_rate, bulk_rate, generation_rate


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", nargs="?", default=DEFAULT_BINARY)
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="tm2658-bench-")
    proc, port = start_daemon(os.path.abspath(args.binary), os.path.join(root, "root"))
    try:
        daemon_rate, echo_rate, reply_size, cpu_per_read = bench_read(port, proc.pid, args.seconds)
        print("READ round trips  : %9.0f /s   raw echo (%d B request, %d B reply): %9.0f /s   ratio %.2f (target 0.80)"
              % (daemon_rate, len(READ_REQUEST), reply_size, echo_rate, daemon_rate / echo_rate))
        print("  daemon CPU per READ: %.2f us" % (cpu_per_read * 1e6))
        calls = syscalls_per_read(port, proc.pid)
        if calls is not None:
            print("  daemon system calls per READ: %.2f (target 2)" % calls)
        binding = bench_python_binding(port, args.seconds)
        if binding:
            print("  python iio attribute reads: %.0f /s (client library included)" % binding)
        median, longest, closed = bench_busy_newcomer(port, args.seconds)
        print("newcomer's READ beside 64 busy clients: median %.0f ms, longest %.0f ms (target < 1000 ms);"
              " clients closed: %d (target 0)" % (median * 1e3, longest * 1e3, closed))
        stream_rate, bulk_rate, generation_rate = bench_readbuf(port, args.seconds)
        print("READBUF unpaced   : %9.1f MB/s raw bulk transfer                       : %9.1f MB/s ratio %.2f (target 0.70)"
              % (stream_rate / 1e6, bulk_rate / 1e6, stream_rate / bulk_rate))
        print("  stream engine sample generation (unpaced, 11 channels): %.1f MB/s" % (generation_rate / 1e6))
    finally:
        proc.terminate()
        proc.wait(timeout=60)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
