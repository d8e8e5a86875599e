"""The newest samples of a stream and what a display shows of them: the ring of samples, the
per-column min/max, and the web tool's one shared stream (`Scope`), which builds the display
frames (tm2658/frame.py)."""

import errno
import os
import threading

import numpy as np

from . import DEVICE, frame as frames
from .decode import ScanChannel
from .dsp import amplitude_spectrum, dominant_components

RING = 1 << 18  # samples kept per channel
MAX_SPAN = RING // 4  # the most samples one trace shows (the rest is headroom for the writer)
SPECTRUM_MAX = 1 << 14  # samples in one spectrum
FREQ_WINDOW_S = 1.0  # the longest record a dominant frequency is measured on
MAX_COLUMNS = 4096
RETRY_S = (1.0, 5.0)  # first and longest wait before opening a refused stream again


def error_text(e):
    if isinstance(e, OSError) and e.errno:
        return os.strerror(e.errno)
    return str(e) or type(e).__name__


class Ring:
    """The newest `size` samples of each streamed channel. Every sample is written twice, at p and
    at p + size, so any window of up to `size` samples is one contiguous slice."""

    def __init__(self, count, size=RING):
        self.size = size
        self.data = np.zeros((count, 2 * size))
        self.total = 0  # samples written since the stream opened

    def push(self, block):
        n = block.shape[1]
        if n > self.size:  # only the newest fit: the older ones are counted as passed
            self.total += n - self.size
            block, n = block[:, -self.size:], self.size
        p = self.total % self.size
        first = min(n, self.size - p)
        for base in (0, self.size):
            self.data[:, base + p:base + p + first] = block[:, :first]
        if first < n:
            rest = n - first
            self.data[:, :rest] = block[:, first:]
            self.data[:, self.size:self.size + rest] = block[:, first:]
        self.total += n

    def window(self, end, count):
        """count samples ending at sample number end (which must be among the newest `size`)."""
        start = (end - count) % self.size
        return self.data[:, start:start + count]



def columns_minmax(x, columns):
    """Per pixel column, the least and greatest sample of the samples it covers, so no peak is
    lost however many samples a column holds."""
    n = x.shape[-1]
    if n <= columns:
        return x, x
    edges = (np.arange(columns) * n) // columns
    return np.minimum.reduceat(x, edges, axis=-1), np.maximum.reduceat(x, edges, axis=-1)


