"""The engine's language model as a PyTorch module, for files written by
``python -m zazeduru export`` (or ``zazeduru.export.export_safetensors``).

Importable only where PyTorch is installed (``pip install 'zazeduru[torch]'``)::

    from zazeduru.torch import load_safetensors
    model = load_safetensors("model.safetensors")       # a torch.nn.Module, float32
    logits = model(torch.tensor([[5, 11, 2]]))          # [batch, seq, vocab_size]

The computation is the engine's: token embedding plus the sinusoidal position table,
post-norm decoder layers (causal multi-head attention, residual, LayerNorm with eps 1e-5,
feed-forward with the exact GELU, residual, LayerNorm) and the output projection, with
every projection y = x @ W + b on weights stored [in_features, out_features]. The
engine's variants are mirrored too: pre-norm blocks (x + f(norm(x)) for each branch, a
final norm before the head), RMSNorm (x / sqrt(mean(x^2) + 1e-5) * w), learned positions
(a trained table added like the sinusoidal one), rotary positions (each (even, odd) pair
of every head's queries and keys turned by position * 10000^(-2i / head_dim)), the SwiGLU
block ((silu(x Wg + bg) * (x Wu + bu)) Wd + bd) and a head tied to the embedding table
(logits = x @ E^T + b). Dropout is a training matter and has no place here. The modules
are written here independently of the engine; their state_dict names are the engine's
parameter names (``LanguageModel.named_parameters()``, which are also the tensor names
of the file), so ``load_state_dict`` takes the file as it is, and ``from_engine`` copies
an engine model's tensors by name.
"""

import math

import torch
from torch import nn

NORM_EPS = 1e-5


def position_table(max_seq_len, embed_dim):
    """Row p, column i: sin (even i) or cos (odd i) of p / 10000^((i - i % 2) / embed_dim),
    computed in double precision and rounded to float32."""
    p = torch.arange(max_seq_len, dtype=torch.float64)[:, None]
    i = torch.arange(embed_dim, dtype=torch.float64)[None, :]
    angle = p / torch.pow(10000.0, (i - torch.remainder(i, 2)) / embed_dim)
    even = (torch.arange(embed_dim) % 2 == 0)[None, :]
    return torch.where(even, torch.sin(angle), torch.cos(angle)).to(torch.float32)


def _parameter(*shape):
    return nn.Parameter(torch.zeros(*shape, dtype=torch.float32))


def rotate(t, base=10000.0):
    """t: [..., heads, seq, head_dim]; pair i of position p turned by p * base^(-2i/head_dim)."""
    seq, head_dim = t.shape[-2], t.shape[-1]
    pos = torch.arange(seq, dtype=torch.float64, device=t.device)[:, None]
    inverse = base ** (-torch.arange(0, head_dim, 2, dtype=torch.float64, device=t.device) / head_dim)
    angle = pos * inverse
    cos, sin = torch.cos(angle).to(t.dtype), torch.sin(angle).to(t.dtype)
    even, odd = t[..., 0::2], t[..., 1::2]
    return torch.stack((even * cos - odd * sin, even * sin + odd * cos), dim=-1).flatten(-2)


class Embedding(nn.Module):
    def __init__(self, vocab_size, embed_dim):
        super().__init__()
        self.weight = _parameter(vocab_size, embed_dim)


