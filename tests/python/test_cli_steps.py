"""Runs measured in steps: a steps.csv row at every validation, validations inside an
epoch on a seeded sample of the held-out set, weights from the first checkpoint on, the
time left over the whole run, and plots by step or tokens."""

import csv
import json

import pytest

from test_cli import TINY_MODEL, run_cli, tiny_corpus

OPTIONS = ["--epochs", "2", "--eval-every", "2", "--eval-batches", "1", "--save-every", "3",
           "--val-fraction", "0.2", *TINY_MODEL]
TIMING = ("seconds", "tokens_per_second")


def rows(path):
    with open(path, newline="", encoding="utf-8") as handle:
        return list(csv.DictReader(handle))


def without_timing(table):
    return [{k: v for k, v in row.items() if k not in TIMING} for row in table]


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    root = tmp_path_factory.mktemp("steps")
    (root / "corpus.txt").write_text(tiny_corpus(), encoding="utf-8")
    result = run_cli("train", "corpus.txt", "-o", "full", *OPTIONS, cwd=root)
    assert result.returncode == 0, result.stderr
    return root


def test_steps_csv_rows_at_step_and_epoch_validations(runs):
    full = runs / "full"
    epochs, steps = rows(full / "metrics.csv"), rows(full / "steps.csv")
    data = json.loads((full / "config.json").read_text())["data"]
    whole = -(-data["val_sequences"] // 4)  # batches of the whole held-out set
    assert whole > 1, "the sample must be smaller than the set for this test to mean anything"
    assert list(steps[0]) == ["step", "epoch", "kind", "tokens", "train_loss", "val_loss",
                              "val_batches", "learning_rate", "seconds", "best"]
    inside = [r for r in steps if r["kind"] == "step"]
    ends = [r for r in steps if r["kind"] == "epoch"]
    assert [int(r["step"]) % 2 for r in inside] == [0] * len(inside) and inside
    assert {r["val_batches"] for r in inside} == {"1"}
    # The sample's losses never compete with those of the whole set.
    assert {r["best"] for r in inside} == {"0"}
    assert [r["val_batches"] for r in ends] == [str(whole)] * 2
    # Epoch rows repeat metrics.csv's, with tokens counted over the run.
    total = 0
    for end, epoch in zip(ends, epochs):
        total += int(epoch["tokens"])
        assert (end["step"], end["val_loss"], end["train_loss"], end["best"], int(end["tokens"])) \
            == (epoch["global_step"], epoch["val_loss"], epoch["train_loss"], epoch["best"], total)
    tokens = [int(r["tokens"]) for r in steps]
    assert tokens == sorted(tokens) and len(set(tokens)) == len(tokens)
    seconds = [float(r["seconds"]) for r in steps]
    assert seconds == sorted(seconds)


def test_a_run_cut_inside_its_first_epoch_has_weights_steps_and_a_plot(runs):
    """Stopped after one step, then after the next (whose validation comes first), the run
    has no finished epoch; its weights verify, generate and plot work, and resumed to the
    end it writes the rows of the run that never stopped."""
    first = run_cli("train", "corpus.txt", "-o", "cut", "--time-limit", "0.001", *OPTIONS, cwd=runs)
    assert first.returncode == 0, first.stderr
    assert "time limit in 0:00" in first.stderr  # the time left ends at the limit
    cut = runs / "cut"
    state = json.loads((cut / "state.json").read_text())
    assert state["global_step"] == 1 and "model.kvrw" in state["files"]
    assert not (cut / "metrics.csv").exists() and not (cut / "steps.csv").exists()
    generated = run_cli("generate", "cut", "the cat", "-n", "3", cwd=runs)
    assert generated.returncode == 0, generated.stderr

    second = run_cli("train", "--resume", "-o", "cut", "--time-limit", "0.001", cwd=runs)
    assert second.returncode == 0, second.stderr
    assert [r["step"] for r in rows(cut / "steps.csv")] == ["2"]
    plotted = run_cli("plot", "cut", "-o", "cut.png", cwd=runs)
    assert plotted.returncode == 0, plotted.stderr
    assert "by step" in plotted.stderr and (runs / "cut.png").stat().st_size > 0

    rest = run_cli("train", "--resume", "-o", "cut", cwd=runs)
    assert rest.returncode == 0, rest.stderr
    assert without_timing(rows(cut / "steps.csv")) == without_timing(rows(runs / "full" / "steps.csv"))
    assert without_timing(rows(cut / "metrics.csv")) == \
        without_timing(rows(runs / "full" / "metrics.csv"))
    assert (cut / "model.kvrw").read_bytes() == (runs / "full" / "model.kvrw").read_bytes()
    by_tokens = run_cli("plot", "cut", "full", "--x", "tokens", "-o", "tokens.png", cwd=runs)
    assert by_tokens.returncode == 0, by_tokens.stderr


def test_the_sample_at_epoch_end_needs_a_sample(runs):
    result = run_cli("train", "corpus.txt", "-o", "bad", "--eval-sample-at-epoch-end",
                     *TINY_MODEL, cwd=runs)
    assert result.returncode == 1
    assert "--eval-sample-at-epoch-end needs --eval-batches N" in result.stderr
