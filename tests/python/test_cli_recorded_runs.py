"""Three command-line runs pinned to the bytes they gave when the training loop still ran
in Python: the native loop (shuffle, schedule, accumulation, clipping, step validations and
checkpoints, early stopping) must keep producing the same weights, tokenizer and metrics."""

import csv
import hashlib
from importlib import resources

import pytest

from test_cli import run_cli

# The corpus: the bundled files as `head -c 60000` printed them (its header lines too).
PREFIX = "/root/.pyenv/versions/3.11.7/lib/python3.11/site-packages/zazeduru/data/"
CORPUS_SHA256 = "d0a61c9a934e889a74b3ec0f925422720d4e37363209fa25cf07519172601aea"

COMMON = ["--preset", "defined", "--seq-len", "16", "--vocab-size", "120", "--embed-dim", "16", "--heads", "2",
          "--hidden-dim", "32", "--layers", "2", "--batch-size", "4", "--seed", "3"]
TOKENIZER_SHA256 = "a9d9a992f2a28704fccf2092c2486966e5c0603ddcec62fef957b0eb03a4ad6f"

# (name, options, sha256 of model.kvrw, sha256 of metrics.csv without its timing columns)
RUNS = [
    ("cosine-accumulation-clipping-steps",
     ["--epochs", "3", "--schedule", "cosine", "--warmup-steps", "5", "--lr", "0.003",
      "--grad-accum", "2", "--clip", "0.5", "--save-every", "7", "--eval-every", "10",
      "--val-fraction", "0.15"],
     "e94637b0f3c782a4c50b88acf3accad7241dea966ebecffacbbe1b88b7f8cbe1",
     "b9539e18c88c0634aad54bfb7d4f413789180d93e019d6d3d62953da131b8332"),
    ("sgd-constant-early-stopping",
     ["--epochs", "2", "--schedule", "constant", "--optimizer", "sgd", "--momentum", "0.9",
      "--lr", "0.05", "--weight-decay", "0.01", "--patience", "1", "--val-fraction", "0.1",
      "--no-bias"],
     "121b966165d36a1dc05721f3402222608bf31e8a806bcc9d78d659e2ea88f470",
     "58dd1afc50c65f37409d8395f20db705dbb3c1f9290ec5ab9ae20f913f016359"),
    ("depth-first-no-validation",
     ["--epochs", "2", "--backward", "depth-first", "--layers", "1", "--grad-accum", "3",
      "--clip", "1.0", "--time-limit", "1000"],
     "bb850bdc878cba5f9a66f2db30e9613941f1195014765b7d37f21a476f0aebac",
     "7c8fdef927662c788ce0fa7f92db72e143b5ca8f8bcf4b3a1baa2b94789e867e"),
]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    data = resources.files("zazeduru").joinpath("data")
    source = data.joinpath("SOURCE.md").read_bytes()
    verses = data.joinpath("kjv_selections.txt").read_bytes()[:60000]
    text = (f"==> {PREFIX}SOURCE.md <==\n".encode() + source
            + f"\n==> {PREFIX}kjv_selections.txt <==\n".encode() + verses)
    assert sha256(text) == CORPUS_SHA256, "the bundled corpus changed; the recorded runs no longer apply"
    root = tmp_path_factory.mktemp("recorded")
    (root / "corpus.txt").write_bytes(text)
    return root


def metrics_without_timing(path):
    with open(path, newline="", encoding="utf-8") as handle:
        rows = list(csv.reader(handle))
    keep = [i for i, column in enumerate(rows[0]) if column not in ("seconds", "tokens_per_second")]
    return "\n".join(",".join(row[i] for i in keep) for row in rows).encode()


@pytest.mark.parametrize("name,options,model_sha,metrics_sha", RUNS, ids=[r[0] for r in RUNS])
def test_run_keeps_its_recorded_bytes(corpus, name, options, model_sha, metrics_sha):
    result = run_cli("train", "corpus.txt", "-o", name, *COMMON, *options, cwd=corpus)
    assert result.returncode == 0, result.stderr
    out = corpus / name
    assert sha256((out / "tokenizer.bpe").read_bytes()) == TOKENIZER_SHA256
    assert sha256((out / "model.kvrw").read_bytes()) == model_sha
    assert sha256(metrics_without_timing(out / "metrics.csv")) == metrics_sha
