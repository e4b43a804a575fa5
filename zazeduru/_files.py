"""Files of the command line: reading the user's texts, and writing results so that an
interrupted run never leaves a half-written file under a final name."""

import contextlib
import hashlib
import json
import os


class CLIError(Exception):
    """A failure to report to the user as one line on stderr, without a traceback."""


def describe_os_error(path, error):
    reason = error.strerror or str(error)
    return f"{path}: {reason}"


def read_text_file(path):
    """The text of a UTF-8 file with newlines normalised to LF and a leading BOM dropped."""
    try:
        with open(path, "rb") as handle:
            data = handle.read()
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
    probe = os.path.join(path, f".write-test-{os.getpid()}")
    try:
        with open(probe, "wb"):
            pass
        os.remove(probe)
    except OSError as error:
        raise CLIError(f"cannot write into {describe_os_error(path, error)}") from None


def _temporary_name(path):
    directory, name = os.path.split(path)
    return os.path.join(directory, f".{name}.tmp-{os.getpid()}")


def _fsync_file(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def save_atomically(path, save):
    """Calls save(temporary_path), then renames the finished file over path.

    The native writers truncate and write in place; going through a temporary file keeps
    the previous version intact if the process dies or the disk fills up meanwhile."""
    temporary = _temporary_name(path)
    try:
        save(temporary)
        _fsync_file(temporary)
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(temporary)
        raise


def file_record(path):
    """The size and SHA-256 of a file, as the run records them for its weights and checkpoints."""
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
            size += len(block)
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
    expected = max(r.get("bytes", 0) for r in records)
    if actual["bytes"] < expected and all(r.get("bytes") != actual["bytes"] for r in records):
        raise CLIError(f"{path} is truncated ({actual['bytes']:,} of {expected:,} bytes)")
    raise CLIError(f"{path} is damaged (checksum mismatch)")


def write_json(path, value):
    def save(temporary):
        with open(temporary, "w", encoding="utf-8") as handle:
            json.dump(value, handle, indent=2, sort_keys=True)
            handle.write("\n")
    save_atomically(path, save)


def read_json(path, what):
    try:
        with open(path, "r", encoding="utf-8") as handle:
            value = json.load(handle)
    except FileNotFoundError:
        raise CLIError(f"{path}: no such file ({what})") from None
    except (OSError, UnicodeDecodeError, ValueError) as error:
        raise CLIError(f"{path} is damaged ({what}): {error}") from None
    if not isinstance(value, dict):
        raise CLIError(f"{path} is damaged ({what}): not a JSON object")
    return value


@contextlib.contextmanager
def working_directory(path):
    """Runs a block with path as the current directory.

    A tokenizer file records its vocabulary file by the path given when saving, and a load
    opens that path relative to the current directory; saving and loading from inside the
    output directory keeps the recorded path relative, so the directory can be moved."""
    previous = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(previous)
