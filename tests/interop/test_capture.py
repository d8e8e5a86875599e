"""tm2658-capture against the unit daemon: a sine set on the control panel comes out at its
frequency and amplitude in volts, each channel converted with its own scale, in the CSV, the NPY
and a PNG of the expected size; the rate goes to the unit as the decimal text given, and a refusal
says what was refused; the capture's length is told in the unit's time. At every rate from 1 kHz
to the full rate, a 50 Hz sine measures 50 Hz on the capture's time axis."""

import csv
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import numpy as np
import matplotlib.image

import unitdaemon

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "tm2658-capture")


class CaptureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.unit = unitdaemon.Daemon(time_scale=20)
        cls.out = tempfile.mkdtemp(prefix="tm2658-capture-")
        signals = {
            "AIN1": {"kind": "sine", "amplitude": "1.5", "offset": "0.25", "frequency": "50", "noise": "0"},
            "AIN3": {"kind": "dc", "amplitude": "0", "offset": "-0.75", "noise": "0"},
        }
        for chan, attrs in signals.items():
            for attr, value in attrs.items():
                cls.unit.tool("iio_attr", "-c", "tm2658_sim", chan, attr, value)
        # A narrower range on AIN3: its codes differ, its volts must not.
        cls.unit.tool("iio_attr", "-c", "tm2658_adc", "AIN3", "InputRange", "1")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)
        assert cls.unit.stop() == 0

    def capture(self, *args, check=True):
        done = subprocess.run(["/usr/bin/python3", TOOL, "-u", self.unit.uri] + list(args),
                              capture_output=True, timeout=120)
        if check and done.returncode != 0:
            raise AssertionError("capture failed (%d): %s" % (done.returncode, done.stderr.decode()))
        return done

    def test_a_sine_comes_out_at_its_frequency_and_amplitude(self):
        prefix = os.path.join(self.out, "sine")
        self.capture("-r", "1000", "-n", "2000", "-o", prefix, "AIN1", "AIN3", "MIN1")

        with open(prefix + ".csv") as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[0], ["time_s", "AIN1", "AIN3", "MIN1"])
        self.assertEqual(len(rows), 1 + 2000)
        table = np.load(prefix + ".npy")
        self.assertEqual(table.shape, (2000, 4))
        np.testing.assert_allclose(table, np.array(rows[1:], dtype=float), rtol=1e-8)
        np.testing.assert_allclose(table[:, 0], np.arange(2000) / 1000.0)

        ain1 = table[:, 1]
        window = np.hanning(len(ain1))
        amp = np.abs(np.fft.rfft((ain1 - ain1.mean()) * window)) * 2 / window.sum()
        freqs = np.fft.rfftfreq(len(ain1), 1 / 1000.0)
        peak = int(np.argmax(amp))
        self.assertAlmostEqual(freqs[peak], 50.0, delta=0.5)
        self.assertAlmostEqual(amp[peak], 1.5, delta=0.03)
        self.assertAlmostEqual(ain1.mean(), 0.25, delta=0.01)
        self.assertAlmostEqual(table[:, 2].mean(), -0.75, delta=0.001)
        self.assertTrue(np.all(table[:, 3] == np.round(table[:, 3])), "MIN1 stays in counts")

        image = matplotlib.image.imread(prefix + ".png")
        self.assertEqual(image.shape[:2], (3 * 300 + 100, 1200))

    def test_a_capture_by_time_takes_rate_times_seconds_scans(self):
        prefix = os.path.join(self.out, "timed")
        self.capture("-r", "200", "-t", "1.5", "-o", prefix, "DIN1")
        table = np.load(prefix + ".npy")
        self.assertEqual(table.shape, (300, 2))
        image = matplotlib.image.imread(prefix + ".png")
        self.assertEqual(image.shape[:2], (400, 1200))

    def test_the_capture_takes_its_scans_time_in_the_units_time(self):
        done = self.capture("-r", "1000", "-n", "2000", "-o", os.path.join(self.out, "long"), "AIN1")
        told = re.search(r" in ([0-9.e+-]+) s of the unit's time \(([0-9.e+-]+) s here, the unit running 20 times "
                         r"as fast\)", done.stdout.decode())
        self.assertIsNotNone(told, done.stdout.decode())
        unit_s, here_s = float(told.group(1)), float(told.group(2))
        self.assertGreaterEqual(unit_s, 1.99, "2000 scans at 1 kHz take 2 s of the unit's time")
        self.assertAlmostEqual(unit_s / here_s, 20, delta=0.2)

    def test_the_rate_goes_to_the_unit_as_the_decimal_given(self):
        for given, read_back in (("1000000", "1000000.000"), ("12345.678", "12345.678"), ("1e3", "1000.000"),
                                 ("2.5E+3", "2500.000")):
            with self.subTest(given):
                prefix = os.path.join(self.out, "rate")
                done = self.capture("-r", given, "-n", "100", "-o", prefix, "AIN1")
                self.assertEqual(self.unit.tool("iio_attr", "-d", "tm2658_adc", "SamplingFrequency")
                                 .stdout.decode().strip(), read_back)
                self.assertIn(" at %s Hz " % read_back, done.stdout.decode())
                self.assertEqual(np.load(prefix + ".npy").shape, (100, 2))

    def test_a_capture_runs_beside_another_clients_stream_and_a_refused_rate_says_why(self):
        holder = unitdaemon.RawClient(self.unit)
        self.assertEqual(holder.status(b"OPEN iio:device0 16 00000001\r\n"), 0)
        try:
            prefix = os.path.join(self.out, "beside")
            self.capture("-n", "10", "-o", prefix, "AIN1", "AIN2")
            self.assertEqual(np.load(prefix + ".npy").shape, (10, 3))
            # The rate is the running stream's while anyone streams.
            prefix = os.path.join(self.out, "busy")
            done = self.capture("-r", "500", "-n", "10", "-o", prefix, "AIN1", check=False)
            self.assertNotEqual(done.returncode, 0)
            self.assertIn("cannot set SamplingFrequency to 500", done.stderr.decode())
            self.assertFalse(os.path.exists(prefix + ".csv"))
        finally:
            holder.status(b"CLOSE iio:device0\r\n")
            holder.close()

    def test_bad_requests_fail_with_a_message_and_write_nothing(self):
        available = self.unit.tool("iio_attr", "-d", "tm2658_adc", "SamplingFrequencyAvailable").stdout.decode().strip()
        cases = [
            ("unknown channel", ["-r", "100", "-n", "10", "AIN99"],
             "no input channel 'AIN99' (its input channels: AIN1, AIN2, AIN3, AIN4, AIN5, AIN6, AIN7, AIN8, "
             "MIN1, MIN2, DIN1)"),
            ("refused rate", ["-r", "99999999", "-n", "10", "AIN1"],
             "refused SamplingFrequency 99999999: Invalid argument (SamplingFrequencyAvailable: %s Hz)" % available),
            ("not a number", ["-r", "fast", "-n", "10", "AIN1"], "positive"),
            ("zero samples", ["-n", "0", "AIN1"], "at least 1"),
            ("negative rate", ["-r", "-5", "-n", "10", "AIN1"], "positive"),
            ("channel twice", ["-n", "10", "AIN1", "AIN1"], "twice"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                prefix = os.path.join(self.out, name.replace(" ", "_"))
                done = self.capture("-o", prefix, *args, check=False)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stderr.decode())
                self.assertFalse(os.path.exists(prefix + ".csv"))

    def test_an_unreachable_unit_is_reported(self):
        done = subprocess.run(["/usr/bin/python3", TOOL, "-u", "ip:127.0.0.1:1", "-n", "5", "-o",
                               os.path.join(self.out, "none"), "AIN1"], capture_output=True, timeout=60)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("cannot reach", done.stderr.decode())


def fitted_frequency(t, y, guess, span=0.02):
    """The frequency of the sine that fits y(t) best (least squares over amplitude, phase and offset),
    searched within guess x (1 +- span)."""
    def residual(f):
        basis = np.column_stack([np.sin(2 * np.pi * f * t), np.cos(2 * np.pi * f * t), np.ones_like(t)])
        return np.linalg.lstsq(basis, y, rcond=None)[1][0]

    lo, hi = guess * (1 - span), guess * (1 + span)
    g = (np.sqrt(5) - 1) / 2
    a, b = hi - g * (hi - lo), lo + g * (hi - lo)
    ra, rb = residual(a), residual(b)
    while hi - lo > guess * 1e-9:
        if ra < rb:
            hi, b, rb = b, a, ra
            a = hi - g * (hi - lo)
            ra = residual(a)
        else:
            lo, a, ra = a, b, rb
            b = lo + g * (hi - lo)
            rb = residual(b)
    return (lo + hi) / 2


class TrueRateTest(unittest.TestCase):
    """The unit runs at a tenth of real time, so that a python client keeps up with the full rate."""

    def test_a_50_hz_sine_measures_50_hz_at_every_rate(self):
        unit = unitdaemon.Daemon(time_scale=0.1)
        out = tempfile.mkdtemp(prefix="tm2658-rates-")
        try:
            for attr, value in {"kind": "sine", "amplitude": "2", "frequency": "50", "noise": "0"}.items():
                unit.tool("iio_attr", "-c", "tm2658_sim", "AIN1", attr, value)
            for rate in ("1000", "2000", "3000", "33333", "100000", "200000", "1496000"):
                with self.subTest(rate=rate):
                    prefix = os.path.join(out, "r" + rate)
                    done = subprocess.run(["/usr/bin/python3", TOOL, "-u", unit.uri, "-r", rate, "-t", "0.1", "-o",
                                           prefix, "AIN1"], capture_output=True, timeout=300)
                    self.assertEqual(done.returncode, 0, done.stderr.decode())
                    table = np.load(prefix + ".npy")
                    self.assertEqual(len(table), round(0.1 * float(rate)))
                    self.assertEqual(unit.tool("iio_attr", "-d", "tm2658_sim", "stream_overruns").stdout.strip(),
                                     b"0", "every scan reached the capture")
                    f = fitted_frequency(table[:, 0], table[:, 1], 50.0)
                    self.assertLess(abs(f - 50.0), 50.0 * 1e-4, "%.6f Hz at %s Hz" % (f, rate))
        finally:
            shutil.rmtree(out, ignore_errors=True)
            self.assertEqual(unit.stop(), 0)


if __name__ == "__main__":
    unitdaemon.main()
