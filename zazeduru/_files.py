"""Files of the command line: reading the user's texts, and writing results so that an
interrupted run never leaves a half-written file under a final name."""

import contextlib
import hashlib
import json
import os
import stat


class CLIError(Exception):
    """A failure to report to the user as one line on stderr, without a traceback."""


# Sizes above which a file is refused instead of read: a corpus file, a prompt, the run's
# JSON records and its metrics table. Each is far above what a real file of its kind holds
# and far below what would exhaust the memory of the machine reading it.
TEXT_LIMIT = 256 << 20
PROMPT_LIMIT = 16 << 20
JSON_LIMIT = 16 << 20
METRICS_LIMIT = 64 << 20


def describe_os_error(path, error):
    reason = error.strerror or str(error)
    return f"{path}: {reason}"


def _kind(mode):
    for test, name in ((stat.S_ISFIFO, "FIFO"), (stat.S_ISCHR, "character device"),
                       (stat.S_ISBLK, "block device"), (stat.S_ISSOCK, "socket"),
                       (stat.S_ISDIR, "directory")):
        if test(mode):
            return name
    return "special file"


class NotRegularFile(CLIError):
    pass


def open_regular(path, follow_links=True):
    """A binary reader of path, which must be a regular file.

    A FIFO would block the open or the read forever, a device never end; both are refused
    before any byte is read. The type is checked before opening (a device is never
    opened) and again on the descriptor, opened without blocking, so a path swapped for a
    FIFO in between is refused as well. FileNotFoundError, IsADirectoryError and other
    OSErrors reach the caller, which words them for the file at hand."""
    info = os.stat(path) if follow_links else os.lstat(path)
    if stat.S_ISDIR(info.st_mode):
        raise IsADirectoryError(21, "Is a directory", path)
    if not stat.S_ISREG(info.st_mode):
        raise NotRegularFile(f"{path} is not a regular file (it is a {_kind(info.st_mode)})")
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | getattr(os, "O_CLOEXEC", 0)
    if not follow_links:
        flags |= os.O_NOFOLLOW
    fd = os.open(path, flags)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise NotRegularFile(f"{path} is not a regular file (it is a {_kind(info.st_mode)})")
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def read_limited(path, limit, what="file"):
    """The bytes of the regular file path, refused when they exceed limit bytes."""
    with open_regular(path) as handle:
        size = os.fstat(handle.fileno()).st_size
        if size > limit:
            raise CLIError(f"{path} is too large for a {what} ({size:,} bytes; at most "
                           f"{limit:,})")
        # A file that grows while it is read (or reports no size) is still read no further
        # than the limit.
        data = handle.read(limit + 1)
    if len(data) > limit:
        raise CLIError(f"{path} is too large for a {what} (more than {limit:,} bytes)")
    return data


def read_text_file(path, limit=TEXT_LIMIT, what="text file"):
    """The text of a UTF-8 file with newlines normalised to LF and a leading BOM dropped."""
    if path == "":
        raise CLIError("'' is not a file name")
    try:
        data = read_limited(path, limit, what)
    except FileNotFoundError:
        raise CLIError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise CLIError(f"{path} is a directory, not a text file") from None
    except OSError as error:
        raise CLIError(describe_os_error(path, error)) from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        line = data.count(b"\n", 0, error.start) + 1
        byte = data[error.start]
        raise CLIError(
            f"{path} is not UTF-8 text (byte 0x{byte:02x} on line {line}, offset {error.start}); "
            "convert it to UTF-8 first") from None
    if text.startswith("\ufeff"):
        text = text[1:]
    text = text.replace("\r\n", "\n").replace("\r", "\n")
    if not text.strip():
        raise CLIError(f"{path} is empty")
    return text


def ensure_directory(path):
    """Creates the output directory (with its parents) and checks that files can be made in it."""
    try:
        os.makedirs(path, exist_ok=True)
    except FileExistsError:
        raise CLIError(f"{path} exists and is not a directory") from None
    except OSError as error:
        raise CLIError(f"cannot create output directory {describe_os_error(path, error)}") from None
    if not os.path.isdir(path):
        raise CLIError(f"{path} exists and is not a directory")
    probe = os.path.join(path, probe_name())
    try:
        with open(probe, "xb"):
            pass
        os.remove(probe)
    except OSError as error:
        raise CLIError(f"cannot write into {describe_os_error(path, error)}") from None


# Note [temporary names]
# The files the command line writes on the side carry a marker of their own and the
# writer's process id: ".NAME.zazeduru-tmp-PID" beside NAME, and the probe of a writable
# directory ".zazeduru-write-test-PID". A run recognises its leftovers by this exact
# pattern (see _training._is_run_file) and never by a looser likeness, so a user's
# ".notes.tmp-draft" is never taken for one.
TEMPORARY_MARKER = ".zazeduru-tmp-"


def probe_name(pid=None):
    return f".zazeduru-write-test-{os.getpid() if pid is None else pid}"


def _temporary_name(path):
    directory, name = os.path.split(path)
    return os.path.join(directory, f".{name}{TEMPORARY_MARKER}{os.getpid()}")


