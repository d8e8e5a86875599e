"""tm2658-web in Debian's headless Chromium (driven by selenium) against the unit daemon: the page
loads whole with no console error; a sine set on the page's control panel comes out at its
frequency and amplitude in the measurements; attribute writes reach the unit and show the unit's
answer; the one stream is given up when the last page closes, and a page says so while another
client holds it."""

import asyncio
import itertools
import json
import math
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

import iio
from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

import unitdaemon

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
from tm2658 import frame  # noqa: E402

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "tm2658-web")


def program(setting, *names):
    """A program named by the environment variable `setting`, or the first of `names` on PATH."""
    path = os.environ.get(setting) or next(filter(None, (shutil.which(n) for n in names)), None)
    if not path:
        raise RuntimeError("%s not found: install it with scripts/setup.sh or name it in %s" % (names[0], setting))
    return path


class WebTool:
    """tm2658-web on a free loopback port, serving the daemon's unit."""

    def __init__(self, uri):
        self.log = tempfile.TemporaryFile()  # libiio's lines on each refused OPEN, never read by a pipe's end
        uris = [uri] if isinstance(uri, str) else list(uri)  # several: a fleet
        self.proc = subprocess.Popen(["/usr/bin/python3", TOOL, *[a for u in uris for a in ("-u", u)],
                                      "--listen", "127.0.0.1:0"],
                                     stdout=subprocess.PIPE, stderr=self.log)
        line = b""
        deadline = time.monotonic() + 30
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            if select.select([self.proc.stdout], [], [], 1)[0]:
                chunk = os.read(self.proc.stdout.fileno(), 1)
                if not chunk:
                    break
                line += chunk
        if not line.startswith(b"web view on http://"):
            self.proc.kill()
            self.log.seek(0)
            raise RuntimeError("tm2658-web did not start: %r %r" % (line, self.log.read()))
        self.url = line.decode().split()[-1].rstrip("/") + "/"

    def stop(self):
        self.proc.terminate()
        rc = self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.log.close()
        return rc


def browser():
    profile = tempfile.mkdtemp(prefix="tm2658-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = program("TM2658_CHROMIUM", "chromium", "chromium-browser")
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1400,1000"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox does not run as root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    driver = webdriver.Chrome(service=Service(program("TM2658_CHROMEDRIVER", "chromedriver")), options=options)
    driver.profile_dir = profile
    return driver


def page_of(test, uris):
    """The tool serving `uris` and a browser on its first page, both ended with the test."""
    web = WebTool(uris)
    test.addCleanup(web.stop)
    driver = browser()
    test.addCleanup(shutil.rmtree, driver.profile_dir, True)
    test.addCleanup(driver.quit)
    driver.get(web.url)
    return web, driver


class PageTest(unittest.TestCase):
    """A daemon (make_unit), the tool serving it and a browser, for the tests of a class; a test
    may end the daemon or the tool."""

    @classmethod
    def setUpClass(cls):
        cls.unit = cls.make_unit()
        cls.web = WebTool(cls.unit.uri)
        cls.driver = browser()

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.driver.profile_dir, ignore_errors=True)
        if cls.web.proc.poll() is None:
            assert cls.web.stop() == 0
        if cls.unit.proc.poll() is None:
            assert cls.unit.stop() == 0

    def attr(self, *args):
        return self.unit.tool("iio_attr", *args).stdout.decode().strip()

    def open_page(self):
        self.driver.get(self.web.url)
        self.assertTrue(unitdaemon.wait_for(
            lambda: self.driver.execute_script("return document.body.dataset.ready") == "1"), "the page did not load")

    def wait_text(self, find, predicate, timeout=30):
        """Waits until the text of the element `find()` returns satisfies `predicate`; the last text."""
        seen = [None]

        def check():
            try:
                seen[0] = find().text
            except StaleElementReferenceException:
                return False
            return predicate(seen[0])
        unitdaemon.wait_for(check, timeout)
        return seen[0]


