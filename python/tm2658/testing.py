"""A simulated tm2658 unit for a user's own tests: a plain context manager and a pytest fixture.

    from tm2658.testing import simulated_unit

    with simulated_unit(channels=4, time_scale=10) as unit:
        unit.control.set_signal("AIN1", "sine", frequency=50, amplitude=1.5)
        ...  # the program under test reaches the unit at unit.uri

Each unit is a `tm2658-unit` daemon of its own on a free loopback port, with a temporary unit
root; it is stopped and its root removed when the block ends, however it ends (a failed
assertion, an exception, Ctrl-C). A daemon whose test process dies outright is ended by the
kernel (it gets SIGTERM when its parent goes), and stops as it does on any SIGTERM: streams
stopped, file trees unmounted.

The daemon: the `binary` given, else $TM2658_UNIT, else `build/release/tm2658-unit` of the
checkout this package lies in, else `tm2658-unit` on PATH.

With pytest, `unit = unit_fixture(channels=4)` in a test file makes a fixture `unit` of those
options; or name this module as a plugin (`pytest_plugins = ["tm2658.testing"]` in the top
conftest.py) and take its `tm2658_unit` fixture, whose options a test gives with
`@pytest.mark.tm2658(...)`.
"""

import contextlib
import ctypes
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

from . import CONTROL, DEVICE

ENV_BINARY = "TM2658_UNIT"
CHECKOUT_BINARY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "release",
                               "tm2658-unit")
START_TIMEOUT_S = 60  # a guard: a sanitizer build boots within it


class UnitError(RuntimeError):
    """The daemon could not be found or did not start, or the unit refused a control write."""


def find_daemon(binary=None):
    """The path of the tm2658-unit to run (see the module's text for where it is looked for)."""
    if binary:
        found = shutil.which(binary) if os.sep not in binary else binary
        if not found or not os.access(found, os.X_OK):
            raise UnitError("no tm2658-unit at %s" % binary)
        return os.path.abspath(found)
    if os.environ.get(ENV_BINARY):
        return find_daemon(os.environ[ENV_BINARY])
    if os.access(CHECKOUT_BINARY, os.X_OK):
        return os.path.abspath(CHECKOUT_BINARY)
    found = shutil.which("tm2658-unit")
    if not found:
        raise UnitError("tm2658-unit not found: build it (build/release/tm2658-unit), put it on PATH, "
                        "or name it in $%s" % ENV_BINARY)
    return found


