"""tm2658.testing, the simulated unit of a user's own tests: the README's example test is the
file python/examples/test_mains.py and passes as written; a test's unit leaves no daemon, mount or
directory behind after a passing, a failing and an interrupted (SIGINT) test, and a test run
killed outright leaves no daemon."""

import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest

import unitdaemon

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PYTHON_DIR = os.path.join(REPO, "python")
EXAMPLE = os.path.join(PYTHON_DIR, "examples", "test_mains.py")
sys.path.insert(0, PYTHON_DIR)

from tm2658 import testing  # noqa: E402

# A user's test file: each test writes its daemon's pid and unit root to REPORT, then passes,
# fails, or waits to be interrupted (the runner is sent SIGINT once REPORT is there).
USER_TESTS = textwrap.dedent('''
    import os, time
    from tm2658.testing import unit_fixture

    unit = unit_fixture(channels=4, time_scale=10, options=OPTIONS)

    def report(unit):
        with open(os.environ["REPORT"] + ".tmp", "w") as f:
            f.write("%d %s\\n" % (unit.process.pid, os.path.dirname(unit.root)))
        os.rename(os.environ["REPORT"] + ".tmp", os.environ["REPORT"])

    def test_passes(unit):
        report(unit)
        unit.control.set_signal("AIN1", "dc", offset=1.25)
        assert unit.attr("Voltage", channel="AIN1")

    def test_fails(unit):
        report(unit)
        assert unit.control.journal() == ["not what the unit ran"]

    def test_is_interrupted(unit):
        report(unit)
        while True:
            time.sleep(0.05)
''')


def mounted(path):
    with open("/proc/self/mounts") as f:
        return any(line.split()[1].startswith(path) for line in f)


