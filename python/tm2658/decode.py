"""A channel's samples as values: the one decoder of the unit's scans, and the one rule of what
is an analog input.

The tools take a channel's samples out of a buffer with libiio's own demultiplexing
(`iio.Channel.read(buf, raw=True)`: the samples as stored, little- or big-endian words of the
channel's storage size), so no code here lays out a scan; `decode` turns those words into codes
(shift, mask, sign) and analog codes into volts through the channel's own scale.
"""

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


def decode(raw, fmt, factor=None):
    """The samples in `raw` (bytes of `fmt.length`-byte words) as float64: codes shifted, masked
    to `fmt.bits` and sign-extended, then times `factor` when one is given."""
    kind = "%s%s%d" % (">" if fmt.big_endian else "<", "i" if fmt.signed else "u", fmt.length)
    codes = np.frombuffer(raw, dtype=kind).astype(np.int64)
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
