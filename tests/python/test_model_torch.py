"""The whole language model against an independent PyTorch implementation.

The reference is written out here from the architecture alone (post-norm decoder
layers, exact GELU, sinusoidal positions, causal softmax attention, no weight tying),
runs in float64, and takes its parameters from `LanguageModel.parameters()`.
"""

import gc
import math
import weakref

import numpy as np
import pytest

import _zazeduru as z

from _support import assert_close

torch = pytest.importorskip("torch")


def to_numpy(tensor):
    return np.array(tensor.tolist(), dtype=np.float64)


def from_numpy(values):
    values = np.asarray(values, dtype=np.float32)
    pieces = [z.Tensor.zeros([1]) + float(x) for x in values.ravel()]
    return z.concatenate(pieces, 0).reshape(list(values.shape))


def positions(max_len, embed):
    table = np.zeros((max_len, embed), dtype=np.float32)
    for p in range(max_len):
        for i in range(embed):
            angle = p / math.pow(10000.0, (i - i % 2) / embed)
            table[p, i] = math.sin(angle) if i % 2 == 0 else math.cos(angle)
    return torch.tensor(table, dtype=torch.float64)


class Reference:
    """Float64 PyTorch model whose leaves are copies of the native parameters, in the
    canonical order: embedding; per layer q, k, v, out weights, (their biases), feed-forward
    input and output weights, (their biases), norm1 weight and bias, norm2 weight and bias;
    head weight, (head bias). Weights are stored [in, out]: y = x @ W + b."""

    def __init__(self, model):
        self.heads = model.num_heads()
        self.bias = model.has_bias()
        self.layers = model.num_layers()
        self.pe = positions(model.max_seq_len(), model.embed_dim())
        self.leaves = [torch.tensor(to_numpy(p), dtype=torch.float64, requires_grad=True)
                       for p in model.parameters()]

    def forward(self, tokens):
        it = iter(self.leaves)
        take = lambda: next(it)  # noqa: E731
        ids = torch.tensor(tokens, dtype=torch.int64)
        x = take()[ids] + self.pe[: ids.shape[-1]]
        for _ in range(self.layers):
            wq, wk, wv, wo = take(), take(), take(), take()
            bq, bk, bv, bo = (take(), take(), take(), take()) if self.bias else (0, 0, 0, 0)
            w1, w2 = take(), take()
            b1, b2 = (take(), take()) if self.bias else (0, 0)
            g1, be1, g2, be2 = take(), take(), take(), take()

            s, e = x.shape[-2], x.shape[-1]
            hd = e // self.heads

            def split(t):
                return t.reshape(*t.shape[:-1], self.heads, hd).transpose(-3, -2)

            q, k, v = split(x @ wq + bq), split(x @ wk + bk), split(x @ wv + bv)
            scores = (q @ k.transpose(-1, -2)) / math.sqrt(hd)
            mask = torch.triu(torch.ones(s, s, dtype=torch.bool), diagonal=1)
            probs = torch.softmax(scores.masked_fill(mask, float("-inf")), dim=-1)
            a = (probs @ v).transpose(-3, -2).reshape(*x.shape)
            a = a @ wo + bo
            n = torch.nn.functional.layer_norm(x + a, (e,), g1, be1, eps=1e-5)
            f = torch.nn.functional.gelu(n @ w1 + b1) @ w2 + b2
            x = torch.nn.functional.layer_norm(n + f, (e,), g2, be2, eps=1e-5)
        head_w = take()
        head_b = take() if self.bias else 0
        out = x @ head_w + head_b
        assert next(it, None) is None
        return out


@pytest.mark.parametrize("mode", [z.BackwardMode.DepthFirst, z.BackwardMode.Accumulated])
@pytest.mark.parametrize("layers,use_bias,batched",
                         [(2, True, True), (2, False, False), (2, True, False), (1, True, True),
                          (1, False, True), (3, True, True), (3, False, False)])
