"""Throughput of the reference model beside PyTorch, kernel GFLOP/s and peak memory.

    python3 bench/bench_model.py [--model reference|large] [--rows ...] [--repeats R] [--train-steps N]
                                 [--skip-torch] [--skip-kernels]
                                 [--precision exact fast]

The reference model: vocabulary 512, context 128, width 128, 4 heads, hidden 512,
4 layers, biases. Rows:

- forward: logits of a batch of 8 x 128 tokens, no gradient taken;
- training: `Trainer.train_epoch` (cross-entropy, Adam, one step per 8 x 128 batch) with
  the accumulated and with the depth-first backward pass; PyTorch: the same architecture
  (bench/torch_reference.py) with cross-entropy and Adam;
- generation: 64 new tokens after a 16-token prompt, greedy. The engine feeds the prompt
  once through its key/value caches, then one token at a time; PyTorch once with a full
  forward per token and once with a key/value cache of its own (below).

Each figure is measured in a fresh subprocess (so every peak resident memory is its own)
with 1 and 2 threads, for the engine in each --precision (exact, the default, and the
opt-in fast one: single-precision sums with fused multiply-adds in the dense products),
repeated --repeats times; the table gives the median. The machine
may be shared: compare the ratios of one run. The kernel section runs the native
benchmark bench/bench_kernels.cpp (built, or brought up to date, in build/bench): the four
limits of one core (double and single precision, multiply then add and fused, from a
register-resident probe in the same run), GFLOP/s of each dense kernel in isolation on one
thread as a share of the limit of its arithmetic (fused for the double sums, multiply then
add for the single-precision ones), and the time per element of each path of the GELU
loops (and how many elements each recomputed with the scalar code).
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench_common  # noqa: E402

VOCAB, MAX_LEN, EMBED, HEADS, HIDDEN, LAYERS = 512, 128, 128, 4, 512, 4
BATCH, SEQ = 8, 128
# --model large: 11.4 M parameters, the size where the training ratios are checked to hold.
MODELS = {"reference": ((512, 128, 128, 4, 512, 4), (8, 128)),
          "large": ((1024, 256, 384, 6, 1536, 6), (16, 256))}


def use_model(name):
    global VOCAB, MAX_LEN, EMBED, HEADS, HIDDEN, LAYERS, BATCH, SEQ
    (VOCAB, MAX_LEN, EMBED, HEADS, HIDDEN, LAYERS), (BATCH, SEQ) = MODELS[name]
PROMPT, NEW_TOKENS = 16, 64
FLOP_PER_TOKEN = 1.8e6  # forward, about
ROOT = Path(__file__).resolve().parents[1]
MODEL_NAME = "reference"


def sequences(count):
    return bench_common.sequences(count, SEQ, VOCAB)


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def best_rate(fn, tokens, repeats=3):
    fn()  # warm-up
    best = 0.0
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = max(best, tokens / (time.perf_counter() - start))
    return best


# ------------------------------------------------------------------------ engine side

def train_seconds_per_step(model, mode, steps):
    """Seconds per optimiser step of Trainer.train_epoch (Adam, one step per BATCH x SEQ
    batch) with the "accumulated" or "depth-first" backward pass, after a warm-up step,
    in the process's precision."""
    import _zazeduru as z

    config = z.TrainerConfig()
    config.batch_size = BATCH
    config.precision = z.precision()
    config.backward_mode = z.BackwardMode.Accumulated if mode == "accumulated" else z.BackwardMode.DepthFirst
    trainer = z.Trainer(model, z.Adam(1e-3), config)
    warm, data = bench_common.engine_datasets(z, sequences, BATCH, steps)
    trainer.train_epoch(warm)
    start = time.perf_counter()
    trainer.train_epoch(data)
    return (time.perf_counter() - start) / steps


def run_engine(what, threads, steps, precision="exact"):
    import _zazeduru as z

    z.set_num_threads(threads)
    z.set_precision(z.Precision.Fast if precision == "fast" else z.Precision.Exact)
    model = z.LanguageModel(VOCAB, MAX_LEN, EMBED, HEADS, HIDDEN, LAYERS, True)
    if what == "forward":
        batch = z.tensor([t for s in sequences(BATCH) for t in s[:SEQ]]).reshape([BATCH, SEQ])
        rate = best_rate(bench_common.engine_forward(z, model, batch), BATCH * SEQ)
    elif what.startswith("train"):
        mode = "accumulated" if what == "train-accumulated" else "depth-first"
        rate = BATCH * SEQ / train_seconds_per_step(model, mode, steps)
    else:
        prompt = z.tensor(sequences(1)[0][:PROMPT])
        config = z.GenerationConfig()
        config.max_new_tokens = NEW_TOKENS

        def gen():
            assert z.generate(model, prompt, config).numel == PROMPT + NEW_TOKENS

        rate = best_rate(gen, NEW_TOKENS)
    return {"rate": rate, "rss_mib": peak_rss_mib()}


# ----------------------------------------------------------------------- PyTorch side

