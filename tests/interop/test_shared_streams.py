"""Clients streaming one unit side by side, as a recorder, a front end and a person's script do:
two iio_readdev with different channels and buffer sizes, python's iio and the web view's page,
while a writer changes attributes and another client stops reading. Every checked stream carries a
ramp recording played on AIN1 one sample per scan, so that a lost, repeated or reordered scan
shows as a step of the wrong size.

The run lasts TM_SOAK_SECONDS (10 by default; 60 for the full soak), at the full rate in a release
build and at a rate a sanitizer build keeps up with."""

import os
import subprocess
import sys
import threading
import time
import unittest
import wave

import iio
import numpy as np

import unitdaemon

RAMP = 65536  # samples of one period of the ramp: every int16 value once


def sanitized(binary):
    """Is the daemon built with a sanitizer (its runtime among its libraries)?"""
    libs = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    return "libtsan" in libs or "libasan" in libs


def write_ramp(path, rate):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.arange(-32768, 32768, dtype="<i2").tobytes())


class RampCheck:
    """Follows one stream's AIN1 codes, chunk by chunk: each step is the ramp's step (within the
    converter's rounding), or the wrap from the ramp's last sample to its first, which always
    lands on the same code."""

    def __init__(self, name):
        self.name = name
        self.last = None
        self.step = None
        self.wrap_ends = None  # (the code before a wrap, the code after it)
        self.scans = 0
        self.faults = []

    def fault(self, text):
        if len(self.faults) < 5:
            self.faults.append(text)

    def feed(self, codes):
        if len(codes) == 0:
            return
        codes = codes.astype(np.int64)
        # Step k of this chunk goes to scan `first + k` of the stream.
        first = self.scans + 1
        if self.last is not None:
            codes = np.concatenate(([self.last], codes))
            first = self.scans
        self.scans += len(codes) - (1 if self.last is not None else 0)
        self.last = int(codes[-1])
        steps = np.diff(codes)
        if self.step is None and len(steps) > 100:
            self.step = int(np.median(steps))
        if self.step is None:
            return
        wraps = steps < -(RAMP // 2) * self.step
        bad = ~wraps & (np.abs(steps - self.step) > 2)
        if bad.any():
            at = int(np.argmax(bad))
            self.fault("scan %d: step %d where the ramp steps %d" % (first + at, int(steps[at]), self.step))
        for at in np.flatnonzero(wraps):
            ends = (int(codes[at]), int(codes[at + 1]))
            if self.wrap_ends is None:
                self.wrap_ends = ends
            elif abs(ends[0] - self.wrap_ends[0]) > 2 or abs(ends[1] - self.wrap_ends[1]) > 2:
                self.fault("scan %d: the ramp wraps from %d to %d, before from %d to %d" %
                           ((first + int(at),) + ends + self.wrap_ends))


class SharedStreamTest(unittest.TestCase):
    def setUp(self):
        self.rate = 50000 if sanitized(unitdaemon.BINARY) else 1496000
        self.seconds = float(os.environ.get("TM_SOAK_SECONDS", "10"))
        self.unit = unitdaemon.Daemon()
        self.threads = []
        self.stop = threading.Event()
        signals = os.path.join(self.unit.root, "signals")
        write_ramp(os.path.join(signals, "ramp.wav"), self.rate)
        sim = lambda *a: self.unit.tool("iio_attr", "-c", "tm2658_sim", *a)
        sim("AIN1", "noise", "0")
        sim("AIN1", "file_scale", "5")
        sim("AIN1", "file", "ramp.wav")
        self.unit.tool("iio_attr", "-d", "tm2658_adc", "SamplingFrequency", str(self.rate))

    def tearDown(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=30)
        started = time.monotonic()
        self.assertEqual(self.unit.stop(), 0)
        print("  the daemon stopped in %.2f s" % (time.monotonic() - started), file=sys.stderr)

    def run_thread(self, target):
        t = threading.Thread(target=target, daemon=True, name=target.__qualname__)
        t.start()
        self.threads.append(t)

    def readdev(self, check, buffer, channels):
        """iio_readdev streaming `channels` (voltage0 first) in buffers of `buffer`, checked."""
        proc = subprocess.Popen(["iio_readdev", "-u", self.unit.uri, "-b", str(buffer), "tm2658_adc"] + channels,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        width = len(channels)

        def follow():
            pending = b""
            while not self.stop.is_set():
                chunk = proc.stdout.read1(1 << 20)
                if not chunk:
                    check.faults.append("iio_readdev ended: %r" % proc.stderr.read()[-300:])
                    return
                pending += chunk
                whole = len(pending) // (4 * width) * 4 * width
                check.feed(np.frombuffer(pending[:whole], dtype="<i4")[0::width])
                pending = pending[whole:]
            proc.terminate()
            proc.stdout.close()  # a write it is blocked in ends with the pipe
            proc.wait()
            proc.stderr.close()
        self.run_thread(follow)

    def python_client(self, check):
        ctx = iio.Context(self.unit.uri)
        adc = ctx.find_device("tm2658_adc")
        ain1, ain3 = adc.find_channel("voltage0"), adc.find_channel("voltage2")
        ain1.enabled = ain3.enabled = True
        buf = iio.Buffer(adc, 65536)

        def follow():
            while not self.stop.is_set():
                buf.refill()
                check.feed(np.frombuffer(ain1.read(buf), dtype="<i4"))
        self.run_thread(follow)
        return ctx, buf

    def writer(self, outcomes):
        def write():
            k = 0
            while not self.stop.is_set():
                rate = subprocess.run(["iio_attr", "-u", self.unit.uri, "-d", "tm2658_adc", "SamplingFrequency",
                                       "2000"], capture_output=True, text=True)
                said = (rate.stdout + rate.stderr).lower()
                outcomes.append("refused" if rate.returncode != 0 and "busy" in said else "answered: " + said)
                self.unit.tool("iio_attr", "-c", "tm2658_sim", "AIN2", "frequency", str(50 + k % 7))
                k += 1
        self.run_thread(write)

    def test_clients_side_by_side_each_get_every_scan_in_order(self):
        self.began = time.monotonic()
        web = page = None
        try:
            from test_web import WebTool, browser
            web = WebTool(self.unit.uri)
            page = browser()
            page.get(web.url)
            status = lambda: page.find_element("id", "stream-status").text
            self.assertTrue(unitdaemon.wait_for(lambda: status() == "streaming", 30), status())
        except RuntimeError as e:  # no browser on this machine
            print("  (without the web view: %s)" % e, file=sys.stderr)
        try:
            checks = {name: RampCheck(name) for name in ("readdev -b 4096", "readdev -b 256", "python")}
            # The first takes the union of everyone's channels, so that no later client restarts it.
            self.readdev(checks["readdev -b 4096"], 4096, ["voltage0", "voltage1", "voltage2", "count8"])
            self.assertTrue(unitdaemon.wait_for(lambda: checks["readdev -b 4096"].scans > 0, 30))
            self.readdev(checks["readdev -b 256"], 256, ["voltage0", "count8"])
            ctx, buf = self.python_client(checks["python"])
            sleeper = unitdaemon.RawClient(self.unit)  # opens a stream and never reads it
            self.assertEqual(sleeper.status(b"OPEN iio:device0 1024 00000002\r\n"), 0)
            outcomes = []
            self.writer(outcomes)

            print("  streaming from %.1f s" % (time.monotonic() - self.began), file=sys.stderr)
            time.sleep(self.seconds)
            if page:
                self.assertEqual(status(), "streaming", "the web view streamed throughout")
            self.stop.set()
            for t in self.threads:
                t.join(timeout=30)
            print("  threads joined at %.1f s" % (time.monotonic() - self.began), file=sys.stderr)
            for check in checks.values():
                print("  %s: %d scans, ramp step %s" % (check.name, check.scans, check.step), file=sys.stderr)
                self.assertEqual(check.faults, [], check.name)
                self.assertGreaterEqual(check.scans, self.rate, check.name)  # a second of the run at least
            self.assertTrue(outcomes and all(o == "refused" for o in outcomes), outcomes[:3])
            if self.rate * self.seconds > 2 * 1496000:
                # It fell behind by more than its queue holds: its stream was closed, not resumed
                # with a gap.
                self.assertEqual(sleeper.status(b"READBUF iio:device0 4096\r\n"), -32)
            sleeper.close()
            del buf, ctx
        finally:
            if page:
                page.quit()
            if web:
                # The page is gone: the tool's own stop is not what this test is about.
                web.proc.kill()
                web.proc.wait()
                web.proc.stdout.close()
                web.log.close()


if __name__ == "__main__":
    unitdaemon.main()