class WebTest(PageTest):
    @classmethod
    def make_unit(cls):
        unit = unitdaemon.Daemon()
        unit.tool("iio_attr", "-d", "tm2658_adc", "SamplingFrequency", "1000")
        return unit

    def status(self):
        return self.driver.find_element(By.ID, "stream-status").text

    def answer_of(self, label):
        field = self.driver.find_element(By.CSS_SELECTOR, '[aria-label="%s"]' % label)
        return field.find_element(By.XPATH, "ancestor::tr/td[contains(@class, 'answer')]")

    def test_the_page_loads_whole_with_no_console_error(self):
        self.driver.get_log("performance")
        self.open_page()
        self.assertEqual(self.wait_text(lambda: self.driver.find_element(By.ID, "stream-status"),
                                        lambda t: t == "streaming"), "streaming")
        time.sleep(1)  # display updates arrive and are drawn
        errors = [e for e in self.driver.get_log("browser") if e["level"] in ("SEVERE", "WARNING")]
        self.assertEqual(errors, [])
        statuses = {}
        for entry in self.driver.get_log("performance"):
            m = json.loads(entry["message"])["message"]
            if m["method"] == "Network.responseReceived":
                statuses[m["params"]["response"]["url"]] = m["params"]["response"]["status"]
        base = self.web.url.rstrip("/")
        for path in ("/", "/app.js", "/style.css", "/icon.svg", "/api/model"):
            self.assertEqual(statuses.get(base + path), 200, path)
        self.assertEqual([u for u, s in statuses.items() if s >= 400], [])
        icon = self.driver.find_element(By.CSS_SELECTOR, "link[rel=icon]").get_attribute("href")
        with urllib.request.urlopen(icon) as r:
            self.assertEqual(r.headers.get_content_type(), "image/svg+xml")
        # Every attribute of the unit is on the page, the control device's in the control panel.
        rows = int(self.driver.execute_script("return document.body.dataset.attributes"))
        ctx = iio.Context(self.unit.uri)
        total = sum(len(d.attrs) + len(d.debug_attrs) + sum(len(c.attrs) for c in d.channels) for d in ctx.devices)
        self.assertEqual(rows, total)

    def test_a_sine_set_on_the_control_panel_shows_in_the_measurements(self):
        self.attr("-c", "tm2658_sim", "AIN1", "kind", "dc")
        self.attr("-c", "tm2658_sim", "AIN1", "offset", "0.5")
        self.open_page()
        self.driver.find_element(By.ID, "tab-control").click()
        signal = {"kind": "sine", "frequency": "50", "amplitude": "1.5", "offset": "0", "noise": "0"}
        for name, value in signal.items():
            field = self.driver.find_element(By.CSS_SELECTOR, '[aria-label="AIN1 %s"]' % name)
            field.clear()
            field.send_keys(value)
        self.driver.find_element(By.CSS_SELECTOR, '[aria-label="Set AIN1 signal"]').click()
        row = self.driver.find_element(By.CSS_SELECTOR, '[aria-label="Set AIN1 signal"]')
        answer = row.find_element(By.XPATH, "ancestor::tr/td[contains(@class, 'answer')]")
        self.assertEqual(self.wait_text(lambda: answer, lambda t: t != ""),
                         "= kind sine, amplitude 1.5, offset 0, frequency 50, noise 0")
        self.assertEqual(self.attr("-c", "tm2658_sim", "AIN1", "kind"), "sine")

        box = self.driver.find_element(By.CSS_SELECTOR, '[aria-label="AIN1 measurements"]')

        def measured():
            got = {}
            for dd in box.find_elements(By.CSS_SELECTOR, "dd"):
                value = dd.get_attribute("data-value")
                got[dd.get_attribute("data-measure")] = float(value) if value else None
            return got

        def arrived():
            m = measured()
            return m.get("freq") is not None and abs(m["freq"] - 50) < 0.2 and abs(m["amplitude"] - 1.5) < 0.02
        self.assertTrue(unitdaemon.wait_for(arrived, 30), measured())
        time.sleep(1.5)  # the measurements' records hold nothing older than the sine now
        m = measured()
        self.assertAlmostEqual(m["freq"], 50, delta=0.1)
        # The peak of the sine, fitted on its spectrum; the largest sample is within a sampling
        # step of it (at 20 samples a cycle, cos(9 degrees) of the peak at worst).
        self.assertAlmostEqual(m["amplitude"], 1.5, delta=0.02)
        self.assertAlmostEqual(m["max"], 1.5, delta=0.025)
        self.assertAlmostEqual(m["pp"], 3.0, delta=0.1)
        self.assertAlmostEqual(m["min"], -1.5, delta=0.05)
        self.assertAlmostEqual(m["rms"], 1.5 / 2 ** 0.5, delta=0.05)
        self.assertRegex(box.text, r"freq\s+(49\.[89]\d|50\.[01]\d) Hz")
        self.assertRegex(box.text, r"ampl\s+1\.(49\d|50\d) V")

    def test_attribute_writes_reach_the_unit_and_show_its_answer(self):
        self.open_page()
        # The scope streams, so the unit refuses a rate change: the tool gives its stream up for it.
        self.assertEqual(self.wait_text(lambda: self.driver.find_element(By.ID, "stream-status"),
                                        lambda t: t == "streaming"), "streaming")
        cases = [
            ("SamplingFrequency", "2000", "= 2000.000", ["-d", "tm2658_adc", "SamplingFrequency"], "2000.000"),
            ("AIN1 TriggerEdge", "posedge", "Invalid argument", ["-c", "tm2658_adc", "AIN1", "TriggerEdge"], "Disable"),
            ("AIN1 TriggerEdge", "Posedge", "= Posedge", ["-c", "tm2658_adc", "AIN1", "TriggerEdge"], "Posedge"),
            ("Version", None, None, None, None),
        ]
        for label, value, shown, read_back, unit_value in cases:
            with self.subTest(label=label, value=value):
                if value is None:  # a read-only attribute has no input
                    self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, '[aria-label="%s"]' % label), [])
                    continue
                field = self.driver.find_element(By.CSS_SELECTOR, '[aria-label="%s"]' % label)
                answer = self.answer_of(label)
                before = answer.text
                field.clear()
                field.send_keys(value, Keys.ENTER)
                self.assertEqual(self.wait_text(lambda: answer, lambda t: t != before and t != ""), shown)
                self.assertEqual(self.attr(*read_back), unit_value)
        self.attr("-c", "tm2658_adc", "AIN1", "TriggerEdge", "Disable")
        self.assertEqual(self.wait_text(lambda: self.driver.find_element(By.ID, "stream-status"),
                                        lambda t: t == "streaming"), "streaming")

    def test_the_trigger_applied_on_the_page_is_what_the_unit_keeps(self):
        self.open_page()
        status = lambda: self.driver.find_element(By.ID, "stream-status")
        self.assertEqual(self.wait_text(status, lambda t: t == "streaming"), "streaming")
        answer = self.driver.find_element(By.ID, "scope-answer")
        cases = [  # what is typed and chosen; what the page answers; what the unit keeps
            ("0.5", "Posedge", "AIN1", "trigger: Posedge on AIN1 at 0.50000000", ("0.50000000", "Posedge")),
            ("-0.123", "Negedge", "AIN1", "trigger: Negedge on AIN1 at -0.12300000", ("-0.12300000", "Negedge")),
            ("1e9", "Posedge", "AIN1", "AIN1 TriggerLevel: Invalid argument", ("-0.12300000", "Negedge")),
        ]
        try:
            for level, mode, source, shown, kept in cases:
                with self.subTest(level=level, mode=mode):
                    field = self.driver.find_element(By.ID, "trigger-level")
                    field.clear()
                    field.send_keys(level)
                    Select(self.driver.find_element(By.ID, "trigger-source")).select_by_value(source)
                    Select(self.driver.find_element(By.ID, "trigger-mode")).select_by_value(mode)
                    before = answer.text
                    self.driver.find_element(By.ID, "trigger-apply").click()
                    self.assertEqual(self.wait_text(lambda: answer, lambda t: t != before), shown)
                    self.assertEqual((self.attr("-c", "tm2658_adc", source, "TriggerLevel"),
                                      self.attr("-d", "tm2658_adc", "TriggerMode")), kept)
        finally:
            self.attr("-d", "tm2658_adc", "TriggerMode", "Default")
            self.attr("-c", "tm2658_adc", "AIN1", "TriggerLevel", "0")

    def test_a_value_beyond_ascii_shows_and_takes_nothing_else_down(self):
        old = self.attr("-d", "tm2658_adc", "DisplayName")
        self.attr("-d", "tm2658_adc", "DisplayName", "caf\u00e9")
        self.addCleanup(self.attr, "-d", "tm2658_adc", "DisplayName", old)
        with urllib.request.urlopen(self.web.url + "api/model") as r:
            values = json.load(r)["values"]
        self.assertEqual(values["tm2658_adc||DisplayName|"], {"value": "caf\u00e9"})
        self.open_page()
        cell = self.answer_of("DisplayName").find_element(By.XPATH, "preceding-sibling::td[@class='value']")
        self.assertEqual(cell.text, "caf\u00e9")
        self.assertEqual(self.wait_text(lambda: self.driver.find_element(By.ID, "stream-status"),
                                        lambda t: t == "streaming"), "streaming")

    def test_profiles_are_saved_loaded_and_deleted_with_the_units_errors(self):
        self.open_page()
        self.driver.find_element(By.ID, "tab-profiles").click()
        answer = self.driver.find_element(By.ID, "profile-answer")
        listed = lambda: [o.text for o in self.driver.find_elements(By.CSS_SELECTOR, "#profile-list option")]

        def act(button, name):
            before = answer.text
            if button == "profile-save":
                field = self.driver.find_element(By.ID, "profile-name")
                field.clear()
                field.send_keys(name)
            else:
                self.driver.find_element(By.CSS_SELECTOR, '#profile-list option[value="%s"]' % name).click()
            self.driver.find_element(By.ID, button).click()
            return self.wait_text(lambda: answer, lambda t: t != before)

        self.assertEqual(act("profile-save", "webview.ini"), "save webview.ini: done")
        self.assertTrue(unitdaemon.wait_for(lambda: "webview.ini" in listed()), listed())
        self.assertEqual(act("profile-save", "factory.ini"), "save factory.ini: Operation not permitted")
        self.attr("-d", "tm2658_adc", "SaveTime", "60")
        # The scope streams, and the unit loads no profile while it does: the tool steps aside.
        self.assertEqual(act("profile-load", "webview.ini"), "load webview.ini: done")
        self.assertEqual(self.attr("-d", "tm2658_adc", "SaveTime"), "5")
        self.assertEqual(act("profile-delete", "webview.ini"), "delete webview.ini: done")
        self.assertTrue(unitdaemon.wait_for(lambda: "webview.ini" not in listed()), listed())
        self.assertEqual(listed(), ["factory.ini"])

    def test_the_page_streams_beside_other_clients_and_the_stream_goes_with_the_last_page(self):
        self.open_page()
        status = lambda: self.driver.find_element(By.ID, "stream-status")
        self.assertEqual(self.wait_text(status, lambda t: t == "streaming"), "streaming")
        ctx = iio.Context(self.unit.uri)
        adc = ctx.find_device("tm2658_adc")
        adc.find_channel("voltage0").enabled = True
        buf = iio.Buffer(adc, 64)  # beside the page's stream
        buf.refill()
        self.assertEqual(len(adc.find_channel("voltage0").read(buf)), 64 * 4)
        readdev = self.unit.tool("iio_readdev", "-s", "100", "tm2658_adc", "voltage1")
        self.assertEqual(len(readdev.stdout), 400)
        del buf
        self.assertEqual(status().text, "streaming")

        self.driver.get("about:blank")  # the last page closes
        enabled = lambda: self.attr("-B", "tm2658_adc", "enable")
        self.assertTrue(unitdaemon.wait_for(lambda: enabled() == "0", 15),
                        "the tool kept the stream after its last page closed")

    def test_screenshots_for_the_readme(self):
        """The README's pictures of the scope, the spectrum and the panel, taken here (docs/img/)."""
        out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "img")
        os.makedirs(out, exist_ok=True)
        signals = [("AIN1", {"kind": "sine", "frequency": "50", "amplitude": "1.5", "offset": "0", "noise": "0.02"}),
                   ("AIN2", {"kind": "square", "frequency": "120", "amplitude": "0.8", "offset": "0.5", "noise": "0"})]
        for channel, setting in signals:
            for name, value in setting.items():
                self.attr("-c", "tm2658_sim", channel, name, value)
        self.addCleanup(self.attr, "-c", "tm2658_sim", "AIN2", "kind", "dc")
        self.addCleanup(self.attr, "-c", "tm2658_sim", "AIN1", "kind", "dc")
        self.open_page()
        boxes = {b.get_attribute("value"): b for b in self.driver.find_elements(By.CSS_SELECTOR, "#scope-channels input")}
        if not boxes["voltage1"].is_selected():
            boxes["voltage1"].click()
        self.addCleanup(lambda: boxes["voltage1"].is_selected() and boxes["voltage1"].click())
        shown = lambda: self.driver.execute_script(
            "const m = document.querySelector('[aria-label=\"AIN2 measurements\"]'); return m ? m.textContent : ''")
        self.assertTrue(unitdaemon.wait_for(lambda: "120.0" in shown(), 30), "AIN2 is not shown streaming")
        time.sleep(1)  # the measurements settle over a second of samples
        for name, element in (("scope", "scope"), ("spectrum", "spectrum")):
            self.assertTrue(self.driver.find_element(By.ID, element).screenshot(os.path.join(out, name + ".png")))
        self.driver.find_element(By.ID, "attr-filter").send_keys("AIN1")
        self.driver.execute_script("document.getElementById('attributes').scrollIntoView()")
        self.assertTrue(self.driver.find_element(By.ID, "attributes").screenshot(os.path.join(out, "panel.png")))