def test_logits_and_every_gradient_match_pytorch(layers, use_bias, batched, mode):
    model = z.LanguageModel(37, 12, 16, 4, 24, layers, use_bias)
    tokens = [[3, 17, 0, 36, 5, 5, 21, 9], [1, 2, 3, 4, 30, 31, 32, 33]] if batched else [7, 0, 36, 12, 12, 4]
    ids = z.tensor([t for row in tokens for t in row]).reshape([2, 8]) if batched else z.tensor(tokens)

    logits = model.forward(ids)
    ref = Reference(model)
    ref_logits = ref.forward(tokens)
    assert_close(to_numpy(logits), ref_logits.detach().numpy(), "logits")

    # A scalar loss that weighs every logit differently.
    rng = np.random.default_rng(3)
    weights = rng.uniform(-1.0, 1.0, size=ref_logits.shape).astype(np.float32)
    loss = (logits * from_numpy(weights)).sum()
    loss.backward(mode=mode)
    (ref_logits * torch.tensor(weights, dtype=torch.float64)).sum().backward()

    params = model.parameters()
    assert len(params) == (16 * layers + 3 if use_bias else 10 * layers + 2)
    for index, (p, leaf) in enumerate(zip(params, ref.leaves)):
        assert p.has_grad(), f"parameter {index} received no gradient"
        assert_close(to_numpy(p.grad()), leaf.grad.numpy(), f"gradient of parameter {index} {tuple(p.shape)}")


def test_parameters_are_the_models_own_tensors():
    model = z.LanguageModel(20, 8, 8, 2, 16, 1, True)
    params = model.parameters()
    again = model.parameters()
    assert [tuple(p.shape) for p in params] == [tuple(p.shape) for p in again]
    # Gradient state is shared: turning a flag off through the list freezes the model's tensor.
    params[0].requires_grad_(False)
    assert not again[0].requires_grad()
    model.forward(z.tensor([1, 2, 3])).sum().backward()
    assert not params[0].has_grad()
    assert params[1].has_grad() and again[1].has_grad()
    assert params[1].grad().tolist() == again[1].grad().tolist()
    params[1].zero_grad()
    assert not np.any(to_numpy(again[1].grad()))


def test_parameters_keep_the_model_alive():
    model = z.LanguageModel(20, 8, 8, 2, 16, 1, True)
    logits = to_numpy(model.forward(z.tensor([4, 5])))
    alive = weakref.ref(model)
    params = model.parameters()
    table = params[0].tolist()
    del model
    gc.collect()
    assert alive() is not None, "the model went away while its parameters were still referenced"
    assert params[0].tolist() == table
    assert np.array_equal(to_numpy(alive().forward(z.tensor([4, 5]))), logits)
    del params
    gc.collect()
    assert alive() is None


def test_python_surface():
    model = z.LanguageModel(20, 8, 8, 2, 16, 3)
    assert (model.vocab_size(), model.max_seq_len(), model.embed_dim(), model.num_heads(),
            model.hidden_dim(), model.num_layers(), model.has_bias()) == (20, 8, 8, 2, 16, 3, True)
    assert tuple(model.forward(z.tensor([1] * 8)).shape) == (8, 20)
    with pytest.raises(IndexError, match="^LanguageModel::forward: sequence length 9 exceeds max_seq_len 8$"):
        model.forward(z.tensor([1] * 9))
    with pytest.raises(RuntimeError, match=r"^LanguageModel::forward: input must use Int32 or Int64 token IDs$"):
        model.forward(z.Tensor.zeros([3]))
    with pytest.raises(ValueError, match="^Embedding: vocab_size must be greater than zero$"):
        z.LanguageModel(0, 0, 8, 2, 16, 1)
    with pytest.raises(TypeError):
        z.LanguageModel(-1, 8, 8, 2, 16, 1)
    with pytest.raises(TypeError):
        model.forward(tokens=z.tensor([1]))
