"""Text to token ids on disk, at corpus scale: the engine's token cache beside the
`tokenizers` package, with 1 and 2 threads, on at least 200 MB of real text.

Usage: python3 bench/bench_corpus.py [--megabytes 200] [--vocab-size 8000] [--sample-megabytes 2]
                                     [--source DIR ...] [--threads 1 2]

The corpus is Python sources: the *.py files under /usr/lib/python3* (or the directories given
with --source, for example /root/.pyenv/versions), taken in a fixed shuffled order up to the
requested size and repeated in different orders when there are not enough of them; every line is a document, as the command line reads text. Both tokenizers
are BPE models with the same vocabulary size, trained on the same sample of lines. Each
measurement runs in a fresh child process, which reports its time and peak resident memory:
  engine      build_token_cache: read, normalise, encode over the threads, write uint16 ids;
  tokenizers  the same files read and normalised in Python, lines encoded with
              encode_batch_fast (RAYON_NUM_THREADS threads), uint16 ids written with numpy.

Requirements beyond the engine (bench only, not dependencies of the package):
    pip install numpy tokenizers
Run it with PYTHONPATH pointing at the built module (or with the package installed).
"""

import argparse
import glob
import json
import os
import random
import resource
import subprocess
import sys
import tempfile
import time


def source_files(roots, budget):
    """UTF-8 *.py files under the roots, in a fixed shuffled order, until `budget` bytes."""
    files = []
    for root in roots:
        files.extend(glob.glob(os.path.join(root, "**", "*.py"), recursive=True))
    files = sorted(set(files))
    random.Random(1).shuffle(files)
    usable, total = [], 0
    for path in files:
        if total >= budget:
            break
        try:
            with open(path, "rb") as handle:
                data = handle.read()
            text = data.decode("utf-8")
        except (OSError, UnicodeDecodeError):
            continue
        if os.path.isfile(path) and text.strip():
            usable.append((path, len(data)))
            total += len(data)
    return usable


def normalised_text(path):
    with open(path, "rb") as handle:
        text = handle.read().decode("utf-8")
    if text.startswith("\ufeff"):
        text = text[1:]
    return text.replace("\r\n", "\n").replace("\r", "\n")


def child(args):
    """Runs one measurement and prints a JSON line."""
    with open(args.child, encoding="utf-8") as handle:
        job = json.load(handle)
    paths = job["paths"]
    before = resource.getrusage(resource.RUSAGE_SELF)
    cpu_before = before.ru_utime + before.ru_stime
    started = time.perf_counter()
    if job["engine"] == "engine":
        import _zazeduru as z
        z.set_num_threads(job["threads"])
        tokenizer = z.BPETokenizer.load(job["tokenizer"])
        cache = z.build_token_cache(tokenizer, paths, job["output"])
        tokens = len(cache)
    else:
        import numpy as np
        from tokenizers import Tokenizer
        tokenizer = Tokenizer.from_file(job["tokenizer"])
        encode = getattr(tokenizer, "encode_batch_fast", tokenizer.encode_batch)
        tokens = 0
        with open(job["output"], "wb") as out:
            batch, batch_bytes = [], 0
            for path in paths + [None]:
                if path is not None:
                    text = normalised_text(path)
                    batch.extend(text.splitlines(keepends=True))
                    batch_bytes += len(text)
                if batch and (path is None or batch_bytes >= (8 << 20)):
                    encodings = encode(batch, add_special_tokens=False)
                    ids = np.fromiter((i for e in encodings for i in e.ids), dtype=np.uint16)
                    ids.tofile(out)
                    tokens += len(ids)
                    batch, batch_bytes = [], 0
    seconds = time.perf_counter() - started
    usage = resource.getrusage(resource.RUSAGE_SELF)
    print(json.dumps({"seconds": seconds, "cpu": usage.ru_utime + usage.ru_stime - cpu_before, "tokens": tokens,
                      "peak_rss": usage.ru_maxrss * 1024}))