def gone(pid):
    """Whether process `pid` has ended (and been reaped)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"  # ended, not yet reaped
    except FileNotFoundError:
        return True


class TestingTest(unittest.TestCase):
    def setUp(self):
        self.env = dict(os.environ, PYTHONPATH=PYTHON_DIR, TM2658_UNIT=unitdaemon.BINARY)
        self.dir = tempfile.TemporaryDirectory(prefix="tm2658-testing-")

    def tearDown(self):
        self.dir.cleanup()

    def pytest(self, *args, **kw):
        """Runs Debian's pytest on `args` (no cache left in the tree); the process."""
        return subprocess.Popen(["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider"] + list(args),
                                env=self.env, cwd=self.dir.name, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                **kw)

    def test_the_readme_shows_the_example_test_and_it_passes_as_written(self):
        with open(os.path.join(REPO, "README.md")) as f:
            readme = f.read()
        with open(EXAMPLE) as f:
            example = f.read()
        shown = "".join(("    " + line if line.strip() else line) for line in example.splitlines(True))
        self.assertTrue(shown in readme, "README.md shows another text than %s" % EXAMPLE)
        run = self.pytest(EXAMPLE)
        out = run.communicate(timeout=300)[0].decode()
        self.assertEqual(run.returncode, 0, out)
        self.assertIn("1 passed", out)

    def test_nothing_is_left_behind_after_a_passing_a_failing_and_an_interrupted_test(self):
        options = []
        tree = os.path.join(self.dir.name, "tree")
        if os.access("/dev/fuse", os.R_OK | os.W_OK):
            options = ["--mount", tree]  # the daemon mounts its file tree, and must take it down
        path = os.path.join(self.dir.name, "test_user.py")
        with open(path, "w") as f:
            f.write(USER_TESTS.replace("OPTIONS", repr(options)))
        cases = [("test_passes", 0, "1 passed"), ("test_fails", 1, "1 failed"),
                 ("test_is_interrupted", 2, "KeyboardInterrupt")]
        for name, code, said in cases:
            with self.subTest(name):
                report = os.path.join(self.dir.name, name + ".report")
                self.env["REPORT"] = report
                run = self.pytest(path + "::" + name)
                if name == "test_is_interrupted":
                    self.assertTrue(unitdaemon.wait_for(lambda: os.path.exists(report) or run.poll() is not None, 120))
                    run.send_signal(signal.SIGINT)
                out = run.communicate(timeout=300)[0].decode()
                self.assertEqual(run.returncode, code, out)
                self.assertIn(said, out)
                with open(report) as f:
                    pid, top = f.read().split()
                self.assertTrue(gone(int(pid)), "the daemon %s of %s runs on" % (pid, name))
                self.assertFalse(os.path.exists(top), "the unit root %s of %s is left" % (top, name))
                self.assertFalse(mounted(tree), "the file tree of %s is left mounted" % name)
                self.assertFalse(os.path.exists(tree), "the mount point of %s is left" % name)

    def test_a_test_run_killed_outright_leaves_no_daemon(self):
        child = subprocess.Popen(
            ["/usr/bin/python3", "-c", "import sys, time\n"
             "from tm2658.testing import simulated_unit\n"
             "with simulated_unit() as unit:\n"
             "    print(unit.process.pid, flush=True)\n"
             "    time.sleep(600)\n"], env=self.env, stdout=subprocess.PIPE)
        pid = int(child.stdout.readline())
        child.kill()
        child.wait()
        child.stdout.close()
        self.assertTrue(unitdaemon.wait_for(lambda: gone(pid), 60), "the daemon runs on its runner's death")

    def test_the_context_manager_stops_the_unit_on_an_exception(self):
        with self.assertRaises(ZeroDivisionError):
            with testing.simulated_unit(binary=unitdaemon.BINARY, channels=8, time_scale=20) as unit:
                pid, top = unit.process.pid, os.path.dirname(unit.root)
                self.assertEqual(unit.control.attr("time_scale").strip(), "20")
                unit.control.set_signal("AIN2", "sine", frequency=7, amplitude=0.5)
                self.assertEqual(unit.control.panel.find_channel("AIN2").attrs["kind"].value, "sine")
                1 / 0
        self.assertIsNotNone(unit.process.returncode)
        self.assertTrue(gone(pid))
        self.assertFalse(os.path.exists(top))

    def test_the_control_helper_sets_what_it_names(self):
        recording = os.path.join(self.dir.name, "ramp.csv")
        with open(recording, "w") as f:
            f.write("time_s,AIN1,volts\n" + "".join("%g,%g,%g\n" % (i / 1000, i / 1000, -0.25) for i in range(7)))
        with testing.simulated_unit(binary=unitdaemon.BINARY, channels=4, time_scale=20) as unit:
            control = unit.control
            panel = control.panel
            self.assertEqual(control.add_recording(recording), "ramp.csv")
            control.play("AIN2", "ramp.csv", column="volts", loop=False, scale=2)
            ain2 = panel.find_channel("AIN2")
            self.assertEqual([ain2.attrs[n].value for n in ("kind", "file", "file_loop", "file_scale")],
                             ["file", "ramp.csv:volts", "0", "2"])
            with self.assertRaisesRegex(testing.UnitError, "ramp.csv:amps: .*amps"):
                control.play("AIN2", "ramp.csv", column="amps")
            with self.assertRaisesRegex(testing.UnitError, "no analog input 'AIN7'"):
                control.set_signal("AIN7", "dc")
            control.chip_fault(2, transfer_error="5 3", crc_corruption=0.25)
            self.assertEqual(control.attr("adc2_transfer_error").split()[:2], ["5", "3"])
            self.assertEqual(float(control.attr("adc2_crc_corruption")), 0.25)
            control.clear_chip_faults(2)
            self.assertEqual(float(control.attr("adc2_crc_corruption")), 0.0)
            control.clear_journal()
            unit.attr("Hostname", "bench-unit")
            journal = control.journal()
            self.assertTrue(journal and all(" -> " in line for line in journal), journal)
            self.assertIn("bench-unit", " ".join(journal))

    def test_a_daemon_that_does_not_start_says_why(self):
        with self.assertRaisesRegex(testing.UnitError, "did not start: .*channels"):
            with testing.simulated_unit(binary=unitdaemon.BINARY, channels=5):
                pass
        with self.assertRaisesRegex(testing.UnitError, "no tm2658-unit at"):
            with testing.simulated_unit(binary=os.path.join(self.dir.name, "none")):
                pass


if __name__ == "__main__":
    unitdaemon.main()