def torch_cached_generate(model, prompt, new_tokens):
    """Greedy generation with a key/value cache per layer, built from the reference
    model's own modules: the prompt once (causal), then one query per step."""
    import torch
    import torch.nn.functional as F

    caches = [None] * len(model.layers)

    def step(tokens, start):
        x = model.embedding(tokens) + model.pe[start:start + tokens.shape[-1]]
        for i, layer in enumerate(model.layers):
            b, s, e = x.shape
            hd = e // layer.heads

            def split(t):
                return t.view(b, -1, layer.heads, hd).transpose(1, 2)

            q, k, v = split(layer.q(x)), split(layer.k(x)), split(layer.v(x))
            if caches[i] is not None:
                k = torch.cat([caches[i][0], k], dim=2)
                v = torch.cat([caches[i][1], v], dim=2)
            caches[i] = (k, v)
            a = F.scaled_dot_product_attention(q, k, v, is_causal=start == 0 and s > 1)
            a = layer.o(a.transpose(1, 2).reshape(b, s, e))
            n = layer.norm1(x + a)
            x = layer.norm2(n + layer.ff2(F.gelu(layer.ff1(n))))
        return model.head(x[:, -1])

    ids = list(prompt)
    logits = step(torch.tensor([ids]), 0)
    for _ in range(new_tokens):
        ids.append(int(logits.argmax(-1)))
        if len(ids) == PROMPT + new_tokens:
            break
        logits = step(torch.tensor([[ids[-1]]]), len(ids) - 1)
    return ids


def run_torch(what, threads, steps, precision=None):
    import torch

    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from torch_reference import Model

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    model = Model(VOCAB, MAX_LEN, EMBED, HEADS, HIDDEN, LAYERS)
    if what == "forward":
        batch = torch.tensor([s[:SEQ] for s in sequences(BATCH)])
        rate = best_rate(bench_common.torch_forward(model, batch), BATCH * SEQ)
    elif what == "train":
        optimizer = torch.optim.Adam(model.parameters(), lr=1e-3)
        data = torch.tensor(sequences(BATCH))

        def train():
            for _ in range(steps):
                bench_common.torch_train_step(model, optimizer, data, VOCAB)

        rate = best_rate(train, BATCH * SEQ * steps, repeats=1)
    elif what == "generate":
        prompt = sequences(1)[0][:PROMPT]

        def gen():
            ids = list(prompt)
            with torch.no_grad():
                for _ in range(NEW_TOKENS):
                    ids.append(int(model(torch.tensor([ids]))[0, -1].argmax()))

        rate = best_rate(gen, NEW_TOKENS)
    else:  # generate-cached
        prompt = sequences(1)[0][:PROMPT]

        def gen():
            with torch.no_grad():
                assert len(torch_cached_generate(model, prompt, NEW_TOKENS)) == PROMPT + NEW_TOKENS

        rate = best_rate(gen, NEW_TOKENS)
    return {"rate": rate, "rss_mib": peak_rss_mib()}


# ---------------------------------------------------------------------------- driver

def spawn(side, what, threads, steps, precision):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, __file__, "--model", MODEL_NAME, "--child", side, what, str(threads),
                          str(steps), precision],
                         env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def measure(side, what, threads, steps, repeats, precision="exact"):
    runs = [spawn(side, what, threads, steps, precision) for _ in range(repeats)]
    return {"rate": statistics.median(r["rate"] for r in runs),
            "rss_mib": max(r["rss_mib"] for r in runs)}