class FullRateTest(PageTest):
    """At the unit's full rate: the span chosen is the span shown, the trace is labelled per
    division with the trigger's level and crossing marked, and 16 pages of different widths
    each get every display update."""

    @classmethod
    def make_unit(cls):
        unit = unitdaemon.Daemon(channels=8)
        top = unit.tool("iio_attr", "-d", "tm2658_adc", "SamplingFrequencyAvailable").stdout.decode()
        cls.rate = top.strip().split("~")[-1]
        unit.tool("iio_attr", "-d", "tm2658_adc", "SamplingFrequency", cls.rate)
        for name, value in (("kind", "sine"), ("frequency", "50"), ("amplitude", "0.5"), ("offset", "0"), ("noise", "0")):
            unit.tool("iio_attr", "-c", "tm2658_sim", "AIN1", name, value)
        return unit

    def restart(self):
        import aiohttp

        async def send():
            async with aiohttp.ClientSession() as session:
                async with session.ws_connect(self.web.url + "ws") as ws:
                    await ws.send_str(json.dumps({"type": "restart"}))
        asyncio.run(send())

    def labels(self, canvas):
        return json.loads(self.driver.execute_script(
            "return document.getElementById(arguments[0]).dataset.labels || 'null'", canvas) or "null")

    def test_the_span_chosen_is_shown_and_labelled_with_the_trigger_marked(self):
        self.open_page()
        stats = lambda: self.driver.find_element(By.ID, "frame-stats").text
        for span, shown in (("0.1", "100 ms"), ("0.05", "50.0 ms"), ("0.2", "200 ms")):
            with self.subTest(span=span):
                Select(self.driver.find_element(By.ID, "scope-span")).select_by_value(span)
                self.assertTrue(unitdaemon.wait_for(lambda: " in %s at %s Hz" % (shown, self.rate.split(".")[0])
                                                    in stats(), 30), stats())
        Select(self.driver.find_element(By.ID, "scope-span")).select_by_value("0.1")
        self.assertTrue(unitdaemon.wait_for(lambda: " in 100 ms " in stats(), 30), stats())
        drawn = self.labels("trace")
        self.assertEqual(drawn["time"][:3], ["0 ms", "10 ms", "20 ms"])
        self.assertEqual(len(drawn["time"]), 11)
        self.assertEqual(drawn["volts"][0], "-" + drawn["volts"][-1])  # a range symmetric about 0 V
        spectrum = self.labels("spectrum")
        self.assertEqual(spectrum["unit"], "dB re 1 V")
        self.assertIn("100 Hz", spectrum["freq"])
        self.assertIn("1 kHz", spectrum["freq"])
        # A trigger on AIN1's rising edge at 0.25 V: its level line and crossing are drawn, the
        # time labels counted from the crossing, a tenth of the span before it shown.
        for args in (("-c", "tm2658_adc", "AIN1", "TriggerLevel", "0.25"), ("-d", "tm2658_adc", "TriggerSource", "AIN1"),
                     ("-d", "tm2658_adc", "TriggerMode", "Posedge")):
            self.unit.tool("iio_attr", *args)
        self.addCleanup(self.unit.tool, "iio_attr", "-d", "tm2658_adc", "TriggerMode", "Default")
        self.restart()  # the stream opened anew takes the unit's trigger up
        marked = lambda: (self.labels("trace") or {}).get("trigger") or {}
        self.assertTrue(unitdaemon.wait_for(lambda: marked().get("x") is not None, 30), self.labels("trace"))
        self.assertEqual((marked()["level"], marked()["mode"]), (0.25, "Posedge"))
        self.assertIsNotNone(marked()["y"])
        self.assertEqual(self.labels("trace")["time"][:2], ["-10 ms", "0 ms"])
        self.assertIn("triggered", stats())

    def test_sixteen_pages_of_different_widths_each_get_every_update(self):
        import aiohttp

        async def page(columns, frames):
            async with aiohttp.ClientSession() as session:
                async with session.ws_connect(self.web.url + "ws", max_msg_size=1 << 26) as ws:
                    await ws.send_str(json.dumps({"type": "hello", "columns": columns}))
                    seqs = []
                    while len(seqs) < frames:
                        msg = await ws.receive(timeout=30)
                        if msg.type == aiohttp.WSMsgType.TEXT:
                            continue
                        head = frame.unpack(msg.data)
                        await ws.send_str(json.dumps({"type": "ack", "seq": head["seq"]}))
                        if head["state"] == "streaming" and len(head["channels"]) == 11:
                            self.assertEqual(head["channels"][0]["columns"], min(columns, head["channels"][0]["columns"]))
                            seqs.append(head["seq"])
                    return seqs

        async def run():
            ws_all = await aiohttp.ClientSession().__aenter__()
            try:
                ctrl = await ws_all.ws_connect(self.web.url + "ws")
                ids = ["voltage%d" % i for i in range(11)] + ["count8", "count9"]
                await ctrl.send_str(json.dumps({"type": "scope", "selected": ids, "running": True, "span": 0.1}))
                got = await asyncio.gather(*(page(300 + 97 * i, 60) for i in range(16)))
                await ctrl.close()
            finally:
                await ws_all.close()
            return got

        self.open_page()  # and one page in the browser beside them
        # The tool builds each tick's frame once for every width: a page misses a tick only when
        # it had not yet taken the frame before (this test's 16 clients share one loop, and the
        # machine may run other suites), never for the number of widths (built one by one per
        # width, as they were, most ticks were lost). None are lost on an idle machine.
        lost = [seqs[-1] - seqs[0] + 1 - len(seqs) for seqs in asyncio.run(run())]
        print("\n    updates lost by each of 16 pages over 60: %s" % lost, end=" ", flush=True)
        self.assertLessEqual(max(lost), 15, lost)
        stats = self.driver.find_element(By.ID, "frame-stats").text
        self.assertRegex(stats, r"\d+ display updates")