def run_child(job, workdir, threads):
    job_path = os.path.join(workdir, "job.json")
    with open(job_path, "w", encoding="utf-8") as handle:
        json.dump(job, handle)
    env = dict(os.environ, RAYON_NUM_THREADS=str(threads), TOKENIZERS_PARALLELISM="true")
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", job_path], env=env,
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{job['engine']} with {threads} thread(s) failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=float, default=200.0)
    parser.add_argument("--vocab-size", type=int, default=8000)
    parser.add_argument("--sample-megabytes", type=float, default=2.0)
    parser.add_argument("--source", nargs="*", default=None)
    parser.add_argument("--threads", type=int, nargs="*", default=[1, 2])
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return

    import _zazeduru as z
    from tokenizers import Tokenizer, models, trainers

    roots = args.source or sorted(glob.glob("/usr/lib/python3*"))
    files = source_files(roots, int(args.megabytes * 1.02e6))
    if not files:
        sys.exit("no Python sources found; pass directories with --source")
    sizes = {path: len(normalised_text(path).encode("utf-8")) for path, _ in files}  # normalised bytes
    distinct = sum(sizes.values())
    wanted = int(args.megabytes * 1e6)
    # Repeated in other orders only when the sources fall clearly short of the size asked for.
    repeats = 1 if distinct >= 0.95 * wanted else -(-wanted // distinct)
    paths, rng = [], random.Random(0)
    for _ in range(repeats):
        order = list(sizes)
        rng.shuffle(order)
        paths.extend(order)
    text_bytes = distinct * repeats
    print(f"corpus: {len(files)} files ({distinct / 1e6:.1f} MB) from {', '.join(roots)}, "
          f"repeated in {len(paths) // len(files)} orders: {text_bytes / 1e6:.1f} MB")

    # One training sample for both: lines drawn from the whole corpus by a fixed seed.
    sample = z.sample_corpus(list(sizes), int(args.sample_megabytes * 1e6), 0)
    size = sum(len(line.encode("utf-8")) for line in sample)

    with tempfile.TemporaryDirectory() as workdir:
        config = z.BPETokenizerConfig()
        config.vocab_size = args.vocab_size
        ours = z.BPETokenizer(config)
        started = time.perf_counter()
        ours.train_documents(sample)
        print(f"engine tokenizer: {ours.vocab_size()} entries, trained on {size / 1e6:.1f} MB "
              f"in {time.perf_counter() - started:.1f} s")
        ours_path = os.path.join(workdir, "engine.tok")
        ours.save(ours_path)

        theirs = Tokenizer(models.BPE(unk_token="<UNK>"))
        trainer = trainers.BpeTrainer(vocab_size=args.vocab_size, min_frequency=2,
                                      special_tokens=["<PAD>", "<UNK>", "<BOS>", "<EOS>"], show_progress=False)
        started = time.perf_counter()
        theirs.train_from_iterator(sample, trainer=trainer)
        print(f"tokenizers BPE (no pre-tokenizer: each line one sequence, as here): "
              f"{theirs.get_vocab_size()} entries, trained in {time.perf_counter() - started:.1f} s")
        theirs_path = os.path.join(workdir, "tokenizers.json")
        theirs.save(theirs_path)

        # Wall-clock MB/s is the figure; CPU seconds show what the process itself used, which
        # matters on a machine shared with other work.
        print(f"{'pipeline':<12} {'threads':>7} {'seconds':>8} {'MB/s':>8} {'CPU s':>8} {'MB/CPU-s':>9} "
              f"{'tokens':>12} {'peak RSS MB':>12}")
        results = {}
        for threads in args.threads:
            for engine, tokenizer_path in (("engine", ours_path), ("tokenizers", theirs_path)):
                output = os.path.join(workdir, f"{engine}.ids")
                job = {"engine": engine, "threads": threads, "tokenizer": tokenizer_path, "paths": paths,
                       "output": output}
                result = run_child(job, workdir, threads)
                rate = text_bytes / 1e6 / result["seconds"]
                results[(engine, threads)] = rate
                print(f"{engine:<12} {threads:>7} {result['seconds']:>8.2f} {rate:>8.2f} {result['cpu']:>8.2f} "
                      f"{text_bytes / 1e6 / result['cpu']:>9.2f} {result['tokens']:>12} "
                      f"{result['peak_rss'] / 1e6:>12.0f}")
                os.remove(output)
        print(f"text: {text_bytes / 1e6:.1f} MB (normalised UTF-8)")
        for threads in args.threads:
            print(f"{threads} thread(s): engine / tokenizers = "
                  f"{results[('engine', threads)] / results[('tokenizers', threads)]:.2f}x")


if __name__ == "__main__":
    main()
