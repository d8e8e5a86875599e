"""tm2658-web under abuse, below the browser: requests the page never makes (JSON nested past the
parser, an unknown charset, a NUL in a value), WebSocket messages of the wrong shape, and a unit
that changes under the scope's stream (a channel it no longer has, a fault the stream did not
foresee); each is refused with a message or recovered from, and the view goes on serving."""

import asyncio
import json
import os
import sys
import types
import unittest
from unittest import mock

import unitdaemon

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))

from tm2658 import scope as scope_module  # noqa: E402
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


class RequestTest(unittest.TestCase):
    def serve(self, check):
        """Runs `check(session, server, scope)` against a web view of a FakeUnit whose scope is stopped."""
        from aiohttp import ClientSession
        from aiohttp.test_utils import TestServer

        async def run():
            scope = Scope(FakeUnit(), CHANNELS)
            scope.configure(running=False)
            server = TestServer(WebView(FakeUnit(), scope).app())
            await server.start_server()
            try:
                async with ClientSession() as session:
                    await check(session, server, scope)
            finally:
                await server.close()
        asyncio.run(run())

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