class DefaultRateTest(unittest.TestCase):
    """At the unit's own default rate, a sine's frequency is read to the hundredth of a hertz."""

    def test_a_50_hz_sine_reads_50_00_hz(self):
        unit = unitdaemon.Daemon(channels=4)
        self.addCleanup(unit.stop)
        for name, value in (("kind", "sine"), ("frequency", "50"), ("amplitude", "0.8"), ("offset", "0.1"), ("noise", "0")):
            unit.tool("iio_attr", "-c", "tm2658_sim", "AIN1", name, value)
        web, driver = page_of(self, unit.uri)
        def box():
            found = driver.find_elements(By.CSS_SELECTOR, '[aria-label="AIN1 measurements"]')
            try:
                return found[0].text if found else ""
            except StaleElementReferenceException:
                return ""
        stats = lambda: driver.find_element(By.ID, "frame-stats").text
        self.assertTrue(unitdaemon.wait_for(lambda: "freq 50.00 Hz" in " ".join(box().split()), 30), box())
        self.assertIn(" at 100000 Hz", stats())
        self.assertRegex(" ".join(box().split()), r"ampl (79\d|80\d)\.\d+ mV")
        self.assertRegex(" ".join(box().split()), r"mean (99|100)\.\d+ mV")


class StopTest(unittest.TestCase):
    """The tool, and scripts/run.sh with it, end soon after a signal with a page open, and what
    reaches the terminal is the tools' own."""

    REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

    @classmethod
    def setUpClass(cls):
        cls.driver = browser()

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.driver.profile_dir, ignore_errors=True)

    def open_streaming_page(self, url):
        self.driver.get(url)
        status = lambda: self.driver.execute_script("return document.getElementById('stream-status').textContent")
        self.assertTrue(unitdaemon.wait_for(lambda: status() == "streaming", 30), status())
        return status

    def ended(self, proc, what, sent):
        """Waits for `proc` to end (a guard of 20 s); reports and returns the time it took."""
        try:
            rc = proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            self.fail("%s did not end within 20 s of the signal" % what)
        took = time.monotonic() - sent
        print("\n    %s ended %.2f s after the signal" % (what, took), end=" ", flush=True)
        return rc, took

    def test_the_tool_ends_on_a_signal_with_a_page_open(self):
        unit = unitdaemon.Daemon()
        self.addCleanup(unit.stop)
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                web = WebTool(unit.uri)
                status = self.open_streaming_page(web.url)
                web.proc.send_signal(sig)
                rc, _ = self.ended(web.proc, "tm2658-web", time.monotonic())
                self.assertEqual(rc, 0)
                self.assertTrue(unitdaemon.wait_for(lambda: "tm2658-web is lost" in status(), 10), status())
                web.log.seek(0)
                said = web.log.read().decode(errors="replace").splitlines()
                web.stop()
                self.assertEqual([line for line in said if not line.startswith("tm2658-web: ")], [])
                self.assertTrue(unitdaemon.wait_for(lambda: unit.tool("iio_attr", "-B", "tm2658_adc", "enable")
                                                    .stdout.strip() == b"0", 15), "the stream was kept")

    def test_run_sh_returns_on_ctrl_c_with_a_page_open(self):
        root = tempfile.mkdtemp(prefix="tm2658-run-")
        self.addCleanup(shutil.rmtree, root, True)
        env = dict(os.environ, TM2658_UNIT=unitdaemon.BINARY)
        # In a session of its own, so that the Ctrl-C of a terminal (SIGINT to the whole group) is ours to send.
        proc = subprocess.Popen([os.path.join(self.REPO, "scripts", "run.sh"), "--root", root, "--quiet",
                                 "--listen", "127.0.0.1:0", "--web-listen=127.0.0.1:0"], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and os.killpg(proc.pid, signal.SIGKILL))
        url = None
        deadline = time.monotonic() + 60
        out = b""
        while url is None and time.monotonic() < deadline:
            if select.select([proc.stdout], [], [], 1)[0]:
                chunk = os.read(proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                out += chunk
                for line in out.decode(errors="replace").splitlines():
                    if line.startswith("web view on http://"):
                        url = line.split()[-1].rstrip("/") + "/"
        self.assertIsNotNone(url, out)
        self.open_streaming_page(url)
        os.killpg(proc.pid, signal.SIGINT)
        rc, _ = self.ended(proc, "scripts/run.sh", time.monotonic())
        err = proc.stderr.read().decode(errors="replace").splitlines()
        proc.stdout.close()
        proc.stderr.close()
        self.assertEqual(rc, 0, err)
        self.assertEqual([line for line in err if "ERROR" in line or "READ LINE" in line], [])
        with self.assertRaises(OSError):  # the web view ended with it
            urllib.request.urlopen(url, timeout=10)


def luminance(colour):
    """The relative luminance of "#rrggbb", as WCAG defines it."""
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(int(colour[i:i + 2], 16)) for i in (1, 3, 5))
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    hi, lo = sorted((luminance(a), luminance(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


def lab(colour):
    """CIELAB (D65) of "#rrggbb"."""
    def linear(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(int(colour[i:i + 2], 16)) for i in (1, 3, 5))
    x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047
    y = 0.2126 * r + 0.7152 * g + 0.0722 * b
    z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883
    f = lambda t: t ** (1 / 3) if t > 216 / 24389 else (24389 / 27 * t + 16) / 116
    return 116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))


class PaletteTest(unittest.TestCase):
    """The channels' colours, read from the page's own files: every swatch shows on the panel and
    every trace on the plot (WCAG's 3:1 for graphics), and no two channels look alike."""

    PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "tm2658", "page")

    def test_every_colour_stands_out_on_both_backgrounds_and_from_every_other(self):
        with open(os.path.join(self.PAGE, "app.js")) as f:
            colours = re.findall(r"#[0-9a-fA-F]{6}", re.search(r"const COLORS = \[(.*?)\];", f.read(), re.S).group(1))
        with open(os.path.join(self.PAGE, "style.css")) as f:
            css = f.read()
        backgrounds = {name: re.search(r"--%s: (#[0-9a-fA-F]{6})" % name, css).group(1) for name in ("panel", "plot")}
        self.assertGreaterEqual(len(colours), 11, "one colour for each scan channel of an 8-channel unit")
        for colour in colours:
            for name, bg in backgrounds.items():
                with self.subTest(colour=colour, background=name):
                    self.assertGreaterEqual(contrast(colour, bg), 3.0)
        for a, b in itertools.combinations(colours, 2):
            with self.subTest(pair=(a, b)):
                self.assertGreaterEqual(math.dist(lab(a), lab(b)), 25)
        # The test's own yardsticks, at known values: white on black is 21:1, the old DIN1 white
        # swatch on the white panel 1:1.
        self.assertAlmostEqual(contrast("#ffffff", "#000000"), 21.0)
        self.assertAlmostEqual(contrast("#ffffff", backgrounds["panel"]), 1.0)