def _fsync_file(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def check_output(path, follow_links=False):
    """Refuses to write over anything but a regular file (or, with follow_links, a
    symbolic link to one): a FIFO or a device such as /dev/null would otherwise be
    replaced by a regular file. Returns the path to replace: path itself, or the file
    its link names when links are followed."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return path
    except OSError as error:
        raise CLIError(describe_os_error(path, error)) from None
    if stat.S_ISLNK(info.st_mode):
        if not follow_links:
            return path  # the link itself is replaced; nothing outside is written
        target = os.path.realpath(path)
        try:
            info = os.stat(target)
        except FileNotFoundError:
            return target
        except OSError as error:
            raise CLIError(describe_os_error(path, error)) from None
        path = target
    if not stat.S_ISREG(info.st_mode):
        raise CLIError(f"{path} exists and is not a regular file (it is a "
                       f"{_kind(info.st_mode)}); it is not replaced")
    return path


# Note [fault injection]
# Tests prove that a run killed at any commit step resumes to the bytes of an
# uninterrupted run. Killing by timing would hit steps at random and miss the narrow
# windows; instead, with ZAZEDURU_FAULT_AFTER=N in the environment, the process ends
# (os._exit, no clean-up, as a crash would) right after its Nth commit step: a rename of
# a finished file into place or an appended metrics row. "N:TEXT" counts only the steps
# whose description contains TEXT (such as a file name). Unset, it costs one comparison.
FAULT_VARIABLE = "ZAZEDURU_FAULT_AFTER"
FAULT_EXIT_STATUS = 86
_fault_count, _, _fault_text = os.environ.get(FAULT_VARIABLE, "").partition(":")
_fault_at = int(_fault_count) if _fault_count.isdigit() else 0
_commit_steps = 0


def commit_step(what):
    """Marks a step that makes a new version of a file visible (see Note [fault
    injection])."""
    global _commit_steps
    if not _fault_at or _fault_text not in what:
        return
    _commit_steps += 1
    if _commit_steps == _fault_at:
        os.write(2, f"\nfault injected after commit step {_commit_steps}: {what}\n".encode())
        os._exit(FAULT_EXIT_STATUS)


def save_atomically(path, save, follow_links=False):
    """Calls save(temporary_path), then renames the finished file over path.

    The native writers truncate and write in place; going through a temporary file keeps
    the previous version intact if the process dies or the disk fills up meanwhile. An
    existing path must be a regular file (see check_output); with follow_links a
    symbolic link is written through to its target, else the link itself is replaced."""
    path = check_output(path, follow_links)
    temporary = _temporary_name(path)
    try:
        save(temporary)
        _fsync_file(temporary)
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(temporary)
        raise
    commit_step(f"rename of {os.path.basename(temporary)}")


def file_record(path):
    """The size and SHA-256 of a file, as the run records them for its weights and checkpoints.

    Only a regular file is read, and no further than the size it had when opened: a name
    linked to /dev/zero would otherwise be hashed forever."""
    digest = hashlib.sha256()
    size = 0
    with open_regular(path) as handle:
        remaining = os.fstat(handle.fileno()).st_size
        while remaining > 0:
            block = handle.read(min(remaining, 1 << 20))
            if not block:
                break
            digest.update(block)
            size += len(block)
            remaining -= len(block)
    return {"bytes": size, "sha256": digest.hexdigest()}


def verify_file(path, records):
    """Checks a file against the records the run kept of it (any of them may match: a file
    replaced just before an interruption may still be the previous version).

    The engine's loaders cannot tell a flipped byte inside a tensor from a valid value, and
    report a short file by the field that happened to be cut; the record makes the cause
    plain."""
    records = [r for r in records if r]
    if not records:
        return
    try:
        actual = file_record(path)
    except FileNotFoundError:
        raise CLIError(f"{path}: no such file (the run recorded it)") from None
    except OSError as error:
        raise CLIError(describe_os_error(path, error)) from None
    if any(actual == r for r in records):
        return
    expected = max(r.get("bytes", 0) if isinstance(r.get("bytes"), int) else 0
                   for r in records)
    if actual["bytes"] < expected and all(r.get("bytes") != actual["bytes"] for r in records):
        raise CLIError(f"{path} is truncated ({actual['bytes']:,} of {expected:,} bytes)")
    raise CLIError(f"{path} is damaged (checksum mismatch)")


def open_for_append(path):
    """A text handle appending to path, a regular file of the run (created if missing).

    A symbolic link is refused rather than followed, so the run never appends to a file
    outside its directory; a FIFO or device is refused rather than blocked on."""
    flags = (os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK
             | os.O_NOCTTY | getattr(os, "O_CLOEXEC", 0))
    try:
        fd = os.open(path, flags, 0o666)
    except OSError as error:
        if os.path.islink(path):
            raise CLIError(f"{path} is a symbolic link; the run appends only to its own "
                           "regular file") from None
        raise CLIError(describe_os_error(path, error)) from None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise NotRegularFile(f"{path} is not a regular file (it is a "
                                 f"{_kind(info.st_mode)})")
        os.set_blocking(fd, True)
        return os.fdopen(fd, "a", newline="", encoding="utf-8")
    except BaseException:
        os.close(fd)
        raise


def write_json(path, value):
    def save(temporary):
        with open(temporary, "w", encoding="utf-8") as handle:
            json.dump(value, handle, indent=2, sort_keys=True)
            handle.write("\n")
    save_atomically(path, save)


def read_json(path, what):
    try:
        data = read_limited(path, JSON_LIMIT, what)
        value = json.loads(data.decode("utf-8"))
    except FileNotFoundError:
        raise CLIError(f"{path}: no such file ({what})") from None
    except NotRegularFile as error:
        raise CLIError(f"{error} ({what})") from None
    except (OSError, UnicodeDecodeError, ValueError, RecursionError) as error:
        raise CLIError(f"{path} is damaged ({what}): {error}") from None
    if not isinstance(value, dict):
        raise CLIError(f"{path} is damaged ({what}): not a JSON object")
    return value


@contextlib.contextmanager
def working_directory(path):
    """Runs a block with path as the current directory.

    A tokenizer file records its vocabulary file by the path given when saving; saving from
    inside the output directory keeps the recorded path relative, so the directory can be
    moved. (A run's tokenizer is loaded by path, see load_run_tokenizer.)"""
    previous = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(previous)
