"""The tm2658 unit's front end in a browser.

    tm2658-web -u URI [-u URI ...] [--listen HOST:PORT]

Serves one page (default http://127.0.0.1:30480) that shows a unit reached over libiio: a scope
of the chosen input channels with its spectrum, measurements and trigger, every attribute of the
unit with an input for the writable ones, the simulated hardware's control panel when the unit
has one, and the configuration profiles. Given several units (a fleet), it serves each one's page
at a path of its own (unit K at /unit/K/, the first at /), with a selector between them.

Between the page and this tool: plain HTTP for the page's files and for attribute reads and
writes (JSON), and one WebSocket per page for the scope: the page sends its scope settings as
JSON, the tool answers with the shared scope state (JSON) and a binary frame per display update
(frame.md), which the page acknowledges: a page gets the next frame made once it took the last,
so a slow page skips frames rather than falling behind, and one that takes none is closed.

One stream per unit: every page of this tool shares the one stream the tool holds (and the one
scope setting: channels, span, run/stop). The stream runs while at least one page is open and
the scope runs; it is given up when the last page closes. It is one more client of the unit:
other clients stream beside it. When another program holds the unit's buffer (a reader of its
device node), the pages say so and the tool tries again every second.
"""

import argparse
import asyncio
import concurrent.futures
import ctypes
import errno
import ipaddress
import json
import os
import re
import signal
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree

try:
    import iio
except ImportError:  # pragma: no cover - reported to the user
    sys.exit("tm2658-web: python3-libiio is missing (apt-get install python3-libiio)")
try:
    from aiohttp import web, WSCloseCode, WSMsgType
except ImportError:  # pragma: no cover - reported to the user
    sys.exit("tm2658-web: python3-aiohttp is missing (apt-get install python3-aiohttp)")

from . import CONTROL, DEVICE
from .decode import is_analog, unit_of
from .scope import MAX_COLUMNS, Scope, error_text

DEFAULT_LISTEN = "127.0.0.1:30480"
ASSETS = os.path.join(os.path.dirname(os.path.realpath(__file__)), "page")
FILES = {  # what the page loads, and nothing else
    "/": ("index.html", "text/html"),
    "/frame.js": ("frame.js", "text/javascript"),
    "/app.js": ("app.js", "text/javascript"),
    "/style.css": ("style.css", "text/css"),
    "/icon.svg": ("icon.svg", "image/svg+xml"),
    "/favicon.ico": ("icon.svg", "image/svg+xml"),
}
SECURITY_HEADERS = {
    # No other site may show the page inside its own (a decoy over it could click its buttons).
    "Content-Security-Policy": "default-src 'self'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'",
    "X-Frame-Options": "DENY",
    "X-Content-Type-Options": "nosniff",
    "Cache-Control": "no-cache",
}

FRAME_HZ = 20  # display updates per second
STUCK_S = 5.0  # a page that leaves a frame unacknowledged this long is closed (it pins its socket's buffers)
CLOSE_WAIT_S = 0.3  # on stopping, the longest wait for the pages' sockets and the stream to close

