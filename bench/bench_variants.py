"""Training throughput of the model's variants beside PyTorch on the same variant.

    python3 bench/bench_variants.py [--steps N] [--repeats R] [--threads T] [--skip-torch]

Model: vocabulary 512, context 128, width 128, 4 heads, hidden 512, 4 layers; batches of
8 x 128 tokens. Rows: the defined model, pre-norm, GPT-style (pre-norm, learned positions,
tied embeddings, dropout 0.1) and the modern recipe (pre-norm RMSNorm, SwiGLU, tied
embeddings, no biases) without and with rotary positions. Engine: `Trainer.train_epoch` (cross-entropy, AdamW on the matrices, accumulated
backward pass). PyTorch: the same variant built by `zazeduru.torch` (float32) with
cross-entropy, dropout at the same places and torch.optim.AdamW. Each figure comes from a
fresh subprocess; the table gives the median of --repeats and, per row, the engine's rate
as a share of the defined model's. The machine may be shared: compare the ratios of one run.
--cpu-time times the steps by the process's CPU time instead of the wall clock: on a loaded
machine with one thread that leaves out the time the process waited for a core.
"""

import argparse
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench_common  # noqa: E402

VOCAB, MAX_LEN, EMBED, HEADS, HIDDEN, LAYERS = 512, 128, 128, 4, 512, 4
BATCH, SEQ = 8, 128
ROOT = Path(__file__).resolve().parents[1]

VARIANTS = {
    "defined": {},
    "pre-norm": dict(norm_placement="pre"),
    "gpt": dict(norm_placement="pre", positions="learned", tie_embeddings=True, dropout=0.1),
    "modern (no rotary)": dict(norm_placement="pre", norm="rms", feed_forward="swiglu",
                               tie_embeddings=True, use_bias=False),
    "modern": dict(norm_placement="pre", norm="rms", positions="rotary", feed_forward="swiglu",
                   tie_embeddings=True, use_bias=False),
}


def sequences(count):
    return bench_common.sequences(count, SEQ, VOCAB)


CLOCK = {"wall": time.perf_counter, "cpu": time.process_time}


def run_engine(variant, threads, steps, clock=time.perf_counter):
    import _zazeduru as z

    z.set_num_threads(threads)
    options = dict(VARIANTS[variant])
    use_bias = options.pop("use_bias", True)
    model = z.LanguageModel(z.ModelArchitecture(VOCAB, MAX_LEN, EMBED, HEADS, HIDDEN, LAYERS, use_bias,
                                                **options))
    optimizer = z.AdamW(1e-3, 0.9, 0.999, 1e-8, 0.1)
    optimizer.add_parameters_decaying_matrices(model.parameters())
    config = z.TrainerConfig()
    config.batch_size = BATCH
    config.backward_mode = z.BackwardMode.Accumulated
    trainer = z.Trainer(model, optimizer, config)
    warm, data = bench_common.engine_datasets(z, sequences, BATCH, steps)
    trainer.train_epoch(warm)
    start = clock()
    trainer.train_epoch(data)
    return BATCH * SEQ * steps / (clock() - start)


def run_torch(variant, threads, steps, clock=time.perf_counter):
    import torch

    sys.path.insert(0, str(ROOT))
    from zazeduru.torch import LanguageModel

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    options = dict(VARIANTS[variant])
    use_bias = options.pop("use_bias", True)
    p = options.pop("dropout", 0.0)
    model = LanguageModel(VOCAB, MAX_LEN, EMBED, HEADS, HIDDEN, LAYERS, use_bias, **options)
    for parameter in model.parameters():
        torch.nn.init.normal_(parameter, 0.0, 0.02)
    if p:
        # Dropout where the engine drops: the embeddings' output and each branch's output.
        drop = torch.nn.Dropout(p)
        for layer in model.decoder.layers:
            for name in ("attention", "feed_forward"):
                module = getattr(layer, name)
                module.register_forward_hook(lambda _m, _i, out: drop(out))
        # The decoder's input is the embeddings' output.
        model.decoder.register_forward_pre_hook(lambda _m, args: (drop(args[0]),))
    model.train()
    decay = [q for q in model.parameters() if q.ndim >= 2]
    rest = [q for q in model.parameters() if q.ndim < 2]
    optimizer = torch.optim.AdamW([{"params": decay, "weight_decay": 0.1},
                                   {"params": rest, "weight_decay": 0.0}], lr=1e-3)
    batches = [torch.tensor(sequences(BATCH)) for _ in range(steps + 1)]

    bench_common.torch_train_step(model, optimizer, batches[0], VOCAB)
    start = clock()
    for batch in batches[1:]:
        bench_common.torch_train_step(model, optimizer, batch, VOCAB)
    return BATCH * SEQ * steps / (clock() - start)


def measure(side, variant, threads, steps, clock="wall"):
    out = subprocess.run([sys.executable, __file__, "--child", side, variant, str(threads), str(steps), clock],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)["rate"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steps", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--skip-torch", action="store_true")
    parser.add_argument("--cpu-time", action="store_true")
    parser.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        side, variant, threads, steps, clock = args.child
        fn = run_engine if side == "engine" else run_torch
        print(json.dumps({"rate": fn(variant, int(threads), int(steps), CLOCK[clock])}))
        return

    print(f"training tokens/s, {LAYERS} layers x width {EMBED}, batch {BATCH} x {SEQ}, "
          f"{args.threads} thread(s), median of {args.repeats}" + (", CPU time" if args.cpu_time else ""))
    print(f"{'variant':<20} {'engine':>10} {'vs defined':>11} {'pytorch':>10} {'engine/pytorch':>15}")
    # The repeats go round all rows in turn, so that a change in the machine's load falls on
    # every row alike rather than on the rows measured last.
    sides = ["engine"] + ([] if args.skip_torch else ["torch"])
    rates = {(side, variant): [] for side in sides for variant in VARIANTS}
    for _ in range(args.repeats):
        for variant in VARIANTS:
            for side in sides:
                rates[side, variant].append(measure(side, variant, args.threads, args.steps,
                                                    "cpu" if args.cpu_time else "wall"))
    defined = statistics.median(rates["engine", "defined"])
    for variant in VARIANTS:
        engine = statistics.median(rates["engine", variant])
        line = f"{variant:<20} {engine:>10.0f} {engine / defined:>10.0%}"
        if not args.skip_torch:
            torch_rate = statistics.median(rates["torch", variant])
            line += f" {torch_rate:>10.0f} {engine / torch_rate:>14.2f}x"
        print(line, flush=True)


if __name__ == "__main__":
    main()
