"""The reference model in PyTorch for the benchmarks: the engine's architecture
(post-norm decoder layers, exact GELU, sinusoidal positions, no weight tying) with
PyTorch's own fastest attention."""

import math

import torch
import torch.nn.functional as F


class Layer(torch.nn.Module):
    def __init__(self, embed, heads, hidden):
        super().__init__()
        self.heads = heads
        self.q = torch.nn.Linear(embed, embed)
        self.k = torch.nn.Linear(embed, embed)
        self.v = torch.nn.Linear(embed, embed)
        self.o = torch.nn.Linear(embed, embed)
        self.ff1 = torch.nn.Linear(embed, hidden)
        self.ff2 = torch.nn.Linear(hidden, embed)
        self.norm1 = torch.nn.LayerNorm(embed, eps=1e-5)
        self.norm2 = torch.nn.LayerNorm(embed, eps=1e-5)

    def forward(self, x):
        b, s, e = x.shape
        hd = e // self.heads

        def split(t):
            return t.view(b, s, self.heads, hd).transpose(1, 2)

        a = F.scaled_dot_product_attention(split(self.q(x)), split(self.k(x)), split(self.v(x)), is_causal=True)
        a = self.o(a.transpose(1, 2).reshape(b, s, e))
        n = self.norm1(x + a)
        return self.norm2(n + self.ff2(F.gelu(self.ff1(n))))


class Model(torch.nn.Module):
    def __init__(self, vocab, max_len, embed, heads, hidden, layers):
        super().__init__()
        self.embedding = torch.nn.Embedding(vocab, embed)
        pe = torch.zeros(max_len, embed, dtype=torch.float64)
        for p in range(max_len):
            for i in range(embed):
                angle = p / math.pow(10000.0, (i - i % 2) / embed)
                pe[p, i] = math.sin(angle) if i % 2 == 0 else math.cos(angle)
        self.register_buffer("pe", pe.float())
        self.layers = torch.nn.ModuleList(Layer(embed, heads, hidden) for _ in range(layers))
        self.head = torch.nn.Linear(embed, vocab)

    def forward(self, tokens):
        x = self.embedding(tokens) + self.pe[: tokens.shape[-1]]
        for layer in self.layers:
            x = layer(x)
        return self.head(x)
