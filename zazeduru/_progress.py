"""Progress reporting on stderr: a one-line bar redrawn in place on a terminal, plain
lines at a steady pace otherwise (logs, pipes, CI)."""

import os
import pickle
import select
import shutil
import signal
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

    def log(self, text):
        """A line that stays (ends any status line being redrawn)."""
        self._end_status()
        print(text, file=self.stream, flush=True)
        self._last_line = time.monotonic()

    def status(self, text, fraction=None, label=""):
        """A passing state: redrawn in place on a terminal, else printed every few seconds.
        With a fraction, a terminal shows a bar between label and text."""
        if self.interactive:
            bar = f"{self._bar(fraction)} " if fraction is not None else ""
            line = f"{label} {bar}{text}" if label else f"{bar}{text}"
            self.stream.write("\r" + line[:self._width()].ljust(self._width()))
            self.stream.flush()
            self._status_shown = True
            return
        now = time.monotonic()
        if now - self._last_line >= self.line_interval:
            done = f" ({fraction * 100:.0f}%)" if fraction is not None else ""
            print(f"{label} {text}{done}" if label else f"{text}{done}", file=self.stream,
                  flush=True)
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


def run_with_heartbeat(task, progress, label, interval=2.0):
    """Runs task() in a forked child while this process reports the time elapsed.

    Some native calls (training a tokenizer on a large text) run for a long time without
    returning to Python; the child does the work and writes its results to files, and the
    parent stays free to show that it is alive. The child's exception, if any, is raised
    here again with its type and message. Without fork the task runs in this process."""
    if not hasattr(os, "fork"):
        progress.log(f"{label}...")
        task()
        return
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # child
        os.close(read_end)
        status = 0
        try:
            task()
            payload = pickle.dumps(None)
        except BaseException as error:  # reported to the parent, which decides what to do
            try:
                payload = pickle.dumps(error)
            except Exception:
                payload = pickle.dumps(RuntimeError(str(error)))
            status = 1
        try:
            with os.fdopen(write_end, "wb") as out:
                out.write(payload)
        finally:
            os._exit(status)
    os.close(write_end)
    start = time.monotonic()
    chunks = []
    try:
        with os.fdopen(read_end, "rb") as incoming:
            while True:
                ready, _, _ = select.select([incoming], [], [], interval)
                if ready:
                    chunk = os.read(incoming.fileno(), 65536)
                    if not chunk:
                        break
                    chunks.append(chunk)
                else:
                    progress.status(f"{label}... {format_duration(time.monotonic() - start)}")
        _, wait_status = os.waitpid(pid, 0)
    except BaseException:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        raise
    if not chunks:
        raise RuntimeError(f"{label} failed: the worker process ended abnormally "
                           f"(status {wait_status})")
    result = pickle.loads(b"".join(chunks))
    if isinstance(result, BaseException):
        raise result
