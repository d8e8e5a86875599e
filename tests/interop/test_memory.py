"""The daemon's memory under loads of recordings: a load that cannot get its memory is refused with
its reason and every unit keeps serving; a reason stays short whatever the file holds, and its
memory is given back; a recording no input plays any more is freed once its stream stops, and so
are the blocks a stream handed its clients."""

import os
import socket
import struct
import threading
import unittest

import iio

import unitdaemon
from test_shared_streams import sanitized

GIB = 1 << 30


class MemoryTestCase(unittest.TestCase):
    """The daemon's memory is measured on builds without a sanitizer: a sanitizer's runtime reserves
    address space of its own and keeps freed memory in quarantine."""

    def setUp(self):
        if sanitized(unitdaemon.BINARY):
            self.skipTest("memory is measured without a sanitizer")


def sparse_file(path, size):
    """A file of `size` zero bytes that takes no disk: one header line that names no time column."""
    with open(path, "wb") as f:
        f.truncate(size)


def play(address, channel, name):
    """Writes channel AIN<channel>'s file attribute over the protocol: the status answered."""
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=300) as s:
        raw = unitdaemon.RawClient.__new__(unitdaemon.RawClient)
        raw.sock, raw.buf = s, b""
        payload = name.encode() + b"\0"
        return raw.status(b"WRITE iio:device1 INPUT voltage%d file %d\r\n%s" % (channel - 1, len(payload), payload))


