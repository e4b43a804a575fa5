"""Model presets compared: the engine's command line against an independent PyTorch
implementation of each preset, on the same tokens.

For every corpus and preset:
  1. the engine trains with `python -m zazeduru train --preset P --time-limit T` (its own
     process), which gives the validation loss after T seconds of training and the
     training tokens/s;
  2. PyTorch trains the same preset, in its own process, on the engine run's token cache,
     with the same split, the same sequence order in every epoch, the same learning-rate
     schedule, clipping and optimiser, and initial weights drawn from the same
     distributions, for exactly as many optimiser steps as the engine made; its
     validation loss on the same held-out sequences is the reference for the engine's
     (equal tokens).

    python bench/bench_presets.py --corpus A.txt --corpus B.txt --seconds 300 --out /tmp/presets

With --steps N every preset trains for the same N optimiser steps (the same tokens) instead
of the same wall time: the engine's command line stops itself after step N (a stop request,
as Ctrl-C makes, which checkpoints), and the table gives each side's validation loss,
the engine's tokens/s and training time. Loss at equal steps does not depend on the
machine's load. --torch-seeds K trains the PyTorch side K times with initial draws 0..K-1
(the engine's initialisation is fixed) and reports their mean and spread.

Prints one table per corpus; --json writes the figures. PyTorch is a bench-only
dependency here."""
import argparse
import csv
import json
import math
import os
import subprocess
import sys
import time

PRESETS = ("defined", "gpt", "modern")


# ----------------------------------------------------------------------- PyTorch side

