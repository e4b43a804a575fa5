"""Progress reporting on stderr: a one-line bar redrawn in place on a terminal, plain
lines at a steady pace otherwise (logs, pipes, CI)."""

import shutil
import sys
import time


def format_duration(seconds):
    seconds = int(round(seconds))
    hours, rest = divmod(seconds, 3600)
    minutes, seconds = divmod(rest, 60)
    if hours:
        return f"{hours}:{minutes:02d}:{seconds:02d}"
    return f"{minutes}:{seconds:02d}"


def format_count(value):
    return f"{value:,.0f}"


class Progress:
    def __init__(self, stream=None, interactive=None, line_interval=5.0):
        self.stream = stream if stream is not None else sys.stderr
        if interactive is None:
            isatty = getattr(self.stream, "isatty", None)
            interactive = bool(isatty and isatty())
        self.interactive = interactive
        self.line_interval = line_interval
        self._status_shown = False
        self._last_line = float("-inf")
        # Set once the run is stopping: from then on a reader that went away (the pipe to
        # 'tee' closed by the same Ctrl-C) must not cost the stop checkpoint, so writes to
        # a broken pipe are dropped instead of raised.
        self.stopping = False

    def _guarded(self, write):
        try:
            write()
        except BrokenPipeError:
            if not self.stopping:
                raise

    def log(self, text):
        """A line that stays (ends any status line being redrawn)."""
        def write():
            self._end_status()
            print(text, file=self.stream, flush=True)
        self._guarded(write)
        self._last_line = time.monotonic()

    def status(self, text, fraction=None, label="", urgent=False):
        """A passing state: redrawn in place on a terminal, else printed every few seconds
        (at once when urgent, such as the first step after a slow start).
        With a fraction, a terminal shows a bar between label and text."""
        if self.interactive:
            bar = f"{self._bar(fraction)} " if fraction is not None else ""
            line = f"{label} {bar}{text}" if label else f"{bar}{text}"

            def redraw():
                self.stream.write("\r" + line[:self._width()].ljust(self._width()))
                self.stream.flush()
            self._guarded(redraw)
            self._status_shown = True
            return
        now = time.monotonic()
        if urgent or now - self._last_line >= self.line_interval:
            done = f" ({fraction * 100:.0f}%)" if fraction is not None else ""
            self._guarded(lambda: print(" ".join(part for part in (label, text) if part) + done,
                                        file=self.stream, flush=True))
            self._last_line = now

    @staticmethod
    def _width():
        return max(20, shutil.get_terminal_size((100, 20)).columns - 1)

    @staticmethod
    def _bar(fraction, width=24):
        fraction = min(max(fraction, 0.0), 1.0)
        filled = int(fraction * width)
        arrow = ">" if filled < width else ""
        return "[" + ("=" * filled + arrow).ljust(width) + f"] {fraction * 100:3.0f}%"

    def _end_status(self):
        # The status line is wiped, so the lasting line takes its place.
        if self._status_shown:
            self.stream.write("\r" + " " * self._width() + "\r")
            self.stream.flush()
            self._status_shown = False


def format_bytes(count):
    for unit in ("bytes", "KB", "MB", "GB"):
        if count < 1000 or unit == "GB":
            return f"{count:.0f} {unit}" if unit == "bytes" else f"{count:.1f} {unit}"
        count /= 1000


class Throughput:
    """The status line of a long pass over data of known size: done of total, the rate so
    far and the time left at that rate. Amounts are bytes, or counts of `unit` when given
    (for example "merges")."""

    def __init__(self, progress, label, total, clock=time.monotonic, unit=None):
        self.progress, self.label, self.total, self.clock = progress, label, total, clock
        self.unit = unit
        self.started = clock()
        self.first = True

    def update(self, done):
        seconds = self.clock() - self.started
        rate = done / seconds if seconds > 0 else 0.0
        left = (self.total - done) / rate if rate > 0 and self.total > done else 0.0
        fraction = min(1.0, done / self.total) if self.total else None
        if self.unit is None:
            amounts = f"{format_bytes(done)} of {format_bytes(self.total)}  {format_bytes(rate)}/s"
        else:
            amounts = (f"{format_count(done)} of {format_count(self.total)} {self.unit}  "
                       f"{format_count(rate)} {self.unit}/s")
        self.progress.status(f"{amounts}  eta {format_duration(left)}",
                             fraction, label=self.label, urgent=self.first)
        self.first = False