def _end_with_parent():
    """In the daemon, before it runs: SIGTERM when the process that started it ends, so that not
    even a test run killed outright leaves a daemon behind."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Control:
    """The simulated hardware of one unit, through its control device (tm2658_sim): each method
    writes the attributes the README's control-device table names."""

    def __init__(self, uri, root):
        import iio

        self.uri = uri
        self.root = root
        self.signals = os.path.join(root, "signals")
        self.ctx = iio.Context(uri)
        self.panel = self.ctx.find_device(CONTROL)
        if self.panel is None:
            raise UnitError("%s has no control device %s" % (uri, CONTROL))

    def _channel(self, channel):
        chan = self.panel.find_channel(channel)
        if chan is None:
            names = ", ".join(c.name or c.id for c in self.panel.channels)
            raise UnitError("the unit has no analog input %r (its inputs: %s)" % (channel, names))
        return chan

    def _write(self, attrs, name, value):
        try:
            attrs[name].value = str(value)
        except OSError as e:
            raise UnitError("%s %s: %s" % (name, value, os.strerror(e.errno) if e.errno else e)) from e

    def set_signal(self, channel, kind, amplitude=None, offset=None, frequency=None, noise=None):
        """The signal on an analog input (AIN1 or voltage0): `kind` dc, sine, square or noise, and
        those of its amplitude (V), offset (V), frequency (Hz) and noise (V) that are given."""
        chan = self._channel(channel)
        self._write(chan.attrs, "kind", kind)
        for name, value in (("amplitude", amplitude), ("offset", offset), ("frequency", frequency),
                            ("noise", noise)):
            if value is not None:
                self._write(chan.attrs, name, value)

    def add_recording(self, path, name=None):
        """Copies a recording (CSV, .npy or WAV) into the unit root's signals/; its name there."""
        name = name or os.path.basename(path)
        os.makedirs(self.signals, exist_ok=True)
        shutil.copyfile(path, os.path.join(self.signals, name))
        return name

    def play(self, channel, name, column=None, loop=None, scale=None):
        """Plays recording `name` of signals/ (its `column`: a header name or a data column's number)
        on an analog input; `loop` False holds its last sample, `scale` is volts per file unit.
        A refusal raises UnitError with the unit's reason (file_error)."""
        chan = self._channel(channel)
        if loop is not None:
            self._write(chan.attrs, "file_loop", 1 if loop else 0)
        if scale is not None:
            self._write(chan.attrs, "file_scale", scale)
        value = name if column is None else "%s:%s" % (name, column)
        try:
            chan.attrs["file"].value = value
        except OSError as e:
            why = chan.attrs["file_error"].value.strip()
            raise UnitError("file %s: %s" % (value, why or os.strerror(e.errno))) from e

    def chip_fault(self, chip, presence=None, crc_corruption=None, transfer_error=None, read_script=None):
        """A fault of ADC chip 1 or 2: its `presence` (present, absent_zeros, absent_ones), the
        probability of a damaged reply CRC, `transfer_error` ("ERRNO [COUNT]", 0 clears) or a
        `read_script` ("REG V1 V2 ...", "clear")."""
        for name, value in (("presence", presence), ("crc_corruption", crc_corruption),
                            ("transfer_error", transfer_error), ("read_script", read_script)):
            if value is not None:
                self._write(self.panel.attrs, "adc%d_%s" % (chip, name), value)

    def clear_chip_faults(self, chip):
        self.chip_fault(chip, presence="present", crc_corruption=0, transfer_error=0, read_script="clear")

    def attr(self, name, value=None):
        """A device attribute of the control device: written when `value` is given; its text."""
        if value is not None:
            self._write(self.panel.attrs, name, value)
        return self.panel.attrs[name].value

    def journal(self):
        """The commands the driver ran, oldest first, one "SECONDS ARGV -> RESULT" line each."""
        return [line for line in self.panel.attrs["journal"].value.splitlines() if line]

    def clear_journal(self):
        self._write(self.panel.attrs, "journal", "clear")


class SimulatedUnit:
    """A running daemon: `uri` (and `uris`, one per unit of a fleet), `root` (`roots`), the
    `control` of the first unit and `controls` of each, and the daemon's `process`."""

    def __init__(self, process, uris, root, roots):
        self.process = process
        self.uris = uris
        self.uri = uris[0]
        self.root = root
        self.roots = roots
        self.controls = [Control(u, r) for u, r in zip(uris, roots)]
        self.control = self.controls[0]

    def attr(self, name, value=None, channel=None):
        """An attribute of the driver's device (tm2658_adc), of `channel` when one is named:
        written when `value` is given; its text."""
        import iio

        ctx = iio.Context(self.uri)  # held while its device is in use
        dev = ctx.find_device(DEVICE)
        attrs = dev.attrs if channel is None else dev.find_channel(channel).attrs
        if value is not None:
            attrs[name].value = str(value)
        return attrs[name].value

    def stderr(self):
        """What the daemon has said on its standard error so far."""
        self._stderr.flush()
        with open(self._stderr.name, errors="replace") as f:
            return f.read()


def _read_line(proc, pending, deadline):
    while b"\n" not in pending:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
            return None, pending
        chunk = os.read(proc.stdout.fileno(), 256)
        if not chunk:
            return None, pending
        pending += chunk
    line, _, pending = pending.partition(b"\n")
    return line.decode(errors="replace").strip(), pending