class PanelTest(PageTest):
    """The attributes panel against the unit's own file tree (its daemon mounted with --mount):
    an input for exactly the files a person may write, the choices the unit lists, a filter, edit
    fields that hold the value, columns that line up, values that refresh. Then the scope's
    states: stopped, waiting, unit gone and tool gone each show as themselves."""

    @classmethod
    def make_unit(cls):
        import test_file_tree
        why = test_file_tree.fuse_unavailable()
        if why:
            raise unittest.SkipTest(why)
        return test_file_tree.TreeDaemon(time_scale=None)

    def script(self, text, *args):
        return self.driver.execute_script(text, *args)

    def test_the_pages_inputs_are_the_file_trees_writable_files(self):
        self.open_page()
        with urllib.request.urlopen(self.web.url + "api/model") as r:
            model = json.load(r)
        ctx = iio.Context(self.unit.uri)
        inputs = set(self.script("return [...document.querySelectorAll('input[data-key]')].map((e) => e.dataset.key)"))
        writable, by_name = set(), {}
        checked = 0
        for d in model["devices"]:
            dev = ctx.find_device(d["name"])
            directory = os.path.join(self.unit.mnt, "bus/iio/devices", dev.id)
            for section in d["sections"]:
                for a in section["attrs"]:
                    device, channel, name, debug = a["key"].split("|")
                    if debug:  # the debug register is no file of the device's directory
                        continue
                    filename = dev.find_channel(channel).attrs[name].filename if channel else name
                    mode = os.stat(os.path.join(directory, filename)).st_mode
                    checked += 1
                    if mode & 0o222:
                        writable.add(a["key"])
                    by_name.setdefault(name, a["key"])
        self.assertGreater(checked, 600)
        keys_of_files = {k for k in inputs if not k.endswith("|d")}
        self.assertEqual(sorted(keys_of_files - writable), [], "inputs for files no one may write")
        self.assertEqual(sorted(writable - keys_of_files), [], "writable files without an input")
        # The attributes a hand-kept list had wrong, each as the tree has it.
        for name, has_input in [("CurrentMaxAvailable", True), ("DeviceStatus", True), ("ImpedanceAvailable", True),
                                ("InputTypeAvailableValue", True), ("sd_present_state", True),
                                ("usb_otg_status", True), ("file_error", False)]:
            with self.subTest(name=name):
                self.assertEqual(by_name[name] in inputs, has_input)
        # The control device's choices are its own: a signal's kind offers a recorded file too.
        offered = self.script(
            "const i = document.querySelector('[aria-label=\"AIN1 kind\"]');"
            "return [...document.getElementById(i.getAttribute('list')).options].map((o) => o.value)")
        self.assertEqual(offered, self.attr("-c", "tm2658_sim", "AIN1", "kind_available").split())
        self.assertIn("file", offered)

    def test_a_filter_shows_the_matching_rows_whose_fields_hold_the_value_in_aligned_columns(self):
        self.open_page()
        box = self.driver.find_element(By.ID, "attr-filter")
        box.send_keys("ain triggeredge")  # every word, in any case
        shown = lambda: self.script(
            "return [...document.querySelectorAll('#attributes tr[data-key]')].filter((r) => r.offsetParent)"
            ".map((r) => r.querySelector('th').textContent + ' ' + r.dataset.key.split('|')[1])")
        rows = sorted(shown())
        self.assertEqual(rows, sorted("%s voltage%d" % (n, c) for c in range(8)
                                      for n in ("TriggerEdge", "TriggerEdgeAvailable")))
        self.assertEqual(self.driver.find_element(By.ID, "attr-count").text, "16 of %d attributes" % self.script(
            "return document.querySelectorAll('#attributes tr[data-key]').length"))
        # The field holds the unit's value; columns line up from one channel's table to the next.
        edge = self.driver.find_element(By.CSS_SELECTOR, '[aria-label="AIN3 TriggerEdge"]')
        self.assertEqual(edge.get_attribute("value"), self.attr("-c", "tm2658_adc", "AIN3", "TriggerEdge"))
        lefts = self.script(
            "return [...document.querySelectorAll('#attributes table.attrs:not([hidden])')].map((t) =>"
            " [...t.querySelector('tr:not([hidden])').children].map((c) => Math.round(c.getBoundingClientRect().left)))")
        self.assertGreater(len(lefts), 1)
        self.assertEqual([l for l in lefts if l != lefts[0]], [])
        box.clear()
        box.send_keys(" ")
        self.assertEqual(len(shown()), self.script("return document.querySelectorAll('#attributes tr[data-key]').length"))

    def test_values_refresh_on_the_button_and_live_in_view(self):
        self.open_page()
        old = self.attr("-d", "tm2658_adc", "DisplayName")
        self.addCleanup(self.attr, "-d", "tm2658_adc", "DisplayName", old)
        cell = lambda: self.driver.find_element(By.CSS_SELECTOR, 'tr[data-key="tm2658_adc||DisplayName|"] td.value')
        field = self.driver.find_element(By.CSS_SELECTOR, '[aria-label="DisplayName"]')
        self.script("window.scrollTo(0, 0)")  # the row out of view: it changes on the button alone
        self.attr("-d", "tm2658_adc", "DisplayName", "bench-7")
        self.driver.find_element(By.ID, "attr-refresh").click()
        self.assertEqual(self.wait_text(cell, lambda t: t == "bench-7"), "bench-7")
        self.assertEqual(field.get_attribute("value"), "bench-7")
        self.script("arguments[0].scrollIntoView({block: 'center'})", field)
        self.attr("-d", "tm2658_adc", "DisplayName", "bench-8")
        self.assertEqual(self.wait_text(cell, lambda t: t == "bench-8"), "bench-8")

    def test_zz_each_state_of_the_scope_looks_like_itself(self):
        # Last in the class: it ends the unit and the tool.
        self.open_page()
        status = lambda: self.driver.find_element(By.ID, "stream-status")
        look = lambda: self.script("return [document.getElementById('stream-status').className,"
                                   " document.getElementById('run').textContent,"
                                   " document.querySelector('.plots').dataset.state]")
        self.assertEqual(self.wait_text(status, lambda t: t == "streaming"), "streaming")
        self.assertEqual(look(), ["streaming", "Stop", "streaming"])
        for box in self.driver.find_elements(By.CSS_SELECTOR, "#scope-channels input:checked"):
            box.click()
        self.assertEqual(self.wait_text(status, lambda t: t.startswith("stopped")), "stopped: no channel chosen")
        self.assertEqual(look(), ["stopped", "Start", "stopped"])
        self.assertEqual(self.script("return getComputedStyle(document.getElementById('trace')).opacity"), "0.35")
        self.driver.find_element(By.ID, "run").click()  # Start takes the first channel
        self.assertEqual(self.wait_text(status, lambda t: t == "streaming"), "streaming")
        self.assertEqual(look(), ["streaming", "Stop", "streaming"])
        self.attr("-c", "tm2658_sim", "AIN1", "kind", "dc")
        self.attr("-c", "tm2658_sim", "AIN1", "offset", "0")
        level = self.driver.find_element(By.ID, "trigger-level")
        level.clear()
        level.send_keys("9")  # a dc input at 0 V never reaches it
        Select(self.driver.find_element(By.ID, "trigger-source")).select_by_value("AIN1")
        Select(self.driver.find_element(By.ID, "trigger-mode")).select_by_value("Posedge")
        self.driver.find_element(By.ID, "trigger-apply").click()
        self.assertEqual(self.wait_text(status, lambda t: t == "waiting for the trigger"), "waiting for the trigger")
        self.assertEqual(look(), ["waiting", "Stop", "waiting"])
        self.unit.stop()
        self.assertTrue(unitdaemon.wait_for(lambda: look()[0] == "unit-gone", 30), look())
        self.assertEqual(look()[2], "unit-gone")
        self.assertIn("unit gone", self.script("return document.querySelector('.plots').dataset.label"))
        self.web.stop()
        self.assertTrue(unitdaemon.wait_for(lambda: look()[0] == "tool-gone", 30), look())
        self.assertEqual(look(), ["tool-gone", "Start", "tool-gone"])
        self.assertIn("tm2658-web is lost", status().text)