def torch_side(run_dir, steps, threads, seed):
    """Trains the PyTorch model of the engine run in run_dir for `steps` optimiser steps
    on the same data; prints a JSON line with the validation loss and the time."""
    import numpy as np
    import torch
    from torch import nn
    import torch.nn.functional as F

    import _zazeduru as z
    from zazeduru import _training

    torch.set_num_threads(threads)
    torch.manual_seed(seed)
    with open(os.path.join(run_dir, "config.json")) as file:
        config = json.load(file)
    settings = config["settings"]
    shape = config["model"]
    placement = shape.get("norm_placement", "post")
    norm_kind = shape.get("norm", "layer")
    positions = shape.get("positions", "sinusoidal")
    feed_forward = shape.get("feed_forward", "gelu")
    dropout = float(shape.get("dropout", 0.0))
    attention_dropout = float(shape.get("attention_dropout", 0.0))
    tied = bool(shape.get("tie_embeddings", False))
    bias = bool(shape.get("use_bias", True))
    vocab, width = shape["vocab_size"], shape["embed_dim"]
    heads, hidden, layers = shape["num_heads"], shape["hidden_dim"], shape["num_layers"]
    seq_len = settings["seq_len"]
    head_dim = width // heads
    # Every structure but the defined one starts GPT-style: N(0, 0.02) for matrices and
    # tables, the residual branches' output projections scaled by 1 / sqrt(2 layers).
    normal_init = (placement, norm_kind, positions, feed_forward, tied) != ("post", "layer", "sinusoidal", "gelu",
                                                                          False)
    residual_std = 0.02 / math.sqrt(2 * layers)

    def uniform_(tensor, bound):
        with torch.no_grad():
            tensor.uniform_(-bound, bound)

    def matrix(rows, cols, bound, std=0.02):
        p = nn.Parameter(torch.empty(rows, cols))
        if normal_init:
            nn.init.normal_(p, 0.0, std)
        else:
            uniform_(p, bound)
        return p

    def vector(n, value=0.0):
        return nn.Parameter(torch.full((n,), value)) if bias or value else None

    class Norm(nn.Module):
        def __init__(self):
            super().__init__()
            self.weight = nn.Parameter(torch.ones(width))
            self.bias = nn.Parameter(torch.zeros(width)) if norm_kind == "layer" else None

        def forward(self, x):
            if norm_kind == "layer":
                return F.layer_norm(x, (width,), self.weight, self.bias, 1e-5)
            return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-5) * self.weight

    def rotate(x, offset=0):  # [B, H, S, D], pairs (2i, 2i + 1)
        s = x.shape[-2]
        pos = torch.arange(offset, offset + s, dtype=torch.float64)[:, None]
        i = torch.arange(head_dim // 2, dtype=torch.float64)[None, :]
        angle = pos * torch.pow(10000.0, -2.0 * i / head_dim)
        cos, sin = torch.cos(angle).float(), torch.sin(angle).float()
        even, odd = x[..., 0::2], x[..., 1::2]
        return torch.stack((even * cos - odd * sin, even * sin + odd * cos), dim=-1).flatten(-2)

    attention_bound = math.sqrt(6.0 / (2 * width))
    ff_bound = math.sqrt(6.0 / (width + hidden))

    class Layer(nn.Module):
        def __init__(self):
            super().__init__()
            self.q, self.k, self.v = (matrix(width, width, attention_bound) for _ in range(3))
            self.o = matrix(width, width, attention_bound, residual_std)
            self.qb, self.kb, self.vb, self.ob = (vector(width) for _ in range(4))
            if feed_forward == "swiglu":
                self.gate, self.up = matrix(width, hidden, ff_bound), matrix(width, hidden, ff_bound)
                self.gate_b, self.up_b = vector(hidden), vector(hidden)
            else:
                self.up, self.up_b = matrix(width, hidden, ff_bound), vector(hidden)
            self.down, self.down_b = matrix(hidden, width, ff_bound, residual_std), vector(width)
            self.norm1, self.norm2 = Norm(), Norm()

        @staticmethod
        def project(x, w, b):
            return x @ w if b is None else x @ w + b

        def attention(self, x):
            b, s, _ = x.shape
            split = lambda t: t.view(b, s, heads, head_dim).transpose(1, 2)
            q = split(self.project(x, self.q, self.qb))
            k = split(self.project(x, self.k, self.kb))
            v = split(self.project(x, self.v, self.vb))
            if positions == "rotary":
                q, k = rotate(q), rotate(k)
            y = F.scaled_dot_product_attention(q, k, v, is_causal=True,
                                               dropout_p=attention_dropout if self.training else 0.0)
            return self.project(y.transpose(1, 2).reshape(b, s, width), self.o, self.ob)

        def mlp(self, x):
            if feed_forward == "swiglu":
                h = F.silu(self.project(x, self.gate, self.gate_b)) * self.project(x, self.up, self.up_b)
            else:
                h = F.gelu(self.project(x, self.up, self.up_b))
            return self.project(h, self.down, self.down_b)

        def forward(self, x):
            drop = lambda t: F.dropout(t, dropout, self.training)
            if placement == "pre":
                x = x + drop(self.attention(self.norm1(x)))
                return x + drop(self.mlp(self.norm2(x)))
            x = self.norm1(x + drop(self.attention(x)))
            return self.norm2(x + drop(self.mlp(x)))

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.embedding = nn.Parameter(torch.empty(vocab, width))
            if normal_init:
                nn.init.normal_(self.embedding, 0.0, 0.02)
            else:
                uniform_(self.embedding, 1.0)  # the command line widens the table to bound 1
            if positions == "learned":
                self.positions = nn.Parameter(torch.empty(seq_len, width))
                if normal_init:
                    nn.init.normal_(self.positions, 0.0, 0.02)
                else:
                    uniform_(self.positions, 1.0 / math.sqrt(width))
            elif positions == "sinusoidal":
                p = torch.arange(seq_len, dtype=torch.float64)[:, None]
                i = torch.arange(width, dtype=torch.float64)[None, :]
                angle = p / torch.pow(10000.0, (i - torch.remainder(i, 2)) / width)
                even = (torch.arange(width) % 2 == 0)[None, :]
                self.register_buffer("table", torch.where(even, torch.sin(angle), torch.cos(angle)).float())
            self.layers = nn.ModuleList(Layer() for _ in range(layers))
            self.final_norm = Norm() if placement == "pre" else None
            if not tied:
                self.head = matrix(width, vocab, math.sqrt(6.0 / (width + vocab)))
            self.head_b = vector(vocab)

        def forward(self, tokens):
            s = tokens.shape[1]
            x = self.embedding[tokens]
            if positions == "learned":
                x = x + self.positions[:s]
            elif positions == "sinusoidal":
                x = x + self.table[:s]
            x = F.dropout(x, dropout, self.training)
            for layer in self.layers:
                x = layer(x)
            if self.final_norm is not None:
                x = self.final_norm(x)
            logits = x @ (self.embedding.t() if tied else self.head)
            return logits if self.head_b is None else logits + self.head_b

    model = Model()
    matrices = [p for p in model.parameters() if p.ndim >= 2]
    others = [p for p in model.parameters() if p.ndim < 2]
    lr, decay = settings["learning_rate"], settings.get("weight_decay", 0.0)
    if settings.get("optimizer", "adam") == "adamw":
        optimizer = torch.optim.AdamW([{"params": matrices, "weight_decay": decay},
                                       {"params": others, "weight_decay": 0.0}], lr=lr)
    else:
        optimizer = torch.optim.Adam(model.parameters(), lr=lr, weight_decay=decay)

    tokens = z.TokenCache.open(os.path.join(run_dir, "tokens.kvrt"))
    stream = torch.from_numpy(np.asarray(memoryview(tokens)).astype(np.int64))
    train, val = _training.split_pieces(tokens, seq_len, settings["val_fraction"], settings["seed"])
    tokenizer_path = os.path.join(run_dir, config["tokenizer"])
    tokenizer = z.BPETokenizer.load(tokenizer_path, tokenizer_path + ".vocab")
    pad = _training.pad_token_id(tokenizer)

    def batch(indices):
        rows = [stream[i * seq_len:i * seq_len + seq_len + 1] for i in indices]
        width_ = max(len(r) for r in rows)
        inputs = torch.full((len(rows), width_ - 1), pad, dtype=torch.long)
        targets = torch.full((len(rows), width_ - 1), -100, dtype=torch.long)
        for row, r in enumerate(rows):
            inputs[row, :len(r) - 1] = r[:-1]
            targets[row, :len(r) - 1] = r[1:]
        return inputs, targets

    batch_size = settings["batch_size"]
    per_epoch = -(-len(train) // batch_size)
    planned = settings["epochs"] * per_epoch
    schedule = {"cosine": z.LearningRateSchedule.WarmupCosine,
                "constant": z.LearningRateSchedule.Constant}[settings.get("schedule", "cosine")]
    started = time.perf_counter()
    step = 0
    model.train()
    for epoch in range(settings["epochs"]):
        order = z.epoch_order(len(train), settings["seed"], epoch)
        for start in range(0, len(train), batch_size):
            if step >= steps:
                break
            inputs, targets = batch([train[order[j]] for j in range(start, min(start + batch_size, len(train)))])
            rate = z.scheduled_learning_rate(schedule, lr, settings["lr_min"], settings["warmup_steps"],
                                             step, planned)
            for group in optimizer.param_groups:
                group["lr"] = rate
            loss = F.cross_entropy(model(inputs).flatten(0, 1), targets.flatten(), ignore_index=-100)
            optimizer.zero_grad(set_to_none=True)
            loss.backward()
            if settings.get("clip"):
                torch.nn.utils.clip_grad_norm_(model.parameters(), settings["clip"])
            optimizer.step()
            step += 1
    seconds = time.perf_counter() - started
    model.eval()
    total, count = 0.0, 0
    with torch.no_grad():
        for start in range(0, len(val), batch_size):
            inputs, targets = batch(val[start:start + batch_size])
            loss = F.cross_entropy(model(inputs).flatten(0, 1), targets.flatten(), ignore_index=-100,
                                   reduction="sum")
            total += loss.item()
            count += int((targets != -100).sum())
    print(json.dumps({"val_loss": total / count, "steps": step, "seconds": seconds}))


# ------------------------------------------------------------------------ engine side

# The command line, stopped after a given optimiser step through the stop request the
# interrupt handler uses (the run ends with a checkpoint and status 130).
STEP_LIMITED_CLI = """
import sys
from zazeduru import _training, cli
steps = int(sys.argv.pop(1))
original = _training._RunEvents.on_batch_end

def on_batch_end(self, metrics):
    original(self, metrics)
    if metrics.global_step >= steps:
        self.run.trainer.request_stop()

_training._RunEvents.on_batch_end = on_batch_end
sys.exit(cli.main(sys.argv[1:]))
"""


def engine_run(corpus, preset, seconds, out_dir, threads, extra, steps=None):
    run_dir = os.path.join(out_dir, f"{os.path.basename(corpus)}-{preset}")
    if steps is None:
        command = [sys.executable, "-m", "zazeduru", "train", corpus, "-o", run_dir, "--force",
                   "--preset", preset, "--time-limit", str(seconds)] + extra
    else:
        command = [sys.executable, "-c", STEP_LIMITED_CLI, str(steps), "train", corpus, "-o", run_dir, "--force",
                   "--preset", preset] + extra
    env = dict(os.environ, ZAZEDURU_NUM_THREADS=str(threads))
    started = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    if done.returncode not in ((0,) if steps is None else (0, 130)):
        raise SystemExit(f"engine run failed ({preset}, {corpus}):\n{done.stderr[-2000:]}")
    with open(os.path.join(run_dir, "state.json")) as file:
        state = json.load(file)
    return run_dir, state, time.perf_counter() - started


ENGINE_VALIDATION = """
import json, sys, time
from zazeduru import _progress, _training
run = _training.resume_run(sys.argv[1], {}, _progress.Progress(stream=open("/dev/null", "w")))
val = _training._dataset(run.val, run.pad_id)
print(json.dumps({"val_loss": run.trainer.evaluate(val).loss}))
"""


def engine_validation(run_dir):
    """The validation loss of the run's last weights (its newest checkpoint) on its
    held-out sequences, and the training speed from its metrics."""
    done = subprocess.run([sys.executable, "-c", ENGINE_VALIDATION, run_dir], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(done.stderr[-2000:])
    result = json.loads(done.stdout.splitlines()[-1])
    rows = []
    if os.path.exists(os.path.join(run_dir, "metrics.csv")):
        with open(os.path.join(run_dir, "metrics.csv")) as file:
            rows = list(csv.DictReader(file))
    with open(os.path.join(run_dir, "state.json")) as file:
        state = json.load(file)
    # Finished epochs from their rows, the epoch under way from the run state.
    tokens = sum(float(r["tokens"]) for r in rows) + state.get("epoch_tokens", 0)
    seconds = sum(float(r["seconds"]) for r in rows) + state.get("epoch_seconds", 0.0)
    result["tokens_per_second"] = tokens / seconds if seconds else float("nan")
    result["seconds"] = seconds
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", action="append", required=False, default=[])
    parser.add_argument("--presets", default=",".join(PRESETS))
    parser.add_argument("--seconds", type=float, default=300)
    parser.add_argument("--steps", type=int, help="equal steps instead of equal wall time")
    parser.add_argument("--torch-seeds", type=int, default=1)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--out", default="/tmp/zazeduru-presets")
    parser.add_argument("--json")
    parser.add_argument("--torch-side", nargs=3, metavar=("RUN", "STEPS", "SEED"), help=argparse.SUPPRESS)
    parser.add_argument("train_options", nargs=argparse.REMAINDER,
                        help="after --: options for every engine run (e.g. -- --vocab-size 2048)")
    args = parser.parse_args()
    if args.torch_side:
        torch_side(args.torch_side[0], int(args.torch_side[1]), args.threads, int(args.torch_side[2]))
        return
    extra = [o for o in args.train_options if o != "--"]
    results = []
    for corpus in args.corpus:
        budget = f"{args.steps} steps" if args.steps else f"{args.seconds:.0f} s"
        print(f"\n{corpus}: {os.path.getsize(corpus) / 1e6:.1f} MB, {budget} per run, "
              f"{args.threads} thread(s)", flush=True)
        print(f"{'preset':>8} {'steps':>7} {'tokens/s':>9} {'seconds':>8} {'val (engine)':>13} "
              f"{'val (PyTorch)':>14} {'spread':>15} {'difference':>11}", flush=True)
        for preset in args.presets.split(","):
            run_dir, state, _ = engine_run(corpus, preset, args.seconds, args.out, args.threads, extra, args.steps)
            engine = engine_validation(run_dir)
            references = []
            for seed in range(args.torch_seeds):
                done = subprocess.run([sys.executable, __file__, "--threads", str(args.threads), "--torch-side",
                                       run_dir, str(state["global_step"]), str(seed)], capture_output=True,
                                      text=True)
                if done.returncode != 0:
                    raise SystemExit(done.stderr[-2000:])
                references.append(json.loads(done.stdout.splitlines()[-1])["val_loss"])
            mean = sum(references) / len(references)
            row = {"corpus": corpus, "preset": preset, "steps": state["global_step"],
                   "tokens_per_second": engine["tokens_per_second"], "seconds": engine["seconds"],
                   "engine_val_loss": engine["val_loss"], "torch_val_loss": mean, "torch_val_losses": references}
            results.append(row)
            spread = f"{min(references):.3f}-{max(references):.3f}" if len(references) > 1 else ""
            print(f"{preset:>8} {row['steps']:>7} {row['tokens_per_second']:>9.0f} {row['seconds']:>8.0f} "
                  f"{row['engine_val_loss']:>13.4f} {mean:>14.4f} {spread:>15} "
                  f"{row['engine_val_loss'] - mean:>+11.4f}", flush=True)
    if args.json:
        with open(args.json, "w") as file:
            json.dump(results, file, indent=1)


if __name__ == "__main__":
    main()
