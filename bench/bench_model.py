"""Training-step and generation throughput of the reference model, beside PyTorch.

    PYTHONPATH=build/py python3 bench/bench_model.py [--steps N] [--skip-torch]

Every measurement runs in a fresh subprocess so that each side's peak resident memory
(ru_maxrss) is its own. The reference model: vocab 512, max_seq_len 128, embed 128,
4 heads, hidden 512, 4 layers, with biases; a training step is forward, loss, backward
on a batch of 8 x 128 tokens; generation appends 64 tokens greedily to a 16-token
prompt, recomputing the full forward at every step (no key/value cache) on both sides.

The loss of the training step is the sum of all logits on both sides (the native
cross-entropy layer has no Python binding); it costs little beside the model. Ratios
are throughput ratios (zazeduru / reference; above 1 means zazeduru is faster) and
memory ratios (zazeduru / reference).

The native backward pass propagates every gradient contribution separately, depth
first (each residual connection doubles the runs of everything below it; a layer
recomputes its forward values only at its first run in a pass), so the training step
costs many times the forward; the forward column isolates the kernels.
"""

import argparse
import json
import math
import os
import resource
import subprocess
import sys
import time

VOCAB, MAX_LEN, EMBED, HEADS, HIDDEN, LAYERS = 512, 128, 128, 4, 512, 4
BATCH, SEQ = 8, 128
PROMPT, NEW_TOKENS = 16, 64


def tokens_for(batch, seq):
    # Deterministic token ids without depending on any generator.
    return [[(b * 131 + s * 17 + 3) % VOCAB for s in range(seq)] for b in range(batch)]


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


# ----------------------------------------------------------------------------------
# zazeduru side

def run_zazeduru(steps):
    import _zazeduru as z

    model = z.LanguageModel(VOCAB, MAX_LEN, EMBED, HEADS, HIDDEN, LAYERS, True)
    params = model.parameters()
    batch = z.tensor([t for row in tokens_for(BATCH, SEQ) for t in row]).reshape([BATCH, SEQ])

    def step():
        for p in params:
            p.zero_grad()
        logits = model.forward(batch)
        loss = logits.sum()
        loss.backward()

    step()  # warm-up
    start = time.perf_counter()
    for _ in range(steps):
        step()
    train_s = (time.perf_counter() - start) / steps
    start = time.perf_counter()
    for _ in range(steps):
        model.forward(batch)
    forward_s = (time.perf_counter() - start) / steps

    prompt = z.tensor(tokens_for(1, PROMPT)[0])
    config = z.GenerationConfig()
    config.max_new_tokens = NEW_TOKENS
    config.eos_token_id = -1
    start = time.perf_counter()
    out = z.generate(model, prompt, config)
    gen_s = time.perf_counter() - start
    assert out.numel == PROMPT + NEW_TOKENS
    return {"train_step_s": train_s, "forward_s": forward_s, "gen_s": gen_s, "rss_mib": peak_rss_mib()}


# ----------------------------------------------------------------------------------
# PyTorch side: the same architecture (post-norm, exact GELU, sinusoidal positions,
# no weight tying), with PyTorch's own fastest attention.

