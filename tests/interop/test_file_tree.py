"""The device directory as files (tm2658-unit --mount DIR), used as a person uses sysfs: cat and
echo through the shell, plain reads of the device node, the network server beside it, and the
tree gone when the daemon stops. Reports a skip (exit 77) where the machine cannot mount FUSE."""

import errno
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import iio

import unitdaemon

SKIP = 77


def mounted(path):
    """Is `path`, or anything under it, a mount point?"""
    with open("/proc/mounts") as f:
        return any(m == path or m.startswith(path + "/") for m in (line.split()[1] for line in f))


def sh(command):
    return subprocess.run(["/bin/bash", "-c", command], capture_output=True, text=True, timeout=30)


class TreeDaemon(unitdaemon.Daemon):
    def __init__(self, mnt=None, time_scale=20, **kw):
        self.mnt = mnt or tempfile.mkdtemp(prefix="tm2658-tree-")
        super().__init__(time_scale=time_scale, extra=["--mount", self.mnt], **kw)
        self.dev = os.path.join(self.mnt, "bus/iio/devices/iio:device0")
        self.node = os.path.join(self.mnt, "dev/iio:device0")

    def stop(self, sig=signal.SIGTERM):
        rc = super().stop(sig)
        if not mounted(self.mnt) and os.path.isdir(self.mnt):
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

    def test_the_tree_keeps_its_shape_as_sysfs_does(self):
        u = self.unit
        cases = [("touch '%s'" % u.path("new_file"), "Permission denied"),
                 ("mkdir '%s'" % u.path("new_dir"), "Permission denied"),
                 ("rm '%s'" % u.path("SamplingFrequency"), "Operation not permitted"),
                 ("rmdir '%s'" % u.path("buffer"), "Operation not permitted"),
                 ("mv '%s' '%s'" % (u.path("SamplingFrequency"), u.path("Rate")), "Operation not permitted"),
                 ("chmod 777 '%s'" % u.path("SamplingFrequency"), "Operation not permitted")]
        for command, error in cases:
            with self.subTest(command.split()[0]):
                done = sh(command)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(error, done.stderr)
        self.assertEqual(sh("touch '%s'" % u.path("SamplingFrequency")).returncode, 0, "an existing file is touched")
        self.assertIn("SamplingFrequency", os.listdir(u.dev))

    def enable_slow_buffer(self):
        u = self.unit
        steps = ["echo 1 > SamplingFrequency", "echo 1 > scan_elements/in_voltage0_AIN1_en", "echo 1 > buffer/enable"]
        done = sh("cd '%s' && %s" % (u.dev, " && ".join(steps)))
        self.assertEqual(done.returncode, 0, done.stderr)

    def disable_buffer(self):
        u = self.unit
        sh("cd '%s' && echo 0 > buffer/enable && echo 0 > scan_elements/in_voltage0_AIN1_en" % u.dev)

    def test_the_device_node_has_one_opener(self):
        u = self.unit
        self.enable_slow_buffer()
        try:
            first = os.open(u.node, os.O_RDONLY)
            try:
                with self.assertRaises(OSError) as second:
                    os.open(u.node, os.O_RDONLY)
                self.assertEqual(second.exception.errno, errno.EBUSY)
            finally:
                os.close(first)
            os.close(os.open(u.node, os.O_RDONLY))  # free again once closed
        finally:
            self.disable_buffer()

    def test_a_client_stream_keeps_its_samples_from_the_node(self):
        u = self.unit
        ctx = iio.Context(u.uri)
        adc = ctx.find_device("tm2658_adc")
        adc.attrs["SamplingFrequency"].value = "2000"
        ain1 = adc.find_channel("voltage0")
        ain1.enabled = True
        buf = iio.Buffer(adc, 256)
        got = []
        stop = threading.Event()

        def stream():
            while not stop.is_set():
                buf.refill()
                got.append(len(buf.read()))

        t = threading.Thread(target=stream)
        t.start()
        refusals = []
        try:
            for _ in range(20):
                try:
                    fd = os.open(u.node, os.O_RDONLY)
                    refusals.append(os.read(fd, 4096))  # would take the client's samples
                    os.close(fd)
                except OSError as e:
                    refusals.append(e.errno)
                time.sleep(0.02)
        finally:
            stop.set()
            t.join()
            buf = None  # the stream thread's closure holds it: released, not deleted
            ain1.enabled = False
            del ctx
        self.assertEqual(refusals, [errno.EBUSY] * 20)
        self.assertTrue(got and all(n == 256 * 4 for n in got), got)

    def test_a_waiting_reader_holds_up_nothing_and_ends_when_killed(self):
        u = self.unit
        self.enable_slow_buffer()
        try:
            reader = subprocess.Popen(["cat", u.node], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.3)  # the reader waits for a block that takes seconds to fill
            self.assertIsNone(reader.poll())
            started = time.monotonic()
            for name in ("SamplingFrequency", "buffer/enable", "in_voltage0_AIN1_TriggerEdge"):
                self.assertNotEqual(open(u.path(name)).read(), "")
            self.assertIn("buffer", os.listdir(u.dev))
            self.assertLess(time.monotonic() - started, 2, "files are served while a reader waits")
            reader.kill()
            self.assertEqual(reader.wait(timeout=5), -signal.SIGKILL, "the killed reader ended at once")
            # What served it is freed: the node opens again.
            self.assertTrue(unitdaemon.wait_for(lambda: _opens(u.node), timeout=5))
        finally:
            self.disable_buffer()

    def test_data_available_counts_the_scans_a_read_then_gives(self):
        u = self.unit
        steps = ["echo 1000 > SamplingFrequency", "echo 1 > scan_elements/in_voltage0_AIN1_en",
                 "echo 1 > scan_elements/in_voltage1_AIN2_en", "echo 16 > buffer/length", "echo 1 > buffer/enable"]
        done = sh("cd '%s' && %s" % (u.dev, " && ".join(steps)))
        self.assertEqual(done.returncode, 0, done.stderr)
        try:
            self.assertTrue(unitdaemon.wait_for(lambda: int(open(u.path("buffer/data_available")).read()) >= 16))
            with open(u.node, "rb", buffering=0) as f:
                scans = int(open(u.path("buffer/data_available")).read())
                data = f.read(scans * 8)
            self.assertEqual(len(data), scans * 8, "a read takes the scans data_available counted")
        finally:
            sh("cd '%s' && echo 0 > buffer/enable && echo 0 > scan_elements/in_voltage0_AIN1_en && "
               "echo 0 > scan_elements/in_voltage1_AIN2_en" % u.dev)


