"""safetensors export and import of a LanguageModel, and the PyTorch module that reads
the file (an independent implementation of the forward pass)."""

import json
import os
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _zazeduru as z

pytest.importorskip("safetensors")
ROOT = Path(__file__).resolve().parents[2]
try:
    from zazeduru import export
except ImportError:  # running against a build directory: the package is in the source tree
    sys.path.insert(0, str(ROOT))
    from zazeduru import export

SIZES = [(37, 12, 16, 4, 24, 2, True), (29, 9, 12, 3, 20, 1, False), (50, 16, 8, 1, 8, 3, True)]


def trained_like(sizes):
    """A model whose parameters are all distinct (not the symmetric initial norms)."""
    model = z.LanguageModel(*sizes)
    rng = np.random.default_rng(sum(sizes[:6]))
    for p in model.parameters():
        view = np.asarray(p)
        view += rng.normal(0.0, 0.05, view.shape).astype(np.float32)
    return model


def safetensors_header(path):
    data = Path(path).read_bytes()
    (length,) = struct.unpack("<Q", data[:8])
    return json.loads(data[8:8 + length])


@pytest.mark.parametrize("sizes", SIZES, ids=str)
def test_file_layout_names_and_metadata(sizes, tmp_path):
    model = trained_like(sizes)
    path = tmp_path / "m.safetensors"
    names = export.export_safetensors(model, path)
    header = safetensors_header(path)  # read from the raw bytes, not through the package
    metadata = header.pop("__metadata__")
    vocab, context, width, heads, hidden, layers, bias = sizes
    assert metadata == {"format": "zazeduru.LanguageModel", "format_version": "1",
                        "vocab_size": str(vocab), "max_seq_len": str(context), "embed_dim": str(width),
                        "num_heads": str(heads), "hidden_dim": str(hidden), "num_layers": str(layers),
                        "use_bias": "true" if bias else "false"}
    assert sorted(header) == sorted(names) and len(names) == (16 if bias else 10) * layers + (3 if bias else 2)
    assert header["embedding.weight"]["shape"] == [vocab, width]
    assert header["lm_head.weight"]["shape"] == [width, vocab]
    assert header[f"decoder.layers.{layers - 1}.feed_forward.input_weight"]["shape"] == [width, hidden]
    assert all(entry["dtype"] == "F32" for entry in header.values())
    raw = Path(path).read_bytes()
    start = 8 + struct.unpack("<Q", raw[:8])[0]
    for name, p in zip(names, model.parameters()):
        begin, end = header[name]["data_offsets"]
        stored = np.frombuffer(raw[start + begin:start + end], dtype="<f4").reshape(p.shape)
        assert np.array_equal(stored, np.asarray(p)), name


@pytest.mark.parametrize("sizes", SIZES, ids=str)
def test_export_then_import_gives_identical_weights_file_bytes(sizes, tmp_path):
    model = trained_like(sizes)
    export.export_safetensors(model, tmp_path / "a.safetensors")
    loaded = export.load_safetensors(tmp_path / "a.safetensors")
    model.save_weights(str(tmp_path / "a.kvrw"))
    loaded.save_weights(str(tmp_path / "b.kvrw"))
    assert (tmp_path / "a.kvrw").read_bytes() == (tmp_path / "b.kvrw").read_bytes()
    export.export_safetensors(loaded, tmp_path / "b.safetensors")
    # The package writes its JSON header in no fixed key order: compare it parsed, and the
    # tensor data byte for byte.
    a, b = (tmp_path / "a.safetensors").read_bytes(), (tmp_path / "b.safetensors").read_bytes()
    assert safetensors_header(tmp_path / "a.safetensors") == safetensors_header(tmp_path / "b.safetensors")
    assert a[8 + struct.unpack("<Q", a[:8])[0]:] == b[8 + struct.unpack("<Q", b[:8])[0]:]
    # Into an existing model of the same sizes, in place: the parameter objects stay.
    target = z.LanguageModel(*sizes)
    first = target.parameters()[0]
    export.load_safetensors_into(target, tmp_path / "a.safetensors")
    assert first.tolist() == model.parameters()[0].tolist()
    target.save_weights(str(tmp_path / "c.kvrw"))
    assert (tmp_path / "c.kvrw").read_bytes() == (tmp_path / "a.kvrw").read_bytes()


