"""The newest samples of a stream and what a display shows of them: the record of the stream
(its newest samples as they are, and bins of them for the long spans, `Record`), the per-column
min/max, the log-spaced spectrum, and the web tool's one shared stream (`Scope`), which builds
the display frames (tm2658/frame.py)."""

import errno
import os
import threading
import time

import numpy as np

from . import DEVICE, frame as frames
from .decode import BufferWords, ScanChannel
from .dsp import Averaged, amplitude_spectrum, dominant_components

RAW = 1 << 16  # the newest samples kept as they are, per channel
# Tiers of bins, each bin the least, greatest, sum and sum of squares of its samples: the first
# of B samples, each further one of TIER_FACTOR bins of the one before, TIER_BINS a tier. A span
# takes the finest tier that holds it in at most half its bins (so never fewer than
# TIER_BINS / 2 / TIER_FACTOR = 512 of them); the last holds 2^19 / BINS_PER_S = 20.97 s at
# least at every rate, so the longest span the page offers (10 s) holds too.
TIERS = 3
TIER_BINS = 1 << 13
TIER_FACTOR = 8
BINS_PER_S = 25000  # the first tier's bin holds the fewest samples (a power of two) that keeps within this
PRETRIGGER = 0.1  # of a triggered trace, the part before the trigger crossing
SPECTRUM_MAX = 1 << 14  # samples in one spectrum
FREQ_WINDOW_S = 1.0  # the longest record a dominant frequency is measured on
SPECTRUM_EVERY = 4  # the spectrum and the frequencies are measured anew every this many display updates
SPECTRUM_POINTS = 512  # points of the spectrum shown, whatever the page's width
MAX_COLUMNS = 4096
# Refills a second (each costs the unit's round trip), each taken in PARTS parts (the decoded
# copy and the binning's scratch are those of one part).
REFILLS_PER_S = 50
PARTS = 2
RETRY_S = (1.0, 5.0)  # first and longest wait before opening a refused stream again


def error_text(e):
    if isinstance(e, OSError) and e.errno:
        return os.strerror(e.errno)
    return str(e) or type(e).__name__


class Ring:
    """The newest `size` values of each of `count` rows, written once each; a window that wraps
    past the end is put together on reading."""

    def __init__(self, count, size=RAW, dtype=np.float64, fill=0):
        self.size = size
        self.data = np.full((count, size), fill, dtype=dtype)
        self.total = 0  # values written per row since the stream opened

    def push(self, block):
        n = block.shape[1]
        if n > self.size:  # only the newest fit: the older ones are counted as passed
            self.total += n - self.size
            block, n = block[:, -self.size:], self.size
        p = self.total % self.size
        first = min(n, self.size - p)
        self.data[:, p:p + first] = block[:, :first]
        if first < n:
            self.data[:, :n - first] = block[:, first:]
        self.total += n

    def window(self, end, count):
        """count values ending at value number end (which must be among the newest `size`)."""
        start = (end - count) % self.size
        if start + count <= self.size:
            return self.data[:, start:start + count]
        return np.concatenate([self.data[:, start:], self.data[:, :start + count - self.size]], axis=1)

    def held(self):
        return min(self.total, self.size)


def crossings(x, before, level, mode):
    """Indices i of `x` where the trigger's edge crosses `level` between the sample before
    (x[i - 1], or `before` for i = 0) and x[i]."""
    prev = np.concatenate([[before], x[:-1]]) if len(x) else x
    if mode == "Posedge":
        return np.flatnonzero((prev < level) & (x >= level))
    return np.flatnonzero((prev >= level) & (x < level))


def fine_bin(rate):
    """Samples in a bin of the first tier at `rate`: the fewest (a power of two) that keep to BINS_PER_S."""
    return 1 << max(0, int(np.ceil(np.log2(max(1.0, rate / BINS_PER_S)))))


def halving(x, op):
    """`op` over the middle axis of `x` (bins × samples × channels, the samples a power of two)
    by halves: each step one pass over whole contiguous halves, far cheaper than a reduction
    along a short axis."""
    while x.shape[1] > 1:
        h = x.shape[1] // 2
        x = op(x[:, :h], x[:, h:])
    return x[:, 0]


