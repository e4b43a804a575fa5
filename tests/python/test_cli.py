"""The command line end to end (python -m zazeduru in a subprocess) on a tiny corpus:
train, resume, generate, and the error paths with their exit status and message."""

import csv
import json
import os
import shutil
import signal
import subprocess
import sys
import sysconfig
import types
from pathlib import Path

import pytest

import _zazeduru

ROOT = Path(__file__).resolve().parents[2]
try:
    import zazeduru
except ImportError:  # running against a build directory: the package is in the source tree
    sys.path.insert(0, str(ROOT))
    import zazeduru

from zazeduru import _training  # noqa: E402

CHILD_PATH = os.pathsep.join(
    [str(Path(zazeduru.__file__).resolve().parents[1]), str(Path(_zazeduru.__file__).parent)]
    + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])

TINY_MODEL = ["--preset", "defined", "--seq-len", "16", "--vocab-size", "48", "--embed-dim", "16", "--heads", "2",
              "--hidden-dim", "32", "--layers", "1", "--batch-size", "4", "--lr", "0.01"]


def run_cli(*args, cwd, input=None):
    env = dict(os.environ, PYTHONPATH=CHILD_PATH)
    result = subprocess.run([sys.executable, "-m", "zazeduru", *map(str, args)], cwd=cwd,
                            env=env, capture_output=True, text=True, timeout=120,
                            input=input)
    assert "Traceback" not in result.stderr, result.stderr
    return result


def start_cli(*args, cwd, **pipes):
    env = dict(os.environ, PYTHONPATH=CHILD_PATH)
    return subprocess.Popen([sys.executable, "-m", "zazeduru", *map(str, args)], cwd=cwd,
                            env=env, **pipes)


def tiny_corpus():
    subjects = ["the cat", "a dog", "the bird", "my friend", "the old man"]
    verbs = ["sat on", "looked at", "ran to", "slept by"]
    objects = ["the mat.", "the door.", "a tree.", "the river."]
    lines = [f"{s} {v} {o}" for s in subjects for v in verbs for o in objects]
    return "\n".join(lines * 2) + "\n"


@pytest.fixture(scope="module")
def workspace(tmp_path_factory):
    """A corpus file and one finished two-epoch run, shared by the tests that only read it."""
    root = tmp_path_factory.mktemp("cli")
    (root / "corpus.txt").write_text(tiny_corpus(), encoding="utf-8")
    result = run_cli("train", "corpus.txt", "--out", "full", "--epochs", "2", "--grad-accum", "2",
                     *TINY_MODEL, cwd=root)
    assert result.returncode == 0, result.stderr
    return root, result


def read_metrics(run_dir):
    with open(run_dir / "metrics.csv", newline="") as handle:
        return list(csv.DictReader(handle))


def test_train_writes_the_run(workspace):
    root, result = workspace
    run = root / "full"
    for name in ["config.json", "state.json", "metrics.csv", "model.kvrw", "tokenizer.bpe",
                 "tokenizer.bpe.vocab", "tokens.kvrt", "checkpoint-0002.kvrcp"]:
        assert (run / name).is_file(), name
    assert not (run / "checkpoint-0001.kvrcp").exists()  # only the latest is kept
    rows = read_metrics(run)
    assert [r["epoch"] for r in rows] == ["1", "2"]
    assert all(float(r["train_loss"]) > 0 and float(r["val_loss"]) > 0 for r in rows)
    assert int(rows[1]["global_step"]) > int(rows[0]["global_step"]) > 0
    state = json.loads((run / "state.json").read_text())
    assert state["epoch"] == 2 and state["checkpoint"] == "checkpoint-0002.kvrcp"
    # The tokenizer names its vocabulary by a relative path, so the directory can move.
    assert (run / "tokenizer.bpe").read_bytes().split(b"\n")[1] == b"VOCAB_FILE 19 tokenizer.bpe.vocab"
    assert "epoch 2/2" in result.stderr and "finished 2 epochs" in result.stderr
    # The tokenizer's training shows its own progress line, with the merges it made.
    merges = int((run / "tokenizer.bpe").read_bytes().split(b"\n")[6].split()[1])
    assert f"tokenizer: merging {merges:,} of " in result.stderr, result.stderr


