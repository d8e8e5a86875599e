"""Debian's python binding (import iio) against the unit daemon: attributes, registers, streams,
the control device, and two clients at once with one of them stuck in a slow write."""

import struct
import threading
import time
import unittest

import iio

import unitdaemon


class PythonClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.unit = unitdaemon.Daemon(time_scale=20)
        cls.ctx = iio.Context(cls.unit.uri)
        cls.adc = cls.ctx.find_device("tm2658_adc")
        cls.sim = cls.ctx.find_device("tm2658_sim")
        cls.adc.attrs["SamplingFrequency"].value = "1000"

    @classmethod
    def tearDownClass(cls):
        del cls.adc, cls.sim, cls.ctx
        assert cls.unit.stop() == 0

    def test_devices_and_channels(self):
        names = [d.name for d in self.ctx.devices]
        self.assertEqual(names, ["tm2658_adc", "tm2658_sim"])
        ids = {c.id: c.name for c in self.adc.channels}
        self.assertEqual(ids["voltage0"], "AIN1")
        self.assertEqual(ids["count8"], "MIN1")
        self.assertEqual(ids["voltage10"], "DIN1")
        ch = self.adc.find_channel("voltage0")
        self.assertTrue(ch.scan_element)
        self.assertEqual(ch.attrs["TriggerEdge"].filename, "in_voltage0_AIN1_TriggerEdge")

    def test_attribute_write_read_and_error(self):
        ch = self.adc.find_channel("voltage1")
        ch.attrs["TriggerEdge"].value = "Negedge"
        self.assertEqual(ch.attrs["TriggerEdge"].value, "Negedge")
        with self.assertRaises(OSError) as err:
            ch.attrs["TriggerEdge"].value = "negedge"
        self.assertEqual(err.exception.errno, 22)
        ch.attrs["TriggerEdge"].value = "Disable"

    def test_register_access(self):
        self.assertEqual(self.adc.reg_read(0x1040), 0x20105)
        self.assertEqual(self.adc.debug_attrs["direct_reg_access"].value, "0x20105")

    def test_stream_carries_the_simulated_signal(self):
        for attr, value in (("kind", "dc"), ("amplitude", "0"), ("noise", "0"), ("offset", "-1.5")):
            self.sim.find_channel("AIN2").attrs[attr].value = value
        ain2 = self.adc.find_channel("voltage1")
        min1 = self.adc.find_channel("count8")
        ain2.enabled = True
        min1.enabled = True
        try:
            buf = iio.Buffer(self.adc, 64)
            for _ in range(3):  # let the input settle
                buf.refill()
            data = buf.read()
            self.assertEqual(len(data), 64 * 8)
            values = {v for v in struct.unpack("<64i", ain2.read(buf))}
            self.assertEqual(len(values), 1)
            self.assertLess(values.pop(), 0)
            del buf
        finally:
            ain2.enabled = False
            min1.enabled = False

    def test_control_device_reads_back_the_unit(self):
        self.assertIn("ps-led4 trigger=heartbeat", self.sim.attrs["led_states"].value)
        services = self.sim.attrs["service_states"].value
        self.assertIn("offline_daq.service", services)
        int(self.sim.attrs["journal_count"].value)
        self.sim.attrs["journal"].value = "clear"
        self.assertEqual(self.sim.attrs["journal"].value, "")
        with self.assertRaises(OSError):
            self.sim.attrs["journal"].value = "erase"
        self.sim.attrs["din2"].value = "1"
        self.assertEqual(self.sim.attrs["din_inputs"].value, "2")
        self.sim.attrs["din2"].value = "0"
        self.sim.attrs["usb_role"].value = "host"
        self.assertEqual(self.sim.attrs["usb_role"].value, "host")
        self.sim.attrs["usb_role"].value = "device"
        self.sim.attrs["ip_button"].value = "pressed"
        self.assertEqual(self.sim.attrs["ip_button"].value, "pressed")
        self.sim.attrs["ip_button"].value = "released"

    def test_a_failed_rate_change_reads_the_rate_the_hardware_runs(self):
        # Transfer errors of the first ADC ("ERRNO [COUNT]"): from the first frame of the change on,
        # all of them, or the next two or four (the wait, the ratio and the putting back).
        rate = self.adc.attrs["SamplingFrequency"]
        for fault in ("5", "5 2", "5 4"):
            with self.subTest(fault=fault):
                rate.value = "2000"
                self.sim.attrs["adc1_transfer_error"].value = fault
                try:
                    with self.assertRaises(OSError) as err:
                        rate.value = "48000"
                    self.assertEqual(err.exception.errno, 5)
                    self.assertEqual(rate.value, "2000.000")
                finally:
                    self.sim.attrs["adc1_transfer_error"].value = "0"
                self.assertEqual(rate.value, "2000.000")
        rate.value = "1000"


class SlowWriteTest(unittest.TestCase):
    """Real time, so that a rate change waiting for the ADC really takes seconds."""

    def test_a_client_in_a_slow_write_does_not_stall_another(self):
        unit = unitdaemon.Daemon()
        try:
            ctx = iio.Context(unit.uri)
            ctx.set_timeout(20000)
            adc = ctx.find_device("tm2658_adc")
            ctx.find_device("tm2658_sim").attrs["adc1_ready"].value = "0"
            outcome = {}

            def slow_write():
                try:
                    adc.attrs["SamplingFrequency"].value = "800"
                    outcome["ok"] = True
                except OSError as e:
                    outcome["error"] = e

            writer = threading.Thread(target=slow_write)
            writer.start()
            time.sleep(0.2)

            other = iio.Context(unit.uri)
            other_adc = other.find_device("tm2658_adc")
            for _ in range(20):
                other_adc.attrs["TriggerMode"].value
                other_adc.find_channel("voltage0").attrs["TriggerEdge"].value
            self.assertTrue(writer.is_alive(), "the slow write is still waiting for the ADC")
            writer.join(30)
            self.assertFalse(writer.is_alive())
            self.assertEqual(outcome, {"ok": True})
            other_adc = other = adc = ctx = None  # in this order (a closure holds adc)
        finally:
            self.assertEqual(unit.stop(), 0)


if __name__ == "__main__":
    unitdaemon.main()