class Bins:
    """Per channel, for each run of `size` samples: the least, the greatest, the sum and the
    sum of squares (rows 0..C-1, C..2C-1, 2C..3C-1, 3C..4C-1 of the ring), and the sample number
    of the newest trigger crossing in it (-1: none). Fed with samples (size >= 1) or with the
    bins of a finer tier (`push_bins`, `factor` of them each); what does not yet fill a bin
    waits for the next block."""

    def __init__(self, channels, size, capacity):
        self.channels = channels
        self.size = size  # samples per bin
        self.ring = Ring(4 * channels, capacity, dtype=np.float32)
        self.cross = Ring(1, capacity, dtype=np.int64, fill=-1)
        self.pending = None

    @property
    def total(self):
        return self.ring.total

    def push_samples(self, scans, hits):
        """`scans` (n × channels values, a row per scan, C-contiguous) and `hits`, the sample
        numbers of the trigger crossings in it."""
        first = self.ring.total * self.size  # the sample number of the next bin's first sample
        if self.pending is not None:
            scans = np.concatenate([self.pending, scans])
        n = scans.shape[0] // self.size * self.size
        self.pending = scans[n:].copy() if n < scans.shape[0] else None
        if not n:
            return
        c, b = self.channels, self.size
        x = scans[:n].reshape(-1, b, c)
        out = np.empty((4 * c, n // b), dtype=np.float32)
        out[:c] = halving(x, np.minimum).T
        out[c:2 * c] = halving(x, np.maximum).T
        out[2 * c:3 * c] = halving(x, np.add).T
        out[3 * c:] = halving(np.square(x), np.add).T
        self.ring.push(out)
        self.cross.push(self._cross(hits, first, n // b, b))

    def push_bins(self, bins, cross, factor):
        """Bins of a finer tier (4C rows) and their crossings, `factor` of them to one of these."""
        if self.pending is not None:
            bins = np.concatenate([self.pending[0], bins], axis=1)
            cross = np.concatenate([self.pending[1], cross], axis=1)
        n = bins.shape[1] // factor * factor
        self.pending = (bins[:, n:], cross[:, n:]) if n < bins.shape[1] else None
        if not n:
            return
        c = self.channels
        x = bins[:, :n].reshape(4 * c, -1, factor)
        out = np.concatenate([x[:c].min(axis=2), x[c:2 * c].max(axis=2), x[2 * c:].sum(axis=2)])
        self.ring.push(out)
        self.cross.push(cross[:, :n].reshape(1, -1, factor).max(axis=2))

    @staticmethod
    def _cross(hits, first, count, size):
        out = np.full((1, count), -1, dtype=np.int64)
        if len(hits):
            k = (hits - first) // size
            keep = (k >= 0) & (k < count)
            out[0, k[keep]] = hits[keep]  # of several in one bin, the last (the newest) is kept
        return out

    def window(self, end, count):
        """(mins, maxs, sums, sums of squares) of `count` bins ending at bin number `end`."""
        w = self.ring.window(end, count)
        c = self.channels
        return w[:c], w[c:2 * c], w[2 * c:3 * c], w[3 * c:]


class Record:
    """What the tool keeps of a stream: the newest RAW samples of each channel as they are, for
    short spans and the spectrum, and tiers of bins (the first about BINS_PER_S a second, each
    further one TIER_FACTOR times coarser) for the longer spans at any rate. The crossings of the
    trigger's channel are marked as the samples come, so any span finds its trigger."""

    def __init__(self, channels, rate, trigger_row=None, level=0.0, mode="Default"):
        self.channels = channels
        self.rate = rate
        self.raw = Ring(channels, RAW, dtype=np.float32)
        first = fine_bin(rate)
        self.tiers = [Bins(channels, first * TIER_FACTOR ** k, TIER_BINS) for k in range(TIERS)]
        self.trigger = (trigger_row, level, mode) if trigger_row is not None and mode in ("Posedge", "Negedge") \
            else None
        self.last = None  # the trigger channel's last value, for a crossing between two blocks

    @property
    def total(self):
        return self.raw.total

    def push(self, block):
        """`block`: channels × n values; the transpose of a C-contiguous array (a row per scan,
        as the stream's refill is decoded) is taken without a copy."""
        scans = np.ascontiguousarray(block.T)
        hits = np.zeros(0, dtype=np.int64)
        if self.trigger is not None and block.shape[1]:
            row, level, mode = self.trigger
            x = block[row]
            before = x[0] if self.last is None else self.last
            hits = crossings(x, before, level, mode) + self.raw.total
            self.last = x[-1]
        self.raw.push(block)
        finer = self.tiers[0]
        done = finer.total
        finer.push_samples(scans, hits)
        for tier in self.tiers[1:]:
            fresh = finer.total - done
            if not fresh:
                break
            done = tier.total
            tier.push_bins(finer.ring.window(finer.total, fresh), finer.cross.window(finer.total, fresh), TIER_FACTOR)
            finer = tier

    def span_limit(self):
        """The most samples one trace can show."""
        return self.tiers[-1].ring.size * self.tiers[-1].size

    def holding(self, samples, share=1):
        """The finest tier that holds the newest `samples` in at most 1/share of its bins (or the
        last)."""
        return next((t for t in self.tiers if share * -(-samples // t.size) <= t.ring.size), self.tiers[-1])

    def window(self, count):
        """The trace of the newest `count` samples (or the `count` starting PRETRIGGER before the
        newest trigger crossing that leaves room for them): a `Window`."""
        count = int(max(2, min(count, self.span_limit(), self.total)))
        pre = int(round(PRETRIGGER * count))
        if 2 * count <= self.raw.size:
            unit, tier = 1, None
        else:
            tier = self.holding(count, 2)
            unit = tier.size
        held = tier.ring.held() if tier else self.raw.held()
        units = max(1, min(-(-count // unit), held))
        newest = self.raw.total // unit  # whole units held
        oldest = newest - held
        hit = None
        if self.trigger is not None:
            hit = self._newest_crossing(tier, unit, oldest * unit + pre, newest * unit - (units * unit - pre))
        if hit is None:
            end = newest
        else:
            end = (hit - pre) // unit + units
        return Window(self, tier, unit, end, units, hit)

    def _newest_crossing(self, tier, unit, lo, hi):
        """The newest crossing at a sample number from lo to hi, or None."""
        if hi < lo:
            return None
        if tier is None:  # exactly, on the samples themselves
            lo = max(lo, self.raw.total - self.raw.held() + 1)
            if hi < lo:
                return None
            row, level, mode = self.trigger
            seg = self.raw.window(hi + 1, hi - lo + 2)[row]
            hits = crossings(seg[1:], seg[0], level, mode) + lo
        else:
            hits = tier.cross.window(tier.total, tier.cross.held())[0]
            hits = hits[(hits >= lo) & (hits <= hi)]
        return int(hits.max()) if len(hits) else None


class Window:
    """The units (samples, or bins) of one trace, and its measurements over exactly them."""

    def __init__(self, record, tier, unit, end, units, hit):
        self.unit, self.units, self.hit = unit, units, hit
        self.samples = units * unit
        self.start = (end - units) * unit  # sample number of the trace's first sample
        if tier is None:
            x = record.raw.window(end, units)
            self.mins = self.maxs = x
            self.mean = x.mean(axis=1, dtype=np.float64)
            self.rms = np.sqrt(np.einsum("ij,ij->i", x, x, dtype=np.float64) / units)
        else:
            self.mins, self.maxs, sums, squares = tier.window(end, units)
            self.mean = sums.sum(axis=1, dtype=np.float64) / self.samples
            self.rms = np.sqrt(np.maximum(0, squares.sum(axis=1, dtype=np.float64)) / self.samples)
        self.lo = self.mins.min(axis=1).astype(np.float64)
        self.hi = self.maxs.max(axis=1).astype(np.float64)
        # One reduction to at most MAX_COLUMNS that every page's width shares: each width is
        # then a few gathers of it.
        if units > MAX_COLUMNS:
            self.mins, self.maxs = self.columns(MAX_COLUMNS)
        else:
            self.mins, self.maxs = np.ascontiguousarray(self.mins), np.ascontiguousarray(self.maxs)

    def columns(self, columns):
        if self.mins is self.maxs:
            return columns_minmax(self.mins, columns)
        return columns_minmax(self.mins, columns, np.minimum)[0], columns_minmax(self.maxs, columns, np.maximum)[1]


def columns_minmax(x, columns, only=None):
    """Per pixel column, the least and greatest sample of the samples it covers, so no peak is
    lost however many samples a column holds (`only`: np.minimum or np.maximum, to reduce one)."""
    n = x.shape[-1]
    if n <= columns:
        return x, x
    edges = (np.arange(columns + 1) * n) // columns
    longest = -(-n // columns)
    out = []
    for op in (np.minimum, np.maximum):
        if only is not None and op is not only:
            out.append(None)
        elif longest <= 4:  # a few units a column: as many gathers, cheaper than a reduction per column
            r = x[:, edges[:-1]]
            last = edges[1:] - 1
            for t in range(1, longest):
                op(r, x[:, np.minimum(edges[:-1] + t, last)], out=r)
            out.append(r)
        else:
            out.append(op.reduceat(x, edges[:-1], axis=-1))
    return out[0], out[1]


def log_points(lo, hi, count):
    """`count` frequencies spaced evenly in log frequency from lo to hi."""
    return lo * (hi / lo) ** (np.arange(count) / max(1, count - 1))


def log_spectrum(points, spectra):
    """At each of `points` (Hz), the greatest amplitude of the bins around it (its share of the
    log axis, halfway to each neighbour), or of the nearest bin where the share holds none.
    `spectra`: (amplitudes, bin width in Hz, highest frequency it serves), finest first; a point
    takes the first that serves it."""
    edges = np.sqrt(points[:-1] * points[1:]) if len(points) > 1 else points
    lower = np.concatenate([[points[0]], edges])
    out = np.zeros((spectra[0][0].shape[0], len(points)), dtype=np.float64)
    taken = np.zeros(len(points), dtype=bool)
    for amp, df, top in spectra:
        mine = ~taken & (points <= top)
        if not mine.any():
            continue
        starts = np.clip(np.round(lower / df).astype(np.int64), 0, amp.shape[1] - 1)
        starts = np.maximum.accumulate(starts)
        picked = np.maximum.reduceat(amp, starts, axis=1)
        out[:, mine] = picked[:, mine]
        taken |= mine
    return out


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
        self.ring = None  # the Record of the stream held now
        self.analysis = None  # (ring, total) it was made of, spectra, dominant components: see _analyse
        self.ticks = 0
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
                    and self.ring.total == 0 and self.holding:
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
            # About REFILLS_PER_S refills a second, a whole number of the first tier's bins each.
            fine = fine_bin(rate)
            size = int(min(1 << 15, max(64, rate / REFILLS_PER_S))) // fine * fine or fine
            part = -(-size // PARTS // fine) * fine
            words = BufferWords(iio)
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
            row = next((i for i, c in enumerate(chans) if c.name == trigger["source"]), None)
            self.ring = Record(len(chans), rate, row, trigger["level"], trigger["mode"])
            self.analysis = None
            self.status, self.message = "running", ""
        self._changed()
        scans = None  # a decoded part of a refill, its array reused by the next
        try:
            while self._current(generation):
                try:
                    buf.refill()
                except OSError as e:
                    if e.errno == errno.ETIMEDOUT:
                        continue  # nothing came (a trigger not yet met): ask again
                    raise
                count = words.count(buf)
                first = self.ring.total == 0
                for at in range(0, count, part):
                    scans = words.scans(buf, chans, scans, at, part)
                    with self.cond:
                        self.ring.push(scans.T)
                if first and count:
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

    def frame(self, columns, seq, made=None):
        """One display update for a page `columns` pixels wide (tm2658/frame.md)."""
        return self.frames([columns], seq, made)[int(min(MAX_COLUMNS, max(16, columns)))]

    def frames(self, widths, seq, made=None):
        """The display update numbered `seq` for pages of each of `widths` (pixel columns), as
        the bytes of a display frame (tm2658/frame.md) by width: the window, its measurements
        and the spectrum are found once, and each width is a cheap reduction of them."""
        widths = {int(min(MAX_COLUMNS, max(16, w))) for w in widths}
        made = time.time() if made is None else made
        with self.cond:
            ring, chans, rate = self.ring, list(self.chans), self.rate
            total = ring.total if ring is not None else 0
            trigger = dict(self.trigger)
            span_s = self.span_s
            holding = self.holding
            state, error = self._frame_state()
            self.ticks += 1
            tick = self.ticks
            if holding and total > 1 and rate > 0:
                # Read under the lock: the stream thread writes the record only under it too.
                window = ring.window(int(round(span_s * rate)))
                if self.analysis is None or self.analysis[0] is not ring or tick % SPECTRUM_EVERY == 0:
                    self.analysis = (ring,) + self._analyse(ring, total, rate)
                _, spec_n, lo, hi, spectrum, dominant = self.analysis
                columns = {w: window.columns(w) for w in widths}
        header = {"seq": seq, "made": made, "state": state, "error": error, "rate": rate, "channels": [],
                  "samples": 0, "span": 0.0, "triggered": False, "trigger": None,
                  "spectrum_lo": 0.0, "spectrum_hz": 0.0, "spectrum_log": True, "spectrum_n": 0}
        if not (holding and total > 1 and rate > 0):
            return {w: frames.pack(header, []) for w in widths}
        hit = window.hit
        header.update(samples=window.samples, span=window.samples / rate, triggered=hit is not None,
                      spectrum_n=spec_n, spectrum_lo=lo, spectrum_hz=hi)
        if trigger["mode"] != "Default":
            header["trigger"] = {"channel": next((c.id for c in chans if c.name == trigger["source"]),
                                                 trigger["source"]),
                                 "level": trigger["level"], "mode": trigger["mode"],
                                 "at": None if hit is None else (hit - window.start) / rate}
        out = {}
        for w in widths:
            mins, maxs = columns[w]
            head = dict(header, channels=[])
            parts = []
            for i, c in enumerate(chans):
                head["channels"].append({
                    "id": c.id, "name": c.name, "unit": c.unit,
                    "columns": int(mins.shape[1]), "bins": int(spectrum.shape[1]),
                    "mean": float(window.mean[i]), "rms": float(window.rms[i]), "min": float(window.lo[i]),
                    "max": float(window.hi[i]), "pp": float(window.hi[i] - window.lo[i]),
                    "freq": dominant[i][0], "amplitude": dominant[i][1]})
                parts += [mins[i], maxs[i], spectrum[i]]
            out[w] = frames.pack(head, parts)
        return out

    def _frame_state(self):
        """What the page is told of the stream: (state, error text) of frame.md. Under the lock."""
        if self.status == "error":
            return "gone", self.message
        if self.status == "stopped" or not self.running or not self.selected:
            return "stopped", ""
        if self.holding and self.ring is not None and self.ring.total > 0:
            return "streaming", ""
        return "waiting", self.message

    @staticmethod
    def _analyse(ring, total, rate):
        """The spectrum of about FREQ_WINDOW_S of the newest samples (so a change shows within
        that time), a finer one of a longer record when the rate is high, and each channel's
        dominant component: (samples of the spectrum, its lowest and highest frequency, its
        SPECTRUM_POINTS points spaced in log frequency, components)."""
        spec_n = 1 << int(round(np.log2(min(SPECTRUM_MAX, max(256, rate * FREQ_WINDOW_S)))))
        spec_n = min(spec_n, 1 << int(np.log2(max(4, total))))
        amp = amplitude_spectrum(ring.raw.window(total, spec_n))
        want = int(min(total, max(spec_n, rate * FREQ_WINDOW_S)))
        fine = None
        if want <= ring.raw.held() // 2:
            record, pre = ring.raw.window(total, want), 1
        else:  # the means of the finest bins that hold the record
            bins = ring.holding(want)
            n = min(bins.total, want // bins.size, bins.ring.held())
            record, pre = bins.window(bins.total, n)[2] / bins.size, bins.size
        if record.shape[1] * pre > spec_n and record.shape[1] >= 4:
            fine = Averaged(record, rate, SPECTRUM_MAX, pre)
            if fine.samples <= spec_n:
                fine = None
        spectra = [(amp, rate / spec_n, rate / 2)]
        lo, hi = rate / spec_n, rate / 2
        if fine is not None:
            spectra.insert(0, (fine.amp, fine.df, fine.top))
            lo = fine.df
        points = log_spectrum(log_points(lo, hi, SPECTRUM_POINTS), spectra) if hi > lo else amp[:, :1]
        return spec_n, lo, hi, points, dominant_components(amp, spec_n, rate, fine=fine)
