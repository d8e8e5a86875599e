"""The pure parts of the python package, case by case: the sample decoder, the spectrum and its
peak, the dominant components, the ring of samples, the per-column min/max; the web view's
Host/Origin/content-type guard; and the display frame from both ends (python's pack and unpack,
the page's frame.js in node)."""

import asyncio
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import types
import unittest

import numpy as np

import unitdaemon

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(REPO, "python"))

from tm2658 import frame  # noqa: E402
from tm2658.decode import SampleFormat, decode  # noqa: E402
from tm2658.dsp import amplitude_spectrum, dominant_components, spectral_peak  # noqa: E402
from tm2658.scope import Record, Ring, Scope, columns_minmax  # noqa: E402

FRAME_JS = os.path.join(REPO, "python", "tm2658", "page", "frame.js")


def sine(n, rate, freq, amp, phase=0.3, offset=0.0):
    return offset + amp * np.sin(2 * np.pi * freq * np.arange(n) / rate + phase)


class DecodeTest(unittest.TestCase):
    def test_samples_decode_by_their_format(self):
        s32, u32 = SampleFormat(4, 32, 0, True, False), SampleFormat(4, 32, 0, False, False)
        cases = [
            # name, words as stored, format, factor, values
            ("s32 both ends", struct.pack("<3i", -1, -2 ** 31, 2 ** 31 - 1), s32, None, [-1, -2 ** 31, 2 ** 31 - 1]),
            ("u32 keeps the top bit", struct.pack("<2I", 0xFFFFFFFF, 0x80000000), u32, None, [4294967295, 2 ** 31]),
            ("s24 above an 8-bit shift", struct.pack("<2I", 0x80000000, 0x7FFFFF00),
             SampleFormat(4, 24, 8, True, False), None, [-(1 << 23), (1 << 23) - 1]),
            ("u12 above a 4-bit shift", struct.pack("<2H", 0xFFF0, 0x0010), SampleFormat(2, 12, 4, False, False), None,
             [4095, 1]),
            ("s12 ignores the bits above it", struct.pack("<2H", 0xF800, 0x07FF), SampleFormat(2, 12, 0, True, False),
             None, [-2048, 2047]),
            ("big-endian s16", struct.pack(">2h", -2, 300), SampleFormat(2, 16, 0, True, True), None, [-2, 300]),
            ("analog codes times the scale", struct.pack("<3i", 1000, -7, -2 ** 31), s32, 2.5e-4,
             [0.25, -1.75e-3, -2 ** 31 * 2.5e-4]),
            ("no samples", b"", s32, 1.0, []),
        ]
        for name, raw, fmt, factor, expected in cases:
            with self.subTest(name):
                got = decode(raw, fmt, factor)
                self.assertEqual(got.dtype, np.float64)
                np.testing.assert_allclose(got, expected, rtol=1e-15)