class Scope:
    """The unit's one stream, shared by every page: a thread opens it with the chosen channels,
    keeps the newest samples, and gives it up when no page wants it. Display frames are built from
    the samples on demand."""

    def __init__(self, unit, scan_channels):
        self.unit = unit
        self.available = scan_channels
        self.cond = threading.Condition()  # guards every field below
        self.selected = [c["id"] for c in scan_channels[:1]]
        self.running = True
        self.span_s = 0.1
        self.viewers = 0
        self.paused = 0
        self.generation = 0  # changes whenever the stream has to be opened anew
        self.holding = False  # the tool holds the unit's stream now
        self.status = "stopped"
        self.message = ""
        self.rate = 0.0
        self.trigger = {"mode": "Default", "source": "", "level": 0.0}
        self.chans = []
        self.ring = None
        self.retry_s = RETRY_S[0]
        self.shutting_down = False
        self.on_change = None  # called (from any thread) when the shared state changes
        self.thread = threading.Thread(target=self._run, name="stream", daemon=True)
        self.thread.start()

    # ---- The shared settings.

    def state(self):
        with self.cond:
            status, message = self.status, self.message
            if status == "running" and self.trigger["mode"] != "Default" and self.ring is not None \
                    and self.ring.total == 0:
                status, message = "waiting", "waiting for the trigger"
            return {"type": "state", "channels": self.available, "selected": list(self.selected),
                    "running": self.running, "span": self.span_s, "status": status, "message": message,
                    "rate": self.rate, "trigger": dict(self.trigger), "viewers": self.viewers}

    def configure(self, selected=None, running=None, span=None):
        ids = [c["id"] for c in self.available]
        with self.cond:
            if selected is not None:
                chosen = [i for i in ids if i in set(selected)]
                if chosen != self.selected:
                    self.selected = chosen
                    self.generation += 1
            if running is not None and bool(running) != self.running:
                self.running = bool(running)
                self.generation += 1
            if span is not None:
                try:
                    span = float(span)
                except (TypeError, ValueError):
                    span = self.span_s
                if np.isfinite(span) and span > 0:
                    self.span_s = min(span, 3600.0)
            self.cond.notify_all()
        self._changed()

    def restart(self):
        """Opens the stream anew, so it takes up the unit's current settings (rate, trigger)."""
        with self.cond:
            self.generation += 1
            self.cond.notify_all()

    def viewer(self, delta):
        with self.cond:
            self.viewers += delta
            self.cond.notify_all()
        self._changed()

    def pause(self):
        """Gives the stream up (waiting until it is released) until resume(): for a write the unit
        refuses while it streams."""
        with self.cond:
            self.paused += 1
            self.generation += 1
            self.cond.notify_all()
            self.cond.wait_for(lambda: not self.holding, timeout=10)

    def resume(self):
        with self.cond:
            self.paused -= 1
            self.cond.notify_all()

    def holds_stream(self):
        with self.cond:
            return self.holding

    def shutdown(self, timeout=10):
        """Ends the stream thread, waiting for it up to `timeout` s (a refill the unit does not
        answer may hold it longer: the thread ends with the process)."""
        with self.cond:
            self.shutting_down = True
            self.cond.notify_all()
        self.thread.join(timeout=timeout)

    def _changed(self):
        if self.on_change:
            self.on_change()

    def _wanted(self):
        return (self.viewers > 0 and self.running and self.selected and not self.paused
                and not self.shutting_down)

    def _set_status(self, status, message=""):
        with self.cond:
            changed = (status, message) != (self.status, self.message)
            self.status, self.message = status, message
        if changed:
            self._changed()

    # ---- The stream thread.

    def _run(self):
        while True:
            with self.cond:
                idle = not self._wanted()
            if idle:
                self.retry_s = RETRY_S[0]
                self._set_status("stopped")
            with self.cond:
                while not self._wanted():
                    if self.shutting_down:
                        return
                    self.cond.wait()
                generation = self.generation
                selected = list(self.selected)
            try:
                self._stream(generation, selected)
            except Exception as e:  # whatever the unit does, the thread stays to try again
                self._set_status("error", "the stream stopped: %s" % error_text(e))
                with self.cond:
                    self.holding = False
                    self.cond.notify_all()
                self._retry(generation)

    def _current(self, generation):
        with self.cond:
            return self._wanted() and self.generation == generation

    def _stream(self, generation, selected):
        with self.cond:
            if self.status in ("stopped", "running"):
                self.status, self.message = "starting", ""
        import iio  # the stream alone needs libiio: the ring and the frames do not

        try:
            ctx = iio.Context(self.unit.uri)
            dev = ctx.find_device(DEVICE)
            rate = float(dev.attrs["SamplingFrequency"].value)
            trigger = self._read_trigger(dev)
            missing = [DEVICE] if dev is None else [i for i in selected if dev.find_channel(i) is None]
            if missing:  # another unit took the address since the tool read its shape
                self._set_status("error", "the unit at %s has no %s" % (self.unit.uri, ", ".join(missing)))
                self._retry(generation)
                return
            for c in dev.channels:
                c.enabled = False
            chans = [ScanChannel(dev.find_channel(i)) for i in selected]
            for c in chans:
                c.chan.enabled = True
            chans.sort(key=lambda c: c.index)
            size = int(min(1 << 15, max(64, rate / 50)))
        except OSError as e:
            self._set_status("error", "the unit cannot be read: %s" % error_text(e))
            self._retry(generation)
            return
        try:
            buf = iio.Buffer(dev, size)
        except OSError as e:
            if e.errno == errno.EBUSY:
                self._set_status("busy", "The stream is busy: another program holds this unit's buffer "
                                 "(a reader of its device node). It is taken up when that program lets it go.")
            else:
                self._set_status("error", "the stream cannot be opened: %s" % error_text(e))
            self._retry(generation)
            return
        self.retry_s = RETRY_S[0]
        with self.cond:
            self.holding = True
            self.rate = rate
            self.trigger = trigger
            self.chans = chans
            self.ring = Ring(len(chans))
            self.status, self.message = "running", ""
        self._changed()
        try:
            while self._current(generation):
                try:
                    buf.refill()
                except OSError as e:
                    if e.errno == errno.ETIMEDOUT:
                        continue  # nothing came (a trigger not yet met): ask again
                    raise
                block = np.stack([c.read(buf) for c in chans])
                if not block.shape[1]:
                    continue
                with self.cond:
                    first = self.ring.total == 0
                    self.ring.push(block)
                if first:
                    self._changed()  # no longer waiting for the trigger
        except OSError as e:
            self._set_status("error", "the stream stopped: %s" % error_text(e))
            self._retry(generation)
        finally:
            del buf
            for c in chans:
                try:
                    c.chan.enabled = False
                except OSError:
                    pass
            with self.cond:
                self.holding = False
                self.cond.notify_all()

    def _retry(self, generation):
        """Waits before the next try (longer each time, as libiio reports every refused OPEN on
        standard error), or until the settings change."""
        with self.cond:
            self.cond.wait_for(lambda: not self._current(generation), timeout=self.retry_s)
            self.retry_s = min(RETRY_S[1], self.retry_s * 1.5)

    @staticmethod
    def _read_trigger(dev):
        trig = {"mode": "Default", "source": "", "level": 0.0}
        try:
            trig["mode"] = dev.attrs["TriggerMode"].value
            trig["source"] = dev.attrs["TriggerSource"].value
            chan = dev.find_channel(trig["source"])
            if chan is not None and "TriggerLevel" in chan.attrs:
                trig["level"] = float(chan.attrs["TriggerLevel"].value)
        except (OSError, KeyError, ValueError):
            pass
        return trig

    # ---- Display frames.

    def frame(self, columns, seq):
        """One display update for a page `columns` pixels wide: per channel the min/max trace, the
        spectrum and the measurements; as the bytes of a display frame (tm2658/frame.md)."""
        columns = int(min(MAX_COLUMNS, max(16, columns)))
        with self.cond:
            ring, chans, rate = self.ring, list(self.chans), self.rate
            total = ring.total if ring is not None else 0
            trigger = dict(self.trigger)
            span_s = self.span_s
            holding = self.holding
        header = {"seq": seq, "rate": rate, "channels": [], "samples": 0, "span": 0.0, "triggered": False}
        parts = []
        if holding and total > 1 and rate > 0:
            want = int(max(2, min(MAX_SPAN, round(span_s * rate))))
            count = min(want, total)
            end = total
            row = next((i for i, c in enumerate(chans) if c.name == trigger["source"]), None)
            if trigger["mode"] in ("Posedge", "Negedge") and row is not None and total >= 2 * count + 1:
                end, header["triggered"] = self._align(ring, row, total, count, trigger)
            x = ring.window(end, count)
            mins, maxs = columns_minmax(x, columns)
            # About FREQ_WINDOW_S of the newest samples, so a change shows within that time.
            spec_n = 1 << int(round(np.log2(min(SPECTRUM_MAX, max(256, rate * FREQ_WINDOW_S)))))
            spec_n = min(spec_n, 1 << int(np.log2(max(4, total))))
            amp = amplitude_spectrum(ring.window(total, spec_n))
            long_n = int(min(total, ring.size // 2, max(spec_n, rate * FREQ_WINDOW_S)))
            dominant = dominant_components(amp, spec_n, rate, ring.window(total, long_n), SPECTRUM_MAX)
            spec_min, spec_max = columns_minmax(amp, columns)
            mean = x.mean(axis=1)
            rms = np.sqrt(np.mean(x * x, axis=1))
            lo, hi = x.min(axis=1), x.max(axis=1)
            header.update(samples=count, span=count / rate, spectrum_hz=rate / 2, spectrum_n=spec_n)
            for i, c in enumerate(chans):
                header["channels"].append({
                    "id": c.id, "name": c.name, "unit": c.unit,
                    "columns": int(mins.shape[1]), "bins": int(spec_max.shape[1]),
                    "mean": float(mean[i]), "rms": float(rms[i]), "min": float(lo[i]), "max": float(hi[i]),
                    "pp": float(hi[i] - lo[i]), "freq": dominant[i][0], "amplitude": dominant[i][1]})
                parts += [mins[i], maxs[i], spec_max[i]]
        return frames.pack(header, parts)

    @staticmethod
    def _align(ring, row, total, count, trigger):
        """The window of `count` samples that starts at the newest crossing of the trigger level on
        the trigger's edge, so a periodic trace stands still; the newest window when there is none."""
        look = ring.window(total - count, count + 1)[row]
        level = trigger["level"]
        if trigger["mode"] == "Posedge":
            hits = np.flatnonzero((look[:-1] < level) & (look[1:] >= level))
        else:
            hits = np.flatnonzero((look[:-1] >= level) & (look[1:] < level))
        if not len(hits):
            return total, False
        start = total - 2 * count - 1 + int(hits[-1]) + 1
        return start + count, True


