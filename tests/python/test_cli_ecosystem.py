"""The command line's export and plot commands, the loss picture written by train, and
generate's sampling options (python -m zazeduru in a subprocess, on a tiny corpus)."""

import os
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _zazeduru as z

from test_cli import TINY_MODEL, run_cli, tiny_corpus

from zazeduru import _generation  # noqa: E402  (test_cli puts the package on the path if needed)


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Two finished runs of the tiny model that differ in their learning rate."""
    root = tmp_path_factory.mktemp("cli-eco")
    (root / "corpus.txt").write_text(tiny_corpus(), encoding="utf-8")
    for name, lr in (("slow", "0.002"), ("fast", "0.01")):
        result = run_cli("train", "corpus.txt", "--out", name, "--epochs", "2", *TINY_MODEL, "--lr", lr,
                         cwd=root)
        assert result.returncode == 0, result.stderr
    return root


def png_size(path):
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


@pytest.mark.parametrize("command, words", [
    ("export", ["OUT.safetensors", "safetensors"]),
    ("plot", ["RUN", "--out", "1200 x 500"]),
    ("generate", ["--seed", "--top-k", "--top-p"]),
])
def test_help_of_the_new_commands_and_options(command, words, tmp_path):
    result = run_cli(command, "--help", cwd=tmp_path)
    assert result.returncode == 0 and result.stdout.startswith("usage: python -m zazeduru")
    text = " ".join(result.stdout.split())
    assert all(word in text for word in words), text


def test_train_draws_the_loss_picture_after_each_epoch(runs):
    for name in ("slow", "fast"):
        assert png_size(runs / name / "loss.png") == (1200, 500)
    assert (runs / "slow" / "loss.png").read_bytes() != (runs / "fast" / "loss.png").read_bytes()


def test_plot_command(runs):
    result = run_cli("plot", "slow", "fast", "-o", "both.png", cwd=runs)
    assert result.returncode == 0, result.stderr
    assert "wrote both.png" in result.stderr and result.stdout == ""
    assert png_size(runs / "both.png") == (1200, 500)
    assert run_cli("plot", "nothing-here", "-o", "x.png", cwd=runs).returncode == 1


def test_export_command_and_pytorch_logits(runs, tmp_path):
    """The exported file, read by the PyTorch module, gives the engine's logits."""
    pytest.importorskip("torch")
    pytest.importorskip("safetensors")
    out = tmp_path / "fast.safetensors"
    result = run_cli("export", "fast", out, cwd=runs)
    assert result.returncode == 0, result.stderr
    assert f"to {out}" in result.stderr
    check = (
        "import sys, numpy as np, torch, _zazeduru as z\n"
        "from zazeduru.torch import load_safetensors\n"
        "reference = load_safetensors(sys.argv[1])\n"
        "model = z.LanguageModel(*map(int, sys.argv[2:8]), sys.argv[8] == 'True')\n"
        "model.load_weights(sys.argv[9])\n"
        "ids = np.array([[3, 1, 4, 1, 5, 9, 2, 6], [2, 7, 1, 8, 2, 8, 1, 8]])\n"
        "want = np.asarray(model.forward(z.tensor(ids)))\n"
        "got = reference(torch.tensor(ids)).detach().numpy()\n"
        "diff = float(np.abs(got - want).max())\n"
        "print(f'largest difference {diff:.2e}')\n"
        "sys.exit(0 if diff <= 2e-5 * max(1.0, float(np.abs(want).max())) else 1)\n"
    )
    from zazeduru import _training
    _, shape, _ = _training.read_run_config(str(runs / "fast"))
    sizes = [shape.vocab_size, shape.max_seq_len, shape.embed_dim, shape.num_heads, shape.hidden_dim,
             shape.num_layers, shape.use_bias]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(Path(_generation.__file__).resolve().parents[1]), str(Path(z.__file__).parent)]))
    result = subprocess.run([sys.executable, "-c", check, str(out), *map(str, sizes),
                             str(runs / "fast" / "model.kvrw")],
                            capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("largest difference")


def test_export_errors(runs, tmp_path):
    result = run_cli("export", "missing-run", tmp_path / "x.safetensors", cwd=runs)
    assert result.returncode == 1 and "missing-run: no such directory" in result.stderr
    result = run_cli("export", "fast", tmp_path / "no" / "dir" / "x.safetensors", cwd=runs)
    assert result.returncode == 1 and "x.safetensors: cannot be written" in result.stderr, result.stderr


def test_generate_sampling_options(runs):
    def generate(*options):
        result = run_cli("generate", "fast", "the", "-n", "30", *options, cwd=runs)
        assert result.returncode == 0, result.stderr
        return result.stdout

    default = generate("-t", "1.0")
    assert generate("-t", "1.0", "--seed", "1262573138") == default  # the engine's fixed seed
    seeded = {seed: generate("-t", "1.0", "--seed", seed) for seed in ("0", "1", "77")}
    assert len(set(seeded.values()) | {default}) == 4
    assert generate("-t", "1.0", "--seed", "77") == seeded["77"]
    greedy = generate("-t", "0")
    assert generate("-t", "1.5", "--top-k", "1", "--seed", "3") == greedy
    assert generate("-t", "1.5", "--top-p", "0.000001", "--seed", "3") == greedy


@pytest.mark.parametrize("option, value, message", [
    ("--seed", "-1", "must not be negative"),
    ("--seed", "4294967296", "must be at most 4294967295"),
    ("--top-k", "-2", "must not be negative"),
    ("--top-p", "0", "must be greater than 0 and at most 1"),
    ("--top-p", "1.5", "must be greater than 0 and at most 1"),
    ("--top-p", "nan", "must be greater than 0 and at most 1"),
    ("--top-p", "x", "is not a number"),
])
def test_generate_refuses_bad_sampling_options(runs, option, value, message):
    result = run_cli("generate", "fast", "the", option, value, cwd=runs)
    assert result.returncode == 2 and message in result.stderr, result.stderr


def test_a_long_continuation_is_one_draw_sequence():
    """With logits that ignore the input, each token depends only on its draw: a
    continuation that slides its window over a short context must equal one call of a
    long-context model with the same seed."""
    tokenizer = z.BPETokenizer(z.BPETokenizerConfig())
    tokenizer.train_documents(["abcdefgh abcdefgh hgfedcba"])
    vocab = tokenizer.vocab_size()
    logits = np.linspace(-1.0, 1.0, vocab).astype(np.float32)

    def fixed(context):
        model = z.LanguageModel(vocab, context, 8, 2, 16, 1, True)
        np.asarray(model.parameters()[-2])[...] = 0.0
        np.asarray(model.parameters()[-1])[...] = logits
        return model

    prompt = tokenizer.decode(tokenizer.encode("abc", False, False))
    short = _generation.continue_prompt(fixed(6), tokenizer, prompt, 40, 1.2, seed=9, top_k=vocab - 2)
    ids = tokenizer.encode(prompt, False, False)
    config = z.GenerationConfig()
    config.temperature, config.max_new_tokens, config.seed, config.top_k = 1.2, 40, 9, vocab - 2
    one_call = z.tensor_to_int64(z.generate(fixed(64), z.tensor(ids), config))[len(ids):]
    assert len(one_call) == 40
    assert short == tokenizer.decode(one_call)
