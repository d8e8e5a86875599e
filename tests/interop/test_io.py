"""The digital and auxiliary I/O through the unit daemon with the libiio clients (iio_attr and
python's iio), on both models: the driver's attributes set the FPGA's functions, the control device
shows them acting (a PWM line's waveform, a counter counting, a trigger output pulse, a sensor's
temperature), and the driver's refusals arrive as errors."""

import time
import unittest

import iio

import unitdaemon


class IoModel:
    CHANNELS = None

    @classmethod
    def setUpClass(cls):
        cls.unit = unitdaemon.Daemon(channels=cls.CHANNELS)
        cls.ctx = iio.Context(cls.unit.uri)
        cls.adc = cls.ctx.find_device("tm2658_adc")
        cls.sim = cls.ctx.find_device("tm2658_sim")

    @classmethod
    def tearDownClass(cls):
        del cls.sim, cls.adc, cls.ctx
        assert cls.unit.stop() == 0

    def attr(self, device, name, value=None, check=True):
        args = ["iio_attr", "-d", device, name] + ([value] if value is not None else [])
        done = self.unit.tool(*args, check=check)
        return done if not check else done.stdout.decode().rstrip("\n")

    def panel(self, name, value=None):
        return self.attr("tm2658_sim", name, value)

    def driver(self, name, value=None):
        return self.attr("tm2658_adc", name, value)

    def test_a_pwm_line_carries_its_generator(self):
        self.driver("Dio1.2Mode", "Pwm")
        self.assertEqual(self.adc.attrs["DIO1.2Mode"].value, "Pwm")
        self.adc.attrs["Pwm2CarrierFrequency"].value = "1000"
        self.driver("Pwm2DutyCycle", "0.25")
        self.assertEqual(self.panel("pwm2_output"), "period 0.001 s high 0.00025 s duty 0.25")
        # The duty survives a new carrier as a fraction.
        self.driver("Pwm2CarrierFrequency", "700000")
        self.assertEqual(self.adc.attrs["Pwm2CarrierFrequency"].value, "704225.352")
        self.assertEqual(self.driver("Pwm2DutyCycle"), "0.246478873239")
        levels = {self.panel("dio2_state") for _ in range(40)}
        self.assertEqual(levels, {"pwm 0", "pwm 1"})
        self.assertEqual(self.driver("DioList"), "Dio1.1,Dio1.2,Dio1.3,Dio1.4")
        self.assertEqual(self.driver("DIOList"), "DIO1.1,DIO1.2,DIO1.3,DIO1.4")

    def test_lines_read_their_present_levels(self):
        self.driver("DIO1.1Mode", "DigitalInput")
        self.panel("din1", "1")
        self.assertEqual(self.adc.attrs["Dio1.1Data"].value, "1")
        self.driver("Dio1.1Mode", "DigitalOutput")
        self.driver("Dio1.1Data", "0")
        self.assertEqual(self.panel("dio1_state"), "output 0")
        self.assertEqual(self.driver("Dio1.1Data"), "0")
        done = self.attr("tm2658_adc", "Dio1Data", "16", check=False)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("Invalid argument (22)", done.stdout.decode() + done.stderr.decode())

    def test_counters_count_and_clear(self):
        self.driver("Counter1Max", "9")
        self.panel("counter1_add_events", "25")
        self.assertEqual(self.driver("Counter1"), "5")
        self.panel("fpga_writes", "clear")
        self.driver("Counter1", "0")
        self.assertEqual(self.driver("Counter1"), "0")
        writes = [line.split()[1:] for line in self.panel("fpga_writes").splitlines()]
        self.assertEqual(writes, [["0x1088", "0x00000001"], ["0x1088", "0x00000000"]])
        with self.assertRaises(OSError) as caught:
            self.adc.attrs["Counter1Max"].value = "4294967296"
        self.assertEqual(caught.exception.errno, 34)
        self.driver("Counter1Max", "4294967295")

        self.panel("encoder2_position", "-5")
        self.assertEqual(self.adc.attrs["Encoder2"].value, "-5")
        self.panel("counter3_input_hz", "1250")
        self.driver("Frequency3", "1")
        deadline = time.monotonic() + 20
        while self.driver("Frequency3") == "0.000000" and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.driver("Frequency3"), "1250.000000")

    def test_a_trigger_output_pulse(self):
        self.driver("Dio1.4Mode", "TriggerOutput")
        self.adc.attrs["TriggerOutputWidth"].value = "1"
        self.driver("TriggerOutputLevel", "HighLevel")
        self.assertEqual(self.panel("dio4_state"), "trigger_output 0")
        before = int(self.panel("trigger_output_pulses"))
        self.panel("trigger_output_pulses", "fire")
        self.assertEqual(self.panel("dio4_state"), "trigger_output 1")
        self.assertEqual(int(self.panel("trigger_output_pulses")), before + 1)
        self.assertEqual(self.panel("trigger_output_last_width"), "1")
        self.assertEqual(self.driver("TriggerOutputWidth"), "1.000000")
        # A stream's start is the trigger opening in the Default mode.
        self.unit.tool("iio_readdev", "-s", "64", "tm2658_adc", "voltage0")
        self.assertEqual(int(self.panel("trigger_output_pulses")), before + 2)

    def test_sensor_temperatures(self):
        self.panel("onewire_sensors", "add 3 -2.5")
        self.assertEqual(self.driver("Temp3"), "w1_bus_master3_-2500")
        self.assertEqual(self.adc.attrs["Temp1"].value, "w1_bus_master1_23125")
        number = [line.split()[0] for line in self.panel("onewire_sensors").splitlines()
                  if "w1_bus_master3" in line][0]
        self.panel("onewire_sensors", "set %s 30.25" % number)
        self.assertEqual(self.driver("Temp3"), "w1_bus_master3_30250")
        self.panel("onewire_sensors", "remove %s" % number)
        self.assertEqual(self.driver("Temp3"), "")
        self.assertEqual(self.driver("TempList"), "Temp1,Temp2,Temp3,Temp4")


class FourChannels(IoModel, unittest.TestCase):
    CHANNELS = 4


class EightChannels(IoModel, unittest.TestCase):
    CHANNELS = 8


if __name__ == "__main__":
    unitdaemon.main()