class FleetTest(unittest.TestCase):
    """A fleet (the daemon's --units) in one web view: the page's selector shows each unit."""

    def test_the_fleets_second_unit_is_shown(self):
        unit = unitdaemon.Daemon(units=2, channels=4)
        self.addCleanup(unit.stop)
        web, driver = page_of(self, unit.uris)
        ready = lambda: driver.execute_script("return document.body.dataset.ready") == "1"
        self.assertTrue(unitdaemon.wait_for(ready), "the page did not load")
        self.assertEqual(driver.find_element(By.ID, "unit-uri").text, unit.uris[0])
        choose = Select(driver.find_element(By.ID, "unit-select"))
        self.assertEqual([o.text for o in choose.options], ["unit %d: %s" % (k, u) for k, u in enumerate(unit.uris, 1)])
        choose.select_by_index(1)
        self.assertTrue(unitdaemon.wait_for(lambda: driver.current_url.endswith("/unit/2/") and ready()), driver.current_url)
        self.assertEqual(driver.find_element(By.ID, "unit-uri").text, unit.uris[1])
        status = lambda: driver.find_element(By.ID, "stream-status").text
        self.assertTrue(unitdaemon.wait_for(lambda: status() == "streaming", 30), status())
        # The second unit's own scope streams, from its own daemon's port, and its writes go there.
        enabled = lambda k: subprocess.run(["iio_attr", "-u", unit.uris[k], "-B", "tm2658_adc", "enable"],
                                           capture_output=True, timeout=60).stdout.strip()
        self.assertTrue(unitdaemon.wait_for(lambda: enabled(1) == b"1", 15))
        self.assertEqual(Select(driver.find_element(By.ID, "unit-select")).first_selected_option.text,
                         "unit 2: %s" % unit.uris[1])


    def test_run_sh_serves_every_unit_of_a_fleet_in_its_one_view(self):
        root = tempfile.mkdtemp(prefix="tm2658-run-")
        self.addCleanup(shutil.rmtree, root, True)
        env = dict(os.environ, TM2658_UNIT=unitdaemon.BINARY)
        proc = subprocess.Popen([os.path.join(StopTest.REPO, "scripts", "run.sh"), "--root", root, "--quiet",
                                 "--units", "3", "--channels", "4", "--listen", "127.0.0.1:0",
                                 "--web-listen=127.0.0.1:0"], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and os.killpg(proc.pid, signal.SIGKILL))
        lines, url = [], None
        deadline = time.monotonic() + 60
        while url is None and time.monotonic() < deadline:
            line = proc.stdout.readline().decode()
            if not line:
                break
            lines.append(line.strip())
            if line.startswith("web view on http://"):
                url = line.split()[-1].rstrip("/") + "/"
        self.assertIsNotNone(url, lines)
        listening = ["ip:" + l.split()[-1] for l in lines if l.startswith("listening on ")]
        self.assertEqual(len(listening), 3)
        with urllib.request.urlopen(url + "unit/3/api/model") as r:
            model = json.load(r)
        self.assertEqual(model["uri"], listening[2])
        self.assertEqual([u["uri"] for u in model["units"]], listening)
        # Every unit's page is guarded as the first's: a request naming another host is refused.
        forged = urllib.request.Request(url + "unit/2/api/model", headers={"Host": "evil.example"})
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(forged)
        self.assertEqual(refused.exception.code, 403)
        os.killpg(proc.pid, signal.SIGINT)
        self.assertEqual(proc.wait(timeout=20), 0)
        proc.stdout.close()