class LoadMemoryTest(MemoryTestCase):
    def reason(self, unit, channel):
        return unit.tool("iio_attr", "-c", "tm2658_sim", channel, "file_error").stdout.decode().strip()

    def test_loads_beyond_the_address_space_are_refused_and_every_unit_serves_on(self):
        # Two units in 3 GiB of address space, four clients loading a 1 GiB file at once, three
        # times over: the loads that do not fit are refused (ENOMEM) and the rest read the file and
        # refuse it for what it holds (EINVAL).
        unit = unitdaemon.Daemon(channels=4, units=2, address_space=3 * GIB)
        try:
            for k in (1, 2):
                sparse_file(os.path.join(unit.root, "unit%d" % k, "signals", "big.csv"), GIB)
            for _ in range(3):
                answers = []
                clients = [threading.Thread(target=lambda a=a, c=c: answers.append(play(a, c, "big.csv")))
                           for a in unit.addresses for c in (1, 2)]
                for t in clients:
                    t.start()
                for t in clients:
                    t.join(timeout=300)
                if not unit.alive():
                    self.fail("the daemon died: " + unit.proc.stderr.read().decode())
                self.assertEqual(len(answers), 4)
                self.assertTrue(set(answers) <= {-12, -22}, answers)  # ENOMEM, EINVAL
            self.assertIn("big.csv: ", self.reason(unit, "AIN1"))
            for uri in unit.uris:
                ctx = iio.Context(uri)
                self.assertEqual(ctx.find_device("tm2658_sim").find_channel("AIN1").attrs["kind"].value, "sine")
                del ctx
        finally:
            self.assertEqual(unit.stop(), 0)

    def test_a_load_the_address_space_cannot_hold_is_refused_for_want_of_memory(self):
        # Room for the daemon and half of the file: reading it cannot get its buffer.
        probe = unitdaemon.Daemon(channels=4)
        base = probe.status_kib("VmSize") * 1024
        self.assertEqual(probe.stop(), 0)
        unit = unitdaemon.Daemon(channels=4, address_space=base + GIB // 2)
        try:
            sparse_file(os.path.join(unit.root, "signals", "big.csv"), GIB)
            self.assertEqual(play(unit.address, 1, "big.csv"), -12)
            self.assertTrue(unit.alive())
            self.assertRegex(self.reason(unit, "AIN1"), r"^big\.csv: .*memory")
            with open(os.path.join(unit.root, "signals", "small.csv"), "w") as f:
                f.write("time_s,AIN1\n0,0.5\n0.001,0.25\n")
            self.assertGreaterEqual(play(unit.address, 1, "small.csv"), 0)
            self.assertEqual(self.reason(unit, "AIN1"), "")
        finally:
            self.assertEqual(unit.stop(), 0)


class ReasonMemoryTest(MemoryTestCase):
    def test_reasons_stay_short_and_give_their_memory_back(self):
        # A header with a 64 MiB column name, refused on four channels for an unknown column, then
        # a good file on each: the reasons are short enough for python's client, and the memory
        # the long name took is given back.
        unit = unitdaemon.Daemon(channels=4)
        try:
            signals = os.path.join(unit.root, "signals")
            with open(os.path.join(signals, "wide.csv"), "w") as f:
                f.write("time_s," + "A" * (64 << 20) + ",AIN2\n0,1,2\n0.001,2,3\n")
            with open(os.path.join(signals, "good.csv"), "w") as f:
                f.write("time_s,AIN1\n0,0.5\n0.001,0.25\n")
            ctx = iio.Context(unit.uri)
            sim = ctx.find_device("tm2658_sim")
            start = unit.rss_kib()
            for c in range(1, 5):
                self.assertEqual(play(unit.address, c, "wide.csv:nope"), -22)
            self.assertEqual(play(unit.address, 1, "x" * 3000), -36)  # ENAMETOOLONG
            for c in range(1, 5):
                text = sim.find_channel("AIN%d" % c).attrs["file_error"].value
                self.assertLessEqual(len(text), 400, text[:100])
                self.assertTrue(text.startswith("wide.csv: " if c > 1 else "xxx"), text[:100])
            refused = unit.rss_kib()
            self.assertLess(refused - start, 32 << 10, "KiB kept by four refusals")
            for c in range(1, 5):
                self.assertGreaterEqual(play(unit.address, c, "good.csv"), 0)
                self.assertEqual(sim.find_channel("AIN%d" % c).attrs["file_error"].value, "")
            self.assertLess(unit.rss_kib() - start, 32 << 10, "KiB kept after good loads")
            # A column chosen by number whose name is long reads back by its number.
            with open(os.path.join(signals, "named.csv"), "w") as f:
                f.write("time_s," + "B" * 5000 + "\n0,1\n0.001,2\n")
            self.assertGreaterEqual(play(unit.address, 1, "named.csv:1"), 0)
            self.assertEqual(sim.find_channel("AIN1").attrs["file"].value, "named.csv:1")
            del sim, ctx
        finally:
            self.assertEqual(unit.stop(), 0)


class StreamMemoryTest(MemoryTestCase):
    def test_a_recording_no_input_plays_is_freed_once_its_stream_stops(self):
        # A 2^24-sample recording (64 MiB as floats, as much again in the stream's code cache)
        # played while a client streams, then the input is given a small file once the stream has
        # stopped: the daemon's resident memory comes back to what it was before the load.
        unit = unitdaemon.Daemon(channels=4)
        try:
            signals = os.path.join(unit.root, "signals")
            frames = 1 << 24
            with open(os.path.join(signals, "long.wav"), "wb") as f:
                f.write(b"RIFF" + struct.pack("<I", 36 + 2 * frames) + b"WAVEfmt " +
                        struct.pack("<IHHIIHH", 16, 1, 1, 1000, 2000, 2, 16) + b"data" +
                        struct.pack("<I", 2 * frames))
                f.write(bytes(2 * frames))
            with open(os.path.join(signals, "short.csv"), "w") as f:
                f.write("time_s,AIN1\n0,0.5\n0.001,0.25\n")
            start = unit.rss_kib()
            self.assertGreaterEqual(play(unit.address, 1, "long.wav"), 0)
            unit.tool("iio_readdev", "-s", "1000", "tm2658_adc", "voltage0", timeout=120)
            self.assertGreaterEqual(play(unit.address, 1, "short.csv"), 0)
            unitdaemon.wait_for(lambda: unit.rss_kib() - start < 24 << 10, timeout=30)
            self.assertLess(unit.rss_kib() - start, 24 << 10, "KiB kept after the stream stopped")
        finally:
            self.assertEqual(unit.stop(), 0)

    def test_a_stopped_stream_keeps_none_of_its_blocks(self):
        # Streams of six widths at the full rate, one after another, each handed to its client in
        # blocks of its own size: once each has stopped the daemon holds no more than a few MiB
        # beyond what it held before the first (its blocks kept for reuse grew to 8 MiB before).
        unit = unitdaemon.Daemon(channels=8)
        try:
            unit.tool("iio_attr", "-d", "tm2658_adc", "SamplingFrequency", "1496000")
            channels = ["voltage%d" % i for i in range(8)] + ["count8", "count9", "voltage10"]
            start = unit.rss_kib()
            for width in (11, 3, 7, 1, 5, 9):
                unit.tool("iio_readdev", "-b", "65536", "-s", "1000000", "tm2658_adc", *channels[:width],
                          timeout=120)
                self.assertLess(unit.rss_kib() - start, 3 << 10, "KiB kept after a stream of %d channels" % width)
        finally:
            self.assertEqual(unit.stop(), 0)


if __name__ == "__main__":
    unitdaemon.main()
