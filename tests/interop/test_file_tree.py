"""The device directory as files (tm2658-unit --mount DIR), used as a person uses sysfs: cat and
echo through the shell, plain reads of the device node, the network server beside it, and the
tree gone when the daemon stops. Reports a skip (exit 77) where the machine cannot mount FUSE."""

import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest

import unitdaemon

SKIP = 77


def mounted(path):
    """Is `path`, or anything under it, a mount point?"""
    with open("/proc/mounts") as f:
        return any(m == path or m.startswith(path + "/") for m in (line.split()[1] for line in f))


def sh(command):
    return subprocess.run(["/bin/bash", "-c", command], capture_output=True, text=True, timeout=30)


class TreeDaemon(unitdaemon.Daemon):
    def __init__(self, **kw):
        self.mnt = tempfile.mkdtemp(prefix="tm2658-tree-")
        super().__init__(time_scale=20, extra=["--mount", self.mnt], **kw)
        self.dev = os.path.join(self.mnt, "bus/iio/devices/iio:device0")
        self.node = os.path.join(self.mnt, "dev/iio:device0")

    def stop(self, sig=signal.SIGTERM):
        rc = super().stop(sig)
        if not mounted(self.mnt):
            shutil.rmtree(self.mnt)
        return rc

    def path(self, name):
        return os.path.join(self.dev, name)


def fuse_unavailable():
    """Why this machine cannot serve the tree, or None."""
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "no usable /dev/fuse on this machine"
    try:
        probe = TreeDaemon()
    except RuntimeError as e:
        return "the daemon could not mount FUSE here: %s" % e
    probe.stop()
    return None


class FileTreeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.unit = TreeDaemon()

    @classmethod
    def tearDownClass(cls):
        assert cls.unit.stop() == 0
        assert not mounted(cls.unit.mnt)

    def test_layout_and_modes_follow_sysfs(self):
        u = self.unit
        self.assertEqual(sorted(os.listdir(u.mnt)), ["bus", "dev"])
        self.assertEqual(open(u.path("name")).read(), "tm2658_adc\n")
        files = set(os.listdir(u.dev))
        self.assertIn("in_voltage0_AIN1_TriggerEdge", files)
        self.assertIn("SamplingFrequency", files)
        self.assertEqual(sorted(os.listdir(u.path("buffer"))), ["data_available", "enable", "length", "watermark"])
        scan = set(os.listdir(u.path("scan_elements")))
        for suffix in ("en", "index", "type"):
            self.assertIn("in_voltage0_AIN1_" + suffix, scan)
        self.assertEqual(open(u.path("scan_elements/in_voltage1_AIN2_index")).read(), "1\n")
        self.assertEqual(open(u.path("scan_elements/in_voltage1_AIN2_type")).read(), "le:s32/32>>0\n")
        cases = [("in_voltage0_AIN1_TriggerEdge", 0o644), ("in_voltage0_AIN1_ScaleMultiplier", 0o444),
                 ("name", 0o444), ("scan_elements/in_voltage0_AIN1_en", 0o644), ("buffer/data_available", 0o444)]
        for name, mode in cases:
            with self.subTest(name):
                self.assertEqual(os.stat(u.path(name)).st_mode & 0o777, mode)

    def test_cat_and_echo_reach_the_handlers(self):
        u = self.unit
        edge = u.path("in_voltage2_AIN3_TriggerEdge")
        done = sh("echo Negedge > '%s' && cat '%s'" % (edge, edge))
        self.assertEqual((done.returncode, done.stdout), (0, "Negedge\n"))
        # The network server serves the same unit at the same time.
        self.assertEqual(u.tool("iio_attr", "-c", "tm2658_adc", "AIN3", "TriggerEdge").stdout.decode().strip(),
                         "Negedge")
        done = sh("echo posedge > '%s'" % edge)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("Invalid argument", done.stderr)
        done = sh("echo 1 > '%s'" % u.path("in_voltage0_AIN1_ScaleMultiplier"))
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("Permission denied", done.stderr)
        sh("echo Disable > '%s'" % edge)

    def test_the_device_node_gives_the_enabled_channels_scans(self):
        u = self.unit
        for attr, value in (("kind", "dc"), ("amplitude", "0"), ("noise", "0"), ("offset", "1.25")):
            u.tool("iio_attr", "-c", "tm2658_sim", "AIN2", attr, value)
        steps = ["echo 1000 > SamplingFrequency", "echo 1 > scan_elements/in_voltage1_AIN2_en",
                 "echo 1 > scan_elements/in_count8_MIN1_en", "echo 128 > buffer/length", "echo 1 > buffer/enable"]
        done = sh("cd '%s' && %s" % (u.dev, " && ".join(steps)))
        self.assertEqual(done.returncode, 0, done.stderr)
        try:
            with open(u.node, "rb", buffering=0) as f:
                data = f.read(8 * 50)
            self.assertGreater(len(data), 0)
            self.assertEqual(len(data) % 8, 0, "whole scans only")
            scale = float(open(u.path("in_voltage1_AIN2_ScaleMultiplier")).read()) / 1e6
            ain2 = struct.unpack("<%di" % (len(data) // 4), data)[0::2]
            self.assertEqual({round(c * scale, 4) for c in ain2}, {1.25})
            # A client's stream and the file reader exclude each other.
            refused = u.tool("iio_readdev", "-s", "8", "tm2658_adc", "voltage0", check=False)
            self.assertNotEqual(refused.returncode, 0)
            self.assertIn("busy", refused.stderr.decode().lower())
            self.assertIn("busy", sh("echo 1 > '%s'" % u.path("scan_elements/in_voltage2_AIN3_en")).stderr.lower())
        finally:
            sh("cd '%s' && echo 0 > buffer/enable" % u.dev)
        self.assertEqual(open(u.path("buffer/enable")).read(), "0\n")
        with open(u.node, "rb", buffering=0) as f:
            self.assertEqual(f.read(64), b"", "nothing to read while the buffer is disabled")
        sh("cd '%s' && echo 0 > scan_elements/in_voltage1_AIN2_en && echo 0 > scan_elements/in_count8_MIN1_en" % u.dev)
        self.assertEqual(len(u.tool("iio_readdev", "-s", "8", "tm2658_adc", "voltage0").stdout), 32)


class StopTest(unittest.TestCase):
    def test_the_tree_goes_away_on_each_stop_signal(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                unit = TreeDaemon()
                self.assertTrue(mounted(unit.mnt))
                self.assertEqual(unit.stop(sig), 0)
                self.assertFalse(mounted(unit.mnt))

    def test_several_units_each_have_a_tree(self):
        unit = TreeDaemon(units=2, channels="8,4")
        try:
            for k, count in ((1, 8), (2, 4)):
                dev = os.path.join(unit.mnt, "unit%d" % k, "bus/iio/devices/iio:device0")
                ains = [n for n in os.listdir(dev) if n.endswith("_InputRange") and n.startswith("in_voltage")]
                self.assertEqual(len(ains), count)
        finally:
            self.assertEqual(unit.stop(), 0)


def main():
    unitdaemon.BINARY = os.path.abspath(sys.argv[1])
    reason = fuse_unavailable()
    if reason:
        print("SKIP: %s" % reason)
        sys.exit(SKIP)
    sys.argv[1:2] = []
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