def _stop(proc, timeout=60):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    proc.stdout.close()


@contextlib.contextmanager
def simulated_unit(binary=None, channels=8, time_scale=None, units=1, options=(), startup_timeout=START_TIMEOUT_S):
    """Boots a simulated unit, yields its SimulatedUnit, and stops it when the block ends.

    `channels` 4 or 8 (or one per unit: "8,4"), `time_scale` how many times faster than real time
    the unit's clock runs, `units` how many units the daemon boots (consecutive ports),
    `options` more of the daemon's options (e.g. ["--mount", DIR]). The unit root is a new
    temporary directory (each unit of a fleet in unitK/ of it), removed afterwards."""
    path = find_daemon(binary)
    top = tempfile.mkdtemp(prefix="tm2658-unit-")
    root = os.path.join(top, "root")
    args = [path, "--root", root, "--listen", "127.0.0.1:0", "--channels", str(channels), "--quiet"]
    if time_scale is not None:
        args += ["--time-scale", str(time_scale)]
    if units != 1:
        args += ["--units", str(units)]
    args += [str(o) for o in options]
    proc = None
    stderr = tempfile.NamedTemporaryFile(prefix="stderr-", dir=top, delete=False)
    try:
        # A session of its own: a Ctrl-C at the terminal reaches the test run, whose cleanup
        # below stops the daemon, rather than both at once.
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=stderr, stdin=subprocess.DEVNULL,
                                start_new_session=True, preexec_fn=_end_with_parent)
        deadline = time.monotonic() + startup_timeout
        pending = b""
        uris = []
        while len(uris) < units:
            line, pending = _read_line(proc, pending, deadline)
            if line is None or not line.startswith("listening on "):
                proc.kill()
                proc.wait()
                stderr.flush()
                with open(stderr.name, errors="replace") as f:
                    said = f.read().strip()
                raise UnitError("%s did not start: %s" % (path, said or line or "no answer within %g s"
                                                         % startup_timeout))
            uris.append("ip:" + line.split()[-1])
        roots = [root] if units == 1 else [os.path.join(root, "unit%d" % (k + 1)) for k in range(units)]
        unit = SimulatedUnit(proc, uris, root, roots)
        unit._stderr = stderr
        yield unit
    finally:
        # Interrupts are held off until the daemon is stopped and its root removed.
        held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        try:
            if proc is not None:
                _stop(proc)
            stderr.close()
            shutil.rmtree(top, ignore_errors=True)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)


def unit_fixture(scope="function", **options):
    """A pytest fixture of a simulated unit with these options (those of `simulated_unit`), one
    for each test (or each module, class or session, by `scope`), yielding its SimulatedUnit:

        unit = unit_fixture(channels=4, time_scale=10)

        def test_something(unit): ...
    """
    import pytest

    @pytest.fixture(scope=scope)
    def fixture():
        with simulated_unit(**options) as unit:
            yield unit

    return fixture


try:
    import pytest
except ImportError:  # the context manager works without pytest
    pytest = None

if pytest is not None:
    # As a plugin (pytest_plugins = ["tm2658.testing"] in the top conftest.py): the fixture
    # tm2658_unit, its options from the test's @pytest.mark.tm2658(...).

    def pytest_configure(config):
        config.addinivalue_line("markers", "tm2658(**options): options of the test's simulated unit "
                                "(channels, time_scale, units, options, binary)")

    @pytest.fixture
    def tm2658_unit(request):
        """A simulated unit of the test's own (SimulatedUnit), stopped after it."""
        marker = request.node.get_closest_marker("tm2658")
        with simulated_unit(**(marker.kwargs if marker else {})) as unit:
            yield unit


__all__ = ["simulated_unit", "unit_fixture", "SimulatedUnit", "Control", "UnitError", "find_daemon"]