class ModesTest(unittest.TestCase):
    """The tool's reading of a daemon's attr_modes: the unit's own modes where it publishes them
    whole, and none (every attribute writable, the unit answers) where it publishes none, none for
    the device, or modes that do not fit its attributes."""

    def test_modes_are_the_units_or_none_at_all(self):
        import sys
        import types
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
        from tm2658.webview import ATTR_MODES, device_modes
        unit = unitdaemon.Daemon(channels=4)
        self.addCleanup(unit.stop)
        ctx = iio.Context(unit.uri)
        dev = ctx.find_device("tm2658_adc")
        modes = device_modes(ctx, dev)
        self.assertEqual(modes[("voltage0", "Raw")], 1)
        self.assertEqual(modes[("voltage0", "TriggerEdge")], 3)
        self.assertEqual(modes[("device", "SamplingFrequency")], 3)
        self.assertEqual(modes[("buffer", "data_available")], 1)
        self.assertEqual(modes[("debug", "direct_reg_access")], 3)
        published = ctx.attrs[ATTR_MODES]
        own = dict(item.split("=") for item in published.split())[dev.id]
        cases = [
            ("no attr_modes (another daemon)", {}),
            ("none for this device", {ATTR_MODES: published.replace(dev.id + "=", "iio:device9=")}),
            ("one digit short", {ATTR_MODES: published.replace(own, own[:-1])}),
            ("not hex", {ATTR_MODES: published.replace(own, "x" + own[1:])}),
        ]
        for name, attrs in cases:
            with self.subTest(name):
                self.assertIsNone(device_modes(types.SimpleNamespace(attrs=attrs, xml=ctx.xml), dev))


if __name__ == "__main__":
    unitdaemon.main()
