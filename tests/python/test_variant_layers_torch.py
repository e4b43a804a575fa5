"""RMSNorm, SwiGLUFeedForward, RotaryEmbedding and Dropout against independent PyTorch
float64 implementations written from the formulas: forward values and the gradients of
the input and of every parameter."""

import math

import numpy as np
import pytest

import _zazeduru as z

torch = pytest.importorskip("torch")

F = torch.nn.functional


def native(values, requires_grad=False):
    t = z.from_numpy(np.ascontiguousarray(values, dtype=np.float32))
    if requires_grad:
        t.requires_grad_(True)
    return t


def f64(tensor, requires_grad=False):
    return torch.tensor(np.asarray(tensor), dtype=torch.float64, requires_grad=requires_grad)


def close(ours, ref, what, tol=2e-6):
    ours = np.asarray(ours).astype(np.float64)
    ref = ref.detach().numpy()
    worst = float(np.max(np.abs(ours - ref))) if ours.size else 0.0
    assert np.allclose(ours, ref, rtol=tol, atol=tol), f"{what}: largest difference {worst}"


def run(layer_forward, x_values, grad_values, **kw):
    x = native(x_values, True)
    y = layer_forward(x, **kw)
    y.backward(native(grad_values))
    return x, y


@pytest.mark.parametrize("shape", [(1, 4), (2, 3, 8), (5, 33)])
def test_rms_norm_matches_torch(shape):
    rng = np.random.default_rng(1)
    n = shape[-1]
    norm = z.RMSNorm(n, 1e-5)
    np.asarray(norm.weight())[...] = rng.uniform(0.5, 1.5, n)
    xv, gv = rng.uniform(-3, 3, shape), rng.uniform(-1, 1, shape)
    x, y = run(norm.forward, xv, gv)

    xt, wt = f64(x, True), f64(norm.weight(), True)
    eps = float(np.float32(1e-5))
    yt = xt * torch.rsqrt(xt.pow(2).mean(-1, keepdim=True) + eps) * wt
    yt.backward(torch.tensor(np.asarray(native(gv)), dtype=torch.float64))
    close(y, yt, "output")
    close(x.grad(), xt.grad, "input gradient")
    close(norm.weight().grad(), wt.grad, "weight gradient")
    if hasattr(torch.nn.functional, "rms_norm"):
        close(y, F.rms_norm(xt, (n,), wt, eps), "output vs torch rms_norm")


@pytest.mark.parametrize("bias", [True, False])
@pytest.mark.parametrize("shape", [(3, 6), (2, 4, 6)])
def test_swiglu_matches_torch(bias, shape):
    rng = np.random.default_rng(2)
    ff = z.SwiGLUFeedForward(6, 10, bias)
    names = ["gate_weight", "up_weight", "down_weight"] + (["gate_bias", "up_bias", "down_bias"] if bias else [])
    for name in names:
        view = np.asarray(getattr(ff, name)())
        view[...] = rng.uniform(-0.5, 0.5, view.shape)
    xv, gv = rng.uniform(-2, 2, shape), rng.uniform(-1, 1, shape)
    x, y = run(ff.forward, xv, gv)

    xt = f64(x, True)
    p = {name: f64(getattr(ff, name)(), True) for name in names}
    zero = 0.0
    gate = xt @ p["gate_weight"] + (p["gate_bias"] if bias else zero)
    up = xt @ p["up_weight"] + (p["up_bias"] if bias else zero)
    yt = (F.silu(gate) * up) @ p["down_weight"] + (p["down_bias"] if bias else zero)
    yt.backward(torch.tensor(np.asarray(native(gv)), dtype=torch.float64))
    close(y, yt, "output")
    close(x.grad(), xt.grad, "input gradient")
    for name in names:
        close(getattr(ff, name)().grad(), p[name].grad, f"{name} gradient")
    if not bias:
        assert ff.gate_bias().is_empty


