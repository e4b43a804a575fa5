"""Training throughput against depth, in both backward passes, beside PyTorch.

    python3 bench/bench_depth.py [--steps N] [--repeats R] [--layers 1,2,4,8] [--skip-torch]

The reference model (vocab 512, context 128, width 128, 4 heads, hidden 512, biases) with
1, 2, 4 and 8 layers is trained with Adam on batches of 8 x 128 tokens: on the engine
side by `Trainer.train_epoch` (cross-entropy, one optimiser step per batch) with the
depth-first or the accumulated backward pass; on the PyTorch side by the same
architecture with cross-entropy and Adam, with 1 and 2 threads. Every measurement runs
in a fresh subprocess, so each peak resident memory is its own; each figure is the
median of --repeats subprocesses. The depth-first pass runs the nodes of layer l
(counted from the top) 2 * 4^(l-1) times, so it is skipped at 8 layers.

The engine rows also give the forward pass alone on the same batch and the ratio of a
training step to it.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_model import (BATCH, EMBED, HEADS, HIDDEN, MAX_LEN, SEQ, VOCAB,  # noqa: E402
                         peak_rss_mib, sequences, train_seconds_per_step)


def run_engine(layers, steps, mode):
    import _zazeduru as z

    model = z.LanguageModel(VOCAB, MAX_LEN, EMBED, HEADS, HIDDEN, layers, True)
    step_s = train_seconds_per_step(model, steps=steps, mode=mode)

    batch = z.tensor([t for s in sequences(BATCH) for t in s[:SEQ]]).reshape([BATCH, SEQ])
    model.forward(batch)
    start = time.perf_counter()
    for _ in range(steps):
        model.forward(batch)
    forward_s = (time.perf_counter() - start) / steps
    return {"step_s": step_s, "forward_s": forward_s, "rss_mib": peak_rss_mib()}


def run_torch(layers, steps, threads):
    import torch

    from torch_reference import Model

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    model = Model(VOCAB, MAX_LEN, EMBED, HEADS, HIDDEN, layers)
    optimizer = torch.optim.Adam(model.parameters(), lr=1e-3)
    data = torch.tensor(sequences(BATCH), dtype=torch.int64)
    inputs, targets = data[:, :SEQ], data[:, 1:]

    def step():
        optimizer.zero_grad(set_to_none=False)
        logits = model(inputs)
        loss = torch.nn.functional.cross_entropy(logits.reshape(-1, VOCAB), targets.reshape(-1))
        loss.backward()
        optimizer.step()

    step()
    start = time.perf_counter()
    for _ in range(steps):
        step()
    step_s = (time.perf_counter() - start) / steps
    start = time.perf_counter()
    for _ in range(steps):
        model(inputs)
    forward_s = (time.perf_counter() - start) / steps
    return {"step_s": step_s, "forward_s": forward_s, "rss_mib": peak_rss_mib()}


def spawn(args, side, layers, setting, repeats):
    results = []
    for _ in range(repeats):
        cmd = [sys.executable, os.path.abspath(__file__), "--child", side, str(layers), str(setting),
               "--steps", str(args.steps)]
        done = subprocess.run(cmd, capture_output=True, text=True)
        if done.returncode != 0:
            sys.stderr.write(done.stderr)
            return None
        results.append(json.loads(done.stdout.strip().splitlines()[-1]))
    return {key: statistics.median(r[key] for r in results) for key in results[0]}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steps", type=int, default=3, help="timed optimiser steps per process")
    parser.add_argument("--repeats", type=int, default=3, help="processes per figure (the median is shown)")
    parser.add_argument("--layers", default="1,2,4,8")
    parser.add_argument("--skip-torch", action="store_true")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        side, layers, setting = args.child
        if side == "engine":
            result = run_engine(int(layers), args.steps, setting)
        else:
            result = run_torch(int(layers), args.steps, int(setting))
        print(json.dumps(result))
        return

    tokens = BATCH * SEQ
    print(f"reference model: vocab {VOCAB}, context {MAX_LEN}, width {EMBED}, {HEADS} heads, hidden {HIDDEN}, "
          f"bias; Adam on batches of {BATCH} x {SEQ}; medians of {args.repeats} processes")
    header = (f"{'layers':>6}  {'side':<24}{'train tok/s':>12}{'step / fwd':>11}{'vs torch 1t':>12}"
              f"{'vs torch 2t':>12}{'peak RSS MiB':>14}")
    print(header)
    for layers in [int(x) for x in args.layers.split(",")]:
        rows = []
        for mode in ("depth-first", "accumulated"):
            if mode == "depth-first" and layers > 4:
                rows.append((f"engine {mode}", "not run: 4^layers node runs"))
                continue
            rows.append((f"engine {mode}", spawn(args, "engine", layers, mode, args.repeats)))
        torch_rows = []
        if not args.skip_torch:
            for threads in (1, 2):
                torch_rows.append((f"torch {threads} thread{'s' if threads > 1 else ''}",
                                   spawn(args, "torch", layers, threads, args.repeats)))
        ref = {name: r for name, r in torch_rows if isinstance(r, dict)}
        for name, r in rows + torch_rows:
            if not isinstance(r, dict):
                print(f"{layers:>6}  {name:<24}{r or 'failed':>12}")
                continue
            rate = tokens / r["step_s"]
            ratio = f"{r['step_s'] / r['forward_s']:.2f}x"
            vs = [f"{rate / (tokens / ref[k]['step_s']):.3f}x" if k in ref and name.startswith("engine") else ""
                  for k in ("torch 1 thread", "torch 2 threads")]
            print(f"{layers:>6}  {name:<24}{rate:>12.0f}{ratio:>11}{vs[0]:>12}{vs[1]:>12}{r['rss_mib']:>14.1f}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