class SpectrumTest(unittest.TestCase):
    def test_a_sine_peaks_at_its_amplitude_with_the_offset_taken_out(self):
        cases = [  # name, samples, rate, frequency, amplitude, offset
            ("on a bin", 1000, 1000.0, 50.0, 1.5, 0.0),
            ("on a bin, with an offset", 1000, 1000.0, 120.0, 0.25, 3.0),
            ("odd length", 999, 1000.0, 77.0 * 1000 / 999, 2.0, -1.0),
        ]
        for name, n, rate, freq, amp, offset in cases:
            with self.subTest(name):
                spec = amplitude_spectrum(sine(n, rate, freq, amp, offset=offset))
                self.assertEqual(len(spec), n // 2 + 1)
                self.assertAlmostEqual(spec.max(), amp, delta=amp * 1e-6)  # np.hanning is symmetric: not quite periodic
                self.assertAlmostEqual(int(np.argmax(spec)) * rate / n, freq, delta=1e-9)
                self.assertLess(spec[0], amp * 1e-5)  # the offset is gone (it would read as itself)

    def test_rows_are_the_spectra_of_each_record(self):
        rows = np.stack([sine(256, 256.0, 10, 1.0), sine(256, 256.0, 33, 0.5), np.full(256, 7.0)])
        both = amplitude_spectrum(rows)
        for i, row in enumerate(rows):
            np.testing.assert_allclose(both[i], amplitude_spectrum(row), atol=1e-12)
        self.assertEqual(amplitude_spectrum(np.array([4.0])).tolist(), [0.0])

    def test_the_peak_is_refined_between_bins(self):
        n, rate = 1024, 1000.0
        cases = [  # name, frequency, amplitude, tolerance in bins, relative tolerance of the amplitude
            ("on a bin", 100 * rate / n, 1.0, 2e-3, 1e-5),
            ("a third of a bin off", 100.33 * rate / n, 2.5, 0.02, 0.01),
            ("half a bin off", 200.5 * rate / n, 0.75, 0.02, 0.01),
            ("near DC", 3.7 * rate / n, 1.0, 0.05, 0.03),
        ]
        for name, freq, amp, bins, rel in cases:
            with self.subTest(name):
                k, size = spectral_peak(amplitude_spectrum(sine(n, rate, freq, amp)))
                self.assertAlmostEqual(k, freq * n / rate, delta=bins)
                self.assertAlmostEqual(size, amp, delta=amp * rel)

    def test_no_peak_where_there_is_none(self):
        cases = [("flat", np.zeros(50)), ("too short", np.array([0.0, 1.0])), ("only DC", np.array([5.0, 0, 0, 0]))]
        for name, row in cases:
            with self.subTest(name):
                self.assertEqual(spectral_peak(row), (None, 0.0))
        self.assertEqual(spectral_peak(np.array([0.0, 0.1, 0.2, 3.0])), (3.0, 3.0))  # at the top bin: as it is

    def test_dominant_components_refine_a_slow_signal_on_the_longer_record(self):
        rate, spec_n = 100000.0, 4096
        record = np.stack([sine(100000, rate, 3.7, 1.2), sine(100000, rate, 12345.6, 0.4), np.zeros(100000)])
        amp = amplitude_spectrum(record[:, -spec_n:])
        (f_slow, a_slow), (f_fast, a_fast), silent = dominant_components(amp, spec_n, rate, record, most=1 << 14)
        self.assertAlmostEqual(f_slow, 3.7, delta=0.02)  # a bin of the short record is 24 Hz
        self.assertAlmostEqual(a_slow, 1.2, delta=0.02)
        self.assertAlmostEqual(f_fast, 12345.6, delta=2)  # beyond the averaged record: the short one's
        self.assertAlmostEqual(a_fast, 0.4, delta=0.01)
        self.assertEqual(silent, (None, 0.0))
        # Without a longer record the short one's peak stands.
        (f, a), = dominant_components(amp[1:2], spec_n, rate)
        self.assertAlmostEqual(f, 12345.6, delta=rate / spec_n / 10)
        self.assertAlmostEqual(a, 0.4, delta=0.01)


class RingTest(unittest.TestCase):
    def test_windows_hold_the_newest_samples_in_order(self):
        cases = [  # name, sizes of the blocks pushed, windows (end, count) to check
            ("fills without wrapping", [3, 4], [(7, 7), (5, 2)]),
            ("wraps at the end", [5, 5], [(10, 8), (10, 1), (9, 6)]),
            ("a block longer than the ring keeps its newest", [2, 11], [(13, 8)]),
            ("many small blocks", [1] * 19, [(19, 8), (17, 3)]),
            ("a block of exactly the ring", [3, 8], [(11, 8)]),
        ]
        for name, sizes, windows in cases:
            with self.subTest(name):
                ring = Ring(2, size=8)
                pushed = 0
                for n in sizes:
                    block = np.stack([np.arange(pushed, pushed + n), -np.arange(pushed, pushed + n)]).astype(float)
                    ring.push(block)
                    pushed += n
                self.assertEqual(ring.total, pushed)
                for end, count in windows:
                    w = ring.window(end, count)
                    self.assertEqual(w.tolist(), [list(range(end - count, end)), [-float(i) for i in range(end - count, end)]])


class RecordTest(unittest.TestCase):
    """What a stream keeps: the span asked for at every rate (raw samples, fine or coarse bins),
    its measurements over exactly the samples it states, and the trigger found at any span."""

    def feed(self, rate, seconds, freq, block=7777, level=None):
        rec = Record(2, rate, 0 if level is not None else None, level or 0.0, "Posedge" if level is not None else "Default")
        n = int(seconds * rate)
        for start in range(0, n, block):  # blocks of an awkward length, not a whole number of bins
            t = np.arange(start, min(n, start + block)) / rate
            rec.push(np.stack([0.5 * np.sin(2 * np.pi * freq * t) + 0.1, 3 + 0 * t]).astype(np.float32))
        return rec

    def test_the_span_and_its_measurements_hold_at_every_rate(self):
        cases = [  # rate, span (s), signal (Hz), samples a block
            (1496000.0, 0.1, 10, 7777), (1496000.0, 0.013, 1000, 7777), (1496000.0, 0.7, 7.3, 7777),
            (1496000.0, 1.7, 3.1, 29917), (1496000.0, 10.0, 2.3, 299999), (99999.0, 0.1, 37, 7777),
            (1000.0, 2.0, 13, 7777), (37.5, 10.0, 0.9, 7777), (12345.0, 0.05, 333, 7777),
        ]
        for rate, span, freq, block in cases:
            with self.subTest(rate=rate, span=span):
                rec = self.feed(rate, span * 1.03 + 0.5, freq, block)
                w = rec.window(int(round(span * rate)))
                self.assertLessEqual(abs(w.samples / rate - span), max(1e-3 * span, 1.5 / rate))
                # The measurements are those of exactly the samples the window states.
                start = w.start
                t = np.arange(start, start + w.samples) / rate
                x = (0.5 * np.sin(2 * np.pi * freq * t) + 0.1).astype(np.float32).astype(float)
                self.assertAlmostEqual(w.mean[0], x.mean(), delta=1e-5)
                self.assertAlmostEqual(w.rms[0], np.sqrt(np.mean(x * x)), delta=1e-5)
                self.assertAlmostEqual(w.lo[0], x.min(), delta=1e-6)
                self.assertAlmostEqual(w.hi[0], x.max(), delta=1e-6)
                self.assertEqual((w.lo[1], w.hi[1], w.mean[1]), (3, 3, 3))
                mins, maxs = w.columns(1400)
                self.assertLessEqual(mins.shape[1], 1400)
                self.assertAlmostEqual(float(maxs[0].max()), x.max(), delta=1e-6)

    def test_a_triggered_window_starts_a_tenth_of_its_span_before_a_crossing(self):
        for rate, span, freq in [(1496000.0, 0.1, 50), (1496000.0, 0.005, 1003), (1000.0, 0.1, 50), (250000.0, 2.0, 3)]:
            with self.subTest(rate=rate, span=span):
                rec = self.feed(rate, span * 2.5 + 0.3, freq, level=0.35)
                w = rec.window(int(round(span * rate)))
                self.assertIsNotNone(w.hit)
                self.assertAlmostEqual((w.hit - w.start) / w.samples, 0.1, delta=max(0.01, 2 * w.unit / w.samples))
                t = np.arange(w.hit - 1, w.hit + 1) / rate
                before, at = 0.5 * np.sin(2 * np.pi * freq * t) + 0.1
                self.assertLess(before, 0.35)
                self.assertGreaterEqual(at, 0.35)
                self.assertLessEqual(w.start + w.samples, rec.total)


class LogSpectrumTest(unittest.TestCase):
    def test_points_take_the_greatest_bin_around_them_from_the_finest_spectrum_that_serves_them(self):
        from tm2658.scope import log_points, log_spectrum

        points = log_points(1.0, 1000.0, 4)
        self.assertEqual(points.round(6).tolist(), [1.0, 10.0, 100.0, 1000.0])
        coarse = np.arange(101, dtype=float)[np.newaxis] * 0 + 1  # bins of 10 Hz up to 1000 Hz
        coarse[0, 50] = 7  # 500 Hz: between the points 100 and 1000, nearer 1000 in log
        fine = np.zeros((1, 201))  # bins of 0.5 Hz up to 100 Hz, serving up to 40 Hz
        fine[0, 20] = 5  # 10 Hz
        got = log_spectrum(points, [(fine, 0.5, 40.0), (coarse, 10.0, 1000.0)])
        self.assertEqual(got.tolist(), [[0.0, 5.0, 1.0, 7.0]])


class ColumnsTest(unittest.TestCase):
    def test_each_column_keeps_the_least_and_greatest_sample_it_covers(self):
        cases = [  # name, samples, columns, mins, maxs
            ("fewer samples than columns", [3, 1, 2], 5, [3, 1, 2], [3, 1, 2]),
            ("even split", [0, 5, -1, 2, 7, 7], 3, [0, -1, 7], [5, 2, 7]),
            ("uneven split", [1, 2, 3, 4, 5, 6, 7], 3, [1, 3, 5], [2, 4, 7]),
            ("a one-sample spike survives", [0] * 50 + [9] + [0] * 49, 4, [0, 0, 0, 0], [0, 0, 9, 0]),
        ]
        for name, samples, columns, mins, maxs in cases:
            with self.subTest(name):
                lo, hi = columns_minmax(np.array([samples], dtype=float), columns)
                self.assertEqual(lo[0].tolist(), mins)
                self.assertEqual(hi[0].tolist(), maxs)


class GuardTest(unittest.TestCase):
    def test_only_the_views_own_page_is_answered(self):
        from aiohttp import ClientSession, web
        from aiohttp.test_utils import TestServer

        from tm2658.webview import request_guard

        async def ok(request):
            return web.Response(text="ok")

        def app(loopback):
            a = web.Application(middlewares=[request_guard(() if loopback else ["unit.lab", "192.0.2.7"])])
            a.router.add_get("/", ok)
            a.router.add_get("/ws", ok)
            a.router.add_post("/api/write", ok)
            return a

        page = "127.0.0.1:30480"
        json_type = {"Content-Type": "application/json"}
        cases = [  # name, view on loopback, method, path, headers, status
            ("the page by its address", True, "GET", "/", {"Host": page}, 200),
            ("the page as localhost", True, "GET", "/", {"Host": "localhost:30480"}, 200),
            ("the page over IPv6 loopback", True, "GET", "/", {"Host": "[::1]:30480"}, 200),
            ("a name rebound to loopback", True, "GET", "/", {"Host": "evil.example:30480"}, 403),
            ("no Host at all", True, "GET", "/", {"Host": ""}, 403),
            ("a write from the page", True, "POST", "/api/write",
             dict(json_type, Host=page, Origin="http://" + page), 200),
            ("a write from another site", True, "POST", "/api/write",
             dict(json_type, Host=page, Origin="http://evil.example"), 403),
            ("a write from another port", True, "POST", "/api/write",
             dict(json_type, Host=page, Origin="http://127.0.0.1:8080"), 403),
            ("a write as a form", True, "POST", "/api/write",
             {"Host": page, "Content-Type": "text/plain"}, 415),
            ("the scope from another site", True, "GET", "/ws", {"Host": page, "Origin": "http://evil.example"}, 403),
            ("a page file linked from another site", True, "GET", "/", {"Host": page, "Origin": "http://evil.example"},
             200),
            ("a view open to the network takes the names it is given", False, "GET", "/", {"Host": "unit.lab:30480"},
             200),
            ("in any case", False, "GET", "/", {"Host": "UNIT.Lab:30480"}, 200),
            ("and its address", False, "GET", "/", {"Host": "192.0.2.7:30480"}, 200),
            ("and loopback", False, "GET", "/", {"Host": page}, 200),
            ("but no name rebound to it", False, "GET", "/", {"Host": "evil.example:30480"}, 403),
            ("nor its scope", False, "GET", "/ws", {"Host": "evil.example:30480", "Origin": "http://evil.example:30480"},
             403),
            ("nor its writes", False, "POST", "/api/write",
             dict(json_type, Host="evil.example:30480", Origin="http://evil.example:30480"), 403),
            ("nor another site's writes", False, "POST", "/api/write",
             dict(json_type, Host="unit.lab:30480", Origin="http://evil.example"), 403),
        ]

        async def run():
            servers = {flag: TestServer(app(flag)) for flag in (True, False)}
            for s in servers.values():
                await s.start_server()
            try:
                async with ClientSession(skip_auto_headers=("User-Agent",)) as session:
                    for name, loopback, method, path, headers, status in cases:
                        with self.subTest(name):
                            async with session.request(method, servers[loopback].make_url(path), headers=headers,
                                                       data=b"{}" if method == "POST" else None) as r:
                                self.assertEqual(r.status, status)
                                # Every answer, refusals too, forbids framing by another site.
                                self.assertEqual(r.headers.get("X-Content-Type-Options"), "nosniff")
                                self.assertEqual(r.headers.get("X-Frame-Options"), "DENY")
                                self.assertIn("frame-ancestors 'none'", r.headers.get("Content-Security-Policy"))
            finally:
                for s in servers.values():
                    await s.close()

        asyncio.run(run())

    def test_beyond_loopback_the_names_default_to_the_listen_address(self):
        from tm2658.webview import allowed_hosts

        cases = [  # listen host, --allow-host names, names answered beside loopback
            ("127.0.0.1", ["unit.lab"], []),
            ("::1", [], []),
            ("192.0.2.7", [], ["192.0.2.7"]),
            ("192.0.2.7", ["Unit.Lab", "unit.lab", "[2001:db8::1]"], ["unit.lab", "2001:db8::1"]),
            ("0.0.0.0", [], ["0.0.0.0"]),
        ]
        for listen, given, names in cases:
            with self.subTest(listen=listen, given=given):
                self.assertEqual(allowed_hosts(listen, given), names)


def node_parse(data):
    """frame.js's parseFrame on `data`, in node: the header with the arrays as lists, or
    {"error": message}."""
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(data)
        f.flush()
        script = ("const {parseFrame, FRAME_VERSION} = require(process.argv[1]);"
                  "const b = require('fs').readFileSync(process.argv[2]);"
                  "const ab = b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength);"
                  "let out; try { const h = parseFrame(ab); for (const c of h.channels) "
                  "for (const k of ['mins', 'maxs', 'spectrum']) c[k] = Array.from(c[k]); out = h; }"
                  "catch (e) { out = {error: e.message}; } out.reader = FRAME_VERSION;"
                  "console.log(JSON.stringify(out));")
        done = subprocess.run(["node", "-e", script, FRAME_JS, f.name], capture_output=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError("node: %s" % done.stderr.decode())
    return json.loads(done.stdout)


class FrameTest(unittest.TestCase):
    def setUp(self):
        if not shutil.which("node"):
            self.skipTest("node is not installed")

    def scope_frame(self, columns):
        """A frame as the web view's Scope builds it, from a ring holding a sine and a count."""
        scope = Scope(None, [])
        self.addCleanup(scope.shutdown)
        rate, n = 1000.0, 3001
        ring = Record(2, rate)
        ring.push(np.stack([sine(n, rate, 50, 1.5), np.arange(n, dtype=float)]).astype(np.float32))
        with scope.cond:
            scope.ring, scope.rate, scope.holding, scope.span_s = ring, rate, True, 0.1
            scope.chans = [types.SimpleNamespace(id="voltage0", name="AIN1", unit="V"),
                           types.SimpleNamespace(id="count8", name="MIN1", unit="counts")]
        return scope.frame(columns, 42, made=1234.5)

    def test_the_pages_reader_takes_what_the_view_sends(self):
        cases = [("a wide page", 800), ("fewer columns than samples", 37), ("the narrowest page", 1)]
        for name, columns in cases:
            with self.subTest(name):
                data = self.scope_frame(columns)
                ours = frame.unpack(data)
                page = node_parse(data)
                self.assertEqual(page["reader"], frame.VERSION)
                self.assertEqual(page["error"], "")  # no refusal: the header's own empty error text
                self.assertEqual(ours["seq"], 42)
                for key in ("made", "state", "trigger", "spectrum_lo", "spectrum_hz", "spectrum_log", "span"):
                    self.assertEqual(ours[key], page[key])
                self.assertEqual((ours["made"], ours["state"], ours["spectrum_log"]), (1234.5, "stopped", True))
                self.assertEqual((ours["spectrum_lo"], ours["spectrum_hz"]), (1000 / 1024, 500))
                self.assertEqual([c["name"] for c in page["channels"]], ["AIN1", "MIN1"])
                for mine, theirs in zip(ours["channels"], page["channels"]):
                    for key in ("mins", "maxs", "spectrum"):
                        self.assertEqual(mine[key].tolist(), theirs[key])
                    for key in ("columns", "bins", "mean", "rms", "freq", "amplitude", "unit"):
                        self.assertEqual(mine[key], theirs[key])
                ain1 = ours["channels"][0]
                self.assertAlmostEqual(ain1["freq"], 50, delta=0.05)
                self.assertAlmostEqual(ain1["amplitude"], 1.5, delta=0.01)
                self.assertEqual(ain1["columns"], min(100, max(16, columns)))  # a trace of 0.1 s at 1 kHz

    def test_both_ends_refuse_a_frame_they_cannot_read(self):
        good = frame.pack({"seq": 1, "channels": [{"columns": 2, "bins": 1}]}, [np.array([1, 2]), np.array([3, 4]),
                                                                              np.array([5])])
        self.assertEqual(len(good) % 4, 0)
        other = struct.pack("<I", frame.VERSION + 1) + good[4:]
        cases = [  # name, frame, what both say
            ("another version", other, "version %d" % (frame.VERSION + 1)),
            ("cut short", good[:-4], "bytes"),
            ("longer than its header says", good + b"\0\0\0\0", "bytes"),
            ("no prefix", good[:6], "bytes"),
        ]
        for name, data, said in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(ValueError, said):
                    frame.unpack(data)
                self.assertIn(said, node_parse(data).get("error", ""))
        page = node_parse(good)
        self.assertEqual(page["channels"], [{"columns": 2, "bins": 1, "mins": [1, 2], "maxs": [3, 4], "spectrum": [5]}])
        self.assertTrue(math.isclose(frame.unpack(good)["channels"][0]["spectrum"][0], 5))


if __name__ == "__main__":
    unitdaemon.main()