def rotary_reference(x, head_dim, offset, base):
    """(even, odd) pairs of every head turned by position * base^(-2i/d), in float64."""
    *lead, seq, width = x.shape
    heads = width // head_dim
    pos = torch.arange(offset, offset + seq, dtype=torch.float64)[:, None]
    inv = torch.tensor([base ** (-(2 * i) / head_dim) for i in range(head_dim // 2)], dtype=torch.float64)
    angle = pos * inv  # [seq, d/2]
    c, s = torch.cos(angle), torch.sin(angle)
    xr = x.reshape(*lead, seq, heads, head_dim // 2, 2)
    x0, x1 = xr[..., 0], xr[..., 1]
    c, s = c[:, None, :], s[:, None, :]
    out = torch.stack([x0 * c - x1 * s, x0 * s + x1 * c], dim=-1)
    return out.reshape(x.shape)


@pytest.mark.parametrize("shape, head_dim, offset", [((5, 8), 4, 0), ((2, 6, 12), 6, 3), ((1, 3, 4), 2, 1000)])
def test_rotary_matches_torch(shape, head_dim, offset):
    rng = np.random.default_rng(3)
    rope = z.RotaryEmbedding(head_dim)
    xv, gv = rng.uniform(-2, 2, shape), rng.uniform(-1, 1, shape)
    x, y = run(rope.forward, xv, gv, position_offset=offset)
    xt = f64(x, True)
    yt = rotary_reference(xt, head_dim, offset, 10000.0)
    yt.backward(torch.tensor(np.asarray(native(gv)), dtype=torch.float64))
    close(y, yt, "output")
    close(x.grad(), xt.grad, "input gradient")


def test_rotary_keeps_attention_scores_relative():
    # The property rotary positions exist for: q_m . k_n depends on m - n only.
    rng = np.random.default_rng(4)
    rope = z.RotaryEmbedding(8)
    q, k = rng.uniform(-1, 1, (1, 8)), rng.uniform(-1, 1, (1, 8))
    def score(m, n):
        return float(np.dot(np.asarray(rope.forward(native(q), m))[0], np.asarray(rope.forward(native(k), n))[0]))
    assert score(3, 1) == pytest.approx(score(10, 8), abs=1e-5)
    assert score(3, 1) != pytest.approx(score(3, 2), abs=1e-3)


def test_dropout_mask_scale_backward_and_modes():
    rng = np.random.default_rng(5)
    d = z.Dropout(0.25, 7)
    xv = rng.uniform(0.5, 1.5, (50, 40))
    gv = rng.uniform(-1, 1, (50, 40))
    x, y = run(d.forward, xv, gv)
    out = np.asarray(y)
    kept = out != 0
    scale = 1.0 / (1.0 - float(np.float32(0.25)))
    assert np.array_equal(out[kept], (np.asarray(x).astype(np.float64) * scale).astype(np.float32)[kept])
    assert abs(kept.mean() - 0.75) < 0.05
    want = np.where(kept, (np.asarray(native(gv)).astype(np.float64) * scale).astype(np.float32), 0)
    assert np.array_equal(np.asarray(x.grad()), want)
    assert d.call_count() == 1
    # The same seed and call number give the same mask; evaluation passes the input on.
    assert np.array_equal(np.asarray(z.Dropout(0.25, 7).forward_call(x, 0)), out)
    d.train(False)
    assert np.array_equal(np.asarray(d.forward(x)), np.asarray(x))
    with pytest.raises(ValueError, match=r"^Dropout: p must be in \[0, 1\)$"):
        z.Dropout(1.0, 0)


def test_pre_norm_block_both_backward_modes_match_torch():
    # x + dropout(swiglu(rmsnorm(x))): the residual reaches x twice; both passes give the
    # same bits (no node is reached twice) and agree with a float64 reference.
    rng = np.random.default_rng(6)
    norm, ff, drop = z.RMSNorm(8), z.SwiGLUFeedForward(8, 12, False), z.Dropout(0.2, 11)
    np.asarray(norm.weight())[...] = rng.uniform(0.5, 1.5, 8)
    xv, gv = rng.uniform(-2, 2, (2, 5, 8)), rng.uniform(-1, 1, (2, 5, 8))
    results = []
    for mode in (z.BackwardMode.DepthFirst, z.BackwardMode.Accumulated):
        for p in (norm.weight(), ff.gate_weight(), ff.up_weight(), ff.down_weight()):
            p.zero_grad()
        x = native(xv, True)
        y = x + drop.forward_call(ff.forward(norm.forward(x)), 0)
        y.backward(native(gv), mode=mode)
        results.append([np.asarray(t).tobytes() for t in (
            y, x.grad(), norm.weight().grad(), ff.gate_weight().grad(), ff.down_weight().grad())])
    assert results[0] == results[1]

    mask = torch.tensor(np.asarray(drop.forward_call(native(np.ones((2, 5, 8))), 0)), dtype=torch.float64)
    xt = f64(x, True)
    wn, w1, w3, w2 = (f64(t, True) for t in (norm.weight(), ff.gate_weight(), ff.up_weight(), ff.down_weight()))
    h = xt * torch.rsqrt(xt.pow(2).mean(-1, keepdim=True) + float(np.float32(1e-5))) * wn
    yt = xt + ((F.silu(h @ w1) * (h @ w3)) @ w2) * mask
    yt.backward(torch.tensor(np.asarray(native(gv)), dtype=torch.float64))
    close(y, yt, "output")
    close(x.grad(), xt.grad, "input gradient", tol=1e-5)
    close(norm.weight().grad(), wn.grad, "norm weight gradient", tol=1e-5)
    close(ff.down_weight().grad(), w2.grad, "down weight gradient", tol=1e-5)


def test_learned_positions_match_torch():
    rng = np.random.default_rng(7)
    pos = z.LearnedPositionalEmbedding(10, 6)
    xv, gv = rng.uniform(-1, 1, (2, 4, 6)), rng.uniform(-1, 1, (2, 4, 6))
    x, y = run(pos.forward, xv, gv, position_offset=3)
    xt, table = f64(x, True), f64(pos.weight(), True)
    yt = xt + F.embedding(torch.arange(3, 7), table)
    yt.backward(torch.tensor(np.asarray(native(gv)), dtype=torch.float64))
    close(y, yt, "output")
    close(x.grad(), xt.grad, "input gradient")
    close(pos.weight().grad(), table.grad, "table gradient")
    with pytest.raises(IndexError, match="^LearnedPositionalEmbedding::forward: sequence length exceeds max_seq_len$"):
        pos.forward(x, 7)


def swiglu_plain_loops(x, w1, b1, w3, b3, w2, b2, g):
    """The SwiGLU block's forward and gradients by plain loops in the block's own summation
    orders (kernels/swiglu.h): projections summed in double from zero with the bias added to
    the finished sum; gradients summed in float in increasing index order."""
    f32 = np.float32
    rows, embed = x.shape
    hidden = w1.shape[1]

    def project(a, w, b):  # float(sum_k double(a[r][k]) * double(w[k][j]) + double(b[j]))
        out = np.zeros((a.shape[0], w.shape[1]), np.float32)
        for r in range(a.shape[0]):
            for j in range(w.shape[1]):
                s = 0.0
                for k in range(w.shape[0]):
                    s += float(a[r, k]) * float(w[k, j])
                out[r, j] = f32(s + float(b[j])) if b is not None else f32(s)
        return out

    def fsum(terms):  # float sum of rounded float products, in order, from +0
        s = f32(0.0)
        for a, b in terms:
            s = f32(s + f32(f32(a) * f32(b)))
        return s

    def silu_parts(a):
        xd = float(a)
        e = math.exp(-xd)
        sigma = 1.0 / (1.0 + e)
        return xd / (1.0 + e), sigma * (1.0 + xd * (1.0 - sigma))

    gate, up = project(x, w1, b1), project(x, w3, b3)
    h = np.zeros((rows, hidden), np.float32)
    da, du = np.zeros_like(h), np.zeros_like(h)
    for r in range(rows):
        for j in range(hidden):
            s, _ = silu_parts(gate[r, j])
            h[r, j] = f32(s * float(up[r, j]))
    out = project(h, w2, b2)
    for r in range(rows):
        for j in range(hidden):
            dh = float(fsum((g[r, o], w2[j, o]) for o in range(embed)))
            s, ds = silu_parts(gate[r, j])
            da[r, j] = f32(dh * float(up[r, j]) * ds)
            du[r, j] = f32(dh * s)
    grads = {
        "down_weight": np.array([[fsum((h[r, j], g[r, o]) for r in range(rows)) for o in range(embed)]
                                 for j in range(hidden)], np.float32),
        "gate_weight": np.array([[fsum((x[r, k], da[r, j]) for r in range(rows)) for j in range(hidden)]
                                 for k in range(embed)], np.float32),
        "up_weight": np.array([[fsum((x[r, k], du[r, j]) for r in range(rows)) for j in range(hidden)]
                               for k in range(embed)], np.float32),
        "input": np.array([[fsum([(da[r, j], w1[k, j]) for j in range(hidden)] +
                                 [(du[r, j], w3[k, j]) for j in range(hidden)]) for k in range(embed)]
                           for r in range(rows)], np.float32),
    }
    if b1 is not None:
        ones = np.ones(rows, np.float32)
        grads["gate_bias"] = np.array([fsum(zip(ones, da[:, j])) for j in range(hidden)], np.float32)
        grads["up_bias"] = np.array([fsum(zip(ones, du[:, j])) for j in range(hidden)], np.float32)
        grads["down_bias"] = np.array([fsum(zip(ones, g[:, o])) for o in range(embed)], np.float32)
    return out, grads


@pytest.mark.parametrize("bias", [True, False])
@pytest.mark.parametrize("threads", [1, 2])
def test_swiglu_bits_match_plain_loops(bias, threads):
    # Bit for bit: whatever the kernels fuse or vectorise, each value is the one sum of its
    # stated order. Widths off the vector lengths, values spread so silu sees both tails.
    rng = np.random.default_rng(9)
    rows, embed, hidden = 7, 5, 11
    ff = z.SwiGLUFeedForward(embed, hidden, bias)
    names = ["gate_weight", "up_weight", "down_weight"] + (["gate_bias", "up_bias", "down_bias"] if bias else [])
    for name in names:
        view = np.asarray(getattr(ff, name)())
        view[...] = rng.uniform(-1.5, 1.5, view.shape)
    xv = rng.uniform(-3, 3, (rows, embed)).astype(np.float32)
    gv = rng.uniform(-1, 1, (rows, embed)).astype(np.float32)
    before = z.num_threads()
    z.set_num_threads(threads)
    try:
        x, y = run(ff.forward, xv, gv)
    finally:
        z.set_num_threads(before)
    p = {name: np.array(getattr(ff, name)(), dtype=np.float32) for name in names}
    out, grads = swiglu_plain_loops(xv, p["gate_weight"], p.get("gate_bias"), p["up_weight"], p.get("up_bias"),
                                    p["down_weight"], p.get("down_bias"), gv)
    assert np.array_equal(np.asarray(y), out)
    assert np.array_equal(np.asarray(x.grad()), grads.pop("input"))
    for name, expected in grads.items():
        assert np.array_equal(np.asarray(getattr(ff, name)().grad()), expected), name