def write(path, tensors, metadata):
    from safetensors.numpy import save_file
    save_file(tensors, str(path), metadata=metadata)


def test_import_refuses_files_that_do_not_fit(tmp_path):
    sizes = (20, 8, 8, 2, 16, 1, True)
    model = trained_like(sizes)
    good = tmp_path / "good.safetensors"
    export.export_safetensors(model, good)
    from safetensors.numpy import load_file
    tensors = load_file(str(good))
    metadata = export.model_metadata(model)

    def variant(name, tensors=tensors, **changes):
        path = tmp_path / f"{name}.safetensors"
        write(path, tensors, {k: v for k, v in {**metadata, **changes}.items() if v is not None})
        return path

    cases = [
        (variant("foreign", format="other"), "not a zazeduru model file"),
        (variant("version", format_version="2"), "format version '2' is not supported"),
        (variant("size", embed_dim="x"), "metadata embed_dim = 'x' is not a positive whole number"),
        (variant("nosize", num_heads=None), "metadata num_heads = '' is not a positive whole number"),
        (variant("bias", use_bias="yes"), "metadata use_bias = 'yes'"),
        (variant("other-sizes", hidden_dim="17"), "the file holds a model of sizes"),
        (variant("missing", tensors={k: v for k, v in tensors.items() if k != "lm_head.bias"}),
         "missing tensors ['lm_head.bias']"),
        (variant("extra", tensors={**tensors, "extra.weight": np.zeros(2, np.float32)}),
         "unexpected tensors ['extra.weight']"),
        (variant("shape", tensors={**tensors, "lm_head.bias": np.zeros(21, np.float32)}),
         "tensor lm_head.bias is float32 [21], expected float32 [20]"),
        (variant("dtype", tensors={**tensors, "lm_head.bias": np.zeros(20, np.float64)}),
         "tensor lm_head.bias is float64 [20], expected float32 [20]"),
    ]
    (tmp_path / "garbage.safetensors").write_bytes(b"\x10\x00\x00\x00\x00\x00\x00\x00{not json}")
    cases.append((tmp_path / "garbage.safetensors", "not a readable safetensors file"))
    for path, message in cases:
        target = z.LanguageModel(*sizes)
        before = [p.tolist() for p in target.parameters()]
        with pytest.raises(export.ExportError) as info:
            export.load_safetensors_into(target, path)
        assert message in str(info.value), (path.name, str(info.value))
        assert [p.tolist() for p in target.parameters()] == before, path.name  # nothing changed


torch = pytest.importorskip("torch")


@pytest.mark.parametrize("sizes", SIZES, ids=str)
def test_pytorch_module_computes_the_engines_logits(sizes, tmp_path):
    from zazeduru.torch import load_safetensors

    model = trained_like(sizes)
    export.export_safetensors(model, tmp_path / "m.safetensors")
    reference = load_safetensors(tmp_path / "m.safetensors")
    assert isinstance(reference, torch.nn.Module)
    vocab, context = sizes[0], sizes[1]
    rng = np.random.default_rng(3)
    for shape in ([context], [2, context - 1], [1]):
        ids = rng.integers(0, vocab, size=shape)
        want = np.asarray(model.forward(z.tensor(ids.astype(np.int64))))
        with torch.no_grad():
            got = reference(torch.tensor(ids)).numpy()
        assert got.shape == want.shape == (*shape, vocab)
        diff = np.abs(got - want).max()
        assert diff <= 2e-5 * max(1.0, np.abs(want).max()), f"largest difference {diff:.3e}"


def test_the_pytorch_module_needs_torch_and_the_package_does_not(tmp_path):
    script = (
        "import sys\n"
        "sys.modules['torch'] = None\n"
        "import zazeduru, zazeduru.export, zazeduru.plot, zazeduru.cli\n"
        "try:\n"
        "    import zazeduru.torch\n"
        "except ImportError:\n"
        "    print('no torch')\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in [os.environ.get("PYTHONPATH"), str(ROOT)] if p))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                            cwd=tmp_path, timeout=60)
    assert result.returncode == 0 and result.stdout == "no torch\n", result.stderr
