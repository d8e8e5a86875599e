"""tm2658-web under abuse, below the browser: requests the page never makes (JSON nested past the
parser, an unknown charset, a NUL in a value), WebSocket messages of the wrong shape, and a unit
that changes under the scope's stream (a channel it no longer has, a fault the stream did not
foresee); each is refused with a message or recovered from, and the view goes on serving."""

import asyncio
import json
import os
import socket
import sys
import time
import types
import unittest
from unittest import mock

import unitdaemon

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))

from aiohttp import WSMsgType  # noqa: E402

from tm2658 import frame, scope as scope_module  # noqa: E402
from tm2658.scope import Scope  # noqa: E402
from tm2658.webview import WebView  # noqa: E402

CHANNELS = [{"id": "voltage0", "name": "AIN1", "unit": "V"}, {"id": "voltage1", "name": "AIN2", "unit": "V"}]


class FakeUnit:
    """A unit of one attribute that answers every write with what it was given."""
    uri = "ip:127.0.0.1:1"
    keys = {"k": ("tm2658_adc", None, "DisplayName", False)}
    model = {"uri": uri, "devices": []}

    async def run(self, fn, *args):
        return fn(*args)

    def write(self, key, value):
        return {"value": value}

    def close(self):
        pass


def serve_view(check):
    """Runs `check(session, server, view)` against a web view of a FakeUnit whose scope is stopped."""
    from aiohttp import ClientSession
    from aiohttp.test_utils import TestServer

    async def run():
        scope = Scope(FakeUnit(), CHANNELS)
        scope.configure(running=False)
        view = WebView(FakeUnit(), scope)
        server = TestServer(view.app())
        await server.start_server()
        try:
            async with ClientSession() as session:
                await check(session, server, view)
        finally:
            await server.close()
            scope.shutdown()
    asyncio.run(run())


class RequestTest(unittest.TestCase):
    def serve(self, check):
        """Runs `check(session, server, scope)` against a web view of a FakeUnit whose scope is stopped."""
        serve_view(lambda session, server, view: check(session, server, view.scope))

    def test_malformed_requests_answer_400_with_a_reason(self):
        deep = b"[" * 30000 + b"]" * 30000
        cases = [  # name, body, content type, status, what the answer says
            ("nested 30000 deep", deep, "application/json", 400, "not JSON"),
            ("an unknown charset", b'{"key": "k", "value": "1"}', "application/json; charset=bogus", 400,
             "charset"),
            ("bytes that are not the charset", b'{"key": "k", "value": "\xff"}', "application/json; charset=utf-8",
             400, "not JSON"),
            ("a NUL in the value", json.dumps({"key": "k", "value": "1\0" + "2"}).encode(), "application/json", 400,
             "NUL"),
            ("a good write", json.dumps({"key": "k", "value": "12.5"}).encode(), "application/json", 200,
             '"12.5"'),
        ]

        async def check(session, server, scope):
            for name, body, kind, status, said in cases:
                with self.subTest(name):
                    async with session.post(server.make_url("/api/write"), data=body,
                                            headers={"Content-Type": kind}) as r:
                        self.assertEqual(r.status, status)
                        self.assertIn(said, await r.text())
                        self.assertEqual(r.headers.get("X-Frame-Options"), "DENY")
        self.serve(check)

    def test_websocket_messages_of_the_wrong_shape_are_refused_and_the_socket_stays(self):
        cases = [  # name, message, what the refusal says
            ("a channel id that is a list", {"type": "scope", "selected": [["voltage0"]]}, "selected"),
            ("a span past any float", {"type": "scope", "span": 10 ** 400}, "span"),
            ("a span of nothing", {"type": "scope", "span": 0}, "span"),
            ("columns past any float", {"type": "hello", "columns": -10 ** 400}, "columns"),
            ("running as a word", {"type": "scope", "running": "yes"}, "running"),
            ("an acknowledgement of no frame", {"type": "ack", "seq": "7"}, "seq"),
            ("no type", {"selected": ["voltage0"]}, "type"),
            ("not an object", [1, 2], "object"),
            ("not JSON", "[" * 30000, "JSON"),
        ]

        async def check(session, server, scope):
            async with session.ws_connect(server.make_url("/ws")) as ws:
                self.assertEqual(json.loads((await ws.receive(timeout=10)).data)["type"], "state")
                for name, message, said in cases:
                    with self.subTest(name):
                        await ws.send_str(message if isinstance(message, str) else json.dumps(message))
                        answer = {"type": "state"}
                        while answer["type"] == "state":  # the shared state goes out on its own
                            answer = json.loads((await ws.receive(timeout=10)).data)
                        self.assertEqual(answer["type"], "error")
                        self.assertIn(said, answer["message"])
                # The socket still takes a good message: the scope's new setting comes back to it.
                await ws.send_str(json.dumps({"type": "scope", "selected": ["voltage1"], "span": 0.25}))
                while True:
                    state = json.loads((await ws.receive(timeout=10)).data)
                    if state["type"] == "state" and state["selected"] == ["voltage1"]:
                        break
                self.assertEqual(state["span"], 0.25)
                self.assertEqual(scope.state()["selected"], ["voltage1"])
        self.serve(check)


