"""The command line against hostile inputs and run directories: device nodes and FIFOs as
outputs and inputs, oversized files, crafted safetensors headers, user files that look
like a run's, stale temporary files, fields of the wrong type, huge numbers, bad optimiser
state, full disks, a closed pipe at Ctrl-C and refused resumes."""

import json
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import textwrap

import pytest

import _zazeduru as z

from _support import save_with_file_size_limit

from test_cli import CHILD_PATH, TINY_MODEL, run_cli, start_cli, tiny_corpus
from zazeduru import _files, _training, cli, export, plot
from zazeduru._files import CLIError

np = pytest.importorskip("numpy")


def dead_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


@pytest.fixture(scope="module")
def finished_run(tmp_path_factory):
    """One finished one-epoch run; tests work on copies."""
    root = tmp_path_factory.mktemp("hostile")
    (root / "corpus.txt").write_text(tiny_corpus(), encoding="utf-8")
    result = run_cli("train", "corpus.txt", "--out", "run", "--epochs", "1", *TINY_MODEL, cwd=root)
    assert result.returncode == 0, result.stderr
    return root


def copy_run(finished_run, tmp_path, name="run"):
    shutil.copy(finished_run / "corpus.txt", tmp_path / "corpus.txt")
    shutil.copytree(finished_run / "run", tmp_path / name)
    # The recorded corpus path is absolute: point it at the copy.
    config = json.loads((tmp_path / name / "config.json").read_text())
    config["data"]["files"] = [str(tmp_path / "corpus.txt")]
    (tmp_path / name / "config.json").write_text(json.dumps(config))
    return tmp_path / name


# ------------------------------------------------------------ outputs that are not files

def node_kinds(tmp_path):
    kinds = {}
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    kinds["FIFO"] = fifo
    if os.geteuid() == 0:
        device = tmp_path / "null"
        os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # a private /dev/null
        kinds["character device"] = device
    return kinds


def write_metrics(run_dir):
    run_dir.mkdir()
    (run_dir / "metrics.csv").write_text(
        "epoch,train_loss,val_loss,train_perplexity,val_perplexity\n1,2.0,2.1,7.4,8.2\n")


@pytest.mark.parametrize("writer", ["plot", "export"])
def test_outputs_never_replace_fifos_or_devices(writer, tmp_path):
    write_metrics(tmp_path / "r")
    model = z.LanguageModel(10, 8, 8, 2, 16, 1)
    for kind, node in node_kinds(tmp_path).items():
        before = os.lstat(node)
        with pytest.raises(CLIError) as error:
            if writer == "plot":
                pytest.importorskip("matplotlib")
                plot.plot_runs([tmp_path / "r"], node)
            else:
                export.export_safetensors(model, node)
        assert str(error.value) == (f"{node} exists and is not a regular file (it is a {kind}); "
                                    "it is not replaced")
        after = os.lstat(node)
        assert (after.st_ino, after.st_mode, after.st_rdev) == \
            (before.st_ino, before.st_mode, before.st_rdev), kind
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []


def test_plot_writes_through_a_link_to_a_regular_file(tmp_path):
    pytest.importorskip("matplotlib")
    write_metrics(tmp_path / "r")
    (tmp_path / "real.png").write_bytes(b"old")
    (tmp_path / "link.png").symlink_to("real.png")
    plot.plot_runs([tmp_path / "r"], tmp_path / "link.png")
    assert (tmp_path / "link.png").is_symlink()
    assert (tmp_path / "real.png").read_bytes().startswith(b"\x89PNG")


# ---------------------------------------------------------------- inputs without limits

READ_CHILD = textwrap.dedent('''
    import json, sys
    from zazeduru import _files, _training, plot
    cases = json.loads(sys.argv[1])
    results = []
    for reader, path in cases:
        try:
            if reader == "corpus":
                _training.read_corpus([path])
            elif reader == "prompt":
                _files.read_text_file(path, _files.PROMPT_LIMIT, "prompt")
            elif reader == "config":
                _training.read_run_config(path)
            elif reader == "state":
                _training.read_run_state(path)
            elif reader == "metrics":
                plot.read_metrics(path)
            elif reader == "checksum":
                _files.verify_file(path, [{"bytes": 1, "sha256": "0"}])
            results.append("read")
        except _files.CLIError as error:
            results.append(str(error))
    print(json.dumps(results))
''')


