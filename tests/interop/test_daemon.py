"""The daemon's life cycle (signals, start-up errors), where its kernel log and its own lines go,
and its robustness against malformed protocol input: garbage lines, huge lengths, half-sent
payloads and abrupt disconnects."""

import os
import re
import signal
import socket
import subprocess
import tempfile
import unittest

import unitdaemon


def run_daemon(*args):
    return subprocess.run([unitdaemon.BINARY, "--quiet"] + list(args), capture_output=True, timeout=60)


class LifeCycleTest(unittest.TestCase):
    def test_sigint_and_sigterm_exit_cleanly(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            unit = unitdaemon.Daemon(time_scale=20)
            # A stream runs while the signal arrives: removal must stop it.
            raw = unitdaemon.RawClient(unit)
            self.assertEqual(raw.status(b"OPEN iio:device0 16 00000001\r\n"), 0)
            raw.send(b"READBUF iio:device0 64\r\n")
            self.assertEqual(unit.stop(sig), 0)
            raw.close()

    def test_port_in_use_is_one_line_and_a_failure(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        with tempfile.TemporaryDirectory() as d:
            done = run_daemon("--root", os.path.join(d, "root"), "--listen", "127.0.0.1:%d" % port)
        holder.close()
        self.assertNotEqual(done.returncode, 0)
        err = done.stderr.decode()
        self.assertEqual(err.count("\n"), 1, err)
        self.assertIn("Address already in use", err)
        self.assertEqual(done.stdout, b"")

    def test_unusable_root_is_one_line_and_a_failure(self):
        with tempfile.NamedTemporaryFile() as f:
            done = run_daemon("--root", os.path.join(f.name, "root"), "--listen", "127.0.0.1:0")
        self.assertNotEqual(done.returncode, 0)
        err = done.stderr.decode()
        self.assertEqual(err.count("\n"), 1, err)
        self.assertIn("unit root", err)

    def test_bad_options_are_refused(self):
        for args in (["--channels", "6"], ["--listen", "localhost"], ["--listen", "127.0.0.1:70000"],
                     ["--time-scale", "0"], ["--log-level", "loud"]):
            with tempfile.TemporaryDirectory() as d:
                done = run_daemon("--root", os.path.join(d, "root"), *args)
            self.assertNotEqual(done.returncode, 0, args)


class KernelLogTest(unittest.TestCase):
    """The kernel log is the unit's, in ROOT/var/log/kern.log; stderr carries the daemon's own lines
    and, with --log-level, a copy of the kernel log from that level up."""

    RECORD = re.compile(r"^\[ *\d+\.\d{6}\] (emerg|alert|crit|err|warning|notice|info|debug): ")
    DRIVER_ERR = "err: !!! connection_set  mode=0"  # error-level lines of a normal boot
    DRIVER_INFO = "info: tm2658_adc: probe succeed"

    def run_unit(self, options, units=1):
        """Boots and stops a daemon; its stderr and the kernel log of each unit."""
        with tempfile.TemporaryDirectory() as d:
            root = os.path.join(d, "root")
            quiet = "--quiet" in options
            unit = unitdaemon.Daemon(time_scale=20, units=units, root=root, quiet=quiet,
                                     extra=[o for o in options if o != "--quiet"])
            unit.proc.send_signal(signal.SIGTERM)
            err = unit.proc.stderr.read().decode()
            self.assertEqual(unit.stop(), 0)
            roots = [root] if units == 1 else [os.path.join(root, "unit%d" % (k + 1)) for k in range(units)]
            logs = [unitdaemon.read_text(os.path.join(r, "var/log/kern.log")) for r in roots]
        return err, roots, logs

    def test_the_kernel_log_goes_to_the_units_root_and_stderr_has_the_daemons_lines(self):
        for units in (1, 2):
            with self.subTest(units=units):
                err, roots, logs = self.run_unit([], units=units)
                for root, log in zip(roots, logs):
                    lines = log.splitlines()
                    self.assertTrue(all(self.RECORD.match(line) for line in lines), log)
                    self.assertTrue(any(line.endswith(self.DRIVER_ERR) for line in lines), log)
                    self.assertTrue(any(line.endswith(self.DRIVER_INFO) for line in lines), log)
                    self.assertNotIn("unit1: ", log)
                    self.assertIn("kernel log in %s\n" % os.path.join(root, "var/log/kern.log"), err)
                self.assertTrue(all(line.startswith("tm2658-unit: ") for line in err.splitlines()), err)
                self.assertTrue(err.endswith("tm2658-unit: stopped by Terminated\n"), err)

    def test_log_level_copies_the_kernel_log_from_that_level_up(self):
        err, _, logs = self.run_unit(["--log-level", "err"])
        self.assertIn("] " + self.DRIVER_ERR + "\n", err)
        self.assertNotIn("] info: ", err)
        self.assertIn(self.DRIVER_INFO, logs[0])
        err, _, _ = self.run_unit(["--log-level", "err", "--quiet"], units=2)
        self.assertIn("unit2: [", err)
        self.assertNotIn("tm2658-unit: ", err)

    def test_the_readme_recipe_follows_the_log(self):
        with tempfile.TemporaryDirectory() as d:
            unit = unitdaemon.Daemon(time_scale=20, root=os.path.join(d, "unit-root"))
            tail = subprocess.Popen(["tail", "-F", "unit-root/var/log/kern.log"], cwd=d, stdout=subprocess.PIPE)
            try:
                seen = ""
                while self.DRIVER_INFO not in seen:
                    line = tail.stdout.readline().decode()
                    self.assertTrue(line, "tail ended")
                    seen += line
            finally:
                tail.kill()
                tail.wait()
                tail.stdout.close()
                self.assertEqual(unit.stop(), 0)

    def test_quiet_leaves_stderr_empty(self):
        err, _, logs = self.run_unit(["--quiet"])
        self.assertEqual(err, "")
        self.assertIn(self.DRIVER_INFO, logs[0])


RUN_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "run.sh")


class RunScriptTest(unittest.TestCase):
    """scripts/run.sh run from another directory: relative paths mean that directory. TM2658_UNIT
    points the script at the daemon already built, so nothing is built again."""

    def test_relative_root_and_mount_mean_the_callers_directory(self):
        with tempfile.TemporaryDirectory() as d:
            echo = os.path.join(d, "echo-args")
            with open(echo, "w") as f:
                f.write('#!/bin/sh\nprintf "%s\\n" "$@"\n')
            os.chmod(echo, 0o755)
            args = ["--root", "rel-root", "--mount=rel-mnt", "--root", "/abs", "--mount", "../up", "--listen",
                    "127.0.0.1:0", "--root=", "--channels", "4"]
            done = subprocess.run([RUN_SH, "--no-web"] + args, cwd=d, env=dict(os.environ, TM2658_UNIT="echo-args"),
                                  capture_output=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout.decode().splitlines(),
                             ["--root", d + "/rel-root", "--mount=" + d + "/rel-mnt", "--root", "/abs", "--mount",
                              d + "/../up", "--listen", "127.0.0.1:0", "--root=", "--channels", "4"])

    def test_the_daemon_makes_a_relative_root_in_the_callers_directory(self):
        checkout = os.path.dirname(os.path.dirname(RUN_SH))
        with tempfile.TemporaryDirectory() as d:
            proc = subprocess.Popen([RUN_SH, "--no-web", "--root", "rel-root", "--listen", "127.0.0.1:0", "--quiet",
                                     "--time-scale", "20"], cwd=d,
                                    env=dict(os.environ, TM2658_UNIT=unitdaemon.BINARY), stdout=subprocess.PIPE)
            try:
                self.assertTrue(proc.stdout.readline().startswith(b"listening on "))
                self.assertTrue(os.path.isfile(os.path.join(d, "rel-root/etc/daq/adc/factory.ini")))
                self.assertFalse(os.path.exists(os.path.join(checkout, "rel-root")))
            finally:
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=60), 0)
                proc.stdout.close()


class MalformedInputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.unit = unitdaemon.Daemon(time_scale=20)

    @classmethod
    def tearDownClass(cls):
        assert cls.unit.stop() == 0

    def assert_served(self):
        raw = unitdaemon.RawClient(self.unit)
        self.assertEqual(raw.read(b"READ iio:device0 DEBUG direct_reg_access\r\n").rstrip(b"\0")[:2], b"0x")
        raw.close()
        self.assertTrue(self.unit.alive())

    def test_garbage_lines_get_errors_and_the_connection_stays_in_step(self):
        raw = unitdaemon.RawClient(self.unit)
        for line in (b"\x00\x01\x02\xff", b"READ", b"READ iio:device0 A B C D", b"OPEN x y z",
                     b"WRITE iio:device0 x -1", b"TIMEOUT many", b"SET iio:device0 BUFFERS_COUNT x"):
            self.assertEqual(raw.status(line + b"\r\n"), -22, line)
        self.assertEqual(raw.status(b"READ iio:device7 Model\r\n"), -19)
        self.assertEqual(raw.status(b"READ iio:device0 INPUT voltage99 Raw\r\n"), -6)
        self.assertEqual(raw.status(b"READ iio:device0 NoSuchAttribute\r\n"), -2)
        self.assertEqual(raw.status(b"READBUF iio:device0 64\r\n"), -9)
        raw.close()
        self.assert_served()

    def test_huge_lengths_and_long_lines_keep_memory_bounded(self):
        before = self.unit.rss_kib()
        raw = unitdaemon.RawClient(self.unit)
        self.assertEqual(raw.status(b"WRITE iio:device0 Model 999999999999999\r\n"), -22)
        self.assertEqual(raw.status(b"READBUF iio:device0 999999999999999\r\n"), -9)
        self.assertEqual(raw.status(b"OPEN iio:device0 99999999999 00000001\r\n"), -22)
        chunk = b"x" * (1 << 20)
        for _ in range(64):
            raw.send(chunk)
        self.assertEqual(raw.status(b"\r\n"), -22)
        # A payload of the largest accepted size is read and refused as too long for an attribute.
        raw.send(b"WRITE iio:device0 Model 1048576\r\n" + b"y" * (1 << 20))
        self.assertEqual(int(raw.line()), -22)
        raw.close()
        self.assert_served()
        self.assertLess(self.unit.rss_kib() - before, 16 * 1024)

    def test_half_sent_payloads_and_abrupt_disconnects(self):
        for _ in range(50):
            s = self.unit.connect()
            s.sendall(b"WRITE iio:device0 Hostname 100\r\nunit-")
            s.close()
            s = self.unit.connect()
            s.sendall(b"PRINT\r\n")
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()  # reset while the reply is on its way
        self.assert_served()

    def test_a_client_leaving_mid_stream_leaves_the_others_streaming(self):
        raw = unitdaemon.RawClient(self.unit)
        self.assertEqual(raw.status(b"OPEN iio:device0 16 00000003\r\n"), 0)
        other = unitdaemon.RawClient(self.unit)
        self.assertEqual(other.status(b"OPEN iio:device0 16 00000001\r\n"), 0)
        raw.send(b"READBUF iio:device0 128\r\n")
        raw.close()
        other.send(b"READBUF iio:device0 64\r\n")
        self.assertEqual(int(other.line()), 64)
        self.assertEqual(other.line(), "00000001")
        self.assertEqual(len(other.exact(64)), 64)
        self.assertEqual(other.status(b"CLOSE iio:device0\r\n"), 0)
        other.close()
        # The buffer is released once the last client has gone.
        enabled = lambda: self.unit.tool("iio_attr", "-B", "tm2658_adc", "enable").stdout.strip()
        self.assertTrue(unitdaemon.wait_for(lambda: enabled() == b"0", 10))


if __name__ == "__main__":
    unitdaemon.main()