def test_resume_gives_the_same_model_as_an_uninterrupted_run(workspace, tmp_path):
    # With a constant rate, a run planned for one epoch and extended to two is the same run
    # as one planned for two (a cosine schedule follows the plan, so it is not).
    root, _ = workspace
    shutil.copy(root / "corpus.txt", tmp_path)
    constant = ["--schedule", "constant", "--grad-accum", "2", *TINY_MODEL]
    whole = run_cli("train", "corpus.txt", "--out", "whole", "--epochs", "2", *constant,
                    cwd=tmp_path)
    assert whole.returncode == 0, whole.stderr
    first = run_cli("train", "corpus.txt", "--out", "part", "--epochs", "1", *constant,
                    cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    second = run_cli("train", "--resume", "--out", "part", "--epochs", "2", cwd=tmp_path)
    assert second.returncode == 0, second.stderr
    assert "resuming" in second.stderr
    part = tmp_path / "part"
    assert [r["epoch"] for r in read_metrics(part)] == ["1", "2"]
    for name in ["checkpoint-0002.kvrcp", "model.kvrw"]:
        assert (part / name).read_bytes() == (tmp_path / "whole" / name).read_bytes(), name
    again = run_cli("train", "--resume", "--out", "part", "--epochs", "2", cwd=tmp_path)
    assert again.returncode == 0 and "all 2 epochs are done" in again.stderr


# (what is done to the cache before the resume, whether the resume encodes the text again)
CACHE_CASES = [
    (lambda path: None, False),
    (lambda path: path.write_bytes(path.read_bytes()[:-2]), True),                 # cut short
    (lambda path: path.write_bytes(path.read_bytes()[:-2] + b"\xff\x00"), True),  # ids changed
    (lambda path: path.unlink(), True),
]


@pytest.mark.parametrize("damage, rebuilt", CACHE_CASES)
def test_resume_reuses_the_token_cache_unless_it_is_stale(workspace, tmp_path, damage, rebuilt):
    root, _ = workspace
    shutil.copy(root / "corpus.txt", tmp_path)
    first = run_cli("train", "corpus.txt", "--out", "run", "--epochs", "1", *TINY_MODEL,
                    cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    cache = tmp_path / "run" / "tokens.kvrt"
    assert "encoded" in first.stderr and cache.is_file()
    intact = cache.read_bytes()
    damage(cache)
    resumed = run_cli("train", "--resume", "--out", "run", "--epochs", "2", cwd=tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    assert ("encoded" in resumed.stderr) == rebuilt
    assert ("reusing tokens.kvrt" in resumed.stderr) != rebuilt
    assert cache.read_bytes() == intact
    assert [r["epoch"] for r in read_metrics(tmp_path / "run")] == ["1", "2"]


def test_token_cache_holds_the_stream_the_sequences_are_cut_from(workspace):
    """The cache's ids are the per-line encodings, and the run's sequence counts are those
    of cutting that stream."""
    root, _ = workspace
    run = _native_replica(root / "full", root / "corpus.txt")
    tokens = _zazeduru.TokenCache.open(str(root / "full" / "tokens.kvrt"))
    tokenizer = _training.load_run_tokenizer(str(root / "full"))
    corpus = _training.read_corpus([str(root / "corpus.txt")])
    assert [tokens[i] for i in range(len(tokens))] == \
        [i for d in corpus.documents() for i in tokenizer.encode(d)]
    data = run.config["data"]
    assert data["train_sequences"] + data["val_sequences"] == len(run.sequences)


def test_run_whose_checkpoint_predates_the_run_state_resumes_from_its_state_file(workspace, tmp_path):
    """Checkpoints of the Python loop carried no run state and stale counters (epoch 0, best
    loss +inf): the epoch, best loss and bad epochs come from state.json instead."""
    root, _ = workspace
    shutil.copy(root / "corpus.txt", tmp_path)
    constant = ["--schedule", "constant", "--grad-accum", "2", *TINY_MODEL]
    whole = run_cli("train", "corpus.txt", "--out", "whole", "--epochs", "2", *constant, cwd=tmp_path)
    assert whole.returncode == 0, whole.stderr
    first = run_cli("train", "corpus.txt", "--out", "old", "--epochs", "1", *constant, cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    old = tmp_path / "old"
    # Rewrite its checkpoint as a plain Trainer with stale counters wrote them.
    _, shape, settings = _training.read_run_config(str(old))
    model = shape.build()
    trainer = _zazeduru.Trainer(model, _zazeduru.Adam(settings.learning_rate, 0.9, 0.999, 1e-8, 0.0))
    checkpoint = str(old / "checkpoint-0001.kvrcp")
    trainer.load_checkpoint(checkpoint)
    trainer.set_progress(0, float("inf"), 0)
    trainer.save_checkpoint(checkpoint)
    state = json.loads((old / "state.json").read_text())
    state["files"]["checkpoint-0001.kvrcp"] = _training.file_record(checkpoint)
    (old / "state.json").write_text(json.dumps(state))

    resumed = run_cli("train", "--resume", "--out", "old", "--epochs", "2", cwd=tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    assert [r["epoch"] for r in read_metrics(old)] == ["1", "2"]
    for name in ["checkpoint-0002.kvrcp", "model.kvrw"]:
        assert (old / name).read_bytes() == (tmp_path / "whole" / name).read_bytes(), name


def _native_replica(run_dir, corpus_path):
    """A finished run's training sequences in its first epoch's order, and a native model,
    Adam optimiser and trainer set up as `train` sets them up: for replaying the run by hand."""
    config, shape, settings = _training.read_run_config(str(run_dir))
    tokenizer = _training.load_run_tokenizer(str(run_dir))
    corpus = _training.read_corpus([str(corpus_path)])
    stream = [i for d in corpus.documents() for i in tokenizer.encode(d)]
    sequences = _training.cut_sequences(stream, settings.seq_len)
    order = _zazeduru.epoch_order(len(sequences), settings.seed, 1)
    model = _zazeduru.LanguageModel(shape.vocab_size, shape.max_seq_len, shape.embed_dim,
                                    shape.num_heads, shape.hidden_dim, shape.num_layers, True)
    _training.widen_token_embedding(model)
    trainer_config = _zazeduru.TrainerConfig()
    trainer_config.batch_size = settings.batch_size
    trainer_config.gradient_accumulation_steps = settings.grad_accum
    trainer_config.max_grad_norm = settings.clip
    trainer_config.backward_mode = _zazeduru.BackwardMode.Accumulated  # the command's default
    optimizer = _zazeduru.Adam(settings.learning_rate)
    trainer = _zazeduru.Trainer(model, optimizer, trainer_config)
    return types.SimpleNamespace(config=config, settings=settings, sequences=sequences, order=order,
                                 model=model, optimizer=optimizer, trainer=trainer)


def _one_epoch_replica(workspace, tmp_path, *options):
    """Trains one epoch (no validation, two batches a step, `options`) from the command line
    into tmp_path / "one"; returns that directory and its _native_replica."""
    root, _ = workspace
    shutil.copy(root / "corpus.txt", tmp_path)
    result = run_cli("train", "corpus.txt", "--out", "one", "--epochs", "1", "--val-fraction", "0",
                     "--grad-accum", "2", *options, *TINY_MODEL, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    run_dir = tmp_path / "one"
    return run_dir, _native_replica(run_dir, tmp_path / "corpus.txt")


def test_command_line_epoch_equals_one_native_pass(workspace, tmp_path):
    """The CLI's epoch (shuffled natively, with a step checkpoint inside) has the weights of
    one plain train_epoch over the sequences in the epoch's order."""
    run_dir, run = _one_epoch_replica(workspace, tmp_path, "--schedule", "constant", "--save-every", "3")
    assert len(run.sequences) == run.config["data"]["train_sequences"]
    dataset = _zazeduru.CausalLMDataset(0, -100)
    for i in run.order:
        dataset.add_sequence(run.sequences[i])
    assert dataset.num_batches(run.settings.batch_size) > 2 * run.settings.grad_accum  # several chunks
    run.trainer.train_epoch(dataset)
    run.model.save_weights(str(tmp_path / "reference.kvrw"))
    assert (tmp_path / "reference.kvrw").read_bytes() == (run_dir / "model.kvrw").read_bytes()


SCHEDULE = dict(learning_rate=0.01, lr_min=0.001, warmup_steps=4)

# (schedule, warmup steps, optimiser step from 0, planned steps, rate worked out by hand)
SCHEDULE_CASES = [
    ("cosine", 4, 0, 24, 0.0025),     # warmup: 1/4 of the peak
    ("cosine", 4, 2, 24, 0.0075),
    ("cosine", 4, 3, 24, 0.01),       # the peak, at the end of warmup
    ("cosine", 4, 4, 24, 0.01),       # the cosine starts at the peak
    ("cosine", 4, 14, 24, 0.0055),    # halfway down: the mean of peak and floor
    ("cosine", 4, 9, 24, 0.001 + 0.009 * (2 + 2 ** 0.5) / 4),  # a quarter down: cos 45°
    ("cosine", 4, 24, 24, 0.001),     # the floor at the planned end
    ("cosine", 4, 40, 24, 0.001),     # and after it (a run extended with --epochs)
    ("cosine", 0, 0, 24, 0.01),       # no warmup
    ("cosine", 30, 20, 24, 0.01 * 21 / 30),  # warmup longer than the run
    ("constant", 4, 0, 24, 0.01),
    ("constant", 4, 14, 24, 0.01),
]


@pytest.mark.parametrize("schedule,warmup,step,total,expected", SCHEDULE_CASES)
def test_learning_rate_schedule(schedule, warmup, step, total, expected):
    kind = {"cosine": _zazeduru.LearningRateSchedule.WarmupCosine,
            "constant": _zazeduru.LearningRateSchedule.Constant}[schedule]
    rate = _zazeduru.scheduled_learning_rate(kind, 0.01, 0.001, warmup, step, total)
    assert rate == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("sequences,epochs,batch,accumulation,warmup", [
    (1000, 10, 16, 1, 31),     # 63 steps an epoch, 630 planned: a twentieth
    (100000, 10, 16, 1, 100),  # long runs warm up over 100 steps
    (1000, 10, 16, 4, 8),      # 16 steps an epoch
    (3, 1, 16, 1, 1),          # one step in all
])
def test_default_warmup_and_floor(sequences, epochs, batch, accumulation, warmup):
    settings = _training.TrainSettings(epochs=epochs, batch_size=batch, grad_accum=accumulation,
                                       learning_rate=0.002)
    _training.resolve_schedule(settings, sequences)
    assert (settings.warmup_steps, settings.lr_min) == (warmup, 0.0002)


def _hand_rate(step, peak, floor, warmup, total):
    import math
    if step < warmup:
        return peak * (step + 1) / warmup
    return floor + (peak - floor) * (1 + math.cos(math.pi * (step - warmup) / (total - warmup))) / 2


def test_scheduled_run_equals_native_steps_at_the_scheduled_rates(workspace, tmp_path):
    """One cosine epoch from the command line against the native trainer driven one
    optimiser step at a time, with the rate of each step set by hand."""
    run_dir, run = _one_epoch_replica(workspace, tmp_path, "--warmup-steps", "3", "--lr-min", "0.002")
    settings, order = run.settings, run.order
    assert (settings.schedule, settings.warmup_steps, settings.lr_min) == ("cosine", 3, 0.002)
    window = settings.batch_size * settings.grad_accum
    total = -(-len(order) // window)
    assert total > 4
    rates = []
    for step, start in enumerate(range(0, len(order), window)):
        dataset = _zazeduru.CausalLMDataset(0, -100)
        for i in order[start:start + window]:
            dataset.add_sequence(run.sequences[i])
        rates.append(_hand_rate(step, 0.01, 0.002, 3, total))
        run.optimizer.set_learning_rate(rates[-1])
        run.trainer.train_epoch(dataset)
    run.model.save_weights(str(tmp_path / "reference.kvrw"))
    assert (tmp_path / "reference.kvrw").read_bytes() == (run_dir / "model.kvrw").read_bytes()
    # metrics.csv keeps the rate of the epoch's last step
    assert float(read_metrics(run_dir)[0]["learning_rate"]) == pytest.approx(rates[-1], rel=1e-5)
    assert rates[0] < rates[2] == pytest.approx(0.01) and rates[-1] < 0.004


def test_token_embedding_is_widened_to_the_position_scale():
    model = _zazeduru.LanguageModel(50, 8, 16, 2, 32, 1, True)
    before = [p.tolist() for p in model.parameters()]
    _training.widen_token_embedding(model)
    after = [p.tolist() for p in model.parameters()]
    # The table, and only the table, is multiplied by sqrt(16) = 4 (exact in binary).
    assert after[0] == [[v * 4 for v in row] for row in before[0]]
    assert after[1:] == before[1:]
    values = [v for row in after[0] for v in row]
    assert max(abs(v) for v in values) <= 1.0 and max(abs(v) for v in values) > 0.95


def test_generate_continues_the_prompt(workspace):
    root, _ = workspace
    args = ("generate", "full", "the cat", "-n", "12", "-t", "0")
    first = run_cli(*args, cwd=root)
    assert first.returncode == 0, first.stderr
    assert first.stdout.startswith("the cat") and len(first.stdout) > len("the cat\n")
    assert run_cli(*args, cwd=root).stdout == first.stdout  # greedy decoding is deterministic
    # Sampling is seeded by the engine, so it repeats too; stopping at the end of a line
    # leaves at most one line feed, at the end.
    stop = run_cli("generate", "full", "a dog", "-n", "200", "-t", "0.9", "--eos", "\\n", cwd=root)
    assert stop.returncode == 0, stop.stderr
    assert stop.stdout.startswith("a dog") and stop.stdout.count("\n") == 1
    # Longer than the 16-token context: the window slides instead of stopping.
    long = run_cli("generate", "full", "the", "-n", "40", "-t", "0.9", cwd=root)
    assert long.returncode == 0, long.stderr
    ids = _training.load_run_tokenizer(str(root / "full")).encode(long.stdout.rstrip("\n"))
    assert len(ids) > 16


@pytest.mark.parametrize("command", [[], ["train"], ["generate"], ["demo"]])
def test_help(command, tmp_path):
    result = run_cli(*command, "--help", cwd=tmp_path)
    assert result.returncode == 0 and result.stdout.startswith("usage: python -m zazeduru")


def _prepare(root, tmp):
    """Files the error cases point at: a copy of the finished run and a few bad inputs."""
    shutil.copytree(root / "full", tmp / "run")
    shutil.copy(root / "corpus.txt", tmp)
    (tmp / "empty.txt").write_text("")
    (tmp / "blank.txt").write_text("\n  \n")
    (tmp / "latin1.txt").write_bytes("caf\xe9 au lait\n".encode("latin-1"))
    (tmp / "a_dir").mkdir()
    (tmp / "not_a_dir").write_text("x")
    (tmp / "bad_config").mkdir()
    (tmp / "bad_config" / "config.json").write_text("{not json")


def _edit_config(tmp):
    path = tmp / "run" / "config.json"
    config = json.loads(path.read_text())
    config["model"]["embed_dim"] = 32
    path.write_text(json.dumps(config))


def _truncate_weights(tmp):
    path = tmp / "run" / "model.kvrw"
    path.write_bytes(path.read_bytes()[:200])


def _break_tokenizer(tmp):
    (tmp / "run" / "tokenizer.bpe").write_text("KAVRI_BPE_V2\n")


def _change_corpus(tmp):
    path = tmp / "run" / "config.json"
    config = json.loads(path.read_text())
    config["data"]["files"] = [str(tmp / "corpus.txt")]  # the copied run reads this copy
    path.write_text(json.dumps(config))
    with open(tmp / "corpus.txt", "a") as handle:
        handle.write("a new line\n")


def _drop_state(tmp):
    (tmp / "run" / "state.json").unlink()


def _flip(path, offset):
    data = bytearray(path.read_bytes())
    data[offset] ^= 0x10
    path.write_bytes(bytes(data))


def _flip_weights(tmp):
    # a byte of the last tensor's data: the engine's loader reads it as a valid value
    _flip(tmp / "run" / "model.kvrw", -3)


def _grow_weights(tmp):
    with open(tmp / "run" / "model.kvrw", "ab") as handle:
        handle.write(b"\0" * 8)


def _flip_checkpoint(tmp):
    _flip(tmp / "run" / "checkpoint-0002.kvrcp", 500)


def _truncate_checkpoint(tmp):
    path = tmp / "run" / "checkpoint-0002.kvrcp"
    path.write_bytes(path.read_bytes()[:1000])


def _unfinished_start(tmp):
    # what an interruption during tokenizer training leaves: config.json without a model
    path = tmp / "run" / "config.json"
    config = json.loads(path.read_text())
    config["model"] = None
    path.write_text(json.dumps(config))
    for name in ["state.json", "model.kvrw", "checkpoint-0002.kvrcp"]:
        (tmp / "run" / name).unlink()


def _fill_a_dir(tmp):
    (tmp / "a_dir" / "metrics.csv").write_text("my,own\n1,2\n")


TRAIN = ["train", "--epochs", "1", *TINY_MODEL]

# (name, command, edit of the prepared files, exit status, text in the error message)
ERROR_CASES = [
    ("missing file", TRAIN + ["nope.txt", "--out", "o"], None, 1, "nope.txt: no such file"),
    ("empty file", TRAIN + ["empty.txt", "--out", "o"], None, 1, "empty.txt is empty"),
    ("blank file", TRAIN + ["blank.txt", "--out", "o"], None, 1, "blank.txt is empty"),
    ("directory as text", TRAIN + ["a_dir", "--out", "o"], None, 1, "a_dir is a directory"),
    ("not UTF-8", TRAIN + ["latin1.txt", "--out", "o"], None, 1,
     "latin1.txt is not UTF-8 text (byte 0xe9 on line 1, offset 3)"),
    ("output is a file", TRAIN + ["corpus.txt", "--out", "not_a_dir"], None, 1,
     "not_a_dir exists and is not a directory"),
    ("output under a file", TRAIN + ["corpus.txt", "--out", "not_a_dir/sub"], None, 1,
     "cannot create output directory not_a_dir/sub"),
    ("run exists", TRAIN + ["corpus.txt", "--out", "run"], None, 1,
     "run already holds a training run"),
    ("width and heads", ["train", "corpus.txt", "--out", "o", "--embed-dim", "10",
                         "--heads", "4"], None, 1, "--embed-dim (10) must be a multiple of --heads (4)"),
    ("vocabulary too small", ["train", "corpus.txt", "--out", "o", "--vocab-size", "10"], None, 1,
     "--vocab-size 10 is too small"),
    ("text too short", ["train", "corpus.txt", "--out", "o", "--seq-len", "100000"], None, 1,
     "the text gives only 1 sequence(s)"),
    ("missing tokenizer", TRAIN + ["corpus.txt", "--out", "o", "--tokenizer", "nope.bpe"], None, 1,
     "cannot load the tokenizer nope.bpe (BPETokenizer::load: cannot open file)"),
    ("zero epochs", ["train", "corpus.txt", "--out", "o", "--epochs", "0"], None, 2,
     "argument --epochs: 0 must be greater than zero"),
    ("bad learning rate", ["train", "corpus.txt", "--out", "o", "--lr", "nan"], None, 2,
     "argument --lr: nan is not a finite number"),
    ("resume nothing", ["train", "--resume", "--out", "a_dir"], None, 1,
     "a_dir is not a training output directory (config.json missing)"),
    ("resume with files", ["train", "--resume", "corpus.txt", "--out", "run"], None, 1,
     "--resume takes the training text recorded in the run"),
    ("resume changes lr", ["train", "--resume", "--out", "run", "--lr", "0.5"], None, 1,
     "--lr cannot change when resuming"),
    ("resume, text changed", ["train", "--resume", "--out", "run", "--epochs", "3"],
     _change_corpus, 1, "the training text has changed since this run started"),
    ("resume without state", ["train", "--resume", "--out", "run"], _drop_state, 1,
     "run holds no checkpoint to resume from"),
    ("resume, checkpoint damaged", ["train", "--resume", "--out", "run", "--epochs", "3"],
     _flip_checkpoint, 1, "run/checkpoint-0002.kvrcp is damaged (checksum mismatch)"),
    ("resume, checkpoint cut short", ["train", "--resume", "--out", "run", "--epochs", "3"],
     _truncate_checkpoint, 1, "run/checkpoint-0002.kvrcp is truncated (1,000 of"),
    ("resume, weights damaged", ["train", "--resume", "--out", "run", "--epochs", "3"],
     _flip_weights, 1, "run/model.kvrw is damaged (checksum mismatch)"),
    ("resume, unfinished start", ["train", "--resume", "--out", "run"], _unfinished_start, 1,
     "run holds no model yet"),
    ("resume with force", ["train", "--resume", "--force", "--out", "run"], None, 1,
     "--force starts a new run; it does not go with --resume"),
    ("unrelated directory", TRAIN + ["corpus.txt", "--out", "a_dir"], _fill_a_dir, 1,
     "a_dir is not empty and holds no zazeduru run"),
    ("unrelated directory, force", TRAIN + ["corpus.txt", "--out", "a_dir", "--force"],
     _fill_a_dir, 1, "a_dir is not empty and holds no zazeduru run"),
    ("lr floor above peak", TRAIN + ["corpus.txt", "--out", "o", "--lr-min", "0.1"], None, 1,
     "--lr-min (0.1) must not exceed --lr (0.01)"),
    ("bad schedule", TRAIN + ["corpus.txt", "--out", "o", "--schedule", "linear"], None, 2,
     "argument --schedule: invalid choice: 'linear'"),
    ("generate, no directory", ["generate", "nowhere", "x"], None, 1, "nowhere: no such directory"),
    ("generate, not a run", ["generate", "a_dir", "x"], None, 1,
     "a_dir is not a training output directory"),
    ("generate, damaged config", ["generate", "bad_config", "x"], None, 1,
     "config.json is damaged (run configuration)"),
    ("generate, model files disagree", ["generate", "run", "the"], _edit_config, 1,
     "does not fit the model described in run/config.json "
     "(ZAZEDURU: arsitektur model berbeda dengan file weights.)"),
    ("generate, weights cut short", ["generate", "run", "the"], _truncate_weights, 1,
     "run/model.kvrw is truncated (200 of"),
    ("generate, weights cut short, no record", ["generate", "run", "the"],
     lambda tmp: (_truncate_weights(tmp), _drop_state(tmp)), 1,
     "run/model.kvrw is truncated (200 of"),
    ("generate, weights bytes flipped", ["generate", "run", "the"], _flip_weights, 1,
     "run/model.kvrw is damaged (checksum mismatch)"),
    ("generate, weights grown", ["generate", "run", "the"], _grow_weights, 1,
     "run/model.kvrw is damaged (checksum mismatch)"),
    ("generate, unfinished start", ["generate", "run", "the"], _unfinished_start, 1,
     "run holds no model yet"),
    ("generate, two prompts", ["generate", "run", "the", "--prompt-file", "corpus.txt"], None, 1,
     "give the prompt either as PROMPT or with --prompt-file, not both"),
    ("generate, no prompt", ["generate", "run"], None, 1, "no prompt: give PROMPT"),
    ("generate, prompt file missing", ["generate", "run", "--prompt-file", "nope.txt"], None, 1,
     "nope.txt: no such file"),
    ("generate, no samples", ["generate", "run", "x", "--num-samples", "0"], None, 2,
     "argument --num-samples: 0 must be greater than zero"),
    ("generate, broken tokenizer", ["generate", "run", "the"], _break_tokenizer, 1,
     "cannot load the tokenizer of run (BPETokenizer::load: invalid tokenizer format)"),
    ("generate, unknown eos", ["generate", "run", "the", "--eos", "zzz"], None, 1,
     "--eos 'zzz' is not a token of the tokenizer"),
    ("generate, empty prompt", ["generate", "run", ""], None, 1, "the prompt is empty"),
    ("generate, negative temperature", ["generate", "run", "x", "-t", "-1"], None, 2,
     "argument -t/--temperature: -1 must be at least 0.0"),
    ("no command", [], None, 2, "the following arguments are required: COMMAND"),
]


@pytest.mark.parametrize("name,args,edit,status,message", ERROR_CASES,
                         ids=[case[0] for case in ERROR_CASES])
def test_errors(workspace, tmp_path, name, args, edit, status, message):
    root, _ = workspace
    _prepare(root, tmp_path)
    if edit:
        edit(tmp_path)
    result = run_cli(*args, cwd=tmp_path)
    assert result.returncode == status, result.stderr
    last = result.stderr.strip().splitlines()[-1]
    assert message in last, result.stderr
    assert last.startswith("python -m zazeduru") and "error:" in last
    assert result.stdout == ""


def test_cpp_example_builds_against_the_module_and_runs(tmp_path):
    """The README's C++ example: the repository headers plus the module's shared object."""
    compiler = shutil.which("g++")
    libdir = sysconfig.get_config_var("LIBDIR") or ""
    library = sysconfig.get_config_var("LDLIBRARY") or ""
    if not compiler or not library.endswith(".so") or not os.path.exists(os.path.join(libdir, library)):
        pytest.skip("needs g++ and a shared libpython")
    module = Path(_zazeduru.__file__).resolve()
    version = sysconfig.get_config_var("LDVERSION")
    build = subprocess.run(
        [compiler, "-std=c++17", "-O1", "-ffp-contract=off", f"-I{ROOT}",
         str(ROOT / "examples" / "cpp" / "tiny_lm.cpp"), f"-L{module.parent}", f"-l:{module.name}",
         f"-Wl,-rpath,{module.parent}", f"-L{libdir}", f"-lpython{version}", f"-Wl,-rpath,{libdir}",
         "-o", str(tmp_path / "tiny_lm")], capture_output=True, text=True, timeout=300)
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(tmp_path / "tiny_lm")], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    first, second, third = run.stdout.splitlines()[:3]
    words = first.split()  # loss A after one epoch, B after 60 epochs (...)
    assert words[0] == "loss" and float(words[5]) < float(words[1]) / 4, first
    # stopped with a schedule and step checkpoints, resumed: the bits of the whole run
    assert second == ("stopped at step 37 after 18 epochs; resumed to step 120: "
                      "the same bits as the uninterrupted run"), second
    assert third.startswith("the cat")


# Large enough that the engine splits its products and attention across threads.
THREADED_MODEL = ["--seq-len", "32", "--vocab-size", "48", "--embed-dim", "32", "--heads", "4",
                  "--hidden-dim", "64", "--layers", "2", "--batch-size", "8", "--lr", "0.01"]


def test_thread_count_does_not_change_a_training_run(workspace, tmp_path):
    root, _ = workspace
    shutil.copy(root / "corpus.txt", tmp_path)
    runs = {}
    for threads in (1, 2, 3, 4):
        out = f"t{threads}"
        result = run_cli("--threads", threads, "train", "corpus.txt", "--out", out, "--epochs", "2",
                         *THREADED_MODEL, cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        files = sorted(p.name for p in (tmp_path / out).iterdir()
                       if p.suffix in (".kvrcp", ".kvrw") or "tokenizer" in p.name or "vocab" in p.name)
        assert any(name.endswith(".kvrw") for name in files) and any(
            name.endswith(".kvrcp") for name in files), files
        runs[threads] = {name: (tmp_path / out / name).read_bytes() for name in files}
    for threads in (2, 3, 4):
        assert runs[threads].keys() == runs[1].keys()
        for name, data in runs[1].items():
            assert runs[threads][name] == data, f"{name} differs with {threads} threads"


def test_fast_precision_runs_are_deterministic_and_their_weights_generate_exact(workspace, tmp_path):
    root, _ = workspace
    shutil.copy(root / "corpus.txt", tmp_path)
    weights = {}
    for name, options in (("exact", ["--threads", "1"]),
                          ("fast1", ["--threads", "1", "--precision", "fast"]),
                          ("fast3", ["--threads", "3", "--precision", "fast"])):
        result = run_cli(*options, "train", "corpus.txt", "--out", name, "--epochs", "1",
                         *THREADED_MODEL, cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        weights[name] = (tmp_path / name / "model.kvrw").read_bytes()
    assert weights["fast1"] == weights["fast3"], "fast training depends on the thread count"
    assert weights["fast1"] != weights["exact"], "--precision fast did not reach the trainer"
    # The weights record no precision: the default (exact) generation runs them.
    result = run_cli("generate", "fast1", "the", "-n", "5", "-t", "0", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("the")
    result = run_cli("--precision", "half", "generate", "fast1", "the", cwd=tmp_path)
    assert result.returncode == 2 and "--precision" in result.stderr


def test_threads_option_is_checked(tmp_path):
    result = run_cli("--threads", "0", "train", "x.txt", "--out", "o", cwd=tmp_path)
    assert result.returncode == 2
    assert "--threads" in result.stderr


# ------------------------------------------------------- interruptions and resuming

FULL_RUN = ["--epochs", "2", "--grad-accum", "2", *TINY_MODEL]


def assert_same_run(left, right):
    """Same weights, same checkpoint and the same per-epoch numbers (timings aside)."""
    for name in ["checkpoint-0002.kvrcp", "model.kvrw"]:
        assert (left / name).read_bytes() == (right / name).read_bytes(), name
    timing = {"seconds", "tokens_per_second"}
    strip = lambda rows: [{k: v for k, v in r.items() if k not in timing} for r in rows]
    assert strip(read_metrics(left)) == strip(read_metrics(right))


def test_time_limit_stops_inside_an_epoch_and_resume_matches(workspace, tmp_path):
    root, _ = workspace
    shutil.copy(root / "corpus.txt", tmp_path)
    # The limit has passed before training begins: the run stops after its first step.
    first = run_cli("train", "corpus.txt", "--out", "part", *FULL_RUN, "--time-limit", "0.001",
                    cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    assert "time limit reached in epoch 1" in first.stderr and "--resume" in first.stderr
    state = json.loads((tmp_path / "part" / "state.json").read_text())
    assert state["epoch"] == 0 and state["global_step"] == 1 and state["position"] == 8
    assert state["checkpoint"] == "checkpoint-0000-step-0000001.kvrcp"
    assert sorted(p.name for p in (tmp_path / "part").glob("*.kvrcp")) == [state["checkpoint"]]
    second = run_cli("train", "--resume", "--out", "part", cwd=tmp_path)
    assert second.returncode == 0, second.stderr
    assert "resuming part inside epoch 1 (step 1)" in second.stderr
    assert_same_run(tmp_path / "part", root / "full")


def _long_corpus(tmp_path):
    (tmp_path / "long.txt").write_text(tiny_corpus() * 20, encoding="utf-8")


LONG_RUN = ["long.txt", "--epochs", "2", *TINY_MODEL, "--batch-size", "1", "--save-every", "50",
            "--eval-every", "100"]


def test_ctrl_c_inside_an_epoch_then_resume_matches(tmp_path):
    _long_corpus(tmp_path)
    whole = run_cli("train", *LONG_RUN, "--out", "whole", cwd=tmp_path)
    assert whole.returncode == 0, whole.stderr
    child = start_cli("train", *LONG_RUN, "--out", "part", cwd=tmp_path,
                      stderr=subprocess.PIPE, text=True)
    try:
        # an epoch takes thousands of steps: the signal arrives well inside one
        for line in child.stderr:
            if line.startswith("training 2 epochs"):
                child.send_signal(signal.SIGINT)
                break
        rest = child.stderr.read()
        assert child.wait(timeout=120) == 130, rest
    finally:
        if child.poll() is None:
            child.kill()
    assert "stopping after this step" in rest and "continue it with:" in rest, rest
    assert "Traceback" not in rest
    state = json.loads((tmp_path / "part" / "state.json").read_text())
    assert state["position"] > 0 and "-step-" in state["checkpoint"], state
    resumed = run_cli("train", "--resume", "--out", "part", cwd=tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    assert_same_run(tmp_path / "part", tmp_path / "whole")


def _listing(directory):
    return {str(p.relative_to(directory)): p.read_bytes() if p.is_file() else None
            for p in sorted(directory.rglob("*"))}


@pytest.mark.parametrize("contents", [
    {"notes.txt": "mine\n", "metrics.csv": "my,own\n1,2\n"},
    {"config.json": '{"format": "another-tool"}\n', "model.kvrw": "x"},
    {"config.json": "{not json"},
])
def test_unrelated_directory_is_refused_and_left_untouched(workspace, tmp_path, contents):
    root, _ = workspace
    shutil.copy(root / "corpus.txt", tmp_path)
    target = tmp_path / "mine"
    target.mkdir()
    for name, text in contents.items():
        (target / name).write_text(text)
    before = _listing(target)
    for extra in ([], ["--force"]):
        result = run_cli("train", "corpus.txt", "--out", "mine", *FULL_RUN, *extra, cwd=tmp_path)
        assert result.returncode == 1
        assert "mine is not empty and holds no zazeduru run" in result.stderr
        assert _listing(target) == before


def test_force_starts_over_in_a_run_directory(workspace, tmp_path):
    root, _ = workspace
    shutil.copy(root / "corpus.txt", tmp_path)
    shutil.copytree(root / "full", tmp_path / "run")
    (tmp_path / "run" / "notes.txt").write_text("keep me")
    (tmp_path / "run" / "checkpoint-0001.kvrcp").write_text("a stale checkpoint")
    refused = run_cli("train", "corpus.txt", "--out", "run", *FULL_RUN, cwd=tmp_path)
    assert refused.returncode == 1 and "--force" in refused.stderr
    forced = run_cli("train", "corpus.txt", "--out", "run", *FULL_RUN, "--force", cwd=tmp_path)
    assert forced.returncode == 0, forced.stderr
    assert "starting over in run" in forced.stderr
    assert (tmp_path / "run" / "notes.txt").read_text() == "keep me"
    assert not (tmp_path / "run" / "checkpoint-0001.kvrcp").exists()
    assert_same_run(tmp_path / "run", root / "full")


def test_train_starts_over_where_no_checkpoint_was_written(workspace, tmp_path):
    root, _ = workspace
    shutil.copy(root / "corpus.txt", tmp_path)
    shutil.copytree(root / "full", tmp_path / "run")
    _unfinished_start(tmp_path)
    result = run_cli("train", "corpus.txt", "--out", "run", *FULL_RUN, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "had saved no checkpoint" in result.stderr
    assert_same_run(tmp_path / "run", root / "full")


def test_checksums_of_weights_and_checkpoint_are_recorded(workspace):
    import hashlib
    root, _ = workspace
    state = json.loads((root / "full" / "state.json").read_text())
    assert sorted(state["files"]) == ["checkpoint-0002.kvrcp", "model.kvrw"]
    assert state["pending"] == {}
    for name, record in state["files"].items():
        data = (root / "full" / name).read_bytes()
        assert record == {"bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}


def test_weights_replaced_just_before_an_interruption_still_load(workspace, tmp_path):
    """model.kvrw is renamed into place after state.json lists its new record as pending;
    a run stopped between the two steps holds a file that matches the pending record."""
    root, _ = workspace
    shutil.copytree(root / "full", tmp_path / "run")
    path = tmp_path / "run" / "state.json"
    state = json.loads(path.read_text())
    state["pending"]["model.kvrw"] = state["files"]["model.kvrw"]
    state["files"]["model.kvrw"] = {"bytes": 12, "sha256": "0" * 64}
    path.write_text(json.dumps(state))
    result = run_cli("generate", "run", "the", "-n", "3", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    state["pending"] = {}
    path.write_text(json.dumps(state))
    result = run_cli("generate", "run", "the", "-n", "3", cwd=tmp_path)
    assert result.returncode == 1 and "model.kvrw is damaged (checksum mismatch)" in result.stderr


# ------------------------------------------------------------------------ generation

def test_generation_streams_its_tokens(workspace):
    """The first tokens reach the reader while the rest are still being computed."""
    root, _ = workspace
    child = start_cli("generate", "full", "the", "-n", "100000", "-t", "0.9", cwd=root,
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        received = b""
        while len(received) <= len(b"the") + 4:
            chunk = os.read(child.stdout.fileno(), 4096)
            assert chunk, child.stderr.read()
            received += chunk
        assert received.startswith(b"the")
        assert child.poll() is None  # 100000 tokens are far from done
    finally:
        child.kill()
        child.wait()


def test_first_sample_is_what_the_engine_generates(workspace):
    from zazeduru import _generation
    root, _ = workspace
    model, tokenizer = _generation.load_trained(str(root / "full"))
    for prompt in ["the cat", "a", "my friend ran to the"]:
        ids = tokenizer.encode(prompt)
        for temperature in [0.0, 0.8, 1.5]:
            config = _zazeduru.GenerationConfig()
            config.max_new_tokens = model.max_seq_len() - len(ids)
            config.temperature = temperature
            engine = _zazeduru.tensor_to_int64(_zazeduru.generate(model, _zazeduru.tensor(ids),
                                                                  config))
            ours = _generation.continue_prompt(model, tokenizer, prompt,
                                               config.max_new_tokens, temperature)
            assert ours == tokenizer.decode(engine[len(ids):]), (prompt, temperature)


def test_several_samples_differ(workspace):
    from zazeduru import _generation
    root, _ = workspace
    result = run_cli("generate", "full", "the", "-n", "14", "-t", "1.2", "--num-samples", "3",
                     cwd=root)
    assert result.returncode == 0, result.stderr
    model, tokenizer = _generation.load_trained(str(root / "full"))
    samples = ["the" + _generation.continue_prompt(model, tokenizer, "the", 14, 1.2,
                                                   seed=_generation.sample_seed(i))
               for i in range(3)]
    assert len(set(samples)) == 3
    assert result.stdout == "\n".join(s if s.endswith("\n") else s + "\n" for s in samples)
    assert "sample 3 of 3" in result.stderr


def test_prompt_from_standard_input_or_a_file(workspace, tmp_path):
    root, _ = workspace
    (tmp_path / "prompt.txt").write_text("the old man\n")
    options = ["-n", "10", "-t", "0.7"]
    expected = run_cli("generate", root / "full", "the old man", *options, cwd=tmp_path)
    assert expected.returncode == 0 and expected.stdout.startswith("the old man")
    for args, given in [(["-"], "the old man\n"), (["--prompt-file", "-"], "the old man"),
                        (["--prompt-file", "prompt.txt"], None)]:
        result = run_cli("generate", root / "full", *args, *options, cwd=tmp_path, input=given)
        assert result.returncode == 0, result.stderr
        assert result.stdout == expected.stdout, args


# ------------------------------------------------------------------------ backward passes

def _settings_of(run_dir):
    return json.loads((run_dir / "config.json").read_text())["settings"]


@pytest.mark.parametrize("mode", ["accumulated", "depth-first"])
def test_resume_keeps_the_backward_pass(workspace, tmp_path, mode):
    root, _ = workspace
    shutil.copy(root / "corpus.txt", tmp_path)
    run = FULL_RUN + ["--backward", mode]
    whole = run_cli("train", "corpus.txt", "--out", "whole", *run, cwd=tmp_path)
    assert whole.returncode == 0, whole.stderr
    assert _settings_of(tmp_path / "whole")["backward"] == mode
    part = run_cli("train", "corpus.txt", "--out", "part", *run, "--time-limit", "0.001",
                   cwd=tmp_path)
    assert part.returncode == 0, part.stderr
    other = "depth-first" if mode == "accumulated" else "accumulated"
    refused = run_cli("train", "--resume", "--out", "part", "--backward", other, cwd=tmp_path)
    assert refused.returncode == 1 and "--backward cannot change when resuming" in refused.stderr
    resumed = run_cli("train", "--resume", "--out", "part", cwd=tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    assert_same_run(tmp_path / "part", tmp_path / "whole")
    # The default is the accumulated pass (the shared run used no option), and the two
    # passes round differently here, so the comparison above could tell them apart.
    same = (tmp_path / "whole" / "model.kvrw").read_bytes() == (root / "full" / "model.kvrw").read_bytes()
    assert same == (mode == "accumulated")


def test_a_run_configured_before_the_newer_options_resumes_as_it_began(workspace, tmp_path):
    """A config.json without the schedule, step and backward settings describes a run with a
    constant rate, epoch-end checkpoints and the depth-first pass."""
    root, _ = workspace
    shutil.copy(root / "corpus.txt", tmp_path)
    then = ["--grad-accum", "2", *TINY_MODEL, "--schedule", "constant", "--eval-every", "0",
            "--save-every", "0", "--backward", "depth-first"]
    whole = run_cli("train", "corpus.txt", "--out", "whole", "--epochs", "2", *then, cwd=tmp_path)
    assert whole.returncode == 0, whole.stderr
    part = run_cli("train", "corpus.txt", "--out", "old", "--epochs", "1", *then, cwd=tmp_path)
    assert part.returncode == 0, part.stderr
    config_path = tmp_path / "old" / "config.json"
    config = json.loads(config_path.read_text())
    for name in ["schedule", "warmup_steps", "lr_min", "eval_every", "save_every", "backward"]:
        del config["settings"][name]
    config_path.write_text(json.dumps(config))
    state_path = tmp_path / "old" / "state.json"
    state = json.loads(state_path.read_text())
    state_path.write_text(json.dumps({k: state[k] for k in [
        "epoch", "global_step", "checkpoint", "best_val_loss", "best_epoch", "bad_epochs",
        "stop_reason"]}))
    resumed = run_cli("train", "--resume", "--out", "old", "--epochs", "2", cwd=tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    assert _settings_of(tmp_path / "old")["backward"] == "depth-first"
    for name in ["checkpoint-0002.kvrcp", "model.kvrw"]:
        assert (tmp_path / "old" / name).read_bytes() == (tmp_path / "whole" / name).read_bytes()
