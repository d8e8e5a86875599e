"""Configuration profiles and the offline switch through the real clients: iio_attr and python's
iio save, change, load and delete profiles, profiles survive a restart of the daemon on the same
root, a daemon killed in the middle of a save loop leaves its profile whole, and going offline
starts the recorder service."""

import os
import random
import shutil
import signal
import tempfile
import threading
import time
import unittest

import iio

import unitdaemon


def read(path):
    with open(path, "rb") as f:
        return f.read()


class ProfilesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tm2658-config-")
        self.root = os.path.join(self.dir, "root")
        self.profiles = os.path.join(self.root, "etc/daq/adc")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self):
        return unitdaemon.Daemon(root=self.root)

    def test_save_change_load_with_iio_attr_and_again_after_a_restart(self):
        unit = self.start()
        try:
            attr = lambda *a, **k: unit.tool("iio_attr", *a, **k).stdout.decode().strip()
            attr("-d", "tm2658_adc", "SamplingFrequency", "2000")
            attr("-c", "tm2658_adc", "AIN2", "TriggerEdge", "Negedge")
            divider = unit.tool("iio_reg", "tm2658_adc", "0x1058").stdout.decode().strip()
            attr("-d", "tm2658_adc", "IniSave", "bench.ini")
            saved = read(os.path.join(self.profiles, "bench.ini")).decode()
            self.assertIn("\nSamplingFrequency=2000.000\n", saved)
            self.assertIn("[AIN2]\nTriggerLevel=0.00000000\nTriggerEdge=Negedge\n", saved)
            self.assertIn("bench.ini", attr("-d", "tm2658_adc", "IniLoadAvailable").split(","))
            self.assertIn("factory.ini", attr("-d", "tm2658_adc", "IniLoadAvailable").split(","))
            self.assertNotIn("factory.ini", attr("-d", "tm2658_adc", "IniDeleteAvailable").split(","))

            attr("-d", "tm2658_adc", "SamplingFrequency", "500")
            attr("-c", "tm2658_adc", "AIN2", "TriggerEdge", "Disable")
            attr("-d", "tm2658_adc", "IniLoad", "bench.ini")
            self.assertEqual(attr("-d", "tm2658_adc", "SamplingFrequency"), "2000.000")
            self.assertEqual(attr("-c", "tm2658_adc", "AIN2", "TriggerEdge"), "Negedge")
            self.assertEqual(unit.tool("iio_reg", "tm2658_adc", "0x1058").stdout.decode().strip(), divider)
        finally:
            self.assertEqual(unit.stop(), 0)

        unit = self.start()
        try:
            attr = lambda *a: unit.tool("iio_attr", *a).stdout.decode().strip()
            self.assertEqual(attr("-d", "tm2658_adc", "SamplingFrequency"), "100000.000")
            self.assertIn("bench.ini", attr("-d", "tm2658_adc", "IniLoadAvailable").split(","))
            attr("-d", "tm2658_adc", "IniLoad", "bench.ini")
            self.assertEqual(attr("-d", "tm2658_adc", "SamplingFrequency"), "2000.000")
            attr("-d", "tm2658_adc", "IniDelete", "bench.ini")
            self.assertFalse(os.path.exists(os.path.join(self.profiles, "bench.ini")))
        finally:
            self.assertEqual(unit.stop(), 0)

    def test_python_client_sees_the_errors(self):
        unit = self.start()
        try:
            ctx = iio.Context(unit.uri)
            adc = ctx.find_device("tm2658_adc")
            adc.attrs["IniSave"].value = "py.ini"
            self.assertTrue(os.path.isfile(os.path.join(self.profiles, "py.ini")))
            self.assertEqual(adc.attrs["IniSave"].value, "")
            for name, errno in (("../../../tmp/x.ini", 22), ("notes.txt", 22), ("a,b.ini", 22),
                                ("myfactory.ini", 1), ("factory.ini", 1)):
                with self.assertRaises(OSError) as err:
                    adc.attrs["IniSave"].value = name
                self.assertEqual(err.exception.errno, errno, name)
            with self.assertRaises(OSError) as err:
                adc.attrs["IniLoad"].value = "missing.ini"
            self.assertEqual(err.exception.errno, 2)
            with self.assertRaises(OSError) as err:
                adc.attrs["IniDelete"].value = "factory.ini"
            self.assertEqual(err.exception.errno, 1)
            self.assertTrue(os.path.isfile(os.path.join(self.profiles, "factory.ini")))
            del adc, ctx
        finally:
            self.assertEqual(unit.stop(), 0)

    def test_kill_during_a_save_loop_leaves_the_profile_whole(self):
        rng = random.Random(2658)
        for _ in range(4):
            unit = self.start()
            ctx = iio.Context(unit.uri)
            adc = ctx.find_device("tm2658_adc")
            adc.attrs["IniSave"].value = "loop.ini"
            path = os.path.join(self.profiles, "loop.ini")
            whole = read(path)

            def save_loop():
                try:
                    while True:
                        adc.attrs["IniSave"].value = "loop.ini"
                except OSError:
                    pass

            saver = threading.Thread(target=save_loop)
            saver.start()
            time.sleep(0.05 + rng.random() * 0.2)
            unit.proc.send_signal(signal.SIGKILL)
            saver.join(timeout=30)
            unit.stop()
            self.assertEqual(read(path), whole)
            adc = ctx = None  # in this order: the device before its context (a closure holds adc)


