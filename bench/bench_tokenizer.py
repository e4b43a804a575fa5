"""Times BPE training, encoding and decoding on about 1 MB of real English text.

Usage: python3 bench/bench_tokenizer.py [CORPUS.txt] [--megabytes 1.0] [--vocab-size 4000]

Without a path the script looks for text already on the machine: the King James Bible
of Debian's bible-kjv package (through its `bible` program), the fortune cookie files
of the fortunes packages, the licence and copyright texts under /usr/share, then the
smaller corpus bundled with the package (zazeduru/data/kjv_selections.txt).
Run it with PYTHONPATH pointing at the built module (or with the package installed).
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import time

import _zazeduru as z


def from_bible():
    if shutil.which("bible") is None:
        return None
    try:
        out = subprocess.run(["bible", "Gen1:1-Rev22:21"], capture_output=True, check=True, timeout=60).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    lines = []
    for line in out.decode("utf-8", "replace").splitlines():
        if not line.strip() or re.match(r"^\S.* \d+$", line):  # blank lines and chapter titles
            continue
        lines.append(re.sub(r"^\s*\d+ ", "", line))  # verse numbers
    return "King James Bible (bible-kjv)", "\n".join(lines) + "\n"


def read_texts(paths):
    parts = []
    for path in paths:
        try:
            with open(path, "rb") as stream:
                text = stream.read().decode("utf-8")
        except (OSError, UnicodeDecodeError):
            continue
        parts.append(text)
    return "".join(parts)


def from_fortunes():
    paths = sorted(p for p in glob.glob("/usr/share/games/fortunes/*") if os.path.isfile(p) and not p.endswith(".dat"))
    text = read_texts(paths)
    return ("fortune cookie files", text) if text else None


def from_documentation():
    paths = sorted(glob.glob("/usr/share/common-licenses/*")) + sorted(glob.glob("/usr/share/doc/*/copyright"))
    text = read_texts(p for p in paths if os.path.isfile(p))
    return ("licence and copyright texts under /usr/share", text) if text else None


def from_bundled():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "zazeduru", "data", "kjv_selections.txt")
    text = read_texts([path])
    return ("bundled KJV selections", text) if text else None


def find_corpus(path, wanted):
    if path is not None:
        with open(path, "rb") as stream:
            return path, stream.read().decode("utf-8")
    largest = None
    for source in (from_bible, from_fortunes, from_documentation, from_bundled):
        found = source()
        if found is None:
            continue
        if len(found[1].encode("utf-8")) >= wanted:
            return found
        if largest is None or len(found[1]) > len(largest[1]):
            largest = found
    if largest is not None:
        print("note: no corpus of the requested size; using the largest one found", file=sys.stderr)
        return largest
    sys.exit(
        "No English corpus found on this machine.\n"
        "Pass a UTF-8 text file as the first argument, or install one, for example:\n"
        "    apt-get install bible-kjv    (the King James Bible, about 4 MB)\n"
        "    apt-get install fortunes     (fortune cookie files)"
    )


def cut_to(text, wanted):
    """The longest prefix of whole lines holding at most `wanted` bytes."""
    data = text.encode("utf-8")
    if len(data) <= wanted:
        return text
    end = data.rfind(b"\n", 0, wanted)
    return data[: end + 1 if end > 0 else wanted].decode("utf-8", "ignore")


def timed(function, *args):
    start = time.perf_counter()
    result = function(*args)
    return result, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("corpus", nargs="?", help="UTF-8 text file (default: look for one)")
    parser.add_argument("--megabytes", type=float, default=1.0)
    parser.add_argument("--vocab-size", type=int, default=4000)
    parser.add_argument("--min-frequency", type=int, default=2)
    args = parser.parse_args()

    wanted = int(args.megabytes * 1e6)
    source, text = find_corpus(args.corpus, wanted)
    text = cut_to(text, wanted)
    size_mb = len(text.encode("utf-8")) / 1e6
    print("corpus: {} ({:.3f} MB, {} characters)".format(source, size_mb, len(text)))

    config = z.BPETokenizerConfig()
    config.vocab_size = args.vocab_size
    config.min_frequency = args.min_frequency
    print("{:<38} {:>10} {:>10}".format("step", "seconds", "MB/s"))

    def row(name, seconds):
        print("{:<38} {:>10.3f} {:>10.2f}".format(name, seconds, size_mb / seconds if seconds > 0 else float("inf")))

    lines = text.splitlines(keepends=True)
    per_line = z.BPETokenizer(config)
    _, seconds = timed(per_line.train_documents, lines)
    row("train, one document per line", seconds)

    tokenizer = z.BPETokenizer(config)
    _, seconds = timed(tokenizer.train, text)
    row("train, whole text as one document", seconds)
    print("  vocabulary {} entries, {} merges".format(tokenizer.vocab_size(), tokenizer.merge_count()))

    ids, seconds = timed(tokenizer.encode, text)
    row("encode whole text", seconds)
    print("  {} ids, {:.2f} characters per token".format(len(ids), len(text) / max(1, len(ids))))
    decoded, seconds = timed(tokenizer.decode, ids)
    row("decode", seconds)

    _, seconds = timed(lambda: [tokenizer.encode(line) for line in lines])
    row("encode line by line ({} calls)".format(len(lines)), seconds)

    if decoded != text:
        sys.exit("decode(encode(text)) differs from the text")
    print("decode(encode(text)) == text")


if __name__ == "__main__":
    main()