def test_reads_refuse_fifos_devices_and_oversized_files(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    zero = tmp_path / "zero"
    zero.symlink_to("/dev/zero")  # only read (and refused before that), never written
    sparse = tmp_path / "sparse.txt"
    with open(sparse, "wb") as handle:
        handle.truncate(_files.TEXT_LIMIT + 1)
    long_prompt = tmp_path / "prompt.txt"
    with open(long_prompt, "wb") as handle:
        handle.truncate(_files.PROMPT_LIMIT + 1)
    for name in ("config", "state", "metrics"):
        (tmp_path / name).mkdir()
    (tmp_path / "config" / "config.json").symlink_to(fifo)
    (tmp_path / "state" / "state.json").symlink_to(fifo)
    (tmp_path / "metrics" / "metrics.csv").symlink_to(fifo)
    cases = [
        ("corpus", str(fifo), f"{fifo} is not a regular file (it is a FIFO)"),
        ("corpus", str(zero), f"{zero} is not a regular file (it is a character device)"),
        ("corpus", str(sparse), f"{sparse} is too large for a text file to train on "
                                f"({_files.TEXT_LIMIT + 1:,} bytes; at most {_files.TEXT_LIMIT:,})"),
        ("prompt", str(fifo), f"{fifo} is not a regular file (it is a FIFO)"),
        ("prompt", str(long_prompt), f"{long_prompt} is too large for a prompt "
                                     f"({_files.PROMPT_LIMIT + 1:,} bytes; at most "
                                     f"{_files.PROMPT_LIMIT:,})"),
        ("config", str(tmp_path / "config"), f"{tmp_path}/config/config.json is not a regular "
                                             "file (it is a FIFO) (run configuration)"),
        ("state", str(tmp_path / "state"), f"{tmp_path}/state/state.json is not a regular file "
                                           "(it is a FIFO) (run state)"),
        ("metrics", str(tmp_path / "metrics"), f"{tmp_path}/metrics/metrics.csv is not a regular "
                                               "file (it is a FIFO)"),
        ("checksum", str(zero), f"{zero} is not a regular file (it is a character device)"),
    ]
    env = dict(os.environ, PYTHONPATH=CHILD_PATH)
    child = subprocess.run([sys.executable, "-c", READ_CHILD,
                            json.dumps([[r, p] for r, p, _ in cases])],
                           capture_output=True, text=True, timeout=120, env=env)
    assert child.returncode == 0, child.stderr
    got = json.loads(child.stdout)
    for (reader, _, message), result in zip(cases, got):
        assert (reader, result) == (reader, message)


# ------------------------------------------------------------------- safetensors import

def header_file(path, header, data=b""):
    text = json.dumps(header).encode()
    path.write_bytes(struct.pack("<Q", len(text)) + text + data)
    return path


SIZES = {"vocab_size": "20", "max_seq_len": "8", "embed_dim": "8", "num_heads": "2",
         "hidden_dim": "16", "num_layers": "1", "use_bias": "true"}


def metadata(**changes):
    return {"__metadata__": {**SIZES, "format": export.FORMAT,
                             "format_version": export.FORMAT_VERSION, **changes}}


MEMORY_CHILD = textwrap.dedent('''
    import resource, sys
    from zazeduru import export
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        export.load_safetensors(sys.argv[1])
        print("loaded")
    except export.ExportError as error:
        print(error)
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
''')


def test_crafted_header_is_refused_before_any_large_allocation(tmp_path):
    path = header_file(tmp_path / "big.safetensors",
                       metadata(vocab_size="200000", embed_dim="2048", num_heads="8",
                                hidden_dim="8192", num_layers="2"))
    env = dict(os.environ, PYTHONPATH=CHILD_PATH)
    child = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(path)], capture_output=True,
                           text=True, timeout=120, env=env)
    message, grown = child.stdout.strip().splitlines()
    assert message == (f"{path}: the metadata describes a model of 35 tensors, the file "
                       "holds 0 ([])")
    assert int(grown) < 50 * 1024  # kilobytes


