"""`train` at corpus scale: time from start to the first training step and peak resident
memory for 10, 100 and 200 MB of real text, and the same for a second start on the same
text (--resume, which reuses the token cache).

Usage: python3 bench/bench_data.py [--sizes 10 100 200] [--dir /work/data-bench]
                                   [--source DIR ...] [--repeats 3]

The corpora are Python sources (the *.py files under /usr/lib/python3*, or --source
directories) concatenated in shuffled orders, repeated until each size is reached, written
once into --dir (never into the repository). Each `train` runs in a child process with the
default model and options (but --train-options); the first progress line of step 1 on stderr marks the first
step, after which the child gets SIGINT (it stops after that step, with a checkpoint) and
its peak RSS is read from wait4. Medians of --repeats runs are printed, with the load
average before and after, since the machine may be shared. The reference row is the same
`train` on the 10 MB corpus: growth in memory and start time beyond it is what the text
costs. Encoding throughput beside the `tokenizers` package: bench/bench_corpus.py.
"""

import argparse
import glob
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

FIRST_STEP = re.compile(r"^epoch \d+/\d+ .*\bstep (\d+)\b")


def build_corpus(path, megabytes, roots):
    """Sources in a seeded order, repeated in new orders, until `megabytes` MB; one file."""
    if os.path.exists(path) and os.path.getsize(path) >= megabytes * 1e6:
        return
    files = sorted({f for root in roots for f in glob.glob(os.path.join(root, "**", "*.py"), recursive=True)})
    texts = []
    for name in files:
        try:
            with open(name, "rb") as handle:
                data = handle.read()
            data.decode("utf-8")
        except (OSError, UnicodeDecodeError):
            continue
        if data.strip():
            texts.append(data if data.endswith(b"\n") else data + b"\n")
    if not texts:
        sys.exit("no Python sources found; pass directories with --source")
    rng = random.Random(megabytes)
    written = 0
    with open(path + ".part", "wb") as out:
        while written < megabytes * 1e6:
            rng.shuffle(texts)
            for data in texts:
                out.write(data)
                written += len(data)
                if written >= megabytes * 1e6:
                    break
    os.replace(path + ".part", path)


def time_to_first_step(arguments, env):
    """(seconds to the first step's progress line, peak RSS bytes) of one `train` child."""
    started = time.monotonic()
    child = subprocess.Popen([sys.executable, "-m", "zazeduru", *arguments], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = None
    log = []
    for line in child.stderr:
        log.append(line)
        if seconds is None and FIRST_STEP.match(line):
            seconds = time.monotonic() - started
            child.send_signal(signal.SIGINT)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if seconds is None:
        sys.exit(f"train never reached a step (exit {child.returncode}):\n{''.join(log[-20:])}")
    return seconds, usage.ru_maxrss * 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="*", default=[10, 100, 200])
    parser.add_argument("--dir", default="/work/data-bench")
    parser.add_argument("--source", nargs="*", default=None)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=2)
    # The standard library's sources hold over a thousand distinct characters (its Unicode
    # tests), more than the default vocabulary of 1,000 tokens can take without byte fallback.
    parser.add_argument("--train-options", default="--vocab-size 2000",
                        help="options added to every 'train' (default: %(default)s)")
    args = parser.parse_args()
    roots = args.source or sorted(glob.glob("/usr/lib/python3*"))
    os.makedirs(args.dir, exist_ok=True)
    env = dict(os.environ)
    print(f"load before: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    print(f"{'text MB':>8} {'first step s':>13} {'peak RSS MB':>12} {'again: first step s':>20} "
          f"{'again: peak RSS MB':>19}")
    rows = []
    for size in args.sizes:
        corpus = os.path.join(args.dir, f"corpus-{size}mb.txt")
        build_corpus(corpus, size, roots)
        first, again = [], []
        for _ in range(args.repeats):
            run = os.path.join(args.dir, f"run-{size}mb")
            shutil.rmtree(run, ignore_errors=True)
            first.append(time_to_first_step(["--threads", str(args.threads), "train", corpus, "-o", run,
                                             *args.train_options.split()], env))
            again.append(time_to_first_step(["--threads", str(args.threads), "train", "--resume", "-o", run], env))
        row = (size, statistics.median(s for s, _ in first), statistics.median(r for _, r in first),
               statistics.median(s for s, _ in again), statistics.median(r for _, r in again))
        rows.append(row)
        print(f"{row[0]:>8} {row[1]:>13.1f} {row[2] / 1e6:>12.0f} {row[3]:>20.1f} {row[4] / 1e6:>19.0f}",
              flush=True)
    if len(rows) > 1:
        print(f"reference: {rows[0][0]} MB; peak RSS grows by {(rows[-1][2] - rows[0][2]) / 1e6:.0f} MB "
              f"to {rows[-1][0]} MB of text")
    print(f"load after: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")


if __name__ == "__main__":
    main()