class OfflineSwitchTest(unittest.TestCase):
    def test_offline_starts_the_recorder_and_online_stops_it(self):
        unit = unitdaemon.Daemon(time_scale=20)
        try:
            attr = lambda *a: unit.tool("iio_attr", *a).stdout.decode().strip()
            marker = os.path.join(unit.root, "etc/daq/adc/offline.ini")
            self.assertIn("offline_daq.service inactive disabled", attr("-d", "tm2658_sim", "service_states"))
            attr("-d", "tm2658_adc", "TransferMode", "Offline")
            self.assertEqual(attr("-d", "tm2658_adc", "TransferMode"), "Offline")
            self.assertEqual(attr("-d", "tm2658_adc", "led_status"), "OfflineWait")
            self.assertIn("offline_daq.service active enabled", attr("-d", "tm2658_sim", "service_states"))
            self.assertIn(b"\nTransferMode=Offline\n", read(marker))
            # The LED thread shows the offline state: ps-led6 blinks.
            self.assertTrue(unitdaemon.wait_for(lambda: "ps-led6 trigger=timer" in attr("-d", "tm2658_sim", "led_states")))
            attr("-d", "tm2658_adc", "TransferMode", "Online")
            self.assertEqual(attr("-d", "tm2658_adc", "led_status"), "CommunicationNormal")
            self.assertIn("offline_daq.service inactive disabled", attr("-d", "tm2658_sim", "service_states"))
            self.assertFalse(os.path.exists(marker))
            self.assertTrue(unitdaemon.wait_for(lambda: "ps-led6 trigger=none" in attr("-d", "tm2658_sim", "led_states")))
        finally:
            self.assertEqual(unit.stop(), 0)


class StreamingTest(unittest.TestCase):
    def test_settings_that_change_the_acquisition_wait_for_the_stream_to_end(self):
        unit = unitdaemon.Daemon(time_scale=20)
        try:
            ctx = iio.Context(unit.uri)
            adc = ctx.find_device("tm2658_adc")
            adc.attrs["SamplingFrequency"].value = "1000"
            adc.attrs["IniSave"].value = "run.ini"
            adc.attrs["SaveTime"].value = "5000"
            self.assertEqual(adc.attrs["SaveTime"].value, "3600")
            ch = adc.find_channel("voltage0")
            ch.enabled = True
            buf = iio.Buffer(adc, 64)
            buf.refill()
            self.assertEqual(adc.attrs["SamplingStatus"].value, "1")
            for name, value in (("IniLoad", "run.ini"), ("SamplingSize", "100"), ("DeviceMode", "Master")):
                with self.assertRaises(OSError) as err:
                    adc.attrs[name].value = value
                self.assertEqual(err.exception.errno, 16, name)
            del buf
            self.assertEqual(adc.attrs["SamplingStatus"].value, "0")
            adc.attrs["IniLoad"].value = "run.ini"
            self.assertEqual(adc.attrs["SaveTime"].value, "5")
            del ch, adc, ctx
        finally:
            self.assertEqual(unit.stop(), 0)


if __name__ == "__main__":
    unitdaemon.main()