def good_header(tmp_path):
    model = z.LanguageModel(20, 8, 8, 2, 16, 1)
    path = tmp_path / "good.safetensors"
    export.export_safetensors(model, path)
    raw = path.read_bytes()
    length = struct.unpack("<Q", raw[:8])[0]
    return json.loads(raw[8:8 + length]), raw[8 + length:]


def with_tensor(header, name, **changes):
    return {**header, name: {**header[name], **changes}}


def test_header_fields_are_checked_before_use(tmp_path):
    header, data = good_header(tmp_path)
    huge = str(2**64 + 1)
    cases = [
        (metadata(vocab_size=huge), f"metadata vocab_size = '{huge}' is too large"),
        (metadata(embed_dim="-3"), "metadata embed_dim = '-3' is not a positive whole number"),
        (with_tensor(header, "lm_head.bias", shape=[2**64 + 20]),
         "tensor 'lm_head.bias' has a shape that is not a short list of whole numbers below 2^63"),
        (with_tensor(header, "lm_head.bias", shape=[-20]),
         "tensor 'lm_head.bias' has a shape that is not a short list"),
        (with_tensor(header, "lm_head.bias", shape=[20.0]),
         "tensor 'lm_head.bias' has a shape that is not a short list"),
        (with_tensor(header, "lm_head.bias", data_offsets=[0, 2**70]),
         "tensor 'lm_head.bias' has data_offsets that are not two whole numbers below 2^63"),
        (with_tensor(header, "lm_head.bias", data_offsets=[len(data) - 40, len(data) + 40]),
         "do not hold its 80 bytes within the file's"),
        (with_tensor(header, "lm_head.bias", dtype="Q99"), "unknown dtype 'Q99'"),
        (with_tensor(header, "lm_head.bias", shape=[10, 2], dtype="F32"),
         "tensor lm_head.bias is float32 [10, 2], expected float32 [20]"),
        ({**header, "lm_head.bias": "x"}, "tensor 'lm_head.bias' is not a record"),
        ({**header, "__metadata__": {"format": 5}}, "__metadata__ is not a record of texts"),
        (with_tensor(header, "lm_head.bias", data_offsets=header["lm_head.weight"]["data_offsets"][:1]
                     + [header["lm_head.weight"]["data_offsets"][0] + 80]),
         "tensors overlap in the data area"),
        ({**header, "__metadata__": {**header["__metadata__"], "max_seq_len": "9999999"}},
         "metadata max_seq_len = 9999999 would make a position table of 79,999,992 values"),
    ]
    for number, (bad, message) in enumerate(cases):
        path = header_file(tmp_path / f"bad{number}.safetensors", bad, data)
        with pytest.raises(export.ExportError) as error:
            export.load_safetensors(path)
        assert message in str(error.value), (number, str(error.value))
    # Header length beyond the file, and a file shorter than the length field.
    (tmp_path / "long.safetensors").write_bytes(struct.pack("<Q", 2**63) + b"{}")
    (tmp_path / "short.safetensors").write_bytes(b"\x01\x02")
    for name, message in [("long", "header length 9,223,372,036,854,775,808 exceeds the file"),
                          ("short", "shorter than its 8-byte header length")]:
        with pytest.raises(export.ExportError) as error:
            export.read_metadata(tmp_path / f"{name}.safetensors")
        assert message in str(error.value)


def test_mutated_files_fail_cleanly(tmp_path):
    """A short fuzz loop (the sanitizer stage runs a longer one: tests/fuzz/safetensors_import.py)."""
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fuzz"))
    try:
        import safetensors_import
    finally:
        sys.path.pop(0)
    assert safetensors_import.fuzz(tmp_path, iterations=150, seed=7) == 150


