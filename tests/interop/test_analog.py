"""The analog channels' measured values, calibration and filter through the unit daemon, with the
libiio clients (iio_attr and python's iio), on both models: the values follow the simulated inputs
set on the control device, and the driver's refusals arrive as errors."""

import unittest

import iio

import unitdaemon


class AnalogModel:
    """The checks, run against a daemon of `CHANNELS` analog inputs; the last input is exercised,
    which sits on the second chip of the 8-channel model."""

    CHANNELS = None

    @classmethod
    def setUpClass(cls):
        cls.unit = unitdaemon.Daemon(channels=cls.CHANNELS, time_scale=20)
        cls.attr("-d", "tm2658_adc", "SamplingFrequency", "1000")
        cls.ain = "AIN%d" % cls.CHANNELS
        cls.ctx = iio.Context(cls.unit.uri)
        cls.adc = cls.ctx.find_device("tm2658_adc")
        cls.chan = cls.adc.find_channel("voltage%d" % (cls.CHANNELS - 1))

    @classmethod
    def tearDownClass(cls):
        del cls.chan, cls.adc, cls.ctx
        assert cls.unit.stop() == 0

    @classmethod
    def attr(cls, *args, check=True):
        return cls.unit.tool("iio_attr", *args, check=check)

    def read(self, name):
        return self.attr("-c", "tm2658_adc", self.ain, name).stdout.decode().strip()

    def write(self, name, value, check=True):
        return self.attr("-c", "tm2658_adc", self.ain, name, value, check=check)

    def set_dc(self, volts):
        for name, value in (("kind", "dc"), ("amplitude", "0"), ("noise", "0"), ("offset", str(volts))):
            self.attr("-c", "tm2658_sim", self.ain, name, value)

    def test_latest_values_follow_the_inputs_and_the_calibration(self):
        self.set_dc(1.25)
        self.assertEqual(self.read("Raw"), "640000")
        self.assertEqual(self.read("Voltage"), "1.25000000")
        self.write("GainCalibration", "1.5")
        self.assertEqual(self.read("GainCalibration"), "1.499999046")
        self.assertEqual(self.read("Raw"), "959999")
        self.write("OffsetCalibration", "-0.01")
        self.assertEqual(self.chan.attrs["OffsetCalibration"].value, "-0.01000000")
        self.assertEqual(self.read("Raw"), "965119")
        self.write("GainCalibration", "1")
        self.write("OffsetCalibration", "0")
        self.assertEqual(self.chan.attrs["Voltage"].value, "1.25000000")

        din = "voltage%d" % (self.CHANNELS + 2)
        self.attr("-d", "tm2658_sim", "din_inputs", "0x5")
        self.assertEqual(self.attr("-c", "tm2658_adc", din, "Raw").stdout.decode().strip(), "5")
        min1 = self.adc.find_channel("count%d" % self.CHANNELS)
        min1.attrs["Source"].value = "Counter1"
        self.attr("-d", "tm2658_sim", "counter1_add_events", "42")
        self.assertEqual(min1.attrs["Raw"].value, "42")

    def test_refusals_arrive_as_errors(self):
        done = self.write("GainCalibration", "1.6", check=False)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("Invalid argument (22)", done.stdout.decode() + done.stderr.decode())
        with self.assertRaises(OSError) as caught:
            self.chan.attrs["Impedance"].value = "1M"
        self.assertEqual(caught.exception.errno, 22)
        self.chan.attrs["InputType"].value = "Current"
        try:
            with self.assertRaises(OSError) as caught:
                self.chan.attrs["Voltage"].value
            self.assertEqual(caught.exception.errno, 1)
        finally:
            self.chan.attrs["InputType"].value = "Differential"

    def test_sensor_parameters_read_back(self):
        for name, value, reads in (("AccelSensitivity", "0.1", "0.100000"), ("OfflineScale", "5000", "5000.000000"),
                                   ("OfflineMin", "-0.25", "-0.250000"), ("OfflineMax", "1.5", "1.500000"),
                                   ("Impedance", " 100M ", "100M")):
            self.chan.attrs[name].value = value
            self.assertEqual(self.read(name), reads, name)
        # The factory configuration's sense resistance, accepted only at start-up.
        self.assertEqual(self.chan.attrs["Rsense"].value, "250")
        self.assertEqual(self.chan.attrs["CurrentMax"].value, "20mA ")
        self.assertEqual(self.read("CurrentMode"), "Disable")
        self.assertEqual(self.read("GainCalibrationAvailable"), "0.5~1.5")
        self.assertEqual(self.read("OffsetCalibrationAvailable"), "-10.00000000~10.00000000")

    def test_device_mode_keeps_calibration_and_filter(self):
        self.write("GainCalibration", "0.75")
        self.chan.attrs["WidebandBandwidthScale"].value = "0.10825"
        self.attr("-d", "tm2658_adc", "DeviceMode", "Master")
        self.assertEqual(self.read("GainCalibration"), "0.750000000")
        self.assertEqual(self.read("WidebandBandwidthScale"), "0.10825")
        self.write("GainCalibration", "1")
        self.chan.attrs["WidebandBandwidthScale"].value = "0.433"

    def test_filter_and_bandwidth(self):
        self.chan.attrs["SincOrder"].value = "6"
        self.write("FilterType", "Sinc")
        self.assertEqual(self.read("Bandwidth"), "186.100")
        self.write("FilterType", "Wideband")
        self.chan.attrs["WidebandBandwidthScale"].value = "0.10825"
        self.assertEqual(self.read("Bandwidth"), "108.250")
        self.assertEqual(self.chan.attrs["FilterType"].value, "Wideband")
        self.assertEqual(self.read("SincOrderAvailable"), "3,6")
        self.assertEqual(self.read("Sinc6BandwidthScale"), "0.1861")
        self.chan.attrs["WidebandBandwidthScale"].value = "0.433"
        self.chan.attrs["SincOrder"].value = "3"


class FourChannels(AnalogModel, unittest.TestCase):
    CHANNELS = 4


class EightChannels(AnalogModel, unittest.TestCase):
    CHANNELS = 8


if __name__ == "__main__":
    unitdaemon.main()