def kernel_figures():
    # Built (or brought up to date) on every run, so the figures are those of the sources.
    build = ROOT / "build" / "bench"
    if not (build / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                        "-DZAZEDURU_BUILD_PYTHON=OFF", "-DZAZEDURU_BUILD_BENCH=ON"],
                       check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(build), "-j2", "--target", "kavri_bench_kernels"],
                   check=True, capture_output=True)
    out = subprocess.run([str(build / "kavri_bench_kernels")], check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--train-steps", type=int, default=2)
    parser.add_argument("--skip-torch", action="store_true")
    parser.add_argument("--skip-kernels", action="store_true")
    parser.add_argument("--precision", nargs="+", choices=["exact", "fast"], default=["exact", "fast"],
                        help="the engine's precisions to measure (default both)")
    parser.add_argument("--model", choices=sorted(MODELS), default="reference",
                        help="reference (default) or large: vocabulary 1,024, context 256, width 384, 6 heads, "
                             "hidden 1,536, 6 layers, batches of 16 x 256")
    parser.add_argument("--rows", nargs="+", choices=["forward", "train", "depth-first", "generate"],
                        default=["forward", "train", "depth-first", "generate"], help="which rows to measure")
    parser.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    global MODEL_NAME
    MODEL_NAME = args.model
    use_model(args.model)
    if args.child:
        side, what, threads, steps, precision = args.child
        run = run_engine if side == "engine" else run_torch
        print(json.dumps(run(what, int(threads), int(steps), precision)))
        return

    print(f"{args.model} model: vocabulary {VOCAB}, context {MAX_LEN}, width {EMBED}, {HEADS} heads, "
          f"hidden {HIDDEN}, {LAYERS} layers, bias; batch {BATCH} x {SEQ}; generation {NEW_TOKENS} "
          f"new tokens after {PROMPT}; median of {args.repeats} processes; load average "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    rows = [("forward tokens/s", "forward", "forward"),
            ("training tokens/s, accumulated pass", "train-accumulated", "train"),
            ("training tokens/s, depth-first pass", "train-depth-first", None),
            ("generation tokens/s", "generate", "generate"),
            ("generation tokens/s, PyTorch with a key/value cache", None, "generate-cached")]
    wanted = {"forward": {"forward"}, "train": {"train-accumulated"}, "depth-first": {"train-depth-first"},
              "generate": {"generate", None}}
    keep = set().union(*(wanted[r] for r in args.rows))
    rows = [row for row in rows if row[1] in keep]
    # Columns: the engine in each precision at 1 and 2 threads, PyTorch at 1 and 2, then the
    # ratio of each engine column to PyTorch at the same thread count.
    engine_cols = [(p, t) for p in args.precision for t in (1, 2)]
    header = ("| | " + " | ".join(f"engine {p} {t}t" for p, t in engine_cols) + " | PyTorch 1t | PyTorch 2t | "
              + " | ".join(f"{p}/PyTorch {t}t" for p, t in engine_cols) + " |")
    print(header)
    print("|---" * (1 + 2 * len(engine_cols) + 2) + "|")
    peak = {}
    engine_generation = {}
    for label, engine_what, torch_what in rows:
        cells, rates = [], {}
        for p, threads in engine_cols:
            if engine_what is None:
                cells.append("")
                continue
            steps = 1 if engine_what == "train-depth-first" else args.train_steps
            r = measure("engine", engine_what, threads, steps,
                        1 if engine_what == "train-depth-first" else args.repeats, p)
            rates[(p, threads)] = r["rate"]
            peak[(f"engine {p}", engine_what, threads)] = r["rss_mib"]
            cells.append(f"{r['rate']:,.0f}")
        for threads in (1, 2):
            if torch_what is None or args.skip_torch:
                cells.append("")
                continue
            r = measure("torch", torch_what, threads, args.train_steps, args.repeats)
            rates[("torch", threads)] = r["rate"]
            peak[("torch", torch_what, threads)] = r["rss_mib"]
            cells.append(f"{r['rate']:,.0f}")
        if engine_what == "generate":
            engine_generation = {key: rates.get(key) for key in engine_cols}
        ratios = []
        for p, threads in engine_cols:
            # The PyTorch row with a cache compares with the engine's generation above.
            e = engine_generation.get((p, threads)) if engine_what is None else rates.get((p, threads))
            t = rates.get(("torch", threads))
            ratios.append(f"{e / t:.2f}" if e and t else "")
        print(f"| {label} | " + " | ".join(cells + ratios) + " |", flush=True)
    print(f"\nload average at the end: {os.getloadavg()[0]:.1f}")
    print("peak RSS MiB: " + ", ".join(f"{s} {w} {t}t {v:.0f}" for (s, w, t), v in sorted(peak.items())))

    if args.skip_kernels:
        return
    print("\ndense kernels, one thread (GFLOP/s; share of this core's limit for the kernel's arithmetic, "
          "measured now by a register-resident probe)")
    figures = kernel_figures()
    probe = next(f for f in figures if "probe" in f)
    print(f"probe now: double multiply then add {probe['f64_mul_add_gflops']:.1f}, double fused "
          f"{probe['f64_fma_gflops']:.1f}, single multiply then add {probe['f32_mul_add_gflops']:.1f}, single fused "
          f"{probe['f32_fma_gflops']:.1f} GFLOP/s")
    print("| shape (m x k x n) | kernel | GFLOP/s | of its limit |")
    print("|---|---|---|---|")
    for f in figures:
        if "shape" not in f:
            continue
        # The double sums of widened floats may fuse (exact products); the exact single-precision
        # sums may not, so their limit is the separate multiply and add; the fast ones fuse.
        limit = {"f64": probe["f64_fma_gflops"], "f32": probe["f32_mul_add_gflops"],
                 "fast": probe["f32_fma_gflops"]}[f["precision"]]
        print(f"| {f['shape']} ({f['m']} x {f['k']} x {f['n']}) | {f['kernel']} | {f['gflops']:.1f} | "
              f"{f['gflops'] / limit:.0%} |")
    print("\nGELU loops, one thread, 2M pre-activations (ns per element; elements recomputed by the scalar code)")
    print("| path | gelu | gelu and slope | recomputed (gelu, gelu and slope) |")
    print("|---|---|---|---|")
    for f in figures:
        if "gelu_path" in f:
            print(f"| {f['gelu_path']} | {f['gelu_ns_per_element']:.2f} | {f['gelu_slope_ns_per_element']:.2f} | "
                  f"{f['gelu_recomputed']}, {f['gelu_slope_recomputed']} |")


if __name__ == "__main__":
    main()
