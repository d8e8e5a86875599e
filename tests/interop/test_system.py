"""Unit administration through the real clients: identity, network, host name, clock, link,
memory, temperature and USB state read with iio_attr and python's iio; settings written and
persisted; the status LEDs and removable media following the control panel; and injection
attempts in every text attribute running nothing and creating nothing outside the unit root."""

import base64
import errno
import os
import re

import unitdaemon


class SystemTest(unitdaemon.ClientTestCase):

    def test_identity_memory_and_temperature(self):
        self.assertTrue(re.fullmatch(r"[0-9a-f]{32}", self.attr("-d", "tm2658_adc", "MachineId")))
        self.assertEqual(self.attr("-d", "tm2658_adc", "Version"), "V6-2.4.0")
        total, free = self.adc.attrs["MemInfo"].value.split("/")
        self.assertGreater(int(total), int(free))
        self.assertEqual(self.adc.attrs["InternalTemp"].value, "45.012")
        self.assertEqual(self.refused("InternalTemp", "20"), errno.EPERM)
        self.assertEqual(self.attr("-d", "tm2658_adc", "Model"), "tm2658")

    def test_link_and_usb_state_follow_the_panel(self):
        self.assertEqual(self.attr("-d", "tm2658_adc", "Eth0Status"), "negotiated 1000baseT-FD flow-control, link ok")
        self.attr("-d", "tm2658_sim", "ethernet_link", "down")
        self.assertEqual(self.attr("-d", "tm2658_adc", "Eth0Status"), "no link")
        self.attr("-d", "tm2658_sim", "ethernet_link", "up")
        self.assertEqual(self.adc.attrs["usb_status"].value, "Disconnect")
        self.sim.attrs["usb_device_state"].value = "configured"
        self.assertEqual(self.adc.attrs["usb_status"].value, "Connected")
        self.sim.attrs["usb_device_state"].value = "suspended"
        self.assertEqual(self.adc.attrs["usb_status"].value, "NULL")

    def test_network_host_name_and_clock(self):
        self.adc.attrs["Network"].value = "static,ip=10.1.2.3,gateway=10.1.2.1,netmask=255.255.255.0"
        self.assertEqual(self.adc.attrs["Network"].value,
                         "static,ip=10.1.2.3,gateway=10.1.2.1,netmask=255.255.255.0,mac=00:0a:35:00:26:58")
        self.assertEqual(self.refused("Network", "static,ip=10.1.2.3,gateway=10.9.9.1,netmask=255.255.255.0"),
                         errno.EINVAL)
        self.attr("-d", "tm2658_adc", "Hostname", "bench-unit")
        self.assertEqual(self.attr("-d", "tm2658_adc", "Hostname"), "bench-unit")
        self.assertEqual(unitdaemon.read_text(os.path.join(self.unit.root, "etc/hostname")), "bench-unit\n")
        self.adc.attrs["SystemTime"].value = "2031-07-04 10:20:30"
        self.assertTrue(self.adc.attrs["SystemTime"].value.startswith("2031-07-04 10:2"))
        self.assertEqual(self.refused("SystemTime", "2031-02-30 10:20:30"), errno.EINVAL)
        journal = self.attr("-d", "tm2658_sim", "journal")
        self.assertIn("/usr/sbin/hwclock -w", journal)

    def test_service_settings_persist(self):
        factory = os.path.join(self.unit.root, "etc/daq/adc/factory.ini")
        self.attr("-d", "tm2658_adc", "ModbusPort", "1502")
        self.assertIn("\nModbusPort=1502\n", unitdaemon.read_text(factory))
        self.assertIn("systemctl restart Vuvuvu_riz_64.service", self.attr("-d", "tm2658_sim", "journal"))
        self.assertEqual(self.refused("ModbusPort", "70000"), errno.ERANGE)
        self.adc.attrs["DisplayName"].value = "Hall-3"
        self.assertIn("\nDisplayName=Hall-3\n", unitdaemon.read_text(factory))
        self.assertEqual(self.refused("DisplayName", "x\nModbusPort=1"), errno.EINVAL)
        self.adc.attrs["Connection"].value = "Usb"
        self.assertEqual(unitdaemon.read_text(os.path.join(self.unit.root, "etc/daq/adc/connection.txt")), "Usb")
        self.adc.attrs["Encryption"].value = base64.b64encode(b"unit key check").decode()
        self.assertEqual(len(base64.b64decode(self.adc.attrs["Encryption"].value)), 246)
        self.adc.attrs["client_status"].value = "10.1.2.9"
        self.assertEqual(self.adc.attrs["client_status"].value, "10.1.2.9")

    def test_leds_and_media_follow_the_unit(self):
        self.attr("-d", "tm2658_adc", "led_status", "OnlineRun")
        self.assertTrue(unitdaemon.wait_for(lambda: "ps-led5 trigger=timer" in self.attr("-d", "tm2658_sim", "led_states")))
        self.assertEqual(self.attr("-d", "tm2658_adc", "OfflineSaveDirectoryAvailable"), "")
        self.sim.attrs["memory_card"].value = "inserted"
        self.assertEqual(self.adc.attrs["TfCardStatus"].value, "Ready")
        self.assertEqual(self.adc.attrs["OfflineSaveDirectoryAvailable"].value, "mmcblk0/media/root/SD")
        self.sim.attrs["memory_card"].value = "removed"
        self.assertEqual(self.adc.attrs["TfCardStatus"].value, "Removed")
        self.assertEqual(self.adc.attrs["UsbOtgStatus"].value, "Device")
        self.assertEqual(self.refused("UsbOtgStatus", "Host"), errno.EPERM)

    def test_injection_attempts_run_nothing_and_create_nothing_outside_the_root(self):
        outside = set(os.listdir(self.unit.dir))
        payloads = ["; touch pwned", "$(touch pwned)", "`touch pwned`", "\ntouch pwned", "x\ntouch pwned",
                    "../../../pwned", "|touch pwned", "&& touch pwned", "a" * 5000]
        self.attr("-d", "tm2658_sim", "journal", "clear")
        texts = ["Network", "Hostname", "SystemTime", "DisplayName", "ModbusPort", "Connection", "client_status",
                 "Encryption", "Model", "led_status", "UsbOtgStatus", "TfCardStatus", "InternalTemp"]
        for name in texts:
            for payload in payloads:
                for value in (payload, "dhcp" + payload, "unit" + payload, "2031-07-04 10:20:30" + payload):
                    self.refused(name, value)
        # Only Network texts beginning with "dhcp" ran a command: the plain "network dhcp".
        journal = self.attr("-d", "tm2658_sim", "journal")
        commands = [line.split(" ", 1)[1] for line in journal.splitlines() if "/sys/class/leds" not in line]
        self.assertEqual(len(commands), int(self.attr("-d", "tm2658_sim", "journal_count")))
        self.assertEqual(set(commands), {"/bin/sh -c /usr/sbin/network dhcp -> 0"})
        self.assertEqual(set(os.listdir(self.unit.dir)), outside)
        for top, _, files in os.walk(self.unit.root):
            self.assertNotIn("pwned", files, top)
        factory = unitdaemon.read_text(os.path.join(self.unit.root, "etc/daq/adc/factory.ini"))
        self.assertFalse(any(line.startswith("touch") for line in factory.splitlines()))


if __name__ == "__main__":
    unitdaemon.main()
