"""The one amplitude spectrum of the tools, and the dominant component found on it."""

import functools

import numpy as np


@functools.lru_cache(maxsize=8)
def _hann(n):
    window = np.hanning(n) if n > 1 else np.ones(1)
    return window, 2 / window.sum()


def amplitude_spectrum(values):
    """Single-sided amplitude spectrum along the last axis (one record or a row per channel),
    mean removed, with a Hann window scaled so that a sine of amplitude A peaks at A. Rows are
    taken one at a time, so the transform's float64 copies are those of one row."""
    values = np.asarray(values)
    if values.ndim > 1:
        rows = values.reshape(-1, values.shape[-1])
        out = np.empty((rows.shape[0], values.shape[-1] // 2 + 1))
        for row, into in zip(rows, out):
            into[:] = amplitude_spectrum(row)
        return out.reshape(values.shape[:-1] + out.shape[-1:])
    window, scale = _hann(values.shape[-1])
    centred = values.astype(np.float64)
    centred -= centred.mean()
    centred *= window
    return np.abs(np.fft.rfft(centred)) * scale


def spectrum_frequencies(n, rate):
    """The frequency of each bin of the spectrum of `n` samples taken at `rate` hertz."""
    return np.fft.rfftfreq(n, 1 / rate)


def spectral_peak(row):
    """The largest bin past DC, in fractional bins, refined from its greater neighbour by the Hann
    window's own peak shape (exact for a lone sine), and the amplitude of the sine there; (None,
    0) when there is none."""
    if len(row) < 3:
        return None, 0.0
    k = int(np.argmax(row[1:])) + 1
    if not row[k] > 0:
        return None, 0.0
    if k == len(row) - 1:
        return float(k), float(row[k])
    left, right = row[k - 1], row[k + 1]
    ratio = max(left, right) / row[k]
    delta = (2 * ratio - 1) / (ratio + 1)
    # The window's response delta bins off its centre: sinc(delta) / (1 - delta^2).
    response = np.sinc(delta) / (1 - delta * delta) if delta < 1 else 0.5
    return k + (delta if right > left else -delta), float(row[k] / response)


class Averaged:
    """The spectrum of a long record averaged down to at most `most` points, so its bins are
    finer than a short record's: `amp` (a row per channel), `df` (Hz a bin), `top` (the highest
    frequency it serves, below the averaging's own roll-off) and `factor` (samples of the
    stream in each averaged point). `pre`: the record's points are already means of that many
    samples (taken at `rate`)."""

    def __init__(self, record, rate, most=1 << 14, pre=1):
        factor = -(-record.shape[-1] // most)
        self.n = record.shape[-1] // factor * factor  # points of the record used
        averaged = record[:, record.shape[-1] - self.n:].reshape(record.shape[0], -1, factor).mean(axis=2)
        self.amp = amplitude_spectrum(averaged)
        self.rate = rate
        self.factor = pre * factor
        self.samples = self.n * pre  # samples of the stream the record spans
        self.df = rate / self.samples
        self.top = 0.4 * rate / self.factor

    def corrected(self, freq, size):
        """An amplitude read on this spectrum at `freq`, corrected for the averaging's roll-off."""
        if self.factor == 1:
            return size
        x = np.pi * freq / self.rate
        return size * self.factor * np.sin(x) / np.sin(self.factor * x)


def dominant_components(amp, spec_n, rate, record=None, most=1 << 14, pre=1, fine=None):
    """Each row's dominant frequency and its amplitude, as (hertz, amplitude) or (None, 0), from
    `amp`, the spectra of the newest `spec_n` samples. A slow signal at a high rate spans few
    periods of that record, so a peak low in it is found again on a longer record (`fine`, an
    Averaged, or one made of `record`, a longer record of the newest samples, one row per
    channel, each point the mean of `pre` samples), averaged down to at most `most` points so
    its bins are finer; the amplitude is corrected for the averaging."""
    if fine is None and record is not None:
        fine = Averaged(record, rate, most, pre)
    if fine is not None and fine.samples <= spec_n:
        fine = None
    out = []
    for i, row in enumerate(amp):
        k, size = spectral_peak(row)
        if k is None:
            out.append((None, 0.0))
            continue
        freq = k * rate / spec_n
        if fine is not None and freq < fine.top:
            kf, size_f = spectral_peak(fine.amp[i])
            if kf is not None:
                freq = kf * fine.df
                size = fine.corrected(freq, size_f)
        out.append((freq, size))
    return out
