"""Files of the model's variants: the weights file, checkpoints, the safetensors export
and the PyTorch mirror. The defined model's bytes are covered by test_golden.py and
test_weights_file.py; here every variant round-trips, records its structure, and is
refused by a model of another structure with a message naming both."""

import struct

import numpy as np
import pytest

import _zazeduru as z

from test_model_variants_torch import VARIANTS, architecture, build

ALL = ["defined"] + list(VARIANTS)


def arch_of(variant, **extra):
    if variant == "defined":
        return z.ModelArchitecture(37, 12, 16, 4, 24, 2, True, **extra)
    return architecture(variant, 2, True, **extra)


def scrambled(model, seed=0):
    """The model with every parameter replaced by other values (a loaded file must restore them)."""
    rng = np.random.default_rng(seed)
    for _, tensor in model.named_parameters():
        view = np.asarray(tensor)
        view[...] = rng.standard_normal(view.shape).astype(np.float32)
    return model


def logits(model):
    return np.asarray(model.forward(z.from_numpy(np.array([5, 1, 30, 2], dtype=np.int64)))).copy()


@pytest.mark.parametrize("variant", ALL)
def test_weights_round_trip_and_record_the_variant(variant, tmp_path):
    model = scrambled(build(arch_of(variant)), 1)
    path = str(tmp_path / "model.kvrw")
    model.save_weights(path)
    data = open(path, "rb").read()
    assert len(data) == model.weights_file_size()
    (version,) = struct.unpack_from("<I", data, 8)
    if variant == "defined":
        assert version == 1
    else:
        # The flagged version, then after the 69-byte header the five structure bytes.
        assert version == 0x10001
        a = model.architecture()
        record = tuple(data[69:74])
        assert record == (["post", "pre"].index(a.norm_placement), ["layer", "rms"].index(a.norm),
                          ["sinusoidal", "learned", "rotary"].index(a.positions),
                          ["gelu", "swiglu"].index(a.feed_forward), int(a.tie_embeddings))
    fresh = z.LanguageModel(model.architecture())
    assert fresh.weights_header_matches(path)
    fresh.load_weights(path)
    assert np.array_equal(logits(fresh), logits(model))


def test_dropout_alone_keeps_the_defined_file(tmp_path):
    plain, dropping = z.LanguageModel(arch_of("defined")), z.LanguageModel(arch_of("defined", dropout=0.3))
    plain.save_weights(str(tmp_path / "a"))
    dropping.save_weights(str(tmp_path / "b"))
    assert open(tmp_path / "a", "rb").read() == open(tmp_path / "b", "rb").read()


def structure(variant):
    a = arch_of(variant)
    return (f"norm_placement={a.norm_placement} norm={a.norm} positions={a.positions} "
            f"feed_forward={a.feed_forward} tie_embeddings={'yes' if a.tie_embeddings else 'no'}")


@pytest.mark.parametrize("saved,loading", [
    ("defined", "pre"), ("pre", "defined"), ("rms", "pre"), ("learned", "tied"), ("swiglu", "defined"),
    ("gpt", "pre"), ("modern_no_rotary", "rms"),
])
def test_a_file_of_another_variant_is_refused_naming_both(saved, loading, tmp_path):
    path = str(tmp_path / "model.kvrw")
    z.LanguageModel(arch_of(saved)).save_weights(path)
    model = z.LanguageModel(arch_of(loading))
    before = logits(model)
    message = (f"ZAZEDURU: varian model berbeda dengan file weights: file {structure(saved)}, "
               f"model {structure(loading)}.")
    with pytest.raises(RuntimeError) as error:
        model.load_weights(path)
    assert str(error.value) == message
    assert not model.weights_header_matches(path)
    assert np.array_equal(logits(model), before), "a refused file changes nothing"


def test_variant_files_refuse_a_damaged_record(tmp_path):
    path = tmp_path / "model.kvrw"
    model = z.LanguageModel(arch_of("pre"))
    model.save_weights(str(path))
    data = bytearray(path.read_bytes())
    data[71] = 7  # positions: no such kind
    path.write_bytes(bytes(data))
    with pytest.raises(RuntimeError, match=r"^ZAZEDURU: file weights rusak atau tidak lengkap\.$"):
        model.load_weights(str(path))
    path.write_bytes(bytes(data[:72]))  # cut inside the record
    with pytest.raises(RuntimeError, match=r"^ZAZEDURU: file weights rusak atau tidak lengkap\.$"):
        model.load_weights(str(path))


def trainer_for(model):
    return z.Trainer(model, z.Adam(0.01))


def test_checkpoints_record_the_variant(tmp_path):
    path = str(tmp_path / "run.ckpt")
    saved = scrambled(z.LanguageModel(arch_of("gpt")), 2)
    trainer_for(saved).save_checkpoint(path)
    data = open(path, "rb").read()
    assert struct.unpack_from("<I", data, 8) == (0x10001,)
    same = z.LanguageModel(arch_of("gpt"))
    trainer_for(same).load_checkpoint(path)
    assert np.array_equal(logits(same), logits(saved))
    other = z.LanguageModel(arch_of("pre"))
    with pytest.raises(RuntimeError) as error:
        trainer_for(other).load_checkpoint(path)
    assert str(error.value) == (f"Checkpoint model variant mismatch: file {structure('gpt')}, "
                                f"model {structure('pre')}")


