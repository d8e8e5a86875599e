"""The daemon under abuse and load, used as clients use it: connections held by idle, half-sent
and stalled clients up to an address's cap, clients busy with requests or sending them ahead of
their replies, one reading none; a unit root whose links point outside it; bounded replies;
streams cut by FIN or RST; concurrent settings while a stream runs; and its life cycle (option
ranges, a signal during the boot, one daemon per unit root, the warning beyond loopback)."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import unitdaemon


def run_daemon(*args, timeout=60):
    return subprocess.run([unitdaemon.BINARY, "--quiet"] + list(args), capture_output=True, timeout=timeout)


def write_req(prefix, text):
    payload = text.encode() + b"\0"
    return b"%s %d\r\n%s" % (prefix.encode(), len(payload), payload)


class ConnectionSlotsTest(unittest.TestCase):
    def setUp(self):
        self.unit = unitdaemon.Daemon(time_scale=20)

    def tearDown(self):
        self.assertEqual(self.unit.stop(), 0)

    def test_a_client_is_served_while_an_address_holds_all_its_connections(self):
        # A few more than the 256 one address may hold: the newest take the places of the oldest.
        held = []
        for i in range(260):
            s = socket.create_connection((self.unit.host, self.unit.port), timeout=10,
                                         source_address=("127.0.0.2", 0))
            if i % 3 == 1:
                s.sendall(b"READ iio:device0 Tri")  # a slow-loris line, never finished
            elif i % 3 == 2:
                s.sendall(b"WRITE iio:device0 Hostname 1048576\r\n" + b"x" * 1000)  # stalls
            held.append(s)
        try:
            for source in ("127.0.0.2", "127.0.0.1"):
                with self.subTest(source=source):
                    raw = unitdaemon.RawClient(self.unit, source=source)
                    raw.sock.settimeout(10)
                    self.assertEqual(raw.read(b"READ iio:device0 TriggerSource\r\n"), b"DIO1.1\0")
                    raw.close()
            done = self.unit.tool("iio_attr", "-d", "tm2658_adc", "TriggerSource", timeout=10)
            self.assertEqual(done.stdout.decode().strip(), "DIO1.1")
        finally:
            for s in held:
                s.close()

    def test_a_stream_cut_by_fin_or_rst_frees_the_device_for_a_new_connection(self):
        for how in ("fin", "rst"):
            raw = unitdaemon.RawClient(self.unit)
            self.assertEqual(raw.status(b"OPEN iio:device0 4096 00000003\r\n"), 0)
            raw.send(b"READBUF iio:device0 1048576\r\n")
            time.sleep(0.1)  # the READBUF is under way
            if how == "rst":
                raw.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            raw.close()
            # At once: the stream of a client that has gone is released, not refused.
            fresh = unitdaemon.RawClient(self.unit)
            self.assertEqual(fresh.status(b"OPEN iio:device0 4096 00000001\r\n"), 0, how)
            self.assertEqual(fresh.status(b"CLOSE iio:device0\r\n"), 0)
            fresh.close()

    def test_a_huge_file_in_the_root_gives_at_most_a_page(self):
        trigger = os.path.join(self.unit.root, "sys/class/leds/ps-led4/trigger")
        with open(trigger, "wb") as f:
            f.write(b"t" * (8 << 20))
        raw = unitdaemon.RawClient(self.unit)
        n = raw.status(b"READ iio:device1 led_states\r\n")
        self.assertLessEqual(n, 4096)
        if n > 0:
            raw.exact(n + 1)
        raw.close()


class BusyClientsTest(unittest.TestCase):
    """Clients that keep the daemon busy with ordinary settings, or send their requests ahead of
    the replies, are served to the end and lock nobody out; one that reads no reply is closed once
    its replies stop leaving. Real time: a rate change takes about 100 ms."""

    def setUp(self):
        self.unit = unitdaemon.Daemon()

    def tearDown(self):
        if self.unit.alive():
            self.assertEqual(self.unit.stop(), 0)

    def loop_rate_writes(self, source, started, stop, cut):
        try:
            with socket.create_connection((self.unit.host, self.unit.port), timeout=30,
                                          source_address=(source, 0)) as s, s.makefile("rb") as f:
                rates = ("1000", "2000")
                while not stop.is_set():
                    s.sendall(write_req("WRITE iio:device0 SamplingFrequency", rates[0]))
                    if int(f.readline()) < 0:
                        raise EOFError
                    started.release()
                    rates = rates[::-1]
        except (OSError, EOFError, ValueError):
            cut.append(source)

    def test_64_busy_clients_from_four_addresses_are_never_closed_and_lock_nobody_out(self):
        started, stop, cut = threading.Semaphore(0), threading.Event(), []
        loopers = [threading.Thread(target=self.loop_rate_writes, args=(source, started, stop, cut))
                   for source in ("127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4") for _ in range(16)]
        for t in loopers:
            t.start()
        waits = []
        try:
            for _ in loopers:  # every looper has had a write served (a guard, not a margin)
                self.assertTrue(started.acquire(timeout=120))
            for _ in range(5):
                start = time.monotonic()
                done = self.unit.tool("iio_attr", "-d", "tm2658_adc", "TriggerSource", timeout=60)
                waits.append(time.monotonic() - start)
                self.assertEqual(done.stdout.decode().strip(), "DIO1.1")
        finally:
            stop.set()
            for t in loopers:
                t.join()
        self.assertEqual(cut, [])
        # The time is for the benchmark to judge (bench_server.py); here it is only reported.
        print("iio_attr beside 64 busy clients: %.0f ms at most" % (max(waits) * 1000), file=sys.stderr)

    def test_a_batch_sent_ahead_of_its_replies_is_carried_out_and_answered_in_full(self):
        # 100 rate changes at once, longer than the 10 s reply time together; every reply is read.
        rates = ["1000" if i % 2 else "2000" for i in range(99)] + ["3000"]
        with socket.create_connection((self.unit.host, self.unit.port), timeout=60) as s, \
                s.makefile("rb") as f:
            s.sendall(b"".join(write_req("WRITE iio:device0 SamplingFrequency", r) for r in rates))
            replies = [int(f.readline() or b"-1") for _ in rates]
        self.assertEqual(replies, [len(r) + 1 for r in rates])
        done = self.unit.tool("iio_attr", "-d", "tm2658_adc", "SamplingFrequency")
        self.assertEqual(done.stdout.decode().strip(), "3000.000")

    def test_a_client_that_reads_no_replies_is_closed_once_they_stop_leaving(self):
        s = self.unit.connect()
        s.settimeout(None)
        start = time.monotonic()
        try:
            while True:
                s.sendall(b"PRINT\r\n" * 64)
        except OSError:
            pass  # the daemon closed the connection
        took = time.monotonic() - start
        s.close()
        self.unit.proc.send_signal(signal.SIGTERM)
        err = self.unit.proc.stderr.read().decode()
        self.assertEqual(self.unit.stop(), 0)
        self.assertIn(": its replies stopped leaving for 10 s", err)
        print("a client reading no replies was closed after %.1f s" % took, file=sys.stderr)


class ConcurrentSettingsTest(unittest.TestCase):
    """Clients write and read settings while another streams and reopens; every read is one of
    the values written (or the start value). Run under the thread-sanitizer build too."""

    SETTINGS = [
        (b"INPUT voltage0 InputRange", ["10", "5", "2.5", "1"], ["10.00000000", "5.00000000", "2.50000000",
                                                                 "1.00000000"]),
        (b"INPUT voltage1 TriggerLevel", ["1.5", "-2.25", "0"], ["1.50000000", "-2.25000000", "0.00000000"]),
        (b"SamplingFrequency", ["1000", "2000", "48000"], ["1000.000", "2000.000", "48000.000", "100000.000"]),
        (b"TriggerSource", ["AIN2", "MIN1", "DIO1.3"], ["AIN2", "MIN1", "DIO1.3", "DIO1.1"]),
    ]

    def test_reads_are_always_one_of_the_values_written(self):
        unit = unitdaemon.Daemon(time_scale=20)
        stop = threading.Event()
        failures = []

        def streamer():
            raw = unitdaemon.RawClient(unit)
            while not stop.is_set():
                if raw.status(b"OPEN iio:device0 256 00000003\r\n") != 0:
                    continue
                raw.send(b"READBUF iio:device0 2048\r\n")
                left = 2048
                while left > 0:
                    n = int(raw.line())
                    if n <= 0:
                        break
                    raw.exact(n + (9 if left == 2048 else 0))
                    left -= n
                raw.status(b"CLOSE iio:device0\r\n")
            raw.close()

        def worker(attr, written, readable, seed):
            raw = unitdaemon.RawClient(unit)
            for i in range(40):
                value = written[(i + seed) % len(written)]
                status = raw.status(write_req("WRITE iio:device0 " + attr.decode(), value))
                if status < 0 and status != -16:  # -16: refused while the stream runs
                    failures.append("write %s %s: %d" % (attr, value, status))
                got = raw.read(b"READ iio:device0 " + attr + b"\r\n")
                text = got.rstrip(b"\0").decode() if isinstance(got, bytes) else str(got)
                if text not in readable:
                    failures.append("read %s: %r" % (attr, text))
            raw.close()

        threads = [threading.Thread(target=streamer)]
        for seed in range(2):
            for attr, written, readable in self.SETTINGS:
                threads.append(threading.Thread(target=worker, args=(attr, written, readable, seed)))
        for t in threads:
            t.start()
        for t in threads[1:]:
            t.join(timeout=300)
        stop.set()
        threads[0].join(timeout=60)
        self.assertTrue(unit.alive())
        self.assertEqual(unit.stop(), 0)
        self.assertEqual(failures, [])


class RootLinksTest(unittest.TestCase):
    def test_links_out_of_the_root_are_never_followed_nor_served(self):
        top = tempfile.mkdtemp(prefix="tm2658-links-")
        try:
            outside = os.path.join(top, "outside")
            for d in ("adc", "led", "tmp"):
                os.makedirs(os.path.join(outside, d))
            with open(os.path.join(outside, "hostname"), "w") as f:
                f.write("outside-hostname\n")
            with open(os.path.join(outside, "led/trigger"), "w") as f:
                f.write("outside-trigger\n")
            root = os.path.join(top, "root")
            for d in ("etc/daq", "sys/class/leds/ps-led4", "proc/sys/kernel"):
                os.makedirs(os.path.join(root, d))
            # Absolute links and relative ones climbing out, to directories and to files.
            os.symlink(os.path.join(outside, "adc"), os.path.join(root, "etc/daq/adc"))
            os.symlink("../../../../outside/led", os.path.join(root, "sys/class/leds/ps-led5"))
            os.symlink(os.path.join(outside, "hostname"), os.path.join(root, "sys/class/leds/ps-led4/trigger"))
            os.symlink("../outside/tmp", os.path.join(root, "tmp"))
            os.symlink(os.path.join(outside, "hostname"), os.path.join(root, "proc/sys/kernel/hostname"))
            before = sorted(os.walk(outside))

            unit = unitdaemon.Daemon(time_scale=20, root=root)
            raw = unitdaemon.RawClient(unit)
            leds = raw.read(b"READ iio:device1 led_states\r\n")
            raw.close()
            hostname = unit.tool("iio_attr", "-d", "tm2658_adc", "Hostname", check=False).stdout
            self.assertEqual(unit.stop(), 0)
            self.assertNotIn(b"outside", leds)
            self.assertNotIn(b"outside", hostname)
            self.assertEqual(sorted(os.walk(outside)), before)
            with open(os.path.join(outside, "hostname")) as f:
                self.assertEqual(f.read(), "outside-hostname\n")
        finally:
            shutil.rmtree(top, ignore_errors=True)


class LifeCycleTest(unittest.TestCase):
    def test_time_scale_out_of_range_is_refused(self):
        for value in ("nan", "inf", "-inf", "1e15", "0", "-1", "0.001", "20000", "fast"):
            with tempfile.TemporaryDirectory() as d:
                done = run_daemon("--root", os.path.join(d, "root"), "--listen", "127.0.0.1:0", "--time-scale", value)
            self.assertNotEqual(done.returncode, 0, value)
            self.assertIn("--time-scale", done.stderr.decode(), value)
            self.assertEqual(done.stdout, b"", value)

    def test_a_signal_during_the_boot_stops_it(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with tempfile.TemporaryDirectory() as d:
                # At the slowest clock the boot takes many seconds.
                proc = subprocess.Popen([unitdaemon.BINARY, "--quiet", "--root", os.path.join(d, "root"),
                                         "--listen", "127.0.0.1:0", "--time-scale", "0.01"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                time.sleep(0.5)
                ended = unitdaemon.signal_and_wait(proc, sig, timeout=10)
                if ended is None:
                    self.fail("the boot went on after %s" % sig)
                out, err = ended
            self.assertEqual(proc.returncode, 0)
            self.assertEqual(out, b"")
            self.assertIn(b"during start-up", err)

    def test_a_second_daemon_on_the_same_root_is_refused(self):
        unit = unitdaemon.Daemon(time_scale=20)
        try:
            done = run_daemon("--root", unit.root, "--listen", "127.0.0.1:0")
            self.assertNotEqual(done.returncode, 0)
            err = done.stderr.decode()
            self.assertEqual(err.count("\n"), 1, err)
            self.assertIn("is in use by another tm2658-unit", err)
            self.assertTrue(unit.alive())
        finally:
            self.assertEqual(unit.stop(), 0)
        # Once the first has gone, the root is free again.
        again = unitdaemon.Daemon(time_scale=20)
        self.assertEqual(again.stop(), 0)

    def test_listening_beyond_loopback_warns(self):
        # No client connects: the daemon only binds, reports, and is stopped.
        for listen, warns in (("0.0.0.0:0", True), ("127.0.0.1:0", False)):
            unit = unitdaemon.Daemon(time_scale=20, listen=listen)
            unit.proc.send_signal(signal.SIGTERM)
            err = unit.proc.stderr.read().decode()
            self.assertEqual(unit.stop(), 0)
            self.assertEqual("beyond loopback" in err, warns, err)
        help_text = subprocess.run([unitdaemon.BINARY, "--help"], capture_output=True).stdout.decode()
        self.assertIn("not authenticated", " ".join(help_text.split()))


if __name__ == "__main__":
    unitdaemon.main()