class Attention(nn.Module):
    def __init__(self, embed_dim, num_heads, use_bias, rotary=False):
        super().__init__()
        self.num_heads = num_heads
        self.rotary = rotary
        for p in ("q", "k", "v", "out"):
            setattr(self, f"{p}_weight", _parameter(embed_dim, embed_dim))
            setattr(self, f"{p}_bias", _parameter(embed_dim) if use_bias else None)

    @staticmethod
    def _project(x, weight, bias):
        y = x @ weight
        return y if bias is None else y + bias

    def forward(self, x):
        *lead, seq, width = x.shape
        head_dim = width // self.num_heads

        def split(t):  # [..., seq, width] -> [..., heads, seq, head_dim]
            return t.reshape(*lead, seq, self.num_heads, head_dim).transpose(-3, -2)

        q = split(self._project(x, self.q_weight, self.q_bias))
        k = split(self._project(x, self.k_weight, self.k_bias))
        v = split(self._project(x, self.v_weight, self.v_bias))
        if self.rotary:
            q, k = rotate(q), rotate(k)
        scores = (q @ k.transpose(-1, -2)) / math.sqrt(head_dim)
        future = torch.triu(torch.ones(seq, seq, dtype=torch.bool, device=x.device), diagonal=1)
        probs = torch.softmax(scores.masked_fill(future, float("-inf")), dim=-1)
        context = (probs @ v).transpose(-3, -2).reshape(*lead, seq, width)
        return self._project(context, self.out_weight, self.out_bias)


class FeedForward(nn.Module):
    def __init__(self, embed_dim, hidden_dim, use_bias):
        super().__init__()
        self.input_weight = _parameter(embed_dim, hidden_dim)
        self.output_weight = _parameter(hidden_dim, embed_dim)
        self.input_bias = _parameter(hidden_dim) if use_bias else None
        self.output_bias = _parameter(embed_dim) if use_bias else None

    def forward(self, x):
        h = x @ self.input_weight
        if self.input_bias is not None:
            h = h + self.input_bias
        y = nn.functional.gelu(h) @ self.output_weight  # exact (erf) GELU
        return y if self.output_bias is None else y + self.output_bias


class SwiGLUFeedForward(nn.Module):
    def __init__(self, embed_dim, hidden_dim, use_bias):
        super().__init__()
        self.gate_weight = _parameter(embed_dim, hidden_dim)
        self.up_weight = _parameter(embed_dim, hidden_dim)
        self.down_weight = _parameter(hidden_dim, embed_dim)
        self.gate_bias = _parameter(hidden_dim) if use_bias else None
        self.up_bias = _parameter(hidden_dim) if use_bias else None
        self.down_bias = _parameter(embed_dim) if use_bias else None

    def forward(self, x):
        gate = x @ self.gate_weight
        up = x @ self.up_weight
        if self.gate_bias is not None:
            gate, up = gate + self.gate_bias, up + self.up_bias
        y = (nn.functional.silu(gate) * up) @ self.down_weight
        return y if self.down_bias is None else y + self.down_bias


class RMSNorm(nn.Module):
    def __init__(self, embed_dim):
        super().__init__()
        self.weight = _parameter(embed_dim)

    def forward(self, x):
        return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + NORM_EPS) * self.weight


class LayerNorm(nn.Module):
    def __init__(self, embed_dim):
        super().__init__()
        self.weight = _parameter(embed_dim)
        self.bias = _parameter(embed_dim)

    def forward(self, x):
        return nn.functional.layer_norm(x, (x.shape[-1],), self.weight, self.bias, eps=NORM_EPS)


def _norm(kind, embed_dim):
    return RMSNorm(embed_dim) if kind == "rms" else LayerNorm(embed_dim)


class DecoderLayer(nn.Module):
    def __init__(self, embed_dim, num_heads, hidden_dim, use_bias, norm_placement="post", norm="layer",
                 feed_forward="gelu", rotary=False):
        super().__init__()
        self.pre_norm = norm_placement == "pre"
        self.attention = Attention(embed_dim, num_heads, use_bias, rotary)
        block = SwiGLUFeedForward if feed_forward == "swiglu" else FeedForward
        self.feed_forward = block(embed_dim, hidden_dim, use_bias)
        self.norm1 = _norm(norm, embed_dim)
        self.norm2 = _norm(norm, embed_dim)

    def forward(self, x):
        if self.pre_norm:
            x = x + self.attention(self.norm1(x))
            return x + self.feed_forward(self.norm2(x))
        x = self.norm1(x + self.attention(x))
        return self.norm2(x + self.feed_forward(x))


