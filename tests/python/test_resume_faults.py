"""A training run that dies at any commit step (the rename of a finished file into place,
an appended metrics row) and is then resumed ends with the bytes of the uninterrupted run:
weights, checkpoint, metrics (without their timing columns) and run state, with step
evaluations and early stopping deciding on the way.

The process is ended by the fault-injection hook of zazeduru._files (ZAZEDURU_FAULT_AFTER),
not by timing, so each step is hit exactly. The default suite tries a few chosen steps;
ZAZEDURU_RESUME_SWEEP=1 tries every commit step of several runs, each resume itself
interrupted once more at a varying step, and prints the tally."""

import csv
import io
import json
import os
import shutil
import subprocess
import sys

import pytest

from test_cli import CHILD_PATH
from zazeduru._files import FAULT_EXIT_STATUS, FAULT_VARIABLE

SWEEP = os.environ.get("ZAZEDURU_RESUME_SWEEP", "") not in ("", "0")

COMMON = ["--preset", "defined", "--seq-len", "16", "--vocab-size", "80", "--embed-dim", "8", "--heads", "2",
          "--hidden-dim", "16", "--layers", "1", "--batch-size", "8", "--seed", "5"]

# (name, options); the first is the run of the report: kill after the rename of the
# epoch-2 checkpoint and resume.
RUNS = [
    ("patience-steps", ["--epochs", "5", "--save-every", "2", "--eval-every", "3",
                        "--patience", "1", "--lr", "0.1"]),
    ("patience-2-accumulation", ["--epochs", "5", "--save-every", "3", "--eval-every", "2",
                                 "--patience", "2", "--grad-accum", "2", "--lr", "0.2"]),
    ("constant-sgd", ["--epochs", "4", "--save-every", "5", "--eval-every", "4",
                      "--patience", "1", "--schedule", "constant", "--optimizer", "sgd",
                      "--momentum", "0.9", "--lr", "0.3"]),
]

# Steps of the first run the default suite interrupts: "N:TEXT" is the Nth commit step
# whose description holds TEXT. The second state.json lists the first model.kvrw before
# that file takes its name; the rename of checkpoint 2 precedes the state naming it; the
# last state.json names checkpoint 2 while the one before is still on disk.
QUICK_POINTS = ["1:.checkpoint-0002.kvrcp", "1:row of epoch 2", "2:.model.kvrw",
                "1:-step-", "2:.state.json", "22:.state.json"]


def corpus():
    subjects = ["the cat", "a dog", "the bird", "my friend", "the old man", "her sister"]
    verbs = ["sat on", "looked at", "ran to", "slept by", "sang near"]
    objects = ["the mat.", "the door.", "a tree.", "the river.", "an old wall."]
    lines = [f"{s} {v} {o}" for s in subjects for v in verbs for o in objects]
    return "\n".join(lines) + "\n"


def run_cli_env(extra, *args, cwd):
    env = {k: v for k, v in os.environ.items() if k != FAULT_VARIABLE}
    env.update(extra, PYTHONPATH=CHILD_PATH)
    result = subprocess.run([sys.executable, "-m", "zazeduru", *args], cwd=cwd, env=env,
                            capture_output=True, text=True, timeout=300)
    assert "Traceback" not in result.stderr, result.stderr
    return result


def metrics_without_timing(path):
    rows = list(csv.reader(io.StringIO(path.read_text(encoding="utf-8"), newline="")))
    keep = [i for i, column in enumerate(rows[0]) if column not in ("seconds", "tokens_per_second")]
    return [[row[i] for i in keep] for row in rows]


def outcome(run):
    """What must not depend on interruptions: the run's files, timing aside."""
    state = json.loads((run / "state.json").read_text())
    state.pop("epoch_seconds")
    checkpoints = {p.name: p.read_bytes() for p in run.glob("checkpoint-*.kvrcp")}
    leftovers = sorted(p.name for p in run.iterdir() if p.name.startswith("."))
    return {"weights": (run / "model.kvrw").read_bytes(), "checkpoints": checkpoints,
            "metrics": metrics_without_timing(run / "metrics.csv"), "state": state,
            "leftovers": leftovers}


def train(cwd, out, options, fault=None):
    env = {FAULT_VARIABLE: fault} if fault else {}
    return run_cli_env(env, "train", "corpus.txt", "--out", out, *COMMON, *options, cwd=cwd)


def resume(cwd, out, options, fault=None):
    """Continues the run as a user would: --resume, or train again when the run died
    before its first checkpoint."""
    env = {FAULT_VARIABLE: fault} if fault else {}
    result = run_cli_env(env, "train", "--resume", "--out", out, cwd=cwd)
    if result.returncode == 1 and "start it again with train" in result.stderr:
        result = train(cwd, out, options, fault)
    return result


def interrupted_and_resumed(cwd, out, options, point, second=None):
    """Runs with a fault at point, then resumes (interrupted again at second, if given,
    and then resumed to the end). None when the run has fewer steps than point."""
    first = train(cwd, out, options, point)
    if first.returncode == 0:
        return None
    assert first.returncode == FAULT_EXIT_STATUS, first.stderr
    result = resume(cwd, out, options, second)
    if second and result.returncode == FAULT_EXIT_STATUS:
        result = resume(cwd, out, options)
    assert result.returncode == 0, result.stderr
    return outcome(cwd / out)


@pytest.fixture(scope="module")
def workspace(tmp_path_factory):
    root = tmp_path_factory.mktemp("faults")
    (root / "corpus.txt").write_text(corpus())
    references = {}
    for name, options in RUNS[:None if SWEEP else 1]:
        result = train(root, f"ref-{name}", options)
        assert result.returncode == 0, result.stderr
        references[name] = (outcome(root / f"ref-{name}"), result.stderr)
    return root, references


def test_the_reference_run_stops_early_and_validates_between_epochs(workspace):
    root, references = workspace
    state, stderr = references["patience-steps"][0]["state"], references["patience-steps"][1]
    assert "val loss" in stderr and "(epoch 1," in stderr  # a step evaluation
    assert state["stop_reason"] == "early stopping" and state["epoch"] == 2


@pytest.mark.parametrize("point", QUICK_POINTS)
def test_interrupted_at_a_commit_step_resumes_to_the_same_bytes(workspace, point):
    root, references = workspace
    name, options = RUNS[0]
    out = f"quick-{point.replace(':', '-').replace('.', '')}"
    got = interrupted_and_resumed(root, out, options, point)
    assert got is not None, f"the run has no commit step {point}"
    expected = references[name][0]
    assert got == expected
    shutil.rmtree(root / out)


@pytest.mark.skipif(not SWEEP, reason="set ZAZEDURU_RESUME_SWEEP=1 for the whole sweep")
def test_sweep_over_every_commit_step(workspace, capsys):
    root, references = workspace
    total, identical, failures = 0, 0, []
    for name, options in RUNS:
        expected = references[name][0]
        step = 1
        while True:
            out = f"sweep-{name}-{step}"
            second = str(1 + (step * 5) % 11)  # the resume dies too, at a varying step
            got = interrupted_and_resumed(root, out, options, str(step), second)
            if got is None:
                break
            total += 1
            if got == expected:
                identical += 1
            else:
                failures.append(f"{name} step {step}: differs in "
                                + ", ".join(k for k in expected if got[k] != expected[k]))
            shutil.rmtree(root / out)
            step += 1
    with capsys.disabled():
        print(f"\nresume sweep: {identical} of {total} interrupted runs bit-identical")
    assert not failures, failures
    assert total >= 100
