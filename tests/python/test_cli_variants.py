"""The command line's model variants: options and presets recorded in config.json, and
generate, export and --resume following the recorded structure."""

import json

import numpy as np
import pytest

import _zazeduru

from test_cli import TINY_MODEL, run_cli, tiny_corpus


@pytest.fixture(scope="module")
def corpus_dir(tmp_path_factory):
    root = tmp_path_factory.mktemp("variants")
    (root / "corpus.txt").write_text(tiny_corpus(), encoding="utf-8")
    return root


def config_of(run_dir):
    return json.loads((run_dir / "config.json").read_text())


# (options, expected model fields, expected settings), options beside a preset override it.
CASES = [
    (["--preset", "gpt"],
     dict(norm_placement="pre", positions="learned", tie_embeddings=True, dropout=0.1, attention_dropout=0.1,
          use_bias=True),
     dict(optimizer="adamw", weight_decay=0.1)),
    (["--norm-placement", "pre", "--norm", "rms", "--feed-forward", "swiglu", "--no-bias",
      "--dropout", "0.2", "--optimizer", "adamw", "--weight-decay", "0.05"],
     dict(norm_placement="pre", norm="rms", feed_forward="swiglu", use_bias=False, dropout=0.2,
          tie_embeddings=False, positions="sinusoidal"),
     dict(optimizer="adamw", weight_decay=0.05)),
    (["--preset", "gpt", "--positions", "sinusoidal", "--dropout", "0"],
     dict(norm_placement="pre", positions="sinusoidal", tie_embeddings=True, dropout=0.0),
     dict(optimizer="adamw")),
]


@pytest.mark.parametrize("options,model,settings", CASES)
def test_train_records_the_variant_and_generate_and_export_follow_it(corpus_dir, tmp_path, options,
                                                                       model, settings):
    out = tmp_path / "run"
    result = run_cli("train", corpus_dir / "corpus.txt", "--out", out, "--epochs", "1", *TINY_MODEL,
                     *options, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    config = config_of(out)
    for key, value in model.items():
        assert config["model"][key] == value, key
    for key, value in settings.items():
        assert config["settings"][key] == value, key
    assert config["model"]["dropout_seed"] == config["settings"]["seed"]

    generated = run_cli("generate", out, "the cat", "-n", "5", "-t", "0", cwd=tmp_path)
    assert generated.returncode == 0, generated.stderr
    assert generated.stdout.startswith("the cat")

    pytest.importorskip("safetensors")
    exported = run_cli("export", out, tmp_path / "model.safetensors", cwd=tmp_path)
    assert exported.returncode == 0, exported.stderr
    from zazeduru import export
    model_back = export.load_safetensors(tmp_path / "model.safetensors")
    architecture = model_back.architecture()
    for key in ("norm_placement", "norm", "positions", "feed_forward", "tie_embeddings"):
        if key in model:
            assert getattr(architecture, key) == model[key], key
    trained = _zazeduru.LanguageModel(architecture)
    trained.load_weights(str(out / "model.kvrw"))
    ids = _zazeduru.tensor([1, 2, 3])
    assert np.array_equal(np.asarray(trained.forward(ids)), np.asarray(model_back.forward(ids)))


def test_resume_follows_the_recorded_variant_and_refuses_another(corpus_dir, tmp_path):
    out = tmp_path / "run"
    first = run_cli("train", corpus_dir / "corpus.txt", "--out", out, "--epochs", "1", *TINY_MODEL,
                    "--preset", "gpt", cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    resumed = run_cli("train", "--resume", "--out", out, "--epochs", "2", cwd=tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    assert config_of(out)["model"]["norm_placement"] == "pre"
    refused = run_cli("train", "--resume", "--out", out, "--epochs", "3", "--norm", "rms", cwd=tmp_path)
    assert refused.returncode != 0
    assert "--norm cannot change when resuming (the run uses 'layer')" in refused.stderr
    refused = run_cli("train", "--resume", "--out", out, "--epochs", "3", "--preset", "defined",
                      "--dropout", "0.3", cwd=tmp_path)
    assert "--dropout cannot change when resuming (the run uses 0.1)" in refused.stderr


def test_a_run_recorded_before_the_variants_reads_as_the_defined_model(corpus_dir, tmp_path):
    out = tmp_path / "run"
    result = run_cli("train", corpus_dir / "corpus.txt", "--out", out, "--epochs", "1", *TINY_MODEL,
                     cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    config = config_of(out)
    for key in ("norm_placement", "norm", "positions", "feed_forward", "tie_embeddings", "dropout",
                "attention_dropout", "dropout_seed"):
        config["model"].pop(key)
    for key in ("norm_placement", "norm", "positions", "feed_forward", "tie_embeddings", "dropout",
                "attention_dropout"):
        config["settings"].pop(key)
    (out / "config.json").write_text(json.dumps(config))
    generated = run_cli("generate", out, "the cat", "-n", "3", "-t", "0", cwd=tmp_path)
    assert generated.returncode == 0, generated.stderr


@pytest.mark.parametrize("options,message", [
    (["--dropout", "1"], "1 must be at least 0.0 and below 1.0"),
    (["--positions", "alibi"], "invalid choice: 'alibi'"),
    (["--preset", "tiny"], "invalid choice: 'tiny'"),
    (["--positions", "rotary", "--embed-dim", "18", "--heads", "6"],
     "--positions rotary needs an even head width, not 3"),
])
def test_bad_variant_options(corpus_dir, tmp_path, options, message):
    result = run_cli("train", corpus_dir / "corpus.txt", "--out", tmp_path / "o", *TINY_MODEL, *options,
                     cwd=tmp_path)
    assert result.returncode != 0
    assert message in result.stderr