def test_dropout_counters_extend_the_defined_checkpoint(tmp_path):
    """A model without dropout writes the defined bytes; with dropout the same bytes
    follow with the counters' extension (readers that predate it stop before it)."""
    plain, dropping = z.LanguageModel(arch_of("defined")), z.LanguageModel(arch_of("defined", dropout=0.2))
    dropping.set_dropout_call_counts([3, 1, 4, 1, 5, 9, 2])
    trainer_for(plain).save_checkpoint(str(tmp_path / "a"))
    trainer_for(dropping).save_checkpoint(str(tmp_path / "b"))
    a, b = open(tmp_path / "a", "rb").read(), open(tmp_path / "b", "rb").read()
    assert b[: len(a)] == a
    assert b[len(a):] == b"KVRDROP1" + struct.pack("<IQ7Q", 1, 7, 3, 1, 4, 1, 5, 9, 2)
    restored = z.LanguageModel(arch_of("defined", dropout=0.2))
    trainer_for(restored).load_checkpoint(str(tmp_path / "b"))
    assert restored.dropout_call_counts() == [3, 1, 4, 1, 5, 9, 2]
    trainer_for(plain).load_checkpoint(str(tmp_path / "b"))  # the extension is only read where it fits


# ------------------------------------------------------------- safetensors and the mirror

@pytest.mark.parametrize("variant", ALL)
def test_export_round_trip_and_the_mirror(variant, tmp_path):
    pytest.importorskip("safetensors")
    torch = pytest.importorskip("torch")
    from zazeduru import export
    from zazeduru import torch as mirror

    model = build(arch_of(variant))
    # Scaled down so that logits stay moderate and float32 tolerances mean something.
    rng = np.random.default_rng(4)
    for _, tensor in model.named_parameters():
        view = np.asarray(tensor)
        view[...] += (0.1 * rng.standard_normal(view.shape)).astype(np.float32)
    path = tmp_path / "model.safetensors"
    export.export_safetensors(model, path)
    metadata = export.model_metadata(model)
    assert metadata["format_version"] == ("1" if variant == "defined" else "1+variant")

    back = export.load_safetensors(path)
    assert back.architecture() == model.architecture()
    assert np.array_equal(logits(back), logits(model))

    tokens = np.array([[5, 1, 30, 2, 2, 11], [0, 36, 4, 4, 9, 1]], dtype=np.int64)
    want = np.asarray(model.forward(z.from_numpy(tokens)))
    for torch_model in (mirror.load_safetensors(path), mirror.from_engine(model)):
        with torch.no_grad():
            got = torch_model(torch.tensor(tokens)).numpy()
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4)


def test_export_refuses_a_model_of_another_variant(tmp_path):
    pytest.importorskip("safetensors")
    from zazeduru import export

    path = tmp_path / "model.safetensors"
    export.export_safetensors(z.LanguageModel(arch_of("pre")), path)
    with pytest.raises(export.ExportError, match="the file holds a model of sizes .*'norm_placement': 'pre'"
                                                 ".*not .*'norm_placement': 'post'"):
        export.load_safetensors_into(z.LanguageModel(arch_of("defined")), path)
    metadata = export.model_metadata(z.LanguageModel(arch_of("pre")))
    from safetensors.numpy import load_file, save_file
    tensors = load_file(str(path))
    for key, value, message in [("norm", "batch", "metadata norm = 'batch' is not one of 'layer', 'rms'"),
                                ("tie_embeddings", "maybe", "metadata tie_embeddings = 'maybe'")]:
        bad = tmp_path / f"{key}.safetensors"
        save_file(tensors, str(bad), metadata={**metadata, key: value})
        with pytest.raises(export.ExportError, match=message):
            export.load_safetensors(bad)


def test_a_variant_file_cut_at_every_offset_fails_cleanly(tmp_path):
    """Every cut of a variant file: the magic message before 8 bytes, the damaged-file
    message within the header and the variant record, then per record the damaged or the
    short-read message, never a crash or a wrong load."""
    arch = z.ModelArchitecture(5, 3, 4, 2, 4, 1, False, norm_placement="pre", norm="rms",
                               positions="learned", feed_forward="swiglu", tie_embeddings=True)
    model = scrambled(z.LanguageModel(arch), 5)
    whole = tmp_path / "whole.kvrw"
    model.save_weights(str(whole))
    data = whole.read_bytes()
    # Record boundaries: header 69 + record 5, then per tensor 4 + 8 + 8 * ndim + 8 + data.
    ends, offset = [], 74
    for _, tensor in model.named_parameters():
        start_of_data = offset + 20 + 8 * len(tensor.shape)
        offset = start_of_data + 4 * int(np.prod(tensor.shape))
        ends.append((start_of_data, offset))
    assert offset == len(data)
    target = z.LanguageModel(arch)
    cut = tmp_path / "cut.kvrw"
    for length in range(len(data)):
        cut.write_bytes(data[:length])
        if length < 8:
            message = "ZAZEDURU: magic weights tidak valid."
        elif any(begin <= length < end for begin, end in ends):
            message = "ZAZEDURU: gagal membaca parameter."  # inside a tensor's data
        else:
            message = "ZAZEDURU: file weights rusak atau tidak lengkap."  # a header or record field
        with pytest.raises(RuntimeError) as info:
            target.load_weights(str(cut))
        assert str(info.value) == message, f"cut at {length}"
