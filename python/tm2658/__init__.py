"""Python side of the tm2658 unit: what the tools share, for programs of the unit's users too.

- `tm2658.decode`: a channel's samples as values (volts for analog inputs, counts otherwise);
- `tm2658.dsp`: the amplitude spectrum and its dominant component;
- `tm2658.scope`: the newest samples of a stream and what a display of them shows;
- `tm2658.frame`: the binary frame a display update travels in to the web page;
- `tm2658.capture`, `tm2658.webview`: the capture tool and the web front end;
- `tm2658.testing`: a simulated unit for a user's own tests (a pytest fixture, a context manager).

Only `tm2658.decode`, `tm2658.capture`, `tm2658.scope`'s stream and `tm2658.webview` need
python3-libiio; the pure parts take numpy alone.
"""

DEVICE = "tm2658_adc"  # the unit's driver device
CONTROL = "tm2658_sim"  # a simulated unit's control device

__all__ = ["DEVICE", "CONTROL"]
