"""A program of your own and its test against a simulated unit: `mains_frequency` captures a
second of AIN1 and tells the frequency on it; the test plays a 50 Hz sine and checks it."""

import iio
import numpy as np
import pytest

from tm2658.testing import unit_fixture

# A unit of 4 inputs for each test, its clock 10 times as fast: its second takes a tenth of one.
unit = unit_fixture(channels=4, time_scale=10)


def mains_frequency(uri, seconds=1.0):
    """The program under test: the strongest frequency on AIN1 over `seconds` of the unit's time."""
    ctx = iio.Context(uri)  # kept while its devices are in use
    adc = ctx.find_device("tm2658_adc")
    rate = float(adc.attrs["SamplingFrequency"].value)
    ain1 = adc.find_channel("AIN1")
    ain1.enabled = True
    buf = iio.Buffer(adc, int(rate * seconds))
    buf.refill()
    codes = np.frombuffer(ain1.read(buf), dtype="<i4")
    del buf
    spectrum = np.abs(np.fft.rfft((codes - codes.mean()) * np.hanning(len(codes))))
    return np.argmax(spectrum) * rate / len(codes)


def test_a_50_hz_sine_reads_as_50_hz(unit):
    unit.control.set_signal("AIN1", "sine", frequency=50, amplitude=2, noise=0.01)
    unit.attr("SamplingFrequency", "1000")
    assert mains_frequency(unit.uri) == pytest.approx(50, abs=1)
