"""The model's structure from the engine: named parameters, the architecture's parameter
list, count and memory estimate, the weights file size, the token-embedding rescale on
the tensors in place, and the PyTorch mirror loading by the engine's names."""

import math
import os
import sys
from pathlib import Path

import numpy as np
import pytest

import _zazeduru as z

ROOT = Path(__file__).resolve().parents[2]
try:
    from zazeduru import _training
except ImportError:  # running against a build directory: the package is in the source tree
    sys.path.insert(0, str(ROOT))
    from zazeduru import _training

SIZES = [(37, 12, 16, 4, 24, 2, True), (29, 9, 12, 3, 20, 1, False), (11, 6, 4, 2, 8, 3, True)]


def hand_count(vocab, _context, width, _heads, hidden, layers, bias):
    b = 1 if bias else 0
    layer = 4 * width * width + 4 * width * b + 2 * width * hidden + (hidden + width) * b + 4 * width
    return vocab * width + layers * layer + width * vocab + vocab * b


@pytest.mark.parametrize("sizes", SIZES, ids=str)
def test_named_parameters_match_the_architecture_and_share_storage(sizes, tmp_path):
    model = z.LanguageModel(*sizes)
    architecture = z.ModelArchitecture(*sizes)
    assert model.architecture() == architecture
    named = model.named_parameters()
    assert [(name, list(t.shape)) for name, t in named] == [(n, s) for n, s in architecture.parameter_shapes()]
    assert named[0][0] == "embedding.weight" and named[-1][0] == ("lm_head.bias" if sizes[6] else "lm_head.weight")
    assert len({name for name, _ in named}) == len(named) == len(model.parameters())

    # The same tensors as parameters(), not copies.
    np.asarray(named[3][1])[...] = 0.5
    assert np.all(np.asarray(model.parameters()[3]) == 0.5)

    count = hand_count(*sizes)
    assert model.parameter_count() == architecture.parameter_count() == count
    assert sum(t.numel for _, t in named) == count
    assert architecture.training_memory_bytes(2) == 16 * count
    assert architecture.training_memory_bytes(optimizer_buffers=1) == 12 * count

    model.save_weights(str(tmp_path / "m.kvrw"))
    assert model.weights_file_size() == os.path.getsize(tmp_path / "m.kvrw")


def test_architecture_surface():
    a = z.ModelArchitecture(100, 8, 16, 4, 32, 2)
    assert (a.vocab_size, a.max_seq_len, a.embed_dim, a.num_heads, a.hidden_dim, a.num_layers, a.has_bias) \
        == (100, 8, 16, 4, 32, 2, True)
    assert repr(a) == ("ModelArchitecture(vocab_size=100, max_seq_len=8, embed_dim=16, num_heads=4, "
                       "hidden_dim=32, num_layers=2, has_bias=True)")
    model = z.LanguageModel(a)
    assert model.architecture() == a and len(model.parameters()) == 35
    a.has_bias = False
    assert a != model.architecture() and len(a.parameter_shapes()) == 22
    # Counted without building: far beyond what could be allocated here.
    assert z.ModelArchitecture(50000, 4096, 4096, 32, 16384, 10**6).parameter_count() == \
        hand_count(50000, 4096, 4096, 32, 16384, 10**6, True)
    with pytest.raises(OverflowError, match="^ModelArchitecture::parameter_count: the model is too large"):
        z.ModelArchitecture(2**62, 1, 8, 1, 8, 1).parameter_count()


def test_parameter_count_of_a_run_shape():
    shape = _training.ModelShape(37, 12, 16, 4, 24, 2, False)
    assert _training.parameter_count(shape) == hand_count(37, 12, 16, 4, 24, 2, False)


@pytest.mark.parametrize("sizes", [(37, 12, 16, 4, 24, 2, True), (13, 4, 6, 3, 4, 1, False)], ids=str)
def test_widen_token_embedding_scales_the_table_in_place(sizes):
    model = z.LanguageModel(*sizes)
    rng = np.random.default_rng(5)
    for p in model.parameters():
        np.asarray(p)[...] = rng.uniform(-0.3, 0.3, p.shape).astype(np.float32)
    before = [np.array(p) for p in model.parameters()]
    table = model.parameters()[0]
    _training.widen_token_embedding(model)
    assert model.parameters()[0] is not None and np.shares_memory(np.asarray(table), np.asarray(model.parameters()[0]))
    # Each value times sqrt(width) in double, rounded once to float32.
    want = (before[0].astype(np.float64) * math.sqrt(sizes[2])).astype(np.float32)
    assert np.asarray(model.parameters()[0]).tobytes() == want.tobytes()
    for index, (p, old) in enumerate(zip(model.parameters()[1:], before[1:]), start=1):
        assert np.asarray(p).tobytes() == old.tobytes(), index


def test_pytorch_mirror_takes_the_engines_names():
    torch = pytest.importorskip("torch")
    from zazeduru.torch import LanguageModel as Mirror, from_engine

    for sizes in SIZES:
        model = z.LanguageModel(*sizes)
        rng = np.random.default_rng(sum(sizes[:6]))
        for p in model.parameters():
            np.asarray(p)[...] += rng.normal(0.0, 0.05, p.shape).astype(np.float32)
        # The mirror's own modules carry exactly the engine's names and shapes.
        state = Mirror(*sizes).state_dict()
        assert {k: list(v.shape) for k, v in state.items()} == \
            {n: list(t.shape) for n, t in model.named_parameters()}
        mirror = from_engine(model)
        for name, tensor in model.named_parameters():
            assert mirror.state_dict()[name].numpy().tobytes() == np.asarray(tensor).tobytes(), name
        ids = rng.integers(0, sizes[0], size=[2, sizes[1]])
        want = np.asarray(model.forward(z.tensor(ids.astype(np.int64))))
        with torch.no_grad():
            got = mirror(torch.tensor(ids)).numpy()
        diff = np.abs(got - want).max()
        assert diff <= 2e-5 * max(1.0, np.abs(want).max()), f"largest difference {diff:.3e}"


def test_weights_header_matches(tmp_path):
    model = z.LanguageModel(11, 6, 4, 2, 8, 1, True)
    model.save_weights(str(tmp_path / "m.kvrw"))
    data = (tmp_path / "m.kvrw").read_bytes()
    cases = [("whole file", data, True), ("header only", data[:69], True),
             ("header cut", data[:68], False), ("version 2", data[:8] + b"\x02" + data[9:], False),
             ("bias byte 2", data[:60] + b"\x02" + data[61:], False), ("empty", b"", False)]
    for label, content, expected in cases:
        (tmp_path / "f.kvrw").write_bytes(content)
        assert model.weights_header_matches(str(tmp_path / "f.kvrw")) is expected, label
    assert not z.LanguageModel(11, 7, 4, 2, 8, 1, True).weights_header_matches(str(tmp_path / "m.kvrw"))
    assert not model.weights_header_matches(str(tmp_path / "missing.kvrw"))
    assert not model.weights_header_matches(str(tmp_path))  # a directory
