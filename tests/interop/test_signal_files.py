"""Recorded signals end to end, through the daemon and the real clients: a capture of one unit,
copied into another unit's signals/ and played on its inputs at the same rate, is captured again
equal to the original sample for sample, aligned (within one converter step, the playing unit
adding no noise), on an 8- and a 4-channel unit, at rates whose divider does not divide the
timebase evenly; a narrower range clips it as the converter clips; a refused file says why in
file_error. The README's recipe runs as written."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import iio
import numpy as np

import unitdaemon

REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
TOOL = os.path.join(REPO, "tools", "tm2658-capture")
# 2000 Hz has the divider 1562 (a tick of 2000.64 Hz), 33333 Hz the divider 93 and a scan period of
# 30000.3 ns: the recordings play one sample per scan all the same.
RATES = ("2000", "33333")
SCANS = 8000
# The converter's full scale in codes: the front end clips at 40.96/11 V of the chip's 4.096 V
# for 2^23 codes, whatever the gain.
FULL_SCALE_CODES = round(10 / 11 * 2 ** 23)


def capture(uri, prefix, channels, rate="1000", scans=2000):
    done = subprocess.run(["/usr/bin/python3", TOOL, "-u", uri, "-r", rate, "-n", str(scans), "-o", prefix]
                          + channels, capture_output=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError("capture failed (%d): %s" % (done.returncode, done.stderr.decode()))
    return np.load(prefix + ".npy")


def steps(uri, channels):
    """Volts per code of each channel, as the driver reports them."""
    dev = iio.Context(uri).find_device("tm2658_adc")
    out = []
    for name in channels:
        chan = dev.find_channel(name)
        out.append(float(chan.attrs["ScaleMultiplier"].value) / float(chan.attrs["ScaleDivisor"].value))
    return np.array(out)


class PlaybackTest(unittest.TestCase):
    def play_back(self, channels, rate):
        unit = unitdaemon.Daemon(channels="%d,%d" % (channels, channels), units=2)
        out = tempfile.mkdtemp(prefix="tm2658-signals-")
        try:
            source, player = unit.uris
            names = ["AIN%d" % c for c in range(1, channels + 1)]
            first = capture(source, os.path.join(out, "first"), names, rate, SCANS)
            signals = os.path.join(unit.root, "unit2", "signals")
            shutil.copy(os.path.join(out, "first.csv"), os.path.join(signals, "rec.csv"))
            shutil.copy(os.path.join(out, "first.npy"), os.path.join(signals, "rec.npy"))

            def sim(*args):
                return subprocess.run(["iio_attr", "-u", player, "-c", "tm2658_sim"] + list(args),
                                      capture_output=True, text=True, timeout=60)

            for name in names:
                self.assertEqual(sim(name, "noise", "0").returncode, 0)
                # AIN1 plays the array's first data column, the others the CSV's column of their name.
                spec = "rec.npy:1" if name == "AIN1" else "rec.csv"
                self.assertEqual(sim(name, "file", spec).returncode, 0, sim(name, "file_error").stdout)
                self.assertEqual(sim(name, "kind").stdout.strip(), "file")
            self.assertEqual(sim("AIN2", "file").stdout.strip(), "rec.csv:AIN2")
            # The last channel on a narrower range than the recording's.
            subprocess.run(["iio_attr", "-u", player, "-c", "tm2658_adc", names[-1], "InputRange", "1"],
                           check=True, capture_output=True, timeout=60)

            again = capture(player, os.path.join(out, "again"), names, rate, SCANS)
            step = steps(player, names)
            np.testing.assert_array_equal(again[:, 0], first[:, 0])
            limit = FULL_SCALE_CODES * step[-1]
            expected = first[:, 1:].copy()
            expected[:, -1] = np.clip(expected[:, -1], -limit, limit)
            self.assertTrue(np.any(np.abs(first[:, -1]) > limit * 1.05),
                            "the recording goes beyond the range: %g, %g" % (np.max(np.abs(first[:, -1])), limit))
            worst = np.max(np.abs(again[:, 1:] - expected) / step, axis=0)
            self.assertTrue(np.all(worst <= 1.0 + 1e-6), "codes off by %s" % worst)
            # A sample's shift would show: the recording moves by far more than a step per scan.
            self.assertGreater(np.max(np.abs(np.diff(first[:, 1]))), 100 * step[0])
        finally:
            shutil.rmtree(out, ignore_errors=True)
            self.assertEqual(unit.stop(), 0)

    def test_an_8_channel_capture_played_back_is_captured_again(self):
        for rate in RATES:
            with self.subTest(rate=rate):
                self.play_back(8, rate)

    def test_a_4_channel_capture_played_back_is_captured_again(self):
        for rate in RATES:
            with self.subTest(rate=rate):
                self.play_back(4, rate)

    def test_a_refused_file_changes_nothing_and_says_why(self):
        unit = unitdaemon.Daemon(channels=4)
        try:
            with open(os.path.join(unit.root, "signals", "bad.csv"), "w") as f:
                f.write("time_s,AIN1\n0,1\n0.001,1.5V\n")
            done = unit.tool("iio_attr", "-c", "tm2658_sim", "AIN1", "file", "bad.csv", check=False)
            self.assertNotEqual(done.returncode, 0)
            self.assertEqual(unit.tool("iio_attr", "-c", "tm2658_sim", "AIN1", "file_error").stdout.decode().strip(),
                             'bad.csv: line 3, column AIN1: "1.5V" is not a number')
            self.assertEqual(unit.tool("iio_attr", "-c", "tm2658_sim", "AIN1", "kind").stdout.decode().strip(), "sine")
        finally:
            self.assertEqual(unit.stop(), 0)

    def test_the_readme_recipe_works_as_written(self):
        """The README's recipe, line by line, with its ports and paths moved to the test's daemon."""
        with open(os.path.join(REPO, "README.md")) as f:
            readme = f.read()
        block = re.search(r"\n    scripts/run.sh --units 2 --root /tmp/units &.*\n((?:    .*\n)+)", readme)
        self.assertIsNotNone(block, "the recipe is in the README")
        scratch = tempfile.mkdtemp(prefix="tm2658-recipe-")
        unit = unitdaemon.Daemon(units=2, root=os.path.join(scratch, "units"))
        try:
            script = (block.group(1).replace("/tmp/", scratch + "/")
                      .replace("ip:127.0.0.1:30431", unit.uris[0]).replace("ip:127.0.0.1:30432", unit.uris[1]))
            lines = [line.split("  #")[0].strip() for line in script.splitlines()]
            done = subprocess.run(["/bin/bash", "-e", "-c", "\n".join(lines)], capture_output=True, text=True,
                                  timeout=300, cwd=REPO)
            self.assertEqual(done.returncode, 0, done.stderr)
            first = np.loadtxt(os.path.join(scratch, "first.csv"), delimiter=",", skiprows=1)
            again = np.loadtxt(os.path.join(scratch, "again.csv"), delimiter=",", skiprows=1)
            self.assertEqual(first.shape, again.shape)
            step = steps(unit.uris[1], ["AIN1", "AIN2"])
            self.assertTrue(np.all(np.abs(again[:, 1:] - first[:, 1:]) <= step * (1 + 1e-6)))
            self.assertTrue(os.path.exists(os.path.join(scratch, "again.png")))
        finally:
            self.assertEqual(unit.stop(), 0)
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    unitdaemon.main()
