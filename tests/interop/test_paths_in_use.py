"""Paths a daemon never shares: a unit root inside or around another daemon's, a file tree over a
unit's files or over another mount, and the trees of a fleet stopped while it starts. The tree
tests are skipped where the machine cannot mount FUSE."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import unitdaemon


def mounts_under(path):
    """The mount points at or below `path`, as /proc/self/mountinfo gives them."""
    with open("/proc/self/mountinfo") as f:
        points = [line.split()[4] for line in f]
    return [p for p in points if p == path or p.startswith(path + "/")]


def unmount_all(path):
    """Takes down whatever a failed test left mounted under `path`, deepest first."""
    for p in sorted(set(mounts_under(path)), key=len, reverse=True):
        subprocess.run(["umount", "-l", p], capture_output=True)
        subprocess.run(["fusermount3", "-u", "-z", "-q", p], capture_output=True)


def refused(*args):
    """Starts a daemon that must refuse to start; its standard error."""
    done = subprocess.run([unitdaemon.BINARY, "--quiet", "--listen", "127.0.0.1:0"] + list(args),
                          capture_output=True, timeout=60)
    err = done.stderr.decode()
    assert done.returncode != 0, "started: %r" % err
    assert done.stdout == b"", done.stdout
    assert err.count("\n") == 1, err
    return err


def fuse_missing():
    return not os.access("/dev/fuse", os.R_OK | os.W_OK)


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tm2658-paths-")

    def tearDown(self):
        unmount_all(self.dir)
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)


class UnitRootTest(Scratch):
    def test_a_root_inside_or_around_another_daemons_root_is_refused(self):
        for units in (1, 3):
            with self.subTest(units=units):
                first = unitdaemon.Daemon(time_scale=20, units=units, root=self.path("first"))
                try:
                    held = self.path("first") if units == 1 else self.path("first", "unit2")
                    cases = [("inside it", os.path.join(held, "etc"), "lies in"),
                             ("deep inside it", os.path.join(held, "etc", "daq", "fresh"), "lies in"),
                             ("around it", self.dir, "holds"),
                             ("the same, through '..'", os.path.join(held, "etc", ".."), "in use")]
                    for name, root, words in cases:
                        err = refused("--root", root)
                        self.assertIn(words, err, name)
                        self.assertIn("another tm2658-unit", err, name)
                    self.assertFalse(os.path.exists(os.path.join(held, "etc", "daq", "fresh")),
                                     "a refused daemon creates nothing")
                    self.assertEqual(sorted(os.listdir(self.dir)), ["first"])
                    self.assertTrue(first.alive())
                    self.assertEqual(first.tool("iio_attr", "-C", "hw_model").returncode, 0)
                finally:
                    self.assertEqual(first.stop(), 0)
                shutil.rmtree(self.path("first"), ignore_errors=True)
        # Beside it, in a directory of its own, a root is fine.
        again = unitdaemon.Daemon(time_scale=20, root=self.path("beside"))
        self.assertEqual(again.stop(), 0)


@unittest.skipIf(fuse_missing(), "no usable /dev/fuse on this machine")
class MountPointTest(Scratch):
    def test_a_mount_point_in_or_around_a_unit_root_is_refused(self):
        root = self.path("root")
        cases = [("the profiles' directory", ["--mount", os.path.join(root, "etc", "daq", "adc")]),
                 ("the root itself", ["--mount", root]),
                 ("the directory around the root", ["--mount", self.dir]),
                 ("another unit's root of the fleet", ["--units", "2", "--mount", os.path.join(root, "unit2", "x")])]
        for name, args in cases:
            err = refused("--root", root, *args)
            self.assertIn("unit root", err, name)
            self.assertEqual(os.listdir(self.dir), [], "nothing is created: %s" % name)

    def test_a_directory_already_mounted_is_refused_and_each_daemon_unmounts_only_its_own(self):
        tree = self.path("tree")
        first = unitdaemon.Daemon(time_scale=20, root=self.path("r1"), extra=["--mount", tree])
        try:
            for name, mount, words in (("the same directory", tree, "already the mount of a tm2658-unit"),
                                       ("a directory in its tree", os.path.join(tree, "bus"), "in the tree of"),
                                       ("another kind of mount", "/proc", "already a mount point")):
                self.assertIn(words, refused("--root", self.path("r2"), "--mount", mount), name)
            self.assertEqual(mounts_under(tree), [tree])
            with open(os.path.join(tree, "bus/iio/devices/iio:device0/name")) as f:
                self.assertEqual(f.read(), "tm2658_adc\n")
        finally:
            self.assertEqual(first.stop(), 0)
        self.assertEqual(mounts_under(tree), [])

    @unittest.skipUnless(os.geteuid() == 0, "mounting a tmpfs needs root")
    def test_a_mount_made_over_the_tree_later_is_left_alone(self):
        tree = self.path("tree")
        unit = unitdaemon.Daemon(time_scale=20, root=self.path("root"), extra=["--mount", tree])
        try:
            subprocess.run(["mount", "-t", "tmpfs", "tm2658-test", tree], check=True)
            with open(os.path.join(tree, "mark"), "w") as f:
                f.write("kept")
        finally:
            self.assertEqual(unit.stop(), 0)
        with open(os.path.join(tree, "mark")) as f:
            self.assertEqual(f.read(), "kept", "the mount on top is still there")

    def test_a_stop_during_a_fleets_start_up_unmounts_every_tree_made(self):
        during = 0
        for attempt in range(6):
            sig = (signal.SIGTERM, signal.SIGINT)[attempt % 2]
            with self.subTest(attempt=attempt, signal=sig.name):
                tree = self.path("tree%d" % attempt)
                proc = subprocess.Popen([unitdaemon.BINARY, "--quiet", "--listen", "127.0.0.1:0", "--units", "8",
                                         "--root", self.path("root%d" % attempt), "--mount", tree],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                # The units mount their trees at the end of their boots, within moments of each
                # other: the signal comes as soon as the first is there.
                deadline = time.monotonic() + 60
                while not mounts_under(tree) and proc.poll() is None and time.monotonic() < deadline:
                    pass
                ended = unitdaemon.signal_and_wait(proc, sig, timeout=20)
                if ended is None:
                    self.fail("the daemon went on after %s" % sig.name)
                out, err = ended
                self.assertEqual(proc.returncode, 0, err)
                during += b"during start-up" in err
                self.assertEqual(mounts_under(tree), [], "%s (%s)" % (err.decode(), out.decode()))
        self.assertGreater(during, 0, "no signal came during the start-up")


def start_together(*arg_lists):
    """Starts one daemon per argument list at the same moment; for each, whether it came up
    (printed its first line) or refused, with the processes of those that came up."""
    procs = [subprocess.Popen([unitdaemon.BINARY, "--quiet", "--listen", "127.0.0.1:0", "--time-scale", "20"]
                              + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
             for args in arg_lists]
    up = []
    for proc in procs:
        line = proc.stdout.readline()  # "listening on ...", or nothing when it refused and ended
        if line.startswith(b"listening on"):
            up.append(proc)
        else:
            proc.wait(timeout=60)
            assert proc.returncode != 0, proc.stderr.read()
            proc.stdout.close()
            proc.stderr.close()
    return up


def stop_all(procs):
    for proc in procs:
        ended = unitdaemon.signal_and_wait(proc, signal.SIGTERM, timeout=60)
        assert ended is not None and proc.returncode == 0, ended


class StartedTogetherTest(Scratch):
    """Daemons started at the same moment, 20 times over: the rules hold whatever the timing."""

    def test_nested_roots_never_both_run(self):
        for attempt in range(20):
            outer = self.path("r%d" % attempt)
            up = start_together(["--root", outer], ["--root", os.path.join(outer, "inner")])
            try:
                self.assertLessEqual(len(up), 1, "attempt %d: both run" % attempt)
            finally:
                stop_all(up)

    @unittest.skipIf(fuse_missing(), "no usable /dev/fuse on this machine")
    def test_exactly_one_of_two_daemons_mounts_one_directory_and_no_dead_mount_is_left(self):
        for attempt in range(20):
            tree = self.path("tree%d" % attempt)
            up = start_together(["--root", self.path("a%d" % attempt), "--mount", tree],
                                ["--root", self.path("b%d" % attempt), "--mount", tree])
            try:
                self.assertEqual(len(up), 1, "attempt %d" % attempt)
                self.assertEqual(up[0].stdout.readline().strip(), b"mounted on " + tree.encode())
                self.assertEqual(mounts_under(tree), [tree], "attempt %d" % attempt)
            finally:
                stop_all(up)
            self.assertEqual(mounts_under(tree), [], "attempt %d" % attempt)
            self.assertFalse(os.path.exists(tree), "the mount point it made is removed")

    @unittest.skipIf(fuse_missing(), "no usable /dev/fuse on this machine")
    def test_a_fleets_mount_directory_the_daemon_made_is_removed_after_a_stop(self):
        for attempt in range(20):
            tree = self.path("fleet%d" % attempt)
            up = start_together(["--units", "3", "--root", self.path("f%d" % attempt), "--mount", tree])
            self.assertEqual(len(up), 1)
            for _ in range(5):  # the other listening lines and the three "mounted on"
                up[0].stdout.readline()
            self.assertEqual(len(mounts_under(tree)), 3)
            stop_all(up)
            self.assertFalse(os.path.exists(tree), "attempt %d: %s" % (attempt, os.listdir(self.dir)))

    @unittest.skipUnless(os.geteuid() == 0, "a bind mount needs root")
    def test_a_bind_mount_of_a_running_roots_directory_is_refused_as_a_root(self):
        first = unitdaemon.Daemon(time_scale=20, root=self.path("first"))
        bound = self.path("bound")
        os.mkdir(bound)
        try:
            subprocess.run(["mount", "--bind", os.path.join(first.root, "etc"), bound], check=True)
            self.assertIn("lies in", refused("--root", bound))
            self.assertFalse(os.path.exists(os.path.join(bound, "var")), "nothing is made in its etc/")
        finally:
            subprocess.run(["umount", bound], capture_output=True)
            self.assertEqual(first.stop(), 0)


if __name__ == "__main__":
    unitdaemon.main()
