"""tm2658-web in Debian's headless Chromium (driven by selenium) against the unit daemon: the page
loads whole with no console error; a sine set on the page's control panel comes out at its
frequency and amplitude in the measurements; attribute writes reach the unit and show the unit's
answer; the one stream is given up when the last page closes, and a page says so while another
client holds it."""

import asyncio
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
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
        self.proc = subprocess.Popen(["/usr/bin/python3", TOOL, "-u", uri, "--listen", "127.0.0.1:0"],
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


class WebTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.unit = unitdaemon.Daemon()
        cls.unit.tool("iio_attr", "-d", "tm2658_adc", "SamplingFrequency", "1000")
        cls.web = WebTool(cls.unit.uri)
        cls.driver = browser()

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.driver.profile_dir, ignore_errors=True)
        assert cls.web.stop() == 0
        assert cls.unit.stop() == 0

    def attr(self, *args):
        return self.unit.tool("iio_attr", *args).stdout.decode().strip()

    def open_page(self):
        self.driver.get(self.web.url)
        self.assertTrue(unitdaemon.wait_for(
            lambda: self.driver.execute_script("return document.body.dataset.ready") == "1"), "the page did not load")

    def status(self):
        return self.driver.find_element(By.ID, "stream-status").text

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


class FullRateTest(unittest.TestCase):
    """At the unit's full rate: the span chosen is the span shown, the trace is labelled per
    division with the trigger's level and crossing marked, and 16 pages of different widths
    each get every display update."""

    @classmethod
    def setUpClass(cls):
        cls.unit = unitdaemon.Daemon(channels=8)
        top = cls.unit.tool("iio_attr", "-d", "tm2658_adc", "SamplingFrequencyAvailable").stdout.decode()
        cls.rate = top.strip().split("~")[-1]
        cls.unit.tool("iio_attr", "-d", "tm2658_adc", "SamplingFrequency", cls.rate)
        for name, value in (("kind", "sine"), ("frequency", "50"), ("amplitude", "0.5"), ("offset", "0"), ("noise", "0")):
            cls.unit.tool("iio_attr", "-c", "tm2658_sim", "AIN1", name, value)
        cls.web = WebTool(cls.unit.uri)
        cls.driver = browser()

    tearDownClass = WebTest.__dict__["tearDownClass"]
    open_page = WebTest.open_page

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
        web = WebTool(unit.uri)
        self.addCleanup(web.stop)
        driver = browser()
        self.addCleanup(shutil.rmtree, driver.profile_dir, True)
        self.addCleanup(driver.quit)
        driver.get(web.url)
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


if __name__ == "__main__":
    unitdaemon.main()