def run_torch(steps, threads):
    import torch
    import torch.nn.functional as F

    if threads > 0:
        torch.set_num_threads(threads)
    torch.manual_seed(0)

    class Layer(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.q = torch.nn.Linear(EMBED, EMBED)
            self.k = torch.nn.Linear(EMBED, EMBED)
            self.v = torch.nn.Linear(EMBED, EMBED)
            self.o = torch.nn.Linear(EMBED, EMBED)
            self.ff1 = torch.nn.Linear(EMBED, HIDDEN)
            self.ff2 = torch.nn.Linear(HIDDEN, EMBED)
            self.norm1 = torch.nn.LayerNorm(EMBED, eps=1e-5)
            self.norm2 = torch.nn.LayerNorm(EMBED, eps=1e-5)

        def forward(self, x):
            b, s, e = x.shape
            hd = e // HEADS

            def heads(t):
                return t.view(b, s, HEADS, hd).transpose(1, 2)

            a = F.scaled_dot_product_attention(heads(self.q(x)), heads(self.k(x)), heads(self.v(x)), is_causal=True)
            a = self.o(a.transpose(1, 2).reshape(b, s, e))
            n = self.norm1(x + a)
            return self.norm2(n + self.ff2(F.gelu(self.ff1(n))))

    class Model(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.embedding = torch.nn.Embedding(VOCAB, EMBED)
            pe = torch.zeros(MAX_LEN, EMBED, dtype=torch.float64)
            for p in range(MAX_LEN):
                for i in range(EMBED):
                    angle = p / math.pow(10000.0, (i - i % 2) / EMBED)
                    pe[p, i] = math.sin(angle) if i % 2 == 0 else math.cos(angle)
            self.register_buffer("pe", pe.float())
            self.layers = torch.nn.ModuleList(Layer() for _ in range(LAYERS))
            self.head = torch.nn.Linear(EMBED, VOCAB)

        def forward(self, tokens):
            x = self.embedding(tokens) + self.pe[: tokens.shape[-1]]
            for layer in self.layers:
                x = layer(x)
            return self.head(x)

    model = Model()
    batch = torch.tensor(tokens_for(BATCH, SEQ), dtype=torch.int64)

    def step():
        model.zero_grad(set_to_none=False)
        loss = model(batch).sum()
        loss.backward()

    step()
    start = time.perf_counter()
    for _ in range(steps):
        step()
    train_s = (time.perf_counter() - start) / steps
    start = time.perf_counter()
    for _ in range(steps):
        model(batch)  # with the autograd graph, as the native forward builds it too
    forward_s = (time.perf_counter() - start) / steps

    seq = list(tokens_for(1, PROMPT)[0])
    start = time.perf_counter()
    with torch.no_grad():
        for _ in range(NEW_TOKENS):
            logits = model(torch.tensor([seq], dtype=torch.int64))
            seq.append(int(torch.argmax(logits[0, -1])))
    gen_s = time.perf_counter() - start
    return {"train_step_s": train_s, "forward_s": forward_s, "gen_s": gen_s, "rss_mib": peak_rss_mib(),
            "threads": torch.get_num_threads()}


# ----------------------------------------------------------------------------------

def child(args):
    if args.side == "zazeduru":
        result = run_zazeduru(args.steps)
    else:
        result = run_torch(args.steps, args.threads)
    print(json.dumps(result))


def spawn(side, steps, threads=0):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", "--side", side, "--steps", str(steps),
           "--threads", str(threads)]
    done = subprocess.run(cmd, capture_output=True, text=True, env=os.environ.copy())
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steps", type=int, default=3, help="timed training steps per side")
    parser.add_argument("--skip-torch", action="store_true")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--side", default="zazeduru", help=argparse.SUPPRESS)
    parser.add_argument("--threads", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return

    train_tokens = BATCH * SEQ
    print(f"reference model: vocab {VOCAB}, max_seq_len {MAX_LEN}, embed {EMBED}, heads {HEADS}, "
          f"hidden {HIDDEN}, layers {LAYERS}, bias; training batch {BATCH} x {SEQ}; "
          f"generation {NEW_TOKENS} tokens after {PROMPT}")
    print("training loss: sum of logits on every side (stand-in for cross-entropy)")
    rows = [("zazeduru", spawn("zazeduru", args.steps))]
    have_torch = False
    if not args.skip_torch:
        try:
            import torch  # noqa: F401
            have_torch = True
        except ImportError:
            print("PyTorch not installed: reference columns skipped")
    if have_torch:
        rows.append(("torch 1 thread", spawn("torch", args.steps, 1)))
        rows.append(("torch default", spawn("torch", args.steps, 0)))

    print(f"{'side':<20}{'train tok/s':>13}{'step s':>9}{'fwd tok/s':>11}{'gen tok/s':>11}{'peak RSS MiB':>14}")
    for name, r in rows:
        if r is None:
            print(f"{name:<20}{'failed':>13}")
            continue
        label = name if "threads" not in r else f"{name} ({r['threads']})"
        print(f"{label:<20}{train_tokens / r['train_step_s']:>13.0f}{r['train_step_s']:>9.3f}"
              f"{train_tokens / r['forward_s']:>11.0f}{NEW_TOKENS / r['gen_s']:>11.1f}{r['rss_mib']:>14.1f}")
    ours = rows[0][1]
    if ours is not None:
        for name, r in rows[1:]:
            if r is None:
                continue
            print(f"zazeduru / {name}: training {r['train_step_s'] / ours['train_step_s']:.3f}x, "
                  f"forward {r['forward_s'] / ours['forward_s']:.3f}x, generation {r['gen_s'] / ours['gen_s']:.3f}x, "
                  f"peak memory {ours['rss_mib'] / r['rss_mib']:.2f}x")


if __name__ == "__main__":
    main()
