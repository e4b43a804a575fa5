"""MultiHeadAttention with rotary positions and attention-weight dropout against an
independent float64 PyTorch implementation built from the layer's own parameters: the
output and the gradients of the input and of all eight parameters. The dropout mask is
rebuilt here from its documented hash (Note [dropout mask], Note [attention dropout])."""

import os
import subprocess
import sys

import numpy as np
import pytest

import _zazeduru as z

torch = pytest.importorskip("torch")

NAMES = ["q_weight", "k_weight", "v_weight", "out_weight", "q_bias", "k_bias", "v_bias", "out_bias"]
M64 = np.uint64(0xFFFFFFFFFFFFFFFF)


def mix(x):
    """The SplitMix64 finaliser on uint64 arrays (wrapping arithmetic)."""
    x = np.asarray(x, dtype=np.uint64)
    with np.errstate(over="ignore"):
        x = x + np.uint64(0x9E3779B97F4A7C15)
        x = (x ^ (x >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        x = (x ^ (x >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return x ^ (x >> np.uint64(31))


def kept_mask(seed, call, p, shape):
    """Element i of the call's mask is kept when double(mix(key + i) >> 40) >= p * 2^24."""
    key = mix(np.uint64(seed) ^ mix(np.uint64(call)))
    with np.errstate(over="ignore"):
        h = mix(key + np.arange(int(np.prod(shape)), dtype=np.uint64))
    draw = (h >> np.uint64(40)).astype(np.float64)
    return (draw >= float(np.float32(p)) * 16777216.0).reshape(shape)


def rotate(x, base):
    """(even, odd) feature pairs of each head of row s turned by s * base^(-2i/d); x [B, H, S, d]."""
    d, seq = x.shape[-1], x.shape[-2]
    inv = torch.tensor([float(np.float32(base)) ** (-(2 * i) / d) for i in range(d // 2)], dtype=torch.float64)
    angle = torch.arange(seq, dtype=torch.float64)[:, None] * inv
    c, s = torch.cos(angle), torch.sin(angle)
    x0, x1 = x[..., 0::2], x[..., 1::2]
    return torch.stack([x0 * c - x1 * s, x0 * s + x1 * c], dim=-1).reshape(x.shape)


def reference(x, p, heads, causal, rotary, base, mask, drop):
    """x [B, S, E] float64; p the parameters; mask [B, H, S, S] booleans or None."""
    B, S, E = x.shape
    d = E // heads

    def proj(t, w, b):
        y = t @ p[w]
        return y + p[b] if b in p else y

    def split(t):
        return t.reshape(B, S, heads, d).transpose(1, 2)

    q, k, v = (split(proj(x, f"{n}_weight", f"{n}_bias")) for n in "qkv")
    if rotary:
        q, k = rotate(q, base), rotate(k, base)
    scores = q @ k.transpose(-1, -2) / np.sqrt(d)
    if causal:
        scores = scores.masked_fill(torch.ones(S, S, dtype=torch.bool).triu(1), float("-inf"))
    weights = torch.softmax(scores, dim=-1)
    if mask is not None:
        weights = weights * torch.tensor(mask, dtype=torch.float64) / (1.0 - float(np.float32(drop)))
    a = (weights @ v).transpose(1, 2).reshape(B, S, E)
    return proj(a, "out_weight", "out_bias")


def close(ours, ref, what, tol=1e-5):
    ours = np.asarray(ours).astype(np.float64)
    ref = ref.detach().numpy().reshape(ours.shape)
    worst = float(np.max(np.abs(ours - ref)))
    assert np.allclose(ours, ref, rtol=tol, atol=tol), f"{what}: largest difference {worst}"


CASES = [
    # (E, H, B, S, rank3, bias, causal, rotary, base, dropout)
    (8, 2, 1, 5, False, True, True, True, 10000.0, 0.0),
    (12, 2, 2, 7, True, False, False, True, 100.0, 0.0),
    (8, 2, 2, 6, True, True, True, False, 10000.0, 0.3),
    (16, 4, 1, 9, False, True, False, False, 10000.0, 0.5),
    (12, 3, 2, 8, True, True, True, True, 500.0, 0.25),
    (16, 2, 3, 4, True, False, True, True, 10000.0, 0.1),
]


@pytest.mark.parametrize("mode", ["DepthFirst", "Accumulated"])
@pytest.mark.parametrize("E, H, B, S, rank3, bias, causal, rotary, base, drop", CASES)
def test_output_and_every_gradient_match_torch(E, H, B, S, rank3, bias, causal, rotary, base, drop, mode):
    rng = np.random.default_rng(E * 100 + S)
    m = z.MultiHeadAttention(E, H, bias, causal)
    m.set_options(z.AttentionOptions(rotary=rotary, rotary_base=base, dropout=drop, dropout_seed=42))
    names = NAMES if bias else NAMES[:4]
    for name in names:
        view = np.asarray(getattr(m, name)())
        view[...] = rng.uniform(-0.6, 0.6, view.shape)
    shape = (B, S, E) if rank3 else (S, E)
    xv, gv = rng.uniform(-2, 2, shape).astype(np.float32), rng.uniform(-1, 1, shape).astype(np.float32)

    # Two calls: the second takes call number 1, so its mask is the one checked. Its output
    # feeds the root twice: the depth-first pass runs the node once per use (sharing the
    # recomputed forward and mask), the accumulated pass once with the summed gradient.
    m.forward(z.from_numpy(xv))
    x = z.from_numpy(xv)
    x.requires_grad_(True)
    y = m.forward(x)
    (y + y * 0.5).backward(z.from_numpy(gv), mode=getattr(z.BackwardMode, mode))
    assert m.dropout_call_count() == (2 if drop > 0 else 0)

    xt = torch.tensor(xv.reshape(B, S, E), dtype=torch.float64, requires_grad=True)
    p = {n: torch.tensor(np.asarray(getattr(m, n)()), dtype=torch.float64, requires_grad=True) for n in names}
    mask = kept_mask(42, 1, drop, (B, H, S, S)) if drop > 0 else None
    yt = reference(xt, p, H, causal, rotary, base, mask, drop)
    (yt + yt * 0.5).backward(torch.tensor(gv.reshape(B, S, E), dtype=torch.float64))
    close(y, yt, "output")
    close(x.grad(), xt.grad, "input gradient")
    for n in names:
        close(getattr(m, n)().grad(), p[n].grad, f"{n} gradient")
    if mask is not None:
        # Every pattern of kept and dropped keys shows up, and dropping changed the result.
        assert 0 < mask.mean() < 1
        plain = reference(xt, p, H, causal, rotary, base, None, drop)
        assert not np.allclose(np.asarray(y), plain.detach().numpy().reshape(shape), atol=1e-3)


def test_evaluation_mode_and_options_round_trip():
    m = z.MultiHeadAttention(8, 2)
    x = z.from_numpy(np.random.default_rng(1).uniform(-1, 1, (4, 8)).astype(np.float32))
    plain = np.asarray(m.forward(x)).copy()
    m.set_options(z.AttentionOptions(dropout=0.5, dropout_seed=3))
    o = m.options()
    assert (o.rotary, o.rotary_base, o.dropout, o.dropout_seed) == (False, 10000.0, 0.5, 3)
    assert m.is_training()
    assert not np.array_equal(np.asarray(m.forward(x)), plain)
    m.train(False)
    assert np.array_equal(np.asarray(m.forward(x)), plain)
    assert m.dropout_call_count() == 1
    with pytest.raises(ValueError, match=r"^MultiHeadAttention: dropout must be in \[0, 1\)$"):
        m.set_options(z.AttentionOptions(dropout=1.0))
    with pytest.raises(ValueError, match=r"^MultiHeadAttention: rotary positions need an even head_dim, got 3$"):
        z.MultiHeadAttention(6, 2).set_options(z.AttentionOptions(rotary=True))


# A child process: the bits of a layer's output and gradients with both variants on.
CHILD = r"""
import hashlib
import numpy as np
import _zazeduru as z
z.set_num_threads(THREADS)
m = z.MultiHeadAttention(24, 3, True, True)
m.set_options(z.AttentionOptions(rotary=True, dropout=0.3, dropout_seed=5))
rng = np.random.default_rng(0)
x = z.from_numpy(rng.uniform(-2, 2, (2, 40, 24)).astype(np.float32))
x.requires_grad_(True)
m.forward(x).backward(z.from_numpy(rng.uniform(-1, 1, (2, 40, 24)).astype(np.float32)))
y = m.forward(x)
parts = [np.asarray(y), np.asarray(x.grad())] + [np.asarray(getattr(m, n)().grad()) for n in NAMES]
print(z.instruction_set(), hashlib.sha256(b"".join(p.tobytes() for p in parts)).hexdigest())
"""


def test_instruction_sets_and_thread_counts_give_the_same_bits():
    results = {}
    for isa in (None, "avx2", "generic"):
        for threads in ((1, 3) if isa is None else (1,)):
            env = {k: v for k, v in os.environ.items() if k != "KAVRI_ISA"}
            if isa is not None:
                env["KAVRI_ISA"] = isa
            code = CHILD.replace("THREADS", str(threads)).replace("NAMES", repr(NAMES))
            child = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
            assert child.returncode == 0, child.stderr
            results[(isa, threads)] = child.stdout.split()
    assert len({bits for _, bits in results.values()}) == 1, results