class DeliveryTest(unittest.TestCase):
    """A page gets a frame only once it took the last: a slow page skips frames and is sent the
    newest, made after it asked; one that never reads is closed and frees its socket."""

    serve = staticmethod(lambda check: serve_view(check))  # its frames, of the "stopped" state: headers alone

    @staticmethod
    async def next_frame(ws):
        while True:
            msg = await ws.receive(timeout=10)
            if msg.type == WSMsgType.BINARY:
                return frame.unpack(msg.data)
            assert msg.type == WSMsgType.TEXT, msg

    def test_a_slow_page_skips_frames_and_is_sent_the_newest(self):
        async def check(session, server, view):
            async with session.ws_connect(server.make_url("/ws")) as ws:
                head = await self.next_frame(ws)
                self.assertEqual(head["state"], "stopped")
                for _ in range(3):
                    await asyncio.sleep(0.3)  # the page is busy for six ticks
                    asked = time.time()
                    await ws.send_str(json.dumps({"type": "ack", "seq": head["seq"]}))
                    nxt = await self.next_frame(ws)
                    self.assertGreaterEqual(nxt["made"], asked - 1e-3)  # made after it asked: never queued
                    self.assertGreater(nxt["seq"], head["seq"] + 1)  # the ticks it was busy are skipped
                    head = nxt
        self.serve(check)

    def test_a_page_that_never_reads_is_closed(self):
        async def check(session, server, view):
            reader, writer = await asyncio.open_connection(server.host, server.port)
            sock = writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            writer.write(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
                          % server.port).encode())
            await writer.drain()
            self.assertTrue(await wait_async(lambda: len(view.pages) == 1), "the page was not taken")
            async with session.ws_connect(server.make_url("/ws")) as ws:  # a page that reads, beside it
                head = await self.next_frame(ws)
                # It never reads nor acknowledges: closed a few seconds on, the reading page kept.
                closed = lambda: len(view.pages) == 1
                while not closed():
                    await ws.send_str(json.dumps({"type": "ack", "seq": head["seq"]}))
                    head = await self.next_frame(ws)
                self.assertFalse(ws.closed)
                await ws.send_str(json.dumps({"type": "ack", "seq": head["seq"]}))
                self.assertGreater((await self.next_frame(ws))["seq"], head["seq"])
            writer.close()
        self.serve(check)


async def wait_async(predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.01)
    return True


class StreamRecoveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.unit = unitdaemon.Daemon(channels=4)

    @classmethod
    def tearDownClass(cls):
        assert cls.unit.stop() == 0

    def test_the_stream_thread_survives_what_the_unit_does_and_streams_again(self):
        wanted = CHANNELS + [{"id": "voltage5", "name": "AIN6", "unit": "V"}]  # as an 8-channel unit had
        real = scope_module.ScanChannel

        def failing_once(chan, _calls=[]):
            _calls.append(chan)
            if len(_calls) == 1:
                raise RuntimeError("a fault the stream did not foresee")
            return real(chan)

        cases = [  # name, channels selected, ScanChannel, what the page is told
            ("a channel the unit no longer has", ["voltage0", "voltage5"], real, "has no voltage5"),
            ("any other exception", ["voltage1"], failing_once, "a fault the stream did not foresee"),
        ]
        for name, selected, scan_channel, said in cases:
            with self.subTest(name), mock.patch.object(scope_module, "ScanChannel", scan_channel):
                scope = Scope(types.SimpleNamespace(uri=self.unit.uri), wanted)
                self.addCleanup(scope.shutdown)
                scope.configure(selected=selected)
                scope.viewer(+1)
                self.assertTrue(unitdaemon.wait_for(lambda: scope.state()["status"] == "error", 30), scope.state())
                self.assertIn(said, scope.state()["message"])
                self.assertTrue(scope.thread.is_alive())
                scope.configure(selected=["voltage1"])  # what this unit has, or the fault passed
                streaming = lambda: scope.state()["status"] == "running" and scope.ring is not None \
                    and scope.ring.total > 0
                self.assertTrue(unitdaemon.wait_for(streaming, 30), scope.state())
                scope.viewer(-1)
                scope.shutdown()


if __name__ == "__main__":
    unitdaemon.main()