# The unit's attributes as it groups them: the first pattern that matches a device attribute's
# name gives its group; channel attributes go with their channel.
GROUPS = ["Analog channels", "I/O", "Acquisition", "Configuration", "System", "Debug"]
DEVICE_GROUPS = [
    (re.compile(r"^Ini"), "Configuration"),
    (re.compile(r"^(Model|Version|MemInfo|SystemTime|Hostname|MachineId|Eth0Status|Network|InternalTemp|"
                r"usb_status|ModbusPort|DisplayName|Connection|Encryption|client_status|led_status|"
                r"UsbOtgStatus|TfCardStatus|OfflineSaveDirectory)"), "System"),
    (re.compile(r"^(Dio|DIO|Pwm|Counter|Encoder|Frequency|Virtual|TriggerOutput|Temp)"), "I/O"),
    (re.compile(r""), "Acquisition"),
]
CONTROL_GROUPS = [
    (re.compile(r"^(din|dio\d+_state|ip_button|ethernet_|usb_|sd_|memory_card)"), "Lines and ports"),
    (re.compile(r"^(counter|virtual_counter|meter_gate|encoder)"), "Counter and encoder inputs"),
    (re.compile(r"^(pwm|trigger_output|onewire)"), "Outputs and sensors"),
    (re.compile(r"^(adc\d+_|stream_)"), "Faults and stream"),
    (re.compile(r"^(journal|fpga_writes|fpga_write_count|led_states|service_states|modbus_listen_port)"),
     "Journal and state"),
    (re.compile(r""), "Hardware"),
]
# The context attribute in which the unit's daemon gives every attribute's mode (its README's
# "Attribute modes"): "ID=HEX" per device; HEX has two bits per attribute (1 readable, 2 writable),
# two attributes to a digit, the earlier in the high bits, in the order of the context's XML.
ATTR_MODES = "attr_modes"
# The suffixes of an attribute's companion that lists its choices: the unit's own ("ModeAvailable"),
# and the IIO core's and the control device's ("kind_available").
CHOICE_SUFFIXES = ("Available", "_available")
RECONNECT_ERRORS = {errno.EPIPE, errno.ECONNRESET, errno.ENOTCONN, errno.ECONNREFUSED, errno.EBADF}


