"""Captures samples of a tm2658 unit and takes a quick look at them.

    tm2658-capture -u URI [-r RATE] (-n SAMPLES | -t SECONDS) -o PREFIX CHANNEL...

Connects to the unit, sets the sampling frequency when -r is given, enables the named channels
(AIN1, MIN1, DIN1 ... or their ids voltage0, count8 ...), captures SAMPLES scans or SECONDS of
them, and writes

    PREFIX.csv   a header row "time_s,AIN1,...", then one row per scan
    PREFIX.npy   the same columns as one float64 array (scans x (1 + channels))
    PREFIX.png   each channel's time trace and amplitude spectrum

Analog channels are converted to volts with the channel's own ScaleMultiplier and ScaleDivisor
(amperes for a Current input, volts per sensor unit for IEPE); MIN and DIN channels stay counts.
"""

import argparse
import errno
import os
import sys
import time
from decimal import Decimal, InvalidOperation

import numpy as np

try:
    import iio
except ImportError:  # pragma: no cover - reported to the user
    sys.exit("tm2658-capture: python3-libiio is missing (apt-get install python3-libiio)")

from . import CONTROL as PANEL, DEVICE
from .decode import ScanChannel
from .dsp import amplitude_spectrum, spectrum_frequencies

PROGRESS_AFTER_S = 2.0  # captures expected to take longer than this show a progress bar


class Channel(ScanChannel):
    """A channel to capture, with the input range its plot is labelled with (analog inputs)."""

    def __init__(self, chan):
        super().__init__(chan)
        self.range = None
        if self.analog:
            try:
                self.range = float(chan.attrs["InputRange"].value)
            except (OSError, ValueError, KeyError):
                self.range = None


def rate_text(text):
    """The rate as the unit reads it: plain decimal digits as given, never an exponent ("1e6" is sent
    as "1000000", "12345.678" as it is)."""
    try:
        value = Decimal(text.strip())
    except InvalidOperation:
        value = None
    if value is None or not value.is_finite() or value <= 0:
        raise argparse.ArgumentTypeError("the rate must be a positive number of hertz, not %r" % text)
    plain = format(value, "f")
    if len(plain) > 64:
        raise argparse.ArgumentTypeError("the rate %r has more digits than any unit takes" % text)
    return plain


def parse_args(argv):
    p = argparse.ArgumentParser(prog="tm2658-capture", description="Capture samples of a tm2658 unit, "
                                "write them as CSV and NPY, and plot their traces and spectra.")
    p.add_argument("-u", "--uri", required=True, help="the unit's context URI, e.g. ip:127.0.0.1")
    p.add_argument("-r", "--rate", type=rate_text, help="sampling frequency to set, in hertz")
    amount = p.add_mutually_exclusive_group(required=True)
    amount.add_argument("-n", "--samples", type=int, help="number of scans to capture")
    amount.add_argument("-t", "--seconds", type=float, help="seconds of scans to capture")
    p.add_argument("-o", "--output", required=True, metavar="PREFIX",
                   help="output prefix: PREFIX.csv, PREFIX.npy, PREFIX.png")
    p.add_argument("channels", nargs="+", metavar="CHANNEL", help="channel names or ids (AIN1, MIN1, voltage0 ...)")
    args = p.parse_args(argv)
    if args.samples is not None and args.samples < 1:
        p.error("the number of samples must be at least 1")
    if args.seconds is not None and not (args.seconds > 0 and np.isfinite(args.seconds)):
        p.error("the capture time must be a positive number of seconds")
    if len(set(args.channels)) != len(args.channels):
        p.error("a channel is named twice")
    return args


