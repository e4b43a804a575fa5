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


def child(threads, steps, precision):
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import _zazeduru as z
    from bench_common import engine_datasets
    from bench_model import BATCH, EMBED, HEADS, HIDDEN, LAYERS, MAX_LEN, VOCAB, sequences

    z.set_num_threads(threads)
    model = z.LanguageModel(VOCAB, MAX_LEN, EMBED, HEADS, HIDDEN, LAYERS, True)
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
        subprocess.run(["perf", "record", "-q", "-F", "1999", "-g", "-o", data, sys.executable, __file__,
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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module-dir", type=Path)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--steps", type=int, default=6)
    parser.add_argument("--precision", choices=["exact", "fast"], default="exact")
    parser.add_argument("--show-other", type=int, default=0, metavar="N",
                        help="also list the N innermost functions that most samples left in 'other' fall in")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(int(args.child[0]), int(args.child[1]), args.child[2])
        return
    if args.module_dir is None:
        parser.error("--module-dir is required")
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