class Decoder(nn.Module):
    def __init__(self, embed_dim, num_heads, hidden_dim, num_layers, use_bias, **variant):
        super().__init__()
        self.layers = nn.ModuleList(
            DecoderLayer(embed_dim, num_heads, hidden_dim, use_bias, **variant) for _ in range(num_layers))

    def forward(self, x):
        for layer in self.layers:
            x = layer(x)
        return x


class Head(nn.Module):
    """The output projection; a tied head has only its bias and multiplies by the
    embedding table's transpose."""

    def __init__(self, embed_dim, vocab_size, use_bias, tied_to=None):
        super().__init__()
        self.weight = _parameter(embed_dim, vocab_size) if tied_to is None else None
        self.bias = _parameter(vocab_size) if use_bias else None
        self._tied = [tied_to] if tied_to is not None else None  # a list: not a submodule

    def forward(self, x):
        y = x @ (self.weight if self._tied is None else self._tied[0].weight.T)
        return y if self.bias is None else y + self.bias


class LanguageModel(nn.Module):
    """Token ids [seq] or [batch, seq] (int64) to logits [..., seq, vocab_size]."""

    def __init__(self, vocab_size, max_seq_len, embed_dim, num_heads, hidden_dim, num_layers,
                 use_bias=True, norm_placement="post", norm="layer", positions="sinusoidal",
                 feed_forward="gelu", tie_embeddings=False):
        super().__init__()
        if embed_dim % num_heads:
            raise ValueError(f"embed_dim {embed_dim} is not a multiple of num_heads {num_heads}")
        self.vocab_size, self.max_seq_len = vocab_size, max_seq_len
        self.position_kind = positions
        self.embedding = Embedding(vocab_size, embed_dim)
        if positions == "learned":
            self.positions = Embedding(max_seq_len, embed_dim)
        self.decoder = Decoder(embed_dim, num_heads, hidden_dim, num_layers, use_bias,
                               norm_placement=norm_placement, norm=norm, feed_forward=feed_forward,
                               rotary=positions == "rotary")
        if norm_placement == "pre":
            self.final_norm = _norm(norm, embed_dim)
        self.lm_head = Head(embed_dim, vocab_size, use_bias, self.embedding if tie_embeddings else None)
        if positions == "sinusoidal":
            self.register_buffer("position_table", position_table(max_seq_len, embed_dim), persistent=False)

    def forward(self, tokens):
        seq = tokens.shape[-1]
        if seq == 0 or seq > self.max_seq_len:
            raise ValueError(f"sequence length {seq} is outside 1 ... {self.max_seq_len}")
        x = self.embedding.weight[tokens]
        if self.position_kind == "sinusoidal":
            x = x + self.position_table[:seq]
        elif self.position_kind == "learned":
            x = x + self.positions.weight[:seq]
        x = self.decoder(x)
        if hasattr(self, "final_norm"):
            x = self.final_norm(x)
        return self.lm_head(x)


def _structure(sizes):
    return {key: sizes[key] for key in ("norm_placement", "norm", "positions", "feed_forward",
                                        "tie_embeddings")}


def load_safetensors(path):
    """The model of a file written by ``zazeduru.export.export_safetensors``."""
    from safetensors.torch import load_file

    from zazeduru.export import SIZE_KEYS, read_metadata

    sizes = read_metadata(path)
    model = LanguageModel(*(sizes[key] for key in SIZE_KEYS), sizes["use_bias"], **_structure(sizes))
    model.load_state_dict(load_file(str(path)), strict=True)
    return model.eval()


def from_engine(model):
    """A copy of an engine ``_zazeduru.LanguageModel`` (its sizes and current weights) as a
    PyTorch module; each tensor is matched by its name."""
    from zazeduru.export import SIZE_KEYS, model_sizes

    sizes = model_sizes(model)
    mirror = LanguageModel(*(sizes[key] for key in SIZE_KEYS), sizes["use_bias"], **_structure(sizes))
    state = {name: torch.frombuffer(memoryview(tensor).cast("B"), dtype=torch.float32)
             .reshape(tuple(tensor.shape)).clone()
             for name, tensor in model.named_parameters()}
    mirror.load_state_dict(state, strict=True)
    return mirror.eval()
