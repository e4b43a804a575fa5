"""Where the time of a training step goes: samples of `perf record` over Trainer.train_epoch
on the reference model (accumulated backward pass, Adam), grouped by what the engine was
doing.

    python3 bench/profile_step.py --module-dir DIR [--threads 1 2] [--steps 6] [--precision exact|fast]

DIR holds a _zazeduru module with its symbols: the Release build strips the module, so
build one with `-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O3 -g
-DNDEBUG"`: CMake's own RelWithDebInfo flags are -O2, under which GCC leaves loops that
Release (-O3) vectorises scalar, and the profile would blame them.
Each sample is charged to the first frame of its stack, from the innermost outwards, that
names a group below; allocation and zero-fill are charged where they happen, whoever asked
for them. Shares are of all samples of the process (set-up and the warm-up step included,
a few percent). Needs `perf` and permission to record (perf_event_paranoid <= 1, or root).

With --serial (2 threads or more), the stacks are unwound from DWARF and each sample of the
calling thread taken inside the step is told apart: inside a parallel range, waiting for
the other threads at the end of one, or serial (outside any parallel call: what leaves the
other cores idle), the serial part grouped as above; the other threads' samples are in a
range or polling. Figures are processor ms per step (samples / frequency / steps, warm-up
step included), so on a busy machine they still add up to the work done, not to the wall.
With one thread a parallel call runs its body in place (often as a tail call that leaves no
frame), so the split means something from two threads on. --what forward profiles the forward pass without gradients instead of the training step.
"""

import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
FREQUENCY = 1999  # samples per second

# (group, pattern on the demangled symbol), tried in order on each frame.
LEAF_GROUPS = [
    ("allocation and zero-fill", r"memset|_M_fill_assign|malloc|free|operator new|operator delete|PoolAllocator|"
                                 r"page_fault|clear_page|do_anonymous_page|mmap|munmap|Tensor::zeros|BlockPool"),
]
GROUPS = [
    ("projections (dense kernels)", r"dense_f32|dense_fast_f32|project_f64|sums_f64_fma|tile_f32_fma|project_rows|"
                                    r"transpose_f32|transpose_columns|tile_avx512|rows_avx512|run_blocked|"
                                    r"add_column_sums|run_dense"),
    ("softmax and its exp", r"probabilities_|softmax"),
    ("attention (scores, weighted sums, backward)", r"attention_kernels|attention_grad|attend_|matmul_f64|"
                                                    r"mha_|MultiHeadAttention|widen_rows|fast_forward_loop"),
    ("GELU", r"gelu"),
    ("layer norm", r"layer_norm|row_statistics|LayerNorm|fast_backward_input|fast_forward_rows|"
                   r"::fast_(forward|backward)(_generic|_avx2|_avx512)?\("),
    ("cross-entropy", r"cross_entropy|CrossEntropy|fast_(forward|backward)_row_"),
    ("Adam", r"adam|Adam"),
    ("gradient norm", r"calculate_gradient_norm"),
    ("embedding", r"[Ee]mbedding"),
    ("gradient sums and residual additions", r"add_elements|add_to_zero|binary_kernel"),
    ("exp of the C library (softmax, GELU's slope)", r"__ieee754_exp|__expf|\bexpf?@"),
    ("graph building and backward bookkeeping", r"autograd|AutogradNode|accumulate_grad|run_accumulated|"
                                                r"backward|set_grad_fn|kavri::add\b|kavri::Tensor"),
    ("thread pool (waiting, waking)", r"Pool::|for_ranges|futex|pthread_cond|schedule|finish_task_switch|"
                                     r"sched_yield|clock_gettime"),
    ("Python", r"_PyEval|PyObject|gc_collect|unicodekeys|_Py"),
]


def child(threads, steps, precision, what="train"):
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import time

    import _zazeduru as z
    from bench_common import engine_datasets, engine_forward
    from bench_model import BATCH, EMBED, HEADS, HIDDEN, LAYERS, MAX_LEN, SEQ, VOCAB, sequences

    z.set_num_threads(threads)
    model = z.LanguageModel(VOCAB, MAX_LEN, EMBED, HEADS, HIDDEN, LAYERS, True)
    if what == "forward":
        z.set_precision(z.Precision.Fast if precision == "fast" else z.Precision.Exact)
        forward = engine_forward(z, model, z.tensor([t for s in sequences(BATCH) for t in s[:SEQ]]).reshape([BATCH, SEQ]))
        forward()
        start = time.perf_counter()
        for _ in range(steps):
            forward()
        print(f"{threads} thread(s), {precision}: {(time.perf_counter() - start) / steps * 1e3:.0f} ms per forward",
              file=sys.stderr)
        return
    config = z.TrainerConfig()
    config.batch_size = BATCH
    config.backward_mode = z.BackwardMode.Accumulated
    config.precision = z.Precision.Fast if precision == "fast" else z.Precision.Exact
    trainer = z.Trainer(model, z.Adam(1e-3), config)
    warm, data = engine_datasets(z, sequences, BATCH, steps)
    trainer.train_epoch(warm)
    metrics = trainer.train_epoch(data)
    print(f"{threads} thread(s), {precision}: {metrics.epoch_seconds / steps * 1e3:.0f} ms per step", file=sys.stderr)


