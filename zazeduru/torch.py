"""The engine's language model as a PyTorch module, for files written by
``python -m zazeduru export`` (or ``zazeduru.export.export_safetensors``).

Importable only where PyTorch is installed (``pip install 'zazeduru[torch]'``)::

    from zazeduru.torch import load_safetensors
    model = load_safetensors("model.safetensors")       # a torch.nn.Module, float32
    logits = model(torch.tensor([[5, 11, 2]]))          # [batch, seq, vocab_size]

The computation is the engine's: token embedding plus the sinusoidal position table,
post-norm decoder layers (causal multi-head attention, residual, LayerNorm with eps 1e-5,
feed-forward with the exact GELU, residual, LayerNorm) and the output projection, with
every projection y = x @ W + b on weights stored [in_features, out_features]. The modules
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


class Embedding(nn.Module):
    def __init__(self, vocab_size, embed_dim):
        super().__init__()
        self.weight = _parameter(vocab_size, embed_dim)


class Attention(nn.Module):
    def __init__(self, embed_dim, num_heads, use_bias):
        super().__init__()
        self.num_heads = num_heads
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


class LayerNorm(nn.Module):
    def __init__(self, embed_dim):
        super().__init__()
        self.weight = _parameter(embed_dim)
        self.bias = _parameter(embed_dim)

    def forward(self, x):
        return nn.functional.layer_norm(x, (x.shape[-1],), self.weight, self.bias, eps=NORM_EPS)


class DecoderLayer(nn.Module):
    def __init__(self, embed_dim, num_heads, hidden_dim, use_bias):
        super().__init__()
        self.attention = Attention(embed_dim, num_heads, use_bias)
        self.feed_forward = FeedForward(embed_dim, hidden_dim, use_bias)
        self.norm1 = LayerNorm(embed_dim)
        self.norm2 = LayerNorm(embed_dim)

    def forward(self, x):
        x = self.norm1(x + self.attention(x))
        return self.norm2(x + self.feed_forward(x))


class Decoder(nn.Module):
    def __init__(self, embed_dim, num_heads, hidden_dim, num_layers, use_bias):
        super().__init__()
        self.layers = nn.ModuleList(
            DecoderLayer(embed_dim, num_heads, hidden_dim, use_bias) for _ in range(num_layers))

    def forward(self, x):
        for layer in self.layers:
            x = layer(x)
        return x


class Head(nn.Module):
    def __init__(self, embed_dim, vocab_size, use_bias):
        super().__init__()
        self.weight = _parameter(embed_dim, vocab_size)
        self.bias = _parameter(vocab_size) if use_bias else None

    def forward(self, x):
        y = x @ self.weight
        return y if self.bias is None else y + self.bias


class LanguageModel(nn.Module):
    """Token ids [seq] or [batch, seq] (int64) to logits [..., seq, vocab_size]."""

    def __init__(self, vocab_size, max_seq_len, embed_dim, num_heads, hidden_dim, num_layers,
                 use_bias=True):
        super().__init__()
        if embed_dim % num_heads:
            raise ValueError(f"embed_dim {embed_dim} is not a multiple of num_heads {num_heads}")
        self.vocab_size, self.max_seq_len = vocab_size, max_seq_len
        self.embedding = Embedding(vocab_size, embed_dim)
        self.decoder = Decoder(embed_dim, num_heads, hidden_dim, num_layers, use_bias)
        self.lm_head = Head(embed_dim, vocab_size, use_bias)
        self.register_buffer("positions", position_table(max_seq_len, embed_dim), persistent=False)

    def forward(self, tokens):
        seq = tokens.shape[-1]
        if seq == 0 or seq > self.max_seq_len:
            raise ValueError(f"sequence length {seq} is outside 1 ... {self.max_seq_len}")
        x = self.embedding.weight[tokens] + self.positions[:seq]
        return self.lm_head(self.decoder(x))


def load_safetensors(path):
    """The model of a file written by ``zazeduru.export.export_safetensors``."""
    from safetensors.torch import load_file

    from zazeduru.export import SIZE_KEYS, read_metadata

    sizes = read_metadata(path)
    model = LanguageModel(*(sizes[key] for key in SIZE_KEYS), sizes["use_bias"])
    model.load_state_dict(load_file(str(path)), strict=True)
    return model.eval()


def from_engine(model):
    """A copy of an engine ``_zazeduru.LanguageModel`` (its sizes and current weights) as a
    PyTorch module; each tensor is matched by its name."""
    sizes = (model.vocab_size(), model.max_seq_len(), model.embed_dim(), model.num_heads(),
             model.hidden_dim(), model.num_layers(), model.has_bias())
    mirror = LanguageModel(*sizes)
    state = {name: torch.frombuffer(memoryview(tensor).cast("B"), dtype=torch.float32)
             .reshape(tuple(tensor.shape)).clone()
             for name, tensor in model.named_parameters()}
    mirror.load_state_dict(state, strict=True)
    return mirror.eval()