class Unit:
    """Attribute access to the unit, off the event loop: each worker thread holds its own context,
    so a slow write (a rate change waits for the chips) never holds up another request."""

    def __init__(self, uri, workers=2):
        self.uri = uri
        self.local = threading.local()
        self.pool = concurrent.futures.ThreadPoolExecutor(workers, thread_name_prefix="attr")
        self.keys = {}  # key -> (device, channel id or None, name, debug)
        self.model = self._describe(iio.Context(uri))

    def context(self):
        ctx = getattr(self.local, "ctx", None)
        if ctx is None:
            ctx = self.local.ctx = iio.Context(self.uri)
            self.local.attrs = self._attributes(ctx)
        return ctx

    def _attributes(self, ctx):
        """Every attribute object of a context under its key, made once per connection: the
        binding builds a device's whole attribute table each time it is looked up."""
        found = {}
        for dev in ctx.devices:
            name = dev.name or dev.id
            for n, a in dev.attrs.items():
                found["%s||%s|" % (name, n)] = a
            for n, a in dev.debug_attrs.items():
                found["%s||%s|d" % (name, n)] = a
            for c in dev.channels:
                for n, a in c.attrs.items():
                    found.setdefault("%s|%s|%s|" % (name, c.id, n), a)
        return found

    def attr(self, key):
        self.context()
        a = self.local.attrs.get(key)
        if a is None:  # another unit took the address: it has no such attribute
            raise OSError(errno.ENODEV, os.strerror(errno.ENODEV))
        return a

    def _call(self, fn):
        try:
            return fn()
        except OSError as e:
            if e.errno in RECONNECT_ERRORS or e.errno is None:
                self.local.ctx = None  # the connection broke: the next call opens a new one
            raise

    def read(self, key):
        """{"value": text} or {"error": text, "errno": n}. A value that is not ASCII (python's iio
        decodes only ASCII) is taken from the bytes the unit sent, as UTF-8."""
        try:
            return {"value": self._call(lambda: self.attr(key).value)}
        except UnicodeDecodeError as e:
            raw = e.object if isinstance(e.object, bytes) else b""
            return {"value": raw.decode("utf-8", "replace")}
        except (OSError, KeyError, ValueError) as e:
            return {"error": error_text(e), "errno": getattr(e, "errno", None) or errno.EIO}

    def write(self, key, value):
        """Writes, then reads back: {"value": new text} or {"error": text, "errno": n}."""
        try:
            value.encode("ascii")
        except UnicodeEncodeError:
            return {"error": "the unit takes ASCII text only", "errno": errno.EINVAL}
        try:
            self._call(lambda: setattr(self.attr(key), "value", value))
        except (OSError, KeyError) as e:
            return {"error": error_text(e), "errno": getattr(e, "errno", None) or errno.EIO}
        return self.read(key)

    def read_many(self, keys):
        return {k: self.read(k) for k in keys}

    async def run(self, fn, *args):
        return await asyncio.get_running_loop().run_in_executor(self.pool, fn, *args)

    def close(self):
        """Drops the reads and writes not yet begun; one the unit has not answered yet is left to
        end with the process."""
        self.pool.shutdown(wait=False, cancel_futures=True)

    # ---- The unit's shape: devices, channels and attributes, each attribute under a key.

    def _entry(self, device, channel, prefix, name, debug, companions, writable):
        key = "%s|%s|%s|%s" % (device, channel or "", name, "d" if debug else "")
        self.keys[key] = (device, channel, name, debug)
        return {"key": key, "name": name, "label": name if prefix is None else "%s %s" % (prefix, name),
                "writable": writable, "choices": next(filter(None, (companions.get(name + s) for s in CHOICE_SUFFIXES)),
                                                       None)}

    def _describe(self, ctx):
        devices = []
        for dev in ctx.devices:
            name = dev.name or dev.id
            control = name == CONTROL
            # Whether a file may be written is the unit's to say: without the modes (another
            # daemon), every attribute gets an input and the unit's answer to a write.
            modes = device_modes(ctx, dev)
            def writable(where, n, modes=modes):
                return modes is None or bool(modes.get((where, n), 2) & 2)
            groups = CONTROL_GROUPS if control else DEVICE_GROUPS
            sections = []
            if dev.attrs:
                comp = self._companions(name, None, dev.attrs)
                entries = []
                for n in dev.attrs:
                    entries.append(self._entry(name, None, None, n, False, comp, writable("device", n)))
                    entries[-1]["group"] = self._group(groups, n)
                sections.append({"title": None, "attrs": entries})
            for c in sorted(dev.channels, key=lambda c: (not c.scan_element, c.index if c.scan_element else 0, c.id)):
                if not c.attrs:
                    continue
                cname = c.name or c.id
                comp = self._companions(name, c.id, c.attrs, dev.attrs)
                entries = [self._entry(name, c.id, cname, n, False, comp, writable(c.id, n)) for n in c.attrs]
                group = "Analog channels" if is_analog(c) else "I/O"
                sections.append({"title": cname, "channel": c.id, "group": group, "attrs": entries})
            if dev.debug_attrs:
                # The control device's debug attribute bears the device's name, as the unit's has the same.
                entries = [self._entry(name, None, name if control else None, n, True, {}, writable("debug", n))
                           for n in dev.debug_attrs]
                for e in entries:
                    e["group"] = "Hardware" if control else "Debug"
                sections.append({"title": "debug", "debug": True, "attrs": entries})
            devices.append({"name": name, "id": dev.id, "control": control, "sections": sections,
                            "channels": self._scan_channels(dev) if name == DEVICE else []})
        return {"uri": self.uri, "devices": devices, "modes": ATTR_MODES in ctx.attrs}

    @staticmethod
    def _companions(device, channel, attrs, fallback=None):
        """The keys of the "...Available" companions by name, so the page reads an attribute's
        choices along with the values (a profile list changes as profiles come and go)."""
        found = {}
        for source, chan in ((attrs, channel), (fallback or {}, None)):
            for n in source:
                if n.endswith(CHOICE_SUFFIXES) and n not in found:
                    found[n] = "%s|%s|%s|" % (device, chan or "", n)
        return found

    @staticmethod
    def _group(table, name):
        for pattern, group in table:
            if pattern.search(name):
                return group
        return table[-1][1]

    @staticmethod
    def _scan_channels(dev):
        out = []
        for c in sorted((c for c in dev.channels if c.scan_element and not c.output), key=lambda c: c.index):
            out.append({"id": c.id, "name": c.name or c.id, "unit": unit_of(is_analog(c))})
        return out


