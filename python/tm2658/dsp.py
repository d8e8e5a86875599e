"""The one amplitude spectrum of the tools, and the dominant component found on it."""

import numpy as np


def amplitude_spectrum(values):
    """Single-sided amplitude spectrum along the last axis (one record or a row per channel),
    mean removed, with a Hann window scaled so that a sine of amplitude A peaks at A."""
    values = np.asarray(values, dtype=np.float64)
    n = values.shape[-1]
    window = np.hanning(n) if n > 1 else np.ones(1)
    centred = values - values.mean(axis=-1, keepdims=True)
    return np.abs(np.fft.rfft(centred * window, axis=-1)) * (2 / window.sum())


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


def dominant_components(amp, spec_n, rate, record=None, most=1 << 14):
    """Each row's dominant frequency and its amplitude, as (hertz, amplitude) or (None, 0), from
    `amp`, the spectra of the newest `spec_n` samples. A slow signal at a high rate spans few
    periods of that record, so a peak low in it is found again in `record` (a longer record of
    the newest samples, one row per channel, when given), averaged down to at most `most`
    points so its bins are finer; the amplitude is corrected for the averaging."""
    fine = None
    factor = 1
    long_n = 0
    if record is not None:
        factor = -(-record.shape[-1] // most)
        long_n = record.shape[-1] // factor * factor
        if long_n > spec_n:
            averaged = record[:, record.shape[-1] - long_n:].reshape(amp.shape[0], -1, factor).mean(axis=2)
            fine = amplitude_spectrum(averaged)
    out = []
    for i, row in enumerate(amp):
        k, size = spectral_peak(row)
        if k is None:
            out.append((None, 0.0))
            continue
        freq = k * rate / spec_n
        if fine is not None and freq < 0.4 * rate / factor:
            kf, size_f = spectral_peak(fine[i])
            if kf is not None:
                freq = kf * rate / long_n
                x = np.pi * freq / rate
                size = size_f * factor * np.sin(x) / np.sin(factor * x) if factor > 1 else size_f
        out.append((freq, size))
    return out
