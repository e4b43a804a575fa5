"""The model's variants against an independent float64 PyTorch model.

The reference is written here from the variant's description alone and takes the native
parameters by name (`LanguageModel.named_parameters()`): pre- or post-norm blocks,
LayerNorm or RMSNorm, sinusoidal, learned or rotary positions, GELU or SwiGLU, a dense or
tied head, and dropout with the masks of the engine's seeded sites.
"""

import math

import numpy as np
import pytest

import _zazeduru as z

from _support import assert_close

torch = pytest.importorskip("torch")
F = torch.nn.functional

MASK64 = (1 << 64) - 1

VARIANTS = {
    "pre": dict(norm_placement="pre"),
    "rms": dict(norm="rms"),
    "learned": dict(positions="learned"),
    "swiglu": dict(feed_forward="swiglu"),
    "tied": dict(tie_embeddings=True),
    "rotary": dict(positions="rotary"),
    "gpt": dict(norm_placement="pre", positions="learned", tie_embeddings=True),
    "modern_no_rotary": dict(norm_placement="pre", norm="rms", feed_forward="swiglu", tie_embeddings=True),
    "modern": dict(norm_placement="pre", norm="rms", positions="rotary", feed_forward="swiglu"),
    "post_rms_swiglu_learned": dict(norm="rms", feed_forward="swiglu", positions="learned"),
}


def architecture(variant, layers=2, use_bias=True, vocab=37, context=12, embed=16, heads=4, hidden=24, **extra):
    return z.ModelArchitecture(vocab, context, embed, heads, hidden, layers, use_bias, **VARIANTS[variant], **extra)


def build(arch):
    return z.LanguageModel(arch)


def to_numpy(tensor):
    return np.array(np.asarray(tensor), dtype=np.float64)


def site_seed(seed, site):
    return (seed ^ (site * 0x9E3779B97F4A7C15)) & MASK64


def sinusoidal(max_len, embed):
    table = np.zeros((max_len, embed))
    for p in range(max_len):
        for i in range(embed):
            angle = p / math.pow(10000.0, (i - i % 2) / embed)
            table[p, i] = math.sin(angle) if i % 2 == 0 else math.cos(angle)
    return torch.tensor(np.float32(table), dtype=torch.float64)


def rotate(t, base=10000.0):
    """t: [..., heads, seq, head_dim]; each (even, odd) pair i turned by pos * base^(-2i/d)."""
    seq, d = t.shape[-2], t.shape[-1]
    pos = torch.arange(seq, dtype=torch.float64)[:, None]
    inv = base ** (-torch.arange(0, d, 2, dtype=torch.float64) / d)
    angle = pos * inv
    cos, sin = torch.cos(angle), torch.sin(angle)
    even, odd = t[..., 0::2], t[..., 1::2]
    out = torch.empty_like(t)
    out[..., 0::2] = even * cos - odd * sin
    out[..., 1::2] = even * sin + odd * cos
    return out