def _opens(path):
    try:
        os.close(os.open(path, os.O_RDONLY))
        return True
    except OSError:
        return False


class StopTest(unittest.TestCase):
    def test_the_tree_goes_away_on_each_stop_signal(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                unit = TreeDaemon()
                self.assertTrue(mounted(unit.mnt))
                self.assertEqual(unit.stop(sig), 0)
                self.assertFalse(mounted(unit.mnt))

    def test_a_mount_point_the_daemon_made_is_announced_and_removed(self):
        parent = tempfile.mkdtemp(prefix="tm2658-tree-parent-")
        mnt = os.path.join(parent, "made", "here")
        try:
            unit = TreeDaemon(mnt=mnt)
            self.assertEqual(unit._first_line(timeout=10), "mounted on %s" % mnt)
            self.assertTrue(mounted(mnt))
            self.assertEqual(unit.stop(), 0)
            self.assertFalse(os.path.exists(mnt), "the daemon removes the mount point it created")
        finally:
            shutil.rmtree(parent, ignore_errors=True)

    def test_the_readme_recipe_works_as_written(self):
        """The README's file-tree recipe, line by line, with its paths moved into a scratch directory."""
        readme = open(os.path.join(os.path.dirname(__file__), "..", "..", "README.md")).read()
        block = re.search(r"\n    scripts/run.sh --mount /tmp/unit &\n((?:    .*\n)+)", readme)
        self.assertIsNotNone(block, "the recipe is in the README")
        scratch = tempfile.mkdtemp(prefix="tm2658-recipe-")
        mnt = os.path.join(scratch, "unit")
        unit = TreeDaemon(mnt=mnt, time_scale=None)
        try:
            script = block.group(1).replace("/tmp/", scratch + "/")
            lines = [line.strip() for line in script.splitlines()]
            done = subprocess.run(["/bin/bash", "-c", "\n".join(lines)], capture_output=True, text=True, timeout=60)
            self.assertIn("1000.000\n", done.stdout)
            self.assertIn("Invalid argument", done.stderr)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(os.path.getsize(os.path.join(scratch, "samples.bin")), 4000)
            self.assertEqual(open(os.path.join(unit.dev, "buffer/enable")).read(), "0\n")
        finally:
            unit.stop()
            shutil.rmtree(scratch, ignore_errors=True)

    def test_a_stop_with_readers_still_waiting_ends_cleanly(self):
        unit = TreeDaemon()
        steps = ["echo 1 > SamplingFrequency", "echo 1 > scan_elements/in_voltage0_AIN1_en", "echo 1 > buffer/enable"]
        self.assertEqual(sh("cd '%s' && %s" % (unit.dev, " && ".join(steps))).returncode, 0)
        reader = subprocess.Popen(["cat", unit.node], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.3)
            # Nothing the tree holds for the reader is left behind (a leak fails the sanitizer build).
            self.assertEqual(unit.stop(), 0)
            self.assertFalse(mounted(unit.mnt))
            reader.wait(timeout=10)
        finally:
            reader.kill()

    def test_on_a_slow_clock_a_killed_reader_and_a_stop_do_not_wait_for_the_unit(self):
        # Readers wait in host time: at --time-scale 0.05, where a second of the unit lasts 20 s,
        # a killed reader of the node still ends at once, and so does a stop with one waiting.
        # (0.05 rather than slower: the unit's start-up alone takes 0.4 s of its time.)
        unit = TreeDaemon(time_scale=0.05)
        stopped = False
        try:
            steps = ["echo 1 > scan_elements/in_voltage0_AIN1_en", "echo 1 > buffer/enable"]
            self.assertEqual(sh("cd '%s' && %s" % (unit.dev, " && ".join(steps))).returncode, 0)
            for ends_by in ("kill", "stop"):
                reader = subprocess.Popen(["cat", unit.node], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    self.assertTrue(unitdaemon.wait_for(lambda: _in_read(reader.pid), 20), "the reader waits")
                    started = time.monotonic()
                    if ends_by == "kill":
                        reader.kill()
                        reader.wait(timeout=5)
                        # The node is free again: the claim went with the reader.
                        self.assertTrue(unitdaemon.wait_for(lambda: _opens(unit.node), timeout=5))
                    else:
                        stopped = True
                        self.assertEqual(unit.stop(), 0)
                        reader.wait(timeout=5)
                    print("  %s: the reader ended in %.3f s" % (ends_by, time.monotonic() - started),
                          file=sys.stderr)
                finally:
                    reader.kill()
        finally:
            if not stopped:
                unit.stop()

    def test_several_units_each_have_a_tree(self):
        unit = TreeDaemon(units=2, channels="8,4")
        try:
            for k, count in ((1, 8), (2, 4)):
                dev = os.path.join(unit.mnt, "unit%d" % k, "bus/iio/devices/iio:device0")
                ains = [n for n in os.listdir(dev) if n.endswith("_InputRange") and n.startswith("in_voltage")]
                self.assertEqual(len(ains), count)
        finally:
            self.assertEqual(unit.stop(), 0)


def _in_read(pid):
    """Is the process blocked in a read() system call?"""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            return f.read().split()[0] == "0"
    except (OSError, IndexError):
        return False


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
