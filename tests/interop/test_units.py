"""Several units from one daemon: each its own model, root, signals and port; four streaming at
once, each carrying its own signal; a fault injected on one unit leaves the others alone."""

import os
import socket
import struct
import threading
import unittest

import iio

import unitdaemon


def free_port_run(count):
    """A first port of `count` consecutive free loopback ports."""
    for base in range(41000, 60000, 97):
        socks = []
        try:
            for p in range(base, base + count):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", p))
                socks.append(s)
            return base
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise RuntimeError("no free port run")


class UnitsTest(unittest.TestCase):
    MODELS = [8, 4, 8, 4]

    @classmethod
    def setUpClass(cls):
        cls.base = free_port_run(len(cls.MODELS))
        cls.unit = unitdaemon.Daemon(channels=",".join(map(str, cls.MODELS)), time_scale=20, units=len(cls.MODELS),
                                     listen="127.0.0.1:%d" % cls.base)
        cls.ctxs = [iio.Context(uri) for uri in cls.unit.uris]

    @classmethod
    def tearDownClass(cls):
        del cls.ctxs
        assert cls.unit.stop() == 0

    def test_each_unit_has_its_model_root_and_consecutive_port(self):
        self.assertEqual([int(a.rsplit(":", 1)[1]) for a in self.unit.addresses],
                         [self.base + k for k in range(len(self.MODELS))])
        for k, (ctx, model) in enumerate(zip(self.ctxs, self.MODELS)):
            with self.subTest(unit=k + 1):
                self.assertEqual(ctx.attrs["hw_model"], "tm2658 %d-channel (simulated)" % model)
                analog = [c for c in ctx.find_device("tm2658_adc").channels if c.name and c.name.startswith("AIN")]
                self.assertEqual(len(analog), model)
                self.assertTrue(os.path.isdir(os.path.join(self.unit.root, "unit%d" % (k + 1), "etc")))

    def test_four_units_stream_at_once_each_its_own_signal(self):
        results = {}

        def stream(k, ctx):
            try:
                adc = ctx.find_device("tm2658_adc")
                sim = ctx.find_device("tm2658_sim")
                for attr, value in (("kind", "dc"), ("amplitude", "0"), ("noise", "0"), ("offset", str(0.5 * (k + 1)))):
                    sim.find_channel("AIN1").attrs[attr].value = value
                adc.attrs["SamplingFrequency"].value = "1000"
                ain1 = adc.find_channel("voltage0")
                ain1.enabled = True
                buf = iio.Buffer(adc, 128)
                try:
                    for _ in range(4):
                        buf.refill()
                    codes = struct.unpack("<128i", ain1.read(buf))
                finally:
                    del buf
                    ain1.enabled = False
                scale = float(ain1.attrs["ScaleMultiplier"].value) / float(ain1.attrs["ScaleDivisor"].value)
                results[k] = [c * scale for c in codes]
            except Exception as e:  # reported by the main thread
                results[k] = e

        threads = [threading.Thread(target=stream, args=(k, ctx)) for k, ctx in enumerate(self.ctxs)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        for k in range(len(self.ctxs)):
            with self.subTest(unit=k + 1):
                self.assertNotIsInstance(results[k], Exception)
                self.assertAlmostEqual(min(results[k]), 0.5 * (k + 1), delta=0.001)
                self.assertAlmostEqual(max(results[k]), 0.5 * (k + 1), delta=0.001)

    def test_a_fault_on_one_unit_leaves_the_others_alone(self):
        faulty = self.ctxs[1].find_device("tm2658_sim")
        faulty.attrs["adc1_transfer_error"].value = "5"
        try:
            with self.assertRaises(OSError):
                self.ctxs[1].find_device("tm2658_adc").attrs["SamplingFrequency"].value = "2000"
            for k in (0, 2, 3):
                with self.subTest(unit=k + 1):
                    adc = self.ctxs[k].find_device("tm2658_adc")
                    adc.attrs["SamplingFrequency"].value = "2000"
                    self.assertEqual(adc.attrs["SamplingFrequency"].value, "2000.000")
        finally:
            faulty.attrs["adc1_transfer_error"].value = "0"
        adc = self.ctxs[1].find_device("tm2658_adc")
        adc.attrs["SamplingFrequency"].value = "2000"
        self.assertEqual(adc.attrs["SamplingFrequency"].value, "2000.000")


class UnitsOptionTest(unittest.TestCase):
    def test_a_model_list_must_match_the_units(self):
        import subprocess
        done = subprocess.run([unitdaemon.BINARY, "--units", "3", "--channels", "8,4", "--listen", "127.0.0.1:0"],
                              capture_output=True, timeout=30)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("--channels gives 2 models for 3 units", done.stderr.decode())


if __name__ == "__main__":
    unitdaemon.main()
