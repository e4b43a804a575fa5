"""Peak memory and time of training the BPE tokenizer on large text: the lines held by
Python (train_documents) against the files streamed by the engine (train_files).

Usage: python3 bench/bench_tokenizer_training.py FILE... [--vocab-size 8000] [--min-frequency 2]

Each way runs in a fresh child process, which reports its training time and its peak
resident memory (the interpreter included); both must learn the same rules, and the
script says so. Build a corpus of real text first, for example the *.py files under
/usr/lib/python3* concatenated (bench/bench_corpus.py describes one such corpus).
Run it with PYTHONPATH pointing at the built module (or with the package installed).
"""

import argparse
import hashlib
import json
import os
import resource
import subprocess
import sys
import tempfile
import time


def child(args):
    import _zazeduru as z
    config = z.BPETokenizerConfig()
    config.vocab_size = args.vocab_size
    config.min_frequency = args.min_frequency
    tokenizer = z.BPETokenizer(config)
    started = time.perf_counter()
    if args.child == "documents":
        documents = []
        for path in args.files:
            with open(path, encoding="utf-8", newline="") as handle:
                text = handle.read().lstrip("\ufeff").replace("\r\n", "\n").replace("\r", "\n")
            lines = text.split("\n")
            documents += [line + "\n" for line in lines[:-1]] + ([lines[-1]] if lines[-1] else [])
            del text, lines
        tokenizer.train_documents(documents)
    else:
        tokenizer.train_files(args.files)
    seconds = time.perf_counter() - started
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "tok")
        tokenizer.save(path)
        with open(path, "rb") as rules, open(path + ".vocab", "rb") as vocabulary:
            digest = hashlib.sha256(rules.read().split(b"\n", 2)[2] + vocabulary.read()).hexdigest()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"seconds": seconds, "peak": peak, "merges": tokenizer.merge_count(), "digest": digest}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="+")
    parser.add_argument("--vocab-size", type=int, default=8000)
    parser.add_argument("--min-frequency", type=int, default=2)
    parser.add_argument("--child", choices=["documents", "files"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    size = sum(os.path.getsize(path) for path in args.files)
    print(f"text: {size / 1e6:.1f} MB in {len(args.files)} file(s), vocabulary {args.vocab_size}, "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"{'way':<42} {'seconds':>8} {'peak RSS MB':>12} {'merges':>7}")
    results = {}
    for way, label in (("documents", "train_documents (lines held by Python)"),
                       ("files", "train_files (streamed by the engine)")):
        command = [sys.executable, __file__, *args.files, "--vocab-size", str(args.vocab_size),
                   "--min-frequency", str(args.min_frequency), "--child", way]
        out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
        result = json.loads(out.strip().splitlines()[-1])
        results[way] = result
        print(f"{label:<42} {result['seconds']:>8.1f} {result['peak'] / 1e6:>12.0f} {result['merges']:>7}")
    same = results["documents"]["digest"] == results["files"]["digest"]
    print("same rules and vocabulary" if same else "THE TWO WAYS LEARNED DIFFERENT RULES")
    if not same:
        sys.exit(1)


if __name__ == "__main__":
    main()