def profile(module_dir, threads, steps, precision):
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "perf.data")
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(module_dir), str(ROOT)]))
        subprocess.run(["perf", "record", "-q", "-F", str(FREQUENCY), "-g", "-o", data, sys.executable, __file__,
                        "--child", str(threads), str(steps), precision], env=env, check=True)
        script = subprocess.run(["perf", "script", "-i", data, "-F", "ip,sym"], capture_output=True, text=True,
                                check=True).stdout
    counts = collections.Counter()
    unnamed = collections.Counter()  # innermost frames of the samples left in "other"
    total = 0
    leaf_groups = [(g, re.compile(p)) for g, p in LEAF_GROUPS]
    groups = [(g, re.compile(p)) for g, p in GROUPS]
    for sample in script.split("\n\n"):
        # One "address symbol" line per frame, innermost first.
        frames = [m.group(1) for m in (re.match(r"\s*[0-9a-f]+ (.*)$", line) for line in sample.splitlines()) if m]
        if not frames:
            continue
        total += 1
        group = "other"
        for name, pattern in leaf_groups:
            if pattern.search(frames[0]):
                group = name
        if group == "other":
            for frame in frames:
                hit = next((name for name, pattern in groups if pattern.search(frame)), None)
                if hit:
                    group = hit
                    break
        counts[group] += 1
        if group == "other":
            unnamed[re.sub(r"\+0x[0-9a-f]+$", "", frames[0])] += 1
    return counts, total, unnamed


# Frames that mean a thread of the pool is waiting rather than computing.
POOL_WAIT = re.compile(r"spin_until|sched_yield|futex|pthread_cond|condition_variable|clock_gettime|Pool::work\b")
# A frame inside the step (the forward pass, or the trainer's epoch).
STEP_FRAME = {"train": re.compile(r"Trainer::train_epoch"), "forward": re.compile(r"LanguageModel::forward")}


def serial_profile(module_dir, threads, steps, precision, what):
    """Processor ms per step of the calling thread by kind (in a range, waiting, serial by
    group) and of the other threads (in a range, polling)."""
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "perf.data")
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(module_dir), str(ROOT)]))
        subprocess.run(["perf", "record", "-q", "-F", str(FREQUENCY), "--call-graph", "dwarf,16384", "-o", data,
                        sys.executable, __file__, "--child", str(threads), str(steps), precision, what],
                       env=env, check=True)
        script = subprocess.run(["perf", "script", "-i", data, "-F", "tid,ip,sym"], capture_output=True, text=True,
                                check=True).stdout
    groups = [(g, re.compile(p)) for g, p in LEAF_GROUPS + GROUPS]
    counts = collections.Counter()
    main_tid = None
    for sample in script.split("\n\n"):
        lines = sample.strip().splitlines()
        head = re.match(r"\s*(\d+)", lines[0]) if lines else None
        if head is None:
            continue
        tid = int(head.group(1))
        main_tid = tid if main_tid is None else main_tid  # the first sample is the interpreter's start
        frames = [m.group(1) for m in (re.match(r"\s*[0-9a-f]+ (.*)$", line) for line in lines[1:]) if m]
        if not frames:
            continue
        waiting = any(POOL_WAIT.search(f) for f in frames[:4]) and not any("_M_invoke" in f for f in frames[:3])
        if tid != main_tid:
            counts["other threads: polling or waking" if waiting else "other threads: in a range"] += 1
            continue
        if not any(STEP_FRAME[what].search(f) for f in frames):
            continue
        if any("parallel::for_ranges" in f for f in frames):
            counts["calling thread: waiting for the others" if waiting else "calling thread: in a range"] += 1
            continue
        group = "other"
        if groups[0][1].search(frames[0]):
            group = groups[0][0]
        else:
            group = next((name for f in frames for name, pattern in groups[1:] if pattern.search(f)), "other")
        counts["serial: " + group] += 1
    return {k: v / FREQUENCY * 1e3 / (steps + 1) for k, v in counts.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module-dir", type=Path)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--steps", type=int, default=6)
    parser.add_argument("--precision", choices=["exact", "fast"], default="exact")
    parser.add_argument("--show-other", type=int, default=0, metavar="N",
                        help="also list the N innermost functions that most samples left in 'other' fall in")
    parser.add_argument("--serial", action="store_true",
                        help="the calling thread's time outside parallel ranges, by group (see above)")
    parser.add_argument("--what", choices=["train", "forward"], default="train")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(int(args.child[0]), int(args.child[1]), *args.child[2:])
        return
    if args.module_dir is None:
        parser.error("--module-dir is required")
    if args.serial:
        results = {t: serial_profile(args.module_dir, t, args.steps, args.precision, args.what) for t in args.threads}
        print(f"{args.what}, {args.precision}: processor ms per step")
        print("| where | " + " | ".join(f"{t} thread(s)" for t in args.threads) + " |")
        print("|---" * (1 + len(args.threads)) + "|")
        for name in sorted(set().union(*results.values())):
            print(f"| {name} | " + " | ".join(f"{results[t].get(name, 0.0):.2f}" for t in args.threads) + " |")
        return
    results = {t: profile(args.module_dir, t, args.steps, args.precision) for t in args.threads}
    names = [g for g, _ in LEAF_GROUPS] + [g for g, _ in GROUPS] + ["other"]
    print("| share of the samples | " + " | ".join(f"{t} thread(s)" for t in args.threads) + " |")
    print("|---" * (1 + len(args.threads)) + "|")
    for name in names:
        cells = [f"{results[t][0][name] / max(1, results[t][1]):.1%}" for t in args.threads]
        print(f"| {name} | " + " | ".join(cells) + " |")
    for t in args.threads:
        for symbol, n in results[t][2].most_common(args.show_other):
            print(f"{t} thread(s), other: {n / max(1, results[t][1]):.1%} {symbol}")


if __name__ == "__main__":
    main()