class Reference:
    """Float64 model on copies of the native parameters, looked up by name.

    `masks`: None (no dropout) or a function (site_seed, shape) -> float64 mask tensor of
    0 and 1 / (1 - p), the mask the engine applies at that site."""

    def __init__(self, model, masks=None):
        self.arch = model.architecture()
        self.params = {name: torch.tensor(to_numpy(t), requires_grad=True) for name, t in model.named_parameters()}
        self.names = [name for name, _ in model.named_parameters()]
        self.masks = masks

    def p(self, name, default=0):
        return self.params.get(name, default)

    def norm(self, x, prefix):
        weight = self.params[prefix + "weight"]
        if self.arch.norm == "rms":
            return x / torch.sqrt((x * x).mean(-1, keepdim=True) + 1e-5) * weight
        return F.layer_norm(x, (x.shape[-1],), weight, self.params[prefix + "bias"], eps=1e-5)

    def drop(self, x, seed):
        return x if self.masks is None else x * self.masks(seed, tuple(x.shape))

    def attention(self, x, prefix):
        heads, e = self.arch.num_heads, x.shape[-1]
        hd = e // heads
        s = x.shape[-2]

        def split(t):
            return t.reshape(*t.shape[:-1], heads, hd).transpose(-3, -2)

        proj = {k: x @ self.params[prefix + k + "_weight"] + self.p(prefix + k + "_bias") for k in "qkv"}
        q, k, v = split(proj["q"]), split(proj["k"]), split(proj["v"])
        if self.arch.positions == "rotary":
            q, k = rotate(q), rotate(k)
        scores = (q @ k.transpose(-1, -2)) / math.sqrt(hd)
        mask = torch.triu(torch.ones(s, s, dtype=torch.bool), diagonal=1)
        probs = torch.softmax(scores.masked_fill(mask, float("-inf")), dim=-1)
        a = (probs @ v).transpose(-3, -2).reshape(*x.shape)
        return a @ self.params[prefix + "out_weight"] + self.p(prefix + "out_bias")

    def feed_forward(self, x, prefix):
        if self.arch.feed_forward == "swiglu":
            gate = x @ self.params[prefix + "gate_weight"] + self.p(prefix + "gate_bias")
            up = x @ self.params[prefix + "up_weight"] + self.p(prefix + "up_bias")
            return (F.silu(gate) * up) @ self.params[prefix + "down_weight"] + self.p(prefix + "down_bias")
        hidden = F.gelu(x @ self.params[prefix + "input_weight"] + self.p(prefix + "input_bias"))
        return hidden @ self.params[prefix + "output_weight"] + self.p(prefix + "output_bias")

    def forward(self, tokens):
        a = self.arch
        ids = torch.tensor(tokens, dtype=torch.int64)
        s = ids.shape[-1]
        x = self.params["embedding.weight"][ids]
        if a.positions == "sinusoidal":
            x = x + sinusoidal(a.max_seq_len, a.embed_dim)[:s]
        elif a.positions == "learned":
            x = x + self.params["positions.weight"][:s]
        x = self.drop(x, site_seed(a.dropout_seed, 0))
        decoder_seed = site_seed(a.dropout_seed, 1)
        for i in range(a.num_layers):
            prefix = f"decoder.layers.{i}."
            layer_seed = site_seed(decoder_seed, i)
            if a.norm_placement == "post":
                n = self.norm(x + self.drop(self.attention(x, prefix + "attention."), site_seed(layer_seed, 0)),
                              prefix + "norm1.")
                f = self.drop(self.feed_forward(n, prefix + "feed_forward."), site_seed(layer_seed, 1))
                x = self.norm(n + f, prefix + "norm2.")
            else:
                h = x + self.drop(self.attention(self.norm(x, prefix + "norm1."), prefix + "attention."),
                                  site_seed(layer_seed, 0))
                x = h + self.drop(self.feed_forward(self.norm(h, prefix + "norm2."), prefix + "feed_forward."),
                                  site_seed(layer_seed, 1))
        if a.norm_placement == "pre":
            x = self.norm(x, "final_norm.")
        if a.tie_embeddings:
            return x @ self.params["embedding.weight"].T + self.p("lm_head.bias")
        return x @ self.params["lm_head.weight"] + self.p("lm_head.bias")


BATCH = [[3, 17, 0, 36, 5, 5, 21, 9], [1, 2, 3, 4, 30, 31, 32, 33]]
SINGLE = [7, 0, 36, 12, 12, 4]


def ids_of(tokens):
    return z.from_numpy(np.array(tokens, dtype=np.int64))