# ---------------------------------------------------------- run files, exact names only

@pytest.mark.parametrize("name, ours", [
    ("config.json", True), ("checkpoint-0001.kvrcp", True),
    ("checkpoint-0000-step-0000012.kvrcp", True), (".state.json.zazeduru-tmp-123", True),
    (".checkpoint-0002.kvrcp.zazeduru-tmp-9.tmp-save", True), ("tokenizer.bpe.tmp-save", True),
    (".zazeduru-write-test-77", True), (".metrics.csv.tmp-4242", True),
    ("checkpoint-0001-keep.kvrcp", False), ("checkpoint-best-keep.kvrcp", False),
    (".notes.tmp-draft", False), (".write-test-mine", False), (".config.json.tmp-backup", False),
    (".notes.zazeduru-tmp-12", False), ("notes.txt.tmp-save", False),
])
def test_run_files_are_recognised_by_exact_names(name, ours):
    assert _training._is_run_file(name) is ours


DECOYS = [".notes.tmp-draft", ".write-test-mine", ".config.json.tmp-backup",
          "checkpoint-best-keep.kvrcp", "checkpoint-0001-keep.kvrcp", "tokens.kvrt.mine",
          "my-tokens.kvrt"]


def test_force_and_checkpoints_keep_user_files_and_resume_removes_stale_temporaries(
        finished_run, tmp_path):
    run = copy_run(finished_run, tmp_path)
    for name in DECOYS:
        (run / name).write_text("mine")
    pid = dead_pid()
    stale = [f".state.json.zazeduru-tmp-{pid}", f".checkpoint-0002.kvrcp.zazeduru-tmp-{pid}",
             f".model.kvrw.zazeduru-tmp-{pid}.tmp-save", "tokenizer.bpe.tmp-save", "tokens.kvrt.tmp-save",
             f".config.json.tmp-{pid}", f".metrics.csv.tmp-{pid}"]  # the last two: older names
    for name in stale:
        (run / name).write_text("left by a killed run")
    # Resume saves a checkpoint (which removes the previous one) and cleans the leftovers.
    resumed = run_cli("train", "--resume", "--out", "run", "--epochs", "2", cwd=tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    names = set(os.listdir(run))
    assert set(DECOYS) <= names
    assert not names & set(stale)
    assert "checkpoint-0002.kvrcp" in names and "checkpoint-0001.kvrcp" not in names
    # Starting over removes the run's files and nothing else.
    forced = run_cli("train", "corpus.txt", "--out", "run", "--force", "--epochs", "1",
                     *TINY_MODEL, cwd=tmp_path)
    assert forced.returncode == 0, forced.stderr
    assert set(DECOYS) <= set(os.listdir(run))
    for name in DECOYS:
        assert (run / name).read_text() == "mine"


# ----------------------------------------------------------- fields and numbers checked

def write_config(directory, change):
    shape = _training.ModelShape(48, 16, 16, 2, 32, 1)
    corpus = _training.Corpus("x", ["/nonexistent/corpus.txt"], [""], "0" * 64)
    config = _training._config_dict(_training.TrainSettings(), corpus, shape)
    change(config)
    directory.mkdir()
    (directory / "config.json").write_text(json.dumps(config))


def setting(name, value):
    return lambda config: config["settings"].__setitem__(name, value)


@pytest.mark.parametrize("change, message", [
    (setting("epochs", "5"), "settings.epochs = '5' is not a whole number"),
    (setting("epochs", 0), "settings.epochs = 0 is not between 1 and 2147483647"),
    (setting("batch_size", 10**30), "settings.batch_size = 1000000000000000000000000000000 is not "
                                    "between 1 and 1048576"),
    (setting("learning_rate", "fast"), "settings.learning_rate = 'fast' is not a number"),
    (setting("learning_rate", float("nan")), "settings.learning_rate = nan is not a finite number"),
    (setting("use_bias", 1), "settings.use_bias = 1 is not true or false"),
    (setting("optimizer", ["adam"]), "settings.optimizer = ['adam'] is not one of 'adam', 'adamw', 'sgd'"),
    (setting("surprise", 1), "unknown field settings.surprise"),
    (lambda c: c.__setitem__("settings", "fast"), "settings is not a record"),
    (lambda c: c.__setitem__("model", "big"), "model is not a record"),
    (lambda c: c["model"].__setitem__("embed_dim", 2**64), "model.embed_dim = 18446744073709551616 "
                                                           "is not between 1 and 1048576"),
    (lambda c: c["model"].pop("num_layers"), "model.num_layers is missing"),
    (lambda c: c["model"].__setitem__("positions", "alibi"),
     "model.positions = 'alibi' is not one of 'sinusoidal', 'learned', 'rotary'"),
    (lambda c: c.__setitem__("data", "corpus"), "data is not a record"),
    (lambda c: c["data"].__setitem__("files", "corpus.txt"), "data.files or data.sha256"),
])
def test_config_fields_are_type_and_range_checked(change, message, tmp_path):
    write_config(tmp_path / "run", change)
    with pytest.raises(CLIError) as error:
        _training.read_run_config(str(tmp_path / "run"))
    assert str(error.value) == f"{tmp_path}/run/config.json is damaged: {message}"


@pytest.mark.parametrize("data, message", [
    ({"epoch": "5"}, "epoch = '5' is not a whole number"),
    ({"global_step": -1}, "global_step = -1 is not between 0 and 9223372036854775807"),
    ({"best_val_loss": "low"}, "best_val_loss = 'low' is not a number"),
    ({"epoch_loss_sum": float("inf")}, "epoch_loss_sum = inf is not a finite number"),
    ({"files": "model.kvrw"}, "files is not a record"),
    ({"files": {"model.kvrw": "x"}}, "files['model.kvrw'] is not a record of bytes and sha256"),
    ({"pending": {"model.kvrw": {"bytes": "1", "sha256": "0"}}},
     "pending['model.kvrw'] is not a record of bytes and sha256"),
    ({"checkpoint": "../elsewhere.kvrcp"}, "checkpoint = '../elsewhere.kvrcp' is not the name of "
                                           "a checkpoint of the run"),
    ({"stop_reason": 3}, "stop_reason is not a text"),
    ({"extra": 1}, "unknown field 'extra'"),
    (["epoch"], "not a record"),
])
def test_state_fields_are_type_and_range_checked(data, message):
    with pytest.raises(CLIError) as error:
        _training.RunState.from_dict(data, "run/state.json")
    assert str(error.value) == f"run/state.json is damaged: {message}"


HUGE = "99999999999999999999"


@pytest.mark.parametrize("command, option, value, message", [
    ("train", "--batch-size", HUGE, f"{HUGE} must be at most 1048576"),
    ("train", "--vocab-size", HUGE, f"{HUGE} must be at most 16777216"),
    ("train", "--min-frequency", HUGE, f"{HUGE} must be at most 2147483647"),
    ("train", "--hidden-dim", HUGE, f"{HUGE} must be at most 1048576"),
    ("train", "--layers", HUGE, f"{HUGE} must be at most 65536"),
    ("train", "--grad-accum", HUGE, f"{HUGE} must be at most 1048576"),
    ("train", "--tokenizer", "", "'' is not a file name"),
    ("train", "--tokenizer", "tok\udcff", "tok\\xff is not a UTF-8 file name; rename it"),
    ("train", None, "", "'' is not a file name"),
    ("generate", "--top-k", HUGE, f"{HUGE} must be at most 2147483647"),
    ("generate", "-n", HUGE, f"{HUGE} must be at most 2147483647"),
])
def test_command_line_numbers_and_names_are_checked(command, option, value, message, capsys):
    argv = [command, "run"] + ([option, value] if option else [value])
    if command == "train":
        argv = ["train", "--out", "run"] + ([option, value] if option else [value])
    with pytest.raises(SystemExit) as exit_status:
        cli.build_parser("zazeduru").parse_args(argv)
    assert exit_status.value.code == 2
    assert message in capsys.readouterr().err


def test_a_prompt_that_is_not_utf8_is_refused(tmp_path):
    env = dict(os.environ, PYTHONPATH=CHILD_PATH)
    done = subprocess.run([sys.executable, "-m", "zazeduru", "generate", "run", b"caf\xe9"],
                          cwd=tmp_path, env=env, capture_output=True, timeout=60)
    assert done.returncode == 1
    err = done.stderr.decode()
    assert "Traceback" not in err
    assert "error: the prompt is not UTF-8 text" in err


# -------------------------------------------------------------------- optimiser state

def trained_checkpoint(tmp_path, optimizer):
    model = z.LanguageModel(10, 8, 8, 2, 16, 1)
    trainer = z.Trainer(model, optimizer)
    dataset = z.CausalLMDataset(0, -100)
    dataset.add_sequence([1, 2, 3, 4, 5])
    trainer.train_epoch(dataset)
    path = tmp_path / "state.ckpt"
    trainer.save_checkpoint(str(path))
    return path, path.read_bytes()


@pytest.mark.parametrize("optimizer, vector, value, message", [
    ("adam", "second", -1.0, "Adam optimizer state holds a negative second moment"),
    ("adam", "second", float("nan"), "Adam optimizer state holds a non-finite second moment"),
    ("adam", "first", float("inf"), "Adam optimizer state holds a non-finite first moment"),
    ("adamw", "second", -1.0, "AdamW optimizer state holds a negative second moment"),
    ("adamw", "first", float("nan"), "AdamW optimizer state holds a non-finite first moment"),
    ("sgd", "first", float("nan"), "SGD momentum buffer holds a non-finite value"),
])
def test_optimizer_state_from_a_checkpoint_is_checked(optimizer, vector, value, message, tmp_path):
    # Per optimiser: its factory, its name in the checkpoint, and the bytes of its settings
    # (with Adam's step count, and AdamW's count of extra groups) before the parameter count.
    make, name, settings = {
        "adam": (lambda: z.Adam(0.01), b"Adam", 5 * 4 + 8),
        "adamw": (lambda: z.AdamW(0.01), b"AdamW", 5 * 4 + 8 + 8),
        "sgd": (lambda: z.SGD(0.1, 0.9), b"SGD", 3 * 4),
    }[optimizer]
    path, data = trained_checkpoint(tmp_path, make())
    at = data.index(struct.pack("<Q", len(name)) + name) + 8 + len(name)
    at += settings
    at += 8  # parameter count
    # The first parameter (the 10 x 8 embedding): presence byte, count, values.
    assert data[at] == 1 and struct.unpack_from("<Q", data, at + 1)[0] == 80
    first = at + 9
    target = first if vector == "first" else first + 80 * 4 + 8
    patched = data[:target + 12] + struct.pack("<f", value) + data[target + 16:]
    path.write_bytes(patched)
    trainer = z.Trainer(z.LanguageModel(10, 8, 8, 2, 16, 1), make())
    with pytest.raises(RuntimeError) as error:
        trainer.load_checkpoint(str(path))
    assert str(error.value) == message


# -------------------------------------------------------------------------- full disk

def save_trained_checkpoint(path, limit):
    # Tensors larger than the writer's buffer go to the file at once, as in real models.
    return save_with_file_size_limit('''
        model = z.LanguageModel(1000, 8, 32, 2, 16, 1)
        trainer = z.Trainer(model, z.Adam(0.01))
        dataset = z.CausalLMDataset(0, -100)
        dataset.add_sequence([1, 2, 3, 4, 5])
        trainer.train_epoch(dataset)
    ''', f"trainer.save_checkpoint({str(path)!r})", limit, env=dict(os.environ, PYTHONPATH=CHILD_PATH))


def test_write_failures_give_the_operating_systems_reason(tmp_path):
    probe = tmp_path / "probe.ckpt"
    assert save_trained_checkpoint(probe, 0) == "saved"
    data = probe.read_bytes()
    at = data.index(struct.pack("<Q", 4) + b"Adam") + 12 + 5 * 4 + 8 + 8 + 9
    # A file size limit inside the first optimiser vector (the 1000 x 32 embedding's first
    # moment): the write fails as on a full disk, with the OS's reason (here EFBIG).
    assert struct.unpack_from("<Q", data, at - 8)[0] == 32000
    assert save_trained_checkpoint(tmp_path / "c.ckpt", at + 1000) == \
        "Failed to write optimizer vector: File too large"
    assert not (tmp_path / "c.ckpt").exists()


def test_a_full_device_is_reported_as_full(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("creating a device node needs root")
    full = tmp_path / "full"
    os.mknod(full, 0o666 | stat.S_IFCHR, os.makedev(1, 7))  # a private /dev/full
    trainer = z.Trainer(z.LanguageModel(10, 8, 8, 2, 16, 1), z.Adam(0.01))
    with pytest.raises(RuntimeError) as error:
        trainer.save_checkpoint(str(full))
    assert str(error.value).endswith(": No space left on device")
    assert str(error.value).split(":")[0] in ("Failed to write model tensor",
                                              "Checkpoint write failed")


# ----------------------------------------------------------------- the run's own files

def test_resume_never_appends_through_a_linked_metrics_file(finished_run, tmp_path):
    run = copy_run(finished_run, tmp_path)
    outside = tmp_path / "outside.csv"
    outside.write_text("someone else's\n")
    (run / "metrics.csv").unlink()
    (run / "metrics.csv").symlink_to(outside)
    config = (run / "config.json").read_bytes()
    done = run_cli("train", "--resume", "--out", "run", "--epochs", "2", cwd=tmp_path)
    assert done.returncode == 1
    assert outside.read_text() == "someone else's\n"
    assert "metrics.csv" in done.stderr
    assert (run / "config.json").read_bytes() == config


def test_generate_refuses_a_fifo_as_weights(finished_run, tmp_path):
    run = copy_run(finished_run, tmp_path)
    (run / "state.json").unlink()  # no records: the weights file is opened unchecked
    (run / "model.kvrw").unlink()
    os.mkfifo(run / "model.kvrw")
    done = run_cli("generate", "run", "hello", cwd=tmp_path)  # run_cli times out on a hang
    assert done.returncode == 1
    assert "tidak dapat membuka file weights" in done.stderr


def test_a_refused_resume_changes_nothing(finished_run, tmp_path):
    run = copy_run(finished_run, tmp_path)
    config = json.loads((run / "config.json").read_text())
    config["settings"]["processes"] = 2
    (run / "config.json").write_text(json.dumps(config))
    before = {p.name: p.read_bytes() for p in run.iterdir()}
    done = run_cli("train", "--resume", "--out", "run", "--epochs", "2", cwd=tmp_path)
    assert done.returncode == 1
    assert "this run trains on 2 processes; resume it with mpirun -n 2" in done.stderr
    assert {p.name: p.read_bytes() for p in run.iterdir()} == before


def test_ctrl_c_with_a_closed_pipe_still_saves_the_stop_checkpoint(tmp_path):
    # Epochs of a few hundred steps: the stop falls inside epoch 2.
    (tmp_path / "corpus.txt").write_text(tiny_corpus() * 20, encoding="utf-8")
    child = start_cli("train", "corpus.txt", "--out", "run", "--epochs", "1000", "--save-every", "0",
                      "--eval-every", "0", *TINY_MODEL, cwd=tmp_path, stdout=subprocess.DEVNULL,
                      stderr=subprocess.PIPE)
    try:
        for line in child.stderr:
            if line.startswith(b"epoch 2/"):  # inside epoch 2, after checkpoint-0001
                break
        child.stderr.close()  # the reader goes away, as 'tee' does on the same Ctrl-C
        child.send_signal(signal.SIGINT)
        child.wait(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
    state = json.loads((tmp_path / "run" / "state.json").read_text())
    assert state["checkpoint"].startswith("checkpoint-0001-step-"), state
    assert state["position"] > 0
