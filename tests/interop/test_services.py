"""Service settings through the real clients: the Modbus server restarted on the port written with
iio_attr, a server that fails to start failing the write and keeping the old port, settings kept in
factory.ini by two clients writing at once, and the Encryption result of a message."""

import base64
import errno
import os
import threading

import iio

import unitdaemon


def device_key(text, key):
    """The value of a [Device] key in INI text, or None."""
    section = None
    for line in text.splitlines():
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
        elif section == "Device" and line.startswith(key + "="):
            return line[len(key) + 1:]
    return None


class ServicesTest(unitdaemon.ClientTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.factory = os.path.join(cls.unit.root, "etc/daq/adc/factory.ini")

    def test_modbus_server_restarts_on_the_written_port(self):
        self.attr("-d", "tm2658_adc", "ModbusPort", "1502")
        self.assertEqual(self.attr("-d", "tm2658_sim", "modbus_listen_port"), "1502")
        self.assertEqual(device_key(unitdaemon.read_text(self.factory), "ModbusPort"), "1502")
        self.assertIn("Vuvuvu_riz_64.service active enabled", self.attr("-d", "tm2658_sim", "service_states"))
        for bad, code in (("0", errno.EINVAL), ("65536", errno.ERANGE), ("15o2", errno.EINVAL),
                          ("502;reboot", errno.EINVAL)):
            self.assertEqual(self.refused("ModbusPort", bad), code, bad)
        self.assertEqual(self.adc.attrs["ModbusPort"].value, "1502")

    def test_a_server_that_fails_to_start_fails_the_write(self):
        self.attr("-d", "tm2658_adc", "ModbusPort", "2502")
        before = unitdaemon.read_text(self.factory)
        self.sim.attrs["service_states"].value = "Vuvuvu_riz_64 failed"
        try:
            self.assertEqual(self.refused("ModbusPort", "3502"), errno.EIO)
            self.assertEqual(self.adc.attrs["ModbusPort"].value, "2502")
            self.assertEqual(unitdaemon.read_text(self.factory), before)
            self.assertIn("Vuvuvu_riz_64.service failed", self.attr("-d", "tm2658_sim", "service_states"))
            self.assertEqual(self.attr("-d", "tm2658_sim", "modbus_listen_port"), "0")
        finally:
            self.sim.attrs["service_states"].value = "Vuvuvu_riz_64 active"
        self.attr("-d", "tm2658_adc", "ModbusPort", "3502")
        self.assertEqual(self.attr("-d", "tm2658_sim", "modbus_listen_port"), "3502")

    def test_two_clients_writing_settings_at_once_lose_neither_change(self):
        rounds = 25
        errors = []

        def names():
            ctx = iio.Context(self.unit.uri)
            dev = ctx.find_device("tm2658_adc")
            try:
                for i in range(rounds):
                    dev.attrs["DisplayName"].value = "hall-%d" % i
            except OSError as e:
                errors.append(e)

        writer = threading.Thread(target=names)
        writer.start()
        for i in range(rounds):
            self.adc.attrs["Connection"].value = "Usb" if i % 2 else "Ethernet"
        writer.join()
        self.assertEqual(errors, [])
        text = unitdaemon.read_text(self.factory)
        self.assertEqual(device_key(text, "DisplayName"), "hall-%d" % (rounds - 1))
        last = "Usb" if (rounds - 1) % 2 else "Ethernet"
        self.assertEqual(device_key(text, "Connection"), last)
        self.assertEqual(unitdaemon.read_text(os.path.join(self.unit.root, "etc/daq/adc/connection.txt")), last)
        self.assertFalse(os.path.exists(os.path.join(self.unit.root, "etc/daq/adc/.ini-store.tmp")))

    def test_display_name_refuses_control_characters(self):
        self.adc.attrs["DisplayName"].value = "Hall-7"
        before = unitdaemon.read_text(self.factory)
        for bad in ("x\nModbusPort=1", "x\r[AIN1]", "x\ty", "\x1b[2J"):
            self.assertEqual(self.refused("DisplayName", bad), errno.EINVAL, repr(bad))
        self.assertEqual(unitdaemon.read_text(self.factory), before)
        self.assertEqual(self.attr("-d", "tm2658_adc", "DisplayName"), "Hall-7")

    def test_encryption_of_a_message(self):
        self.attr("-d", "tm2658_adc", "Encryption", base64.b64encode(b"unit key check").decode())
        first = self.adc.attrs["Encryption"].value
        self.assertEqual(len(first), 328)
        self.assertEqual(len(base64.b64decode(first)), 246)
        self.assertEqual(self.attr("-d", "tm2658_adc", "EncryptionAvailable"), "0")
        for bad in ("not base64!", base64.b64encode(b"m" * 181).decode(), "A" * 4000):
            self.assertNotEqual(self.refused("Encryption", bad), 0, bad[:20])
        self.assertEqual(self.refused("Encryption", base64.b64encode(b"m" * 513).decode()), errno.EMSGSIZE)
        self.assertEqual(self.adc.attrs["Encryption"].value, first)


if __name__ == "__main__":
    unitdaemon.main()