def check_against_reference(model, tokens, mode, masks=None):
    ids = ids_of(tokens)
    ref = Reference(model, masks)
    logits = model.forward(ids)
    ref_logits = ref.forward(tokens)
    assert_close(to_numpy(logits), ref_logits.detach().numpy(), "logits")

    rng = np.random.default_rng(3)
    weights = rng.uniform(-1.0, 1.0, size=ref_logits.shape).astype(np.float32)
    (logits * z.from_numpy(weights)).sum().backward(mode=mode)
    (ref_logits * torch.tensor(weights, dtype=torch.float64)).sum().backward()
    for name, tensor in model.named_parameters():
        assert tensor.has_grad(), f"{name} received no gradient"
        assert_close(to_numpy(tensor.grad()), ref.params[name].grad.numpy(), f"gradient of {name}")


@pytest.mark.parametrize("mode", [z.BackwardMode.DepthFirst, z.BackwardMode.Accumulated])
@pytest.mark.parametrize("variant,layers,use_bias,batched", [
    ("pre", 2, True, True), ("pre", 1, False, False),
    ("rms", 2, True, False), ("rms", 3, False, True),
    ("learned", 2, True, True), ("learned", 1, False, False),
    ("swiglu", 2, True, True), ("swiglu", 1, False, False),
    ("tied", 2, True, True), ("tied", 3, False, False),
    ("rotary", 2, True, True), ("rotary", 1, False, False),
    ("gpt", 3, True, True), ("modern_no_rotary", 2, False, True), ("modern", 3, False, True),
    ("post_rms_swiglu_learned", 2, True, False),
])
def test_logits_and_every_gradient_match_pytorch(variant, layers, use_bias, batched, mode):
    model = build(architecture(variant, layers, use_bias))
    check_against_reference(model, BATCH if batched else SINGLE, mode)


@pytest.mark.parametrize("variant,mode", [("pre", z.BackwardMode.Accumulated), ("gpt", z.BackwardMode.DepthFirst),
                                          ("modern_no_rotary", z.BackwardMode.Accumulated),
                                          ("rms", z.BackwardMode.DepthFirst)])
def test_gradients_with_dropout_masks_match_pytorch(variant, mode):
    """Training mode: the reference applies the masks the engine's Dropout draws for each
    site (embeddings, each block's two branches) on the first call."""
    p = 0.25
    model = build(architecture(variant, 2, True, dropout=p, dropout_seed=11))
    assert model.is_training()

    def masks(seed, shape):
        ones = z.from_numpy(np.ones(shape, dtype=np.float32))
        return torch.tensor(to_numpy(z.Dropout(p, seed).forward_call(ones, 0)))

    check_against_reference(model, BATCH, mode, masks)
    # One call per site: the embeddings' and two per block; the attention weights do not drop.
    assert model.dropout_call_counts() == [1, 1, 1, 0, 1, 1, 0]


def test_dropout_masks_follow_the_seed_and_stop_in_evaluation():
    ids = ids_of(BATCH)

    def model(seed, p=0.2):
        return z.LanguageModel(architecture("pre", 2, True, dropout=p, dropout_seed=seed))

    a, b, other = model(5), model(5), model(6)
    first = to_numpy(a.forward(ids))
    assert np.array_equal(first, to_numpy(b.forward(ids))), "same seed, same call: same masks"
    assert not np.array_equal(first, to_numpy(other.forward(ids))), "another seed draws other masks"
    second = to_numpy(a.forward(ids))
    assert not np.array_equal(first, second), "each call draws a new mask"
    assert a.dropout_call_counts() == [2, 2, 2, 0, 2, 2, 0]

    # Evaluation drops nothing: the logits of the same parameters without dropout, bit for bit.
    plain = z.LanguageModel(architecture("pre", 2, True))
    for (_, mine), (_, theirs) in zip(a.named_parameters(), plain.named_parameters()):
        np.asarray(theirs)[...] = np.asarray(mine)
    a.eval()
    assert not a.is_training()
    assert np.array_equal(to_numpy(a.forward(ids)), to_numpy(plain.forward(ids)))
    assert a.dropout_call_counts() == [2, 2, 2, 0, 2, 2, 0], "evaluation draws no masks"
    a.train()
    a.set_dropout_call_counts([0] * 7)
    assert np.array_equal(to_numpy(a.forward(ids)), first), "counters reset: the first masks again"
    # Advancing the counters by n is n forwards: sites that do not drop keep their count,
    # and a model in evaluation mode keeps them all.
    b.forward(ids)
    third = to_numpy(b.forward(ids))
    a.advance_dropout_calls(1)
    assert a.dropout_call_counts() == [2, 2, 2, 0, 2, 2, 0]
    assert np.array_equal(to_numpy(a.forward(ids)), third)
    a.eval()
    a.advance_dropout_calls(5)
    assert a.dropout_call_counts() == [3, 3, 3, 0, 3, 3, 0]
    a.train()
    with pytest.raises(ValueError, match="expected 7 counters, got 2"):
        a.set_dropout_call_counts([0, 0])


