"""A channel's samples as values: the one decoder of the unit's scans, and the one rule of what
is an analog input.

The tools take a channel's samples out of a buffer where libiio says they are: with its own
demultiplexing (`iio.Channel.read(buf, raw=True)`: the samples as stored, little- or big-endian
words of the channel's storage size), or, for a stream too fast to copy each channel out, in
place, at the channel's first sample in the buffer and the buffer's step between scans (both
libiio's), so no code here lays out a scan; `decode` turns those words into codes (shift, mask,
sign) and analog codes into volts through the channel's own scale.
"""

import ctypes
from collections import namedtuple

import numpy as np

# How one sample is stored: `length` bytes, of which `bits` hold the value above `shift`.
SampleFormat = namedtuple("SampleFormat", "length bits shift signed big_endian")


def is_analog(chan):
    """Whether an iio channel is an analog input (volts through its scale): a `voltage` channel
    with a Voltage reading. DIN1 is `voltage10` but has none, so it stays counts."""
    return chan.id.startswith("voltage") and "Voltage" in chan.attrs


def unit_of(analog):
    return "V" if analog else "counts"


def sample_format(chan):
    fmt = chan.data_format
    return SampleFormat(fmt.length // 8, fmt.bits, fmt.shift, bool(fmt.is_signed), bool(fmt.is_be))


def word_type(fmt):
    return np.dtype("%s%s%d" % (">" if fmt.big_endian else "<", "i" if fmt.signed else "u", fmt.length))


def whole_words(fmt):
    """Whether a sample is its whole word: no shift, no bits masked off."""
    return fmt.shift == 0 and fmt.bits == fmt.length * 8


def decode(raw, fmt, factor=None):
    """The samples in `raw` (bytes of `fmt.length`-byte words, or an array of such words) as
    float64: codes shifted, masked to `fmt.bits` and sign-extended, then times `factor` when one
    is given."""
    words = raw if isinstance(raw, np.ndarray) else np.frombuffer(raw, dtype=word_type(fmt))
    codes = words.astype(np.int64)
    if fmt.shift:
        codes >>= fmt.shift
    if fmt.bits < fmt.length * 8:
        codes &= (1 << fmt.bits) - 1
        if fmt.signed:
            codes = np.where(codes >= 1 << (fmt.bits - 1), codes - (1 << fmt.bits), codes)
    if factor is not None:
        return codes * factor
    return codes.astype(np.float64)


class ScanChannel:
    """An input channel of a stream: its name, where it sits among the scan elements, and how its
    samples become values (volts for an analog input through its ScaleMultiplier / ScaleDivisor,
    amperes for a Current input, volts per sensor unit for IEPE; MIN and DIN stay counts)."""

    def __init__(self, chan):
        self.chan = chan
        self.id = chan.id
        self.name = chan.name or chan.id
        self.index = chan.index
        self.format = sample_format(chan)
        self.analog = is_analog(chan)
        self.unit = unit_of(self.analog)
        self.factor = None
        if self.analog:
            self.factor = float(chan.attrs["ScaleMultiplier"].value) / float(chan.attrs["ScaleDivisor"].value)

    def decode(self, raw):
        return decode(raw, self.format, self.factor)

    def read(self, buf):
        """This channel's samples in the buffer's last refill, as values."""
        return self.decode(self.chan.read(buf, raw=True))


class BufferWords:
    """A buffer's last refill as values, read in place: where libiio puts each channel's first
    sample, and its step between scans."""

    def __init__(self, iio_module):
        self.iio = iio_module
        lib = iio_module._lib
        self.first = lib.iio_buffer_first
        self.first.restype = ctypes.c_void_p
        self.first.argtypes = (iio_module._BufferPtr, iio_module._ChannelPtr)
        self.tiled = (None, None)  # (the scales and scans it is for, the scales repeated for each scan)

    def _memory(self, buf):
        """(the refill's memory, its scans, the step between scans, its start address), or None."""
        start = self.iio._buffer_start(buf._buffer)
        end = self.iio._buffer_end(buf._buffer)
        step = buf.step
        if not step or end <= start:
            return None
        return (ctypes.c_char * (end - start)).from_address(start), (end - start) // step, step, start

    def count(self, buf):
        """Scans in the last refill."""
        held = self._memory(buf)
        return held[1] if held else 0

    def scans(self, buf, chans, out=None, first=0, most=None):
        """Of the last refill, `most` scans (all by default) from scan number `first`, as values:
        a row per scan and a column per ScanChannel of `chans` (float32; into `out` when it has
        that shape). Channels whose whole words sit side by side in the scan are taken as one
        block, so a refill costs a few passes whatever the number of channels."""
        held = self._memory(buf)
        if held is None:
            return np.zeros((0, len(chans)), dtype=np.float32)
        memory, scans, step, start = held
        scans = max(0, scans - first if most is None else min(most, scans - first))
        if out is None or out.shape != (scans, len(chans)):
            out = np.empty((scans, len(chans)), dtype=np.float32)
        offsets = [self.first(buf._buffer, c.chan._channel) - start + first * step for c in chans]
        if not self._one_block(memory, scans, step, chans, offsets, out):
            j = 0
            while j < len(chans):
                fmt = chans[j].format
                kind = word_type(fmt)
                if not whole_words(fmt):  # the general decode, this channel alone
                    words = np.ndarray((scans,), dtype=kind, buffer=memory, offset=offsets[j], strides=(step,))
                    out[:, j] = chans[j].decode(words)
                    j += 1
                    continue
                k = j + 1
                while k < len(chans) and chans[k].format == fmt and offsets[k] == offsets[j] + (k - j) * fmt.length:
                    k += 1
                out[:, j:k] = np.ndarray((scans, k - j), dtype=kind, buffer=memory, offset=offsets[j],
                                         strides=(step, fmt.length))
                j = k
        # The analog channels' scales, one per value of the block (the general decode scaled its own).
        factors = tuple(c.factor if c.factor is not None and whole_words(c.format) else 1.0 for c in chans)
        if any(f != 1.0 for f in factors):
            if self.tiled[0] != (factors, scans):
                self.tiled = ((factors, scans), np.tile(np.array(factors, dtype=np.float32), scans))
            flat = out.reshape(-1)
            np.multiply(flat, self.tiled[1], out=flat)
        return out

    @staticmethod
    def _one_block(memory, scans, step, chans, offsets, out):
        """Takes every channel in one cast when all are whole words of one size and endianness
        side by side (the unit's scans are): as signed words, the unsigned ones then corrected
        where their top bit is set (a pass over them only when a block holds such a value).
        False when the scan is laid out otherwise."""
        fmt = chans[0].format
        if not all(whole_words(c.format) and c.format.length == fmt.length and
                   c.format.big_endian == fmt.big_endian for c in chans) or \
                any(o != offsets[0] + k * fmt.length for k, o in enumerate(offsets)):
            return False
        out[:] = np.ndarray((scans, len(chans)), dtype=word_type(fmt._replace(signed=True)), buffer=memory,
                            offset=offsets[0], strides=(step, fmt.length))
        unsigned = [j for j, c in enumerate(chans) if not c.format.signed]
        if unsigned and scans:
            k = min(64, scans & -scans)  # rows taken side by side, so the least per column is one long pass
            least = out.reshape(-1, k * len(chans)).min(axis=0).reshape(k, len(chans)).min(axis=0)
            for j in unsigned:
                if least[j] < 0:
                    column = out[:, j]
                    column[column < 0] += float(1 << (8 * fmt.length))
        return True
