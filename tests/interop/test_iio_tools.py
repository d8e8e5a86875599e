"""The libiio command-line clients against the unit daemon: iio_info, iio_attr, iio_reg and
iio_readdev, with the control device setting known input signals."""

import re
import struct
import unittest

import unitdaemon

AIN = ["voltage%d" % i for i in range(8)]
SCAN_CHANNELS = [(c, "AIN%d" % (i + 1), "le:S32/32>>0") for i, c in enumerate(AIN)] + [
    ("count8", "MIN1", "le:U32/32>>0"),
    ("count9", "MIN2", "le:U32/32>>0"),
    ("voltage10", "DIN1", "le:U32/32>>0"),
]


class ToolsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.unit = unitdaemon.Daemon(time_scale=20)
        cls.unit.tool("iio_attr", "-d", "tm2658_adc", "SamplingFrequency", "1000")

    @classmethod
    def tearDownClass(cls):
        assert cls.unit.stop() == 0

    def attr(self, *args, check=True):
        return self.unit.tool("iio_attr", *args, check=check)

    def set_dc(self, channel, volts):
        for name, value in (("kind", "dc"), ("amplitude", "0"), ("noise", "0"), ("offset", str(volts))):
            self.attr("-c", "tm2658_sim", channel, name, value)

    def xml(self):
        raw = unitdaemon.RawClient(self.unit)
        n = raw.status(b"PRINT\r\n")
        xml = raw.exact(n + 1)[:-1].decode()
        raw.close()
        return xml

    def test_info_lists_every_channel_and_attribute(self):
        done = self.unit.tool("iio_info")
        out = done.stdout.decode()
        self.assertEqual(done.stderr.decode(), "", "the XML validates against its DTD without warnings")
        self.assertIn("iio:device0: tm2658_adc (buffer capable)", out)
        self.assertIn("11 channels found", out)
        for cid, name, fmt in SCAN_CHANNELS:
            index = int(re.sub(r"\D", "", cid))
            self.assertIn("%s: %s (input, index: %d, format: %s)" % (cid, name, index, fmt), out)
        # The counts match what the context document declares for the driver's device.
        xml = self.xml()
        adc = xml[xml.index('name="tm2658_adc"'):xml.index("</device>")]
        device_attrs = len(re.findall(r'^    <attribute name=', adc, re.M))
        self.assertGreater(device_attrs, 100)
        self.assertIn("%d device-specific attributes found" % device_attrs, out)
        per_channel = [len(re.findall(r"<attribute ", c)) for c in re.findall(r"<channel .*?</channel>", adc, re.S)]
        listed = [int(n) for n in re.findall(r"(\d+) channel-specific attributes found", out)][:len(per_channel)]
        self.assertEqual(listed, per_channel)
        self.assertGreater(per_channel[0], 30)
        self.assertIn("4 buffer-specific attributes found", out)
        self.assertIn("1 debug attributes found", out)
        for attr in ("SamplingFrequency", "Dio1.1Mode", "DIO1.4DataAvailable", "direct_reg_access", "data_available"):
            self.assertRegex(out, r"attr +\d+: %s " % re.escape(attr))
        self.assertIn("tm2658_sim", out)
        self.assertIn("No trigger on this device", out)

    def test_attr_device_attribute_write_and_read_back(self):
        done = self.attr("-d", "tm2658_adc", "SamplingFrequency", "2000")
        self.assertEqual(done.stdout.decode().strip(), "2000.000")
        self.assertEqual(self.attr("-d", "tm2658_adc", "SamplingFrequency").stdout.decode().strip(), "2000.000")
        self.attr("-d", "tm2658_adc", "SamplingFrequency", "1000")

    def test_attr_channel_attribute_by_name_and_id(self):
        self.attr("-c", "tm2658_adc", "AIN1", "TriggerEdge", "Posedge")
        self.assertEqual(self.attr("-c", "tm2658_adc", "voltage0", "TriggerEdge").stdout.decode().strip(), "Posedge")
        self.attr("-c", "tm2658_adc", "voltage0", "TriggerEdge", "Disable")

    def test_attr_shows_driver_errors_as_errors(self):
        done = self.attr("-c", "tm2658_adc", "AIN1", "TriggerEdge", "posedge", check=False)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("(22)", done.stdout.decode() + done.stderr.decode())
        done = self.attr("-d", "tm2658_adc", "SamplingFrequency", "fast", check=False)
        self.assertNotEqual(done.returncode, 0)

    def test_reg_reads_the_fpga_version_through_the_debug_attribute(self):
        self.assertEqual(self.unit.tool("iio_reg", "tm2658_adc", "0x1040").stdout.decode().strip(), "0x20105")
        # The control device's own register file: a hardware-side value the driver then reads.
        self.attr("-D", "tm2658_sim", "direct_reg_access", "0x1040 0x30201")
        self.assertEqual(self.unit.tool("iio_reg", "tm2658_adc", "0x1040").stdout.decode().strip(), "0x30201")
        self.attr("-D", "tm2658_sim", "direct_reg_access", "0x1040 0x20105")

    def test_readdev_bytes_follow_the_scan_layout(self):
        self.set_dc("AIN1", 1.0)
        self.set_dc("AIN3", -2.0)
        self.attr("-d", "tm2658_sim", "din_inputs", "5")
        n = 64
        data = self.unit.tool("iio_readdev", "-s", str(n), "tm2658_adc", "voltage0", "voltage2", "voltage10").stdout
        self.assertEqual(len(data), n * 12)
        samples = list(struct.iter_unpack("<iiI", data))
        # Settled samples only: the first few may still carry the previous signal.
        tail = samples[n // 2:]
        ain1 = {s[0] for s in tail}
        ain3 = {s[1] for s in tail}
        self.assertEqual(len(ain1), 1, "a noiseless DC input gives one code")
        self.assertEqual(len(ain3), 1)
        a1, a3 = ain1.pop(), ain3.pop()
        self.assertGreater(a1, 0)
        self.assertLess(a3, 0)
        self.assertAlmostEqual(a3 / a1, -2.0, delta=0.01)
        self.assertTrue(all(s[2] & 0xF == 5 for s in tail), "DIN1 carries the input levels")

    def test_readdev_buffer_size_option_still_stops_at_the_sample_count(self):
        data = self.unit.tool("iio_readdev", "-b", "7", "-s", "20", "tm2658_adc", "count8").stdout
        self.assertEqual(len(data), 20 * 4)


class SlowStreamTest(unittest.TestCase):
    """A stream far slower than the client's buffer: its samples still come as they are made."""

    def test_readdev_gets_a_few_samples_of_a_slow_stream_without_filling_its_buffer(self):
        unit = unitdaemon.Daemon()
        try:
            unit.tool("iio_attr", "-d", "tm2658_adc", "SamplingFrequency", "5")
            # 256 samples (the tool's default buffer) would take 51 s at 5 Hz.
            data = unit.tool("iio_readdev", "-s", "3", "tm2658_adc", "voltage0", timeout=20).stdout
            self.assertEqual(len(data), 3 * 4)
        finally:
            self.assertEqual(unit.stop(), 0)


if __name__ == "__main__":
    unitdaemon.main()