def test_trainer_evaluation_never_drops():
    train = z.CausalLMDataset()
    for start in range(4):
        train.add_sequence([(start + i) % 8 + 1 for i in range(8)])
    model = z.LanguageModel(architecture("gpt", 1, True, vocab=10, dropout=0.5, dropout_seed=1))
    trainer = z.Trainer(model, z.Adam(0.01))
    first = trainer.evaluate(train).loss
    assert trainer.evaluate(train).loss == first
    assert model.is_training(), "evaluation restores the mode it found"
    assert model.dropout_call_counts() == [0, 0, 0, 0]


def test_resume_with_dropout_repeats_the_masks(tmp_path):
    train = z.CausalLMDataset()
    for start in range(6):
        train.add_sequence([(start + i) % 8 + 1 for i in range(8)])

    def run(epochs, model=None):
        model = model or z.LanguageModel(architecture("gpt", 1, True, vocab=10, dropout=0.3, attention_dropout=0.2,
                                                      dropout_seed=4))
        config = z.TrainerConfig()
        config.epochs = epochs
        config.batch_size = 2
        return model, z.Trainer(model, z.Adam(0.01), config)

    straight_model, straight = run(3)
    straight.fit(train)
    first_model, first = run(1)
    first.fit(train)
    path = str(tmp_path / "run.ckpt")
    first.save_checkpoint(path)
    resumed_model, resumed = run(3)
    resumed.load_checkpoint(path)
    counts = resumed_model.dropout_call_counts()
    assert counts == first_model.dropout_call_counts() and 0 not in counts, "every site, the attention's too"
    resumed.fit(train)
    for (name, a), (_, b) in zip(straight_model.named_parameters(), resumed_model.named_parameters()):
        assert np.array_equal(np.asarray(a), np.asarray(b)), name


@pytest.mark.parametrize("variant", ["pre", "gpt", "modern_no_rotary", "swiglu", "rotary"])
def test_threads_give_identical_bits(variant):
    results = []
    for threads in (1, 3):
        z.set_num_threads(threads)
        try:
            model = build(architecture(variant, 2, True, dropout=0.1, dropout_seed=2))
            logits = model.forward(ids_of(BATCH))
            logits.sum().backward()
            results.append([to_numpy(logits)] + [to_numpy(t.grad()) for _, t in model.named_parameters()])
        finally:
            z.set_num_threads(1)
    for one, three in zip(*results):
        assert np.array_equal(one, three)


@pytest.mark.parametrize("variant", ["pre", "rms", "learned", "swiglu", "tied", "gpt", "modern", "rotary"])
def test_cached_generation_equals_full_forward(variant):
    model = build(architecture(variant, 2, True))
    model.eval()
    prompt = [3, 1, 4]
    config = z.GenerationConfig()
    config.max_new_tokens = 12  # past the 12-token context: the session slides its window once
    tokens = list(prompt)
    produced = z.generate(model, z.tensor(prompt), config).tolist()
    while len(tokens) < 12 and len(tokens) < len(prompt) + config.max_new_tokens:
        logits = to_numpy(model.forward(z.tensor(tokens)))
        tokens.append(int(np.argmax(logits[-1])))
    assert produced[: len(tokens)] == tokens