class Progress:
    """A one-line bar on standard error, for captures long enough to wait for."""

    def __init__(self, total, shown):
        self.total = total
        self.shown = shown
        self.last = -1

    def update(self, done):
        if not self.shown:
            return
        width = 40
        filled = width * done // self.total
        if filled == self.last and done < self.total:
            return
        self.last = filled
        sys.stderr.write("\r[%s%s] %3d%% %d/%d scans" % ("#" * filled, "." * (width - filled),
                                                        100 * done // self.total, done, self.total))
        if done >= self.total:
            sys.stderr.write("\n")
        sys.stderr.flush()


def find_channels(dev, names):
    found = []
    for name in names:
        chan = dev.find_channel(name)
        if chan is None or not chan.scan_element:
            inputs = [c.name or c.id for c in sorted(dev.channels, key=lambda c: c.index) if c.scan_element]
            raise SystemExit("tm2658-capture: %s has no input channel %r (its input channels: %s)"
                             % (DEVICE, name, ", ".join(inputs)))
        found.append(chan)
    return found


BUSY = ("the stream is busy: another program holds the buffer of %s (a reader of the unit's device node); "
        "network clients stream side by side" % DEVICE)


def set_rate(dev, text):
    """Writes SamplingFrequency; a refusal says what the unit takes."""
    try:
        dev.attrs["SamplingFrequency"].value = text
    except OSError as e:
        if e.errno == errno.EBUSY:
            raise SystemExit("tm2658-capture: cannot set SamplingFrequency to %s: the unit is streaming to "
                             "another client, and the rate does not change under a running stream "
                             "(leave -r out to capture at the rate it runs)" % text)
        try:
            taken = " (SamplingFrequencyAvailable: %s Hz)" % dev.attrs["SamplingFrequencyAvailable"].value.strip()
        except (OSError, KeyError):
            taken = ""
        raise SystemExit("tm2658-capture: the unit refused SamplingFrequency %s: %s%s"
                         % (text, e.strerror or e, taken))


def time_scale(ctx):
    """How many times faster than real time the unit's clock runs: a simulated unit's control device
    tells (its daemon's --time-scale); a unit without one runs in real time."""
    panel = ctx.find_device(PANEL)
    if panel is None or "time_scale" not in panel.attrs:
        return 1.0
    try:
        scale = float(panel.attrs["time_scale"].value)
    except (OSError, ValueError):
        return 1.0
    return scale if scale > 0 else 1.0


def duration_text(host_s, scale):
    """How long the capture took: in the unit's time, and in ours when the two differ."""
    if scale == 1.0:
        return "in %.1f s" % host_s
    return "in %.3g s of the unit's time (%.3g s here, the unit running %g times as fast)" % (
        host_s * scale, host_s, scale)


def capture(dev, chans, total, rate):
    for c in dev.channels:
        c.enabled = False
    for c in chans:
        c.chan.enabled = True
    # A buffer of about a tenth of a second, so a refill never waits long for its samples.
    size = int(min(total, max(64, min(65536, rate / 10))))
    progress = Progress(total, total / rate > PROGRESS_AFTER_S and sys.stderr.isatty())
    parts = [[] for _ in chans]
    done = 0
    try:
        buf = iio.Buffer(dev, size)
    except OSError as e:
        for c in chans:
            c.chan.enabled = False
        if e.errno == errno.EBUSY:
            raise SystemExit("tm2658-capture: " + BUSY)
        raise
    try:
        while done < total:
            buf.refill()
            got = None
            for i, c in enumerate(chans):
                values = c.read(buf)
                got = len(values) if got is None else min(got, len(values))
                parts[i].append(values)
            done += got
            progress.update(min(done, total))
    finally:
        del buf
        for c in chans:
            c.chan.enabled = False
    return np.column_stack([np.concatenate(p)[:total] for p in parts])


def write_csv(path, names, table):
    with open(path, "w") as f:
        f.write(",".join(["time_s"] + names) + "\n")
        for row in table:
            f.write(",".join("%.9g" % v for v in row) + "\n")


def plot(path, title, chans, times, data, rate):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = len(chans)
    fig, axes = plt.subplots(rows, 2, figsize=(12, 3 * rows + 1), dpi=100, squeeze=False)
    fig.suptitle(title)
    for i, c in enumerate(chans):
        unit = c.unit
        trace, spec = axes[i]
        trace.plot(times, data[:, i], linewidth=0.8)
        label = c.name + ("  (range %g V)" % c.range if c.range else "")
        trace.set_title(label, fontsize=10)
        trace.set_xlabel("time (s)")
        trace.set_ylabel(unit)
        trace.grid(True, alpha=0.3)
        freqs, amp = spectrum_frequencies(len(data), rate), amplitude_spectrum(data[:, i])
        spec.plot(freqs, amp, linewidth=0.8)
        spec.set_title(c.name + " spectrum", fontsize=10)
        spec.set_xlabel("frequency (Hz)")
        spec.set_ylabel("amplitude (%s)" % unit)
        spec.grid(True, alpha=0.3)
    fig.tight_layout(rect=(0, 0, 1, 1 - 0.6 / (3 * rows + 1)))
    fig.savefig(path)
    plt.close(fig)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        ctx = iio.Context(args.uri)
    except OSError as e:
        raise SystemExit("tm2658-capture: cannot reach %s: %s" % (args.uri, e.strerror or e))
    dev = ctx.find_device(DEVICE)
    if dev is None:
        raise SystemExit("tm2658-capture: %s has no device %s" % (args.uri, DEVICE))
    try:
        if args.rate is not None:
            set_rate(dev, args.rate)
        rate_shown = dev.attrs["SamplingFrequency"].value.strip()
        rate = float(rate_shown)
        if rate <= 0:
            raise SystemExit("tm2658-capture: the unit reports no sampling frequency; give one with -r")
        total = args.samples if args.samples is not None else max(1, int(round(args.seconds * rate)))
        chans = [Channel(c) for c in find_channels(dev, args.channels)]
        scale = time_scale(ctx)
        started = time.monotonic()
        data = capture(dev, chans, total, rate)
    except OSError as e:
        raise SystemExit("tm2658-capture: %s" % (e.strerror or e))
    elapsed = time.monotonic() - started
    times = np.arange(len(data)) / rate
    names = [c.name for c in chans]
    table = np.column_stack([times, data])
    out_dir = os.path.dirname(os.path.abspath(args.output))
    os.makedirs(out_dir, exist_ok=True)
    write_csv(args.output + ".csv", names, table)
    np.save(args.output + ".npy", table)
    title = "%s at %s, %s Hz, %d scans" % (DEVICE, args.uri, rate_shown, len(data))
    plot(args.output + ".png", title, chans, times, data, rate)
    print("%d scans of %s at %s Hz %s: %s.csv, %s.npy, %s.png" % (
        len(data), ",".join(names), rate_shown, duration_text(elapsed, scale), args.output, args.output,
        args.output))
    return 0