def device_modes(ctx, dev):
    """{(channel id, "device", "buffer" or "debug"; attribute name): mode bits} of one device, from
    the modes its daemon publishes in the context; None where it publishes none (or none that fit)."""
    text = ctx.attrs.get(ATTR_MODES)
    if text is None:
        return None
    found = dict(item.partition("=")[::2] for item in text.split())
    digits = found.get(dev.id)
    if digits is None:
        return None
    # The attributes in the order of the context's XML (the binding sorts its channels by id).
    try:
        tree = xml.etree.ElementTree.fromstring(ctx.xml)
    except xml.etree.ElementTree.ParseError:
        return None
    element = next((d for d in tree.iter("device") if d.get("id") == dev.id), None)
    if element is None:
        return None
    names = [(c.get("id"), a.get("name")) for c in element.iter("channel") for a in c.iter("attribute")]
    for tag, where in (("attribute", "device"), ("buffer-attribute", "buffer"), ("debug-attribute", "debug")):
        names += [(where, a.get("name")) for a in element.findall(tag)]
    try:
        bits = [int(d, 16) >> shift & 3 for d in digits for shift in (2, 0)]
    except ValueError:
        return None
    if len(digits) != (len(names) + 1) // 2:
        return None
    return dict(zip(names, bits))


class WebView:
    """The HTTP side: the page's files, the attribute API and the scope's WebSocket."""

    def __init__(self, unit, scope, allowed_hosts=(), fleet=()):
        self.fleet = list(fleet)  # [{"uri", "path"}] of every unit the tool serves, this one too
        self.unit = unit
        self.scope = scope
        self.allowed_hosts = allowed_hosts
        self.loop = None
        self.frame_pool = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="frame")
        self.pages = {}  # id of a page's WebSocket -> what it wants and whether a send is pending
        scope.on_change = self._state_changed

    def app(self, guarded=True):
        """The view's application; another unit's view is added beneath the first's, which guards
        both (guarded=False)."""
        middlewares = [request_guard(self.allowed_hosts)] if guarded else []
        app = web.Application(middlewares=middlewares, client_max_size=1 << 16)
        for path, (name, kind) in FILES.items():
            app.router.add_get(path, self.file(name, kind))
        app.router.add_get("/api/model", self.model)
        app.router.add_post("/api/read", self.read)
        app.router.add_post("/api/write", self.write)
        app.router.add_get("/ws", self.websocket)
        app.on_startup.append(self.start)
        app.on_shutdown.append(self.close_pages)
        app.on_cleanup.append(self.stop)
        return app

    # ---- Files and attributes.

    @staticmethod
    def file(name, kind):
        async def serve_file(request):
            with open(os.path.join(ASSETS, name), "rb") as f:
                return web.Response(body=f.read(), content_type=kind,
                                    charset="utf-8" if kind.startswith("text") else None)
        return serve_file

    async def model(self, request):
        """The unit's shape with every value (and every companion's choices), read at once."""
        model = self.unit.model
        keys = [a["key"] for d in model["devices"] for s in d["sections"] for a in s["attrs"]]
        keys = list(dict.fromkeys(keys + [a["choices"] for d in model["devices"] for s in d["sections"]
                                          for a in s["attrs"] if a["choices"]]))
        chunks = [keys[i::len(keys) // 64 + 1] for i in range(len(keys) // 64 + 1)] if keys else []
        values = {}
        for part in await asyncio.gather(*(self.unit.run(self.unit.read_many, c) for c in chunks)):
            values.update(part)
        return web.json_response({"uri": model["uri"], "devices": model["devices"], "values": values,
                                  "units": self.fleet})

    async def _body(self, request):
        try:
            body = await request.json()
        except LookupError:  # a charset python does not know
            raise web.HTTPBadRequest(text="the charset is not known\n")
        except (ValueError, RecursionError):  # nested deeper than the parser goes, too
            raise web.HTTPBadRequest(text="not JSON\n")
        if not isinstance(body, dict):
            raise web.HTTPBadRequest(text="not a JSON object\n")
        return body

    async def read(self, request):
        body = await self._body(request)
        keys = body.get("keys")
        if not isinstance(keys, list) or not all(isinstance(k, str) and k in self.unit.keys for k in keys):
            raise web.HTTPNotFound(text="no such attribute\n")
        return web.json_response(await self.unit.run(self.unit.read_many, keys))

    async def write(self, request):
        body = await self._body(request)
        key, value = body.get("key"), body.get("value")
        if not isinstance(key, str) or key not in self.unit.keys:
            raise web.HTTPNotFound(text="no such attribute\n")
        if not isinstance(value, str) or len(value) > 4000:
            raise web.HTTPBadRequest(text="the value is text of at most 4000 characters\n")
        if "\0" in value:  # the unit would take only what comes before it
            raise web.HTTPBadRequest(text="the value holds a NUL character\n")
        answer = await self.unit.run(self.unit.write, key, value)
        if answer.get("errno") == errno.EBUSY and self.scope.holds_stream():
            # Refused because this view streams: give the stream up for the write and take it again.
            loop = asyncio.get_running_loop()
            await loop.run_in_executor(None, self.scope.pause)
            try:
                answer = await self.unit.run(self.unit.write, key, value)
            finally:
                self.scope.resume()
        if "error" not in answer and self.unit.keys[key][2] in ("SamplingFrequency", "TriggerMode",
                                                                 "TriggerSource", "TriggerLevel", "IniLoad"):
            self.scope.restart()  # the stream's rate and trigger come from these
        return web.json_response(answer)

    # ---- The scope.

    async def websocket(self, request):
        # Frames go uncompressed: deflating about 150 kB twenty times a second per page would cost the
        # tool more than building them (and they are for a page on this host or its network).
        ws = web.WebSocketResponse(heartbeat=20, max_msg_size=1 << 16, compress=False)
        await ws.prepare(request)
        # "flight": the seq of the frame sent and not yet acknowledged, and since when (loop time).
        page = {"ws": ws, "columns": 800, "flight": None, "since": 0.0, "transport": request.transport}
        self.pages[id(ws)] = page
        self.scope.viewer(+1)
        try:
            await ws.send_str(json.dumps(self.scope.state()))
            async for msg in ws:
                if msg.type != WSMsgType.TEXT:
                    continue
                try:
                    m = page_message(msg.data)
                except ValueError as e:
                    await ws.send_str(json.dumps({"type": "error", "message": "message refused: %s" % e}))
                    continue
                if "columns" in m:
                    page["columns"] = m["columns"]
                if m["type"] == "ack":
                    if m["seq"] == page["flight"]:
                        page["flight"] = None
                elif m["type"] == "scope":
                    self.scope.configure(selected=m.get("selected"), running=m.get("running"), span=m.get("span"))
                elif m["type"] == "restart":
                    self.scope.restart()
        finally:
            self.pages.pop(id(ws), None)
            self.scope.viewer(-1)
        return ws

    def _state_changed(self):
        if self.loop is not None:
            self.loop.call_soon_threadsafe(lambda: asyncio.ensure_future(self._broadcast_state()))

    async def _broadcast_state(self):
        text = json.dumps(self.scope.state())
        for page in list(self.pages.values()):
            if not page["ws"].closed:
                asyncio.ensure_future(self._send(page["ws"].send_str(text)))  # a stuck page holds up no other

    async def _frames(self):
        """The display clock: each tick's frame goes to every page that has taken its last one,
        numbered by the tick, so a tick a page misses (its frame could not be built in time, or
        the page had not yet acknowledged the one before) shows as a gap (the page counts them)."""
        loop = asyncio.get_running_loop()
        period = 1 / FRAME_HZ
        seq = 0
        next_tick = loop.time()
        pending = None
        while True:
            next_tick += period
            await asyncio.sleep(max(0, next_tick - loop.time()))
            if not self.pages:
                next_tick = max(next_tick, loop.time())
                continue
            late = loop.time() - next_tick
            if late > period:  # the loop was held up: the ticks it missed are lost updates
                seq += int(late / period)
                next_tick += int(late / period) * period
            seq += 1
            if pending is not None and not pending.done():
                continue
            pending = asyncio.ensure_future(self._send_frames(seq))

    async def _send_frames(self, seq):
        """Builds the tick's frame once for the widths of the pages ready for one (off the
        loop), and sends it to them; closes a page stuck on its last frame."""
        loop = asyncio.get_running_loop()
        now = loop.time()
        ready = []
        for page in list(self.pages.values()):
            if page["ws"].closed:
                continue
            if page["flight"] is None:
                ready.append(page)
            elif now - page["since"] > STUCK_S:
                # It takes nothing in: cut it off, so its socket's buffers are freed at once.
                page["transport"] and page["transport"].abort()
        if not ready:
            return
        built = await loop.run_in_executor(self.frame_pool, self.scope.frames, {p["columns"] for p in ready}, seq)
        for page in ready:
            data = built.get(int(min(MAX_COLUMNS, max(16, page["columns"]))))
            if data is None or page["ws"].closed:
                continue
            page["flight"], page["since"] = seq, loop.time()
            asyncio.ensure_future(self._send(page["ws"].send_bytes(data)))

    @staticmethod
    async def _send(sending):
        try:
            await sending
        except (ConnectionError, RuntimeError):
            pass

    async def start(self, app):
        self.loop = asyncio.get_running_loop()
        self.clock = asyncio.ensure_future(self._frames())

    async def close_pages(self, app):
        """Closes every page's WebSocket (the page then says the tool is gone), waiting for a
        page's answer no longer than CLOSE_WAIT_S: a page that does not answer is cut off."""
        self.clock.cancel()
        closing = [asyncio.ensure_future(p["ws"].close(code=WSCloseCode.GOING_AWAY, message=b"tm2658-web stops"))
                   for p in list(self.pages.values())]
        if closing:
            await asyncio.wait(closing, timeout=CLOSE_WAIT_S)

    async def stop(self, app):
        self.clock.cancel()
        await asyncio.get_running_loop().run_in_executor(None, self.scope.shutdown, CLOSE_WAIT_S)
        self.unit.close()
        self.frame_pool.shutdown(wait=False, cancel_futures=True)


def page_message(text):
    """The settings a page's WebSocket message carries, checked: {"type": ..., and those of
    "columns", "selected", "running", "span" it gives}. ValueError says what is wrong."""
    try:
        m = json.loads(text)
    except (ValueError, RecursionError):
        raise ValueError("not JSON")
    if not isinstance(m, dict):
        raise ValueError("not a JSON object")
    out = {"type": m.get("type")}
    if out["type"] not in ("hello", "scope", "restart", "ack"):
        raise ValueError("no such type: give hello, scope, restart or ack")

    def number(name, lo, hi):
        v = m[name]
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            raise ValueError("%s is a number" % name)
        try:
            v = float(v)
        except OverflowError:
            v = float("inf")
        if not lo <= v <= hi:  # NaN too
            raise ValueError("%s is a number from %g to %g" % (name, lo, hi))
        return v

    if "columns" in m:
        out["columns"] = int(number("columns", 16, MAX_COLUMNS))
    if out["type"] == "ack":
        if not isinstance(m.get("seq"), int) or isinstance(m.get("seq"), bool):
            raise ValueError("seq is the whole number of the frame taken")
        out["seq"] = m["seq"]
    if out["type"] == "scope":
        if "selected" in m:
            sel = m["selected"]
            if not isinstance(sel, list) or not all(isinstance(c, str) for c in sel):
                raise ValueError("selected is a list of channel ids")
            out["selected"] = sel
        if "running" in m:
            if not isinstance(m["running"], bool):
                raise ValueError("running is true or false")
            out["running"] = m["running"]
        if "span" in m:
            out["span"] = number("span", 1e-6, 3600)
    return out


def request_guard(allowed_hosts=()):
    """The middleware that answers only this view's own page, since the unit has no login of its
    own: a request naming a host other than a loopback name or one of `allowed_hosts` (a name
    rebound to the view's address), or coming from another site's page (a write, or the scope's
    WebSocket), is refused, and so is a POST that is not JSON (which a form of another site could
    send without asking). Every answer forbids framing."""
    allowed = {h.lower() for h in allowed_hosts}

    @web.middleware
    async def guard(request, handler):
        try:
            response = await checked(request, handler)
        except web.HTTPException as e:
            e.headers.update(SECURITY_HEADERS)
            raise
        response.headers.update(SECURITY_HEADERS)
        return response

    async def checked(request, handler):
        host = request.headers.get("Host", "")
        name = (urllib.parse.urlsplit("//" + host).hostname or "") if host else ""
        if not is_loopback(name) and name not in allowed:
            return web.Response(status=403, text="this view answers to %s only\n" % " and ".join(
                sorted(allowed) or ["its loopback address"]))
        origin = request.headers.get("Origin")
        if origin is not None and (request.method != "GET" or request.path.endswith("/ws")):
            if urllib.parse.urlsplit(origin).netloc != host:
                return web.Response(status=403, text="requests from another site are refused\n")
        if request.method == "POST" and request.content_type != "application/json":
            return web.Response(status=415, text="JSON only\n")
        return await handler(request)

    return guard


def is_loopback(host):
    if host in ("localhost", "localhost.localdomain"):
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def parse_listen(text):
    m = re.fullmatch(r"\[([0-9A-Fa-f:.]+)\]:(\d+)|([^:\[\]]+):(\d+)", text)
    if not m:
        raise ValueError("give HOST:PORT or [IPV6]:PORT")
    host = m.group(1) or m.group(3)
    port = int(m.group(2) or m.group(4))
    if port > 65535:
        raise ValueError("the port is 0 to 65535")
    return host, port


def parse_args(argv):
    p = argparse.ArgumentParser(prog="tm2658-web", description="Serve a page that shows a tm2658 unit: "
                                "scope, measurements, attributes, control panel and profiles.")
    p.add_argument("-u", "--uri", required=True, action="append", dest="uris", metavar="URI",
                   help="the unit's context URI, e.g. ip:127.0.0.1; given again for each unit of a fleet, "
                   "which the page's unit selector shows one at a time (the first at /, unit K at /unit/K/)")
    p.add_argument("--listen", default=DEFAULT_LISTEN, metavar="HOST:PORT",
                   help="where the page is served (default %s; port 0 picks a free one)" % DEFAULT_LISTEN)
    p.add_argument("--allow-host", action="append", default=[], metavar="NAME",
                   help="beyond loopback, a host name (or address) the page is reached by; requests "
                   "naming any other host are refused (default: the --listen address)")
    args = p.parse_args(argv)
    try:
        args.host, args.port = parse_listen(args.listen)
    except ValueError as e:
        p.error("--listen %s: %s" % (args.listen, e))
    args.allowed_hosts = allowed_hosts(args.host, args.allow_host)
    return args


def allowed_hosts(listen_host, given):
    """The host names a view beyond loopback answers to: those given, or else its listen address
    (loopback names are always answered; a view on loopback answers to nothing else)."""
    if is_loopback(listen_host):
        return []
    names = given or [listen_host]
    return list(dict.fromkeys(n.strip("[]").lower() for n in names))


async def serve(args, views):
    app = views[0].app()
    for k, view in enumerate(views[1:], 2):
        app.add_subapp(unit_path(k).rstrip("/"), view.app(guarded=False))
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, args.host, args.port, reuse_address=True, shutdown_timeout=CLOSE_WAIT_S)
    try:
        await site.start()
    except OSError as e:
        await runner.cleanup()
        raise SystemExit("tm2658-web: cannot listen on %s: %s" % (args.listen, e.strerror or e))
    host, port = runner.addresses[0][:2]
    shown = "[%s]" % host if ":" in host else host
    print("web view on http://%s:%d" % (shown, port), flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    try:
        await stop.wait()
    finally:
        library_messages.quiet = True  # what the library says of connections closing as the tool ends
        await runner.cleanup()


class LibraryMessages:
    """libiio writes its errors to the process's standard error itself (a broken connection
    prints one line per call that fails). Its lines are taken off a pipe put in place of file
    descriptor 2 and passed on as this tool's messages, a repeated line once a minute at most,
    and none once the tool stops; the tool's own writes go to the real standard error."""

    def __init__(self):
        self.quiet = False
        self.last = (None, 0.0)

    def capture(self):
        terminal = os.dup(2)
        r, w = os.pipe()
        os.dup2(w, 2)
        os.close(w)
        sys.stderr = os.fdopen(terminal, "w", buffering=1)
        threading.Thread(target=self._pass_on, args=(os.fdopen(r, "rb"),), name="libiio-messages",
                         daemon=True).start()

    def _pass_on(self, pipe):
        for raw in pipe:
            line = raw.decode("utf-8", "replace").strip()
            now = time.monotonic()
            if not line or self.quiet or (line == self.last[0] and now - self.last[1] < 60):
                continue
            self.last = (line, now)
            sys.stderr.write("tm2658-web: libiio: %s\n" % line)


library_messages = LibraryMessages()


def one_heap():
    """Has every thread allocate from one heap. By default the C library gives each thread an
    arena of its own, each keeping the blocks its thread freed (the stream's refills, the
    frames' arrays) for itself: with several of them the tool holds some 10 MiB more than it
    uses. Its threads take turns at the interpreter anyway, so sharing costs no time."""
    try:
        ctypes.CDLL(None).mallopt(-8, 1)  # M_ARENA_MAX
    except (OSError, AttributeError):  # not the GNU C library
        pass


def main(argv=None):
    one_heap()
    args = parse_args(sys.argv[1:] if argv is None else argv)
    library_messages.capture()
    if not is_loopback(args.host):
        sys.stderr.write("tm2658-web: warning: listening on %s opens the unit to the network: anyone who "
                         "reaches it can change every setting of the unit. The page answers to host %s "
                         "only (--allow-host NAME names another)\n" % (args.listen, " and ".join(args.allowed_hosts)))
    fleet = [{"uri": uri, "path": unit_path(k)} for k, uri in enumerate(args.uris, 1)]
    views = []
    for uri in args.uris:
        try:
            unit = Unit(uri)
        except OSError as e:
            raise SystemExit("tm2658-web: cannot reach %s: %s" % (uri, error_text(e)))
        if not any(d["name"] == DEVICE for d in unit.model["devices"]):
            raise SystemExit("tm2658-web: %s has no device %s" % (uri, DEVICE))
        channels = next(d["channels"] for d in unit.model["devices"] if d["name"] == DEVICE)
        views.append(WebView(unit, Scope(unit, channels), args.allowed_hosts, fleet))
    asyncio.run(serve(args, views))
    return 0


def unit_path(k):
    """Where the page of a fleet's unit K (from 1) is served: the first at the root."""
    return "/" if k == 1 else "/unit/%d/" % k