def test_variant_initialisation():
    """Note [variant initialisation]: N(0, 0.02) for matrices and tables, the residual
    output projections scaled by 1 / sqrt(2 L); biases 0, norm weights 1."""
    layers = 4
    model = z.LanguageModel(z.ModelArchitecture(300, 64, 64, 4, 128, layers, True, norm_placement="pre",
                                                positions="learned", tie_embeddings=True))
    for name, tensor in model.named_parameters():
        values = to_numpy(tensor)
        if values.ndim == 2:
            want = 0.02 / math.sqrt(2 * layers) if name.endswith(("out_weight", "output_weight")) else 0.02
            assert abs(values.mean()) < 0.2 * want, name
            assert values.std() == pytest.approx(want, rel=0.06), name
        elif name.endswith("norm1.weight") or name.endswith("norm2.weight") or name == "final_norm.weight":
            assert np.all(values == 1.0), name
        else:
            assert np.all(values == 0.0), name
    # The defined structure keeps its own initialisation, dropout or not.
    defined = z.LanguageModel(20, 8, 8, 2, 16, 1, True)
    with_dropout = z.LanguageModel(z.ModelArchitecture(20, 8, 8, 2, 16, 1, True, dropout=0.1))
    for (_, a), (_, b) in zip(defined.named_parameters(), with_dropout.named_parameters()):
        assert np.array_equal(np.asarray(a), np.asarray(b))


def test_parameter_shapes_and_count_follow_the_variant():
    for variant in VARIANTS:
        for use_bias in (True, False):
            arch = architecture(variant, 2, use_bias)
            model = z.LanguageModel(arch)
            built = [(name, list(t.shape)) for name, t in model.named_parameters()]
            assert [(n, list(s)) for n, s in arch.parameter_shapes()] == built
            assert arch.parameter_count() == sum(int(np.prod(s)) for _, s in built)
            assert model.architecture() == arch
    tied = architecture("tied", 2, True)
    names = [n for n, _ in tied.parameter_shapes()]
    assert "lm_head.weight" not in names and names[-1] == "lm_head.bias"
    assert architecture("pre", 1, False).parameter_shapes()[-3][0] == "final_norm.weight"
    assert architecture("learned", 1).parameter_shapes()[1] == ("positions.weight", [12, 16])


@pytest.mark.parametrize("kwargs,error,message", [
    (dict(norm="batch"), ValueError, "norm must be 'layer' or 'rms', got 'batch'"),
    (dict(positions="alibi"), ValueError, "positions must be 'sinusoidal', 'learned' or 'rotary', got 'alibi'"),
    (dict(norm_placement="sandwich"), ValueError, "norm placement must be 'post' or 'pre', got 'sandwich'"),
    (dict(feed_forward="relu"), ValueError, "feed-forward must be 'gelu' or 'swiglu', got 'relu'"),
])
def test_unknown_variant_names_are_refused(kwargs, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        z.ModelArchitecture(10, 8, 8, 2, 16, 1, **kwargs)


@pytest.mark.parametrize("p", [-0.1, 1.0, float("nan")])
def test_dropout_probability_is_checked(p):
    with pytest.raises(ValueError, match=r"^LanguageModel: dropout must be in \[0, 1\)$"):
        z.LanguageModel(z.ModelArchitecture(10, 8, 8, 2, 16, 1, dropout=p))


def test_impossible_sizes_are_reported_in_the_defined_order():
    # Embedding, then the position table, then the decoder: a zero context with a bad head
    # count names the position table, whatever the variant machinery builds around it.
    with pytest.raises(ValueError, match="^PositionalEncoding: max_seq_len must be greater than zero$"):
        z.LanguageModel(10, 0, 8, 3, 16, 1)
    with pytest.raises(ValueError, match="^TransformerDecoder: embed_dim must be divisible by num_heads$"):
        z.LanguageModel(10, 4, 8, 3, 16, 1)
