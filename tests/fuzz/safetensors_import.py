"""A fuzz loop for the safetensors import (zazeduru.export): mutates a small valid file
(flipped, inserted and removed bytes, cut ends, edited header numbers) and requires every
load to end in the model or in ExportError, never in another exception or a crash.

    python tests/fuzz/safetensors_import.py [ITERATIONS] [SEED]

The sanitizer stage (scripts/sanitize.sh) runs it with the sanitizer runtime loaded;
tests/python/test_hostile_inputs.py runs a short loop."""

import os
import random
import re
import struct
import sys
import tempfile


def _seed_file(directory):
    import _zazeduru as z
    from zazeduru import export
    path = os.path.join(directory, "seed.safetensors")
    export.export_safetensors(z.LanguageModel(12, 6, 4, 2, 8, 1, True), path)
    with open(path, "rb") as handle:
        return handle.read()


def _mutate(data, rng):
    data = bytearray(data)
    length = struct.unpack_from("<Q", data)[0]
    choice = rng.randrange(6)
    if choice == 0:  # flip bytes anywhere
        for _ in range(rng.randint(1, 8)):
            data[rng.randrange(len(data))] = rng.randrange(256)
    elif choice == 1:  # cut the file
        del data[rng.randrange(len(data)):]
    elif choice == 2:  # insert or remove bytes
        at = rng.randrange(len(data))
        if rng.random() < 0.5:
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
        else:
            del data[at:at + rng.randint(1, 16)]
    elif choice == 3:  # a new header length
        struct.pack_into("<Q", data, 0, rng.choice([0, 1, length - 1, length + 1, 2**63, 2**64 - 1,
                                                    rng.randrange(2**64)]))
    else:  # replace a number in the header text
        header = data[8:8 + length].decode("utf-8", "replace")
        numbers = list(re.finditer(r"\d+", header))
        if numbers:
            match = rng.choice(numbers)
            value = rng.choice(["0", "-1", "1e400", str(2**64 + 1), str(2**63), "99999999",
                                str(int(match.group()) + rng.choice([-1, 1]))])
            header = header[:match.start()] + value + header[match.end():]
            text = header.encode()
            data = bytearray(struct.pack("<Q", len(text)) + text + bytes(data[8 + length:]))
    return bytes(data)


def fuzz(directory, iterations=1000, seed=0):
    """Runs the loop; returns the number of loads done. Raises on any unexpected outcome."""
    from zazeduru import export
    directory = os.fspath(directory)
    good = _seed_file(directory)
    rng = random.Random(seed)
    path = os.path.join(directory, "case.safetensors")
    for _ in range(iterations):
        case = _mutate(good, rng)
        with open(path, "wb") as handle:
            handle.write(case)
        try:
            export.load_safetensors(path)
        except export.ExportError:
            pass
        except Exception as error:  # noqa: BLE001 - this is what the loop looks for
            with open(os.path.join(directory, "failing.safetensors"), "wb") as handle:
                handle.write(case)
            raise AssertionError(f"{type(error).__name__}: {error} "
                                 f"(input kept in {directory}/failing.safetensors)") from error
    return iterations


if __name__ == "__main__":
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    with tempfile.TemporaryDirectory(prefix="zazeduru-fuzz-") as scratch:
        print(f"safetensors import: {fuzz(scratch, count, seed)} mutated files, all refused "
              "cleanly or loaded")
