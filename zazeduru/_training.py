"""A training run of the command line: text to tokens to sequences, the epoch loop with
progress, checkpoints, best weights, metrics and early stopping, and resuming.

The native Trainer runs a whole pass over a dataset without returning to Python. To show
progress, each epoch is fed to it in chunks of a few batches (one CausalLMDataset per
chunk, each chunk a whole number of gradient-accumulation windows). Batches are cut and
gradients accumulated exactly as in one pass over the epoch, so the parameters after an
epoch are the same bits either way; only the printed loss is assembled from the chunks.

Files in the output directory:
    config.json            model sizes, tokenizer, data and training settings
    tokenizer.bpe(.vocab)  the tokenizer (its vocabulary path is recorded relative)
    model.kvrw             weights of the best validation epoch so far (the final model)
    checkpoint-NNNN.kvrcp  model, optimiser state and step counter after epoch NNNN
    state.json             where the run stands: last epoch, its checkpoint, best loss
    metrics.csv            one row per epoch
    loss.png               loss curves so far (when matplotlib is installed)
"""

import array
import csv
import hashlib
import io
import math
import os
import random
import struct
import sys
import tempfile
import time
from dataclasses import asdict, dataclass, field, fields
from typing import Optional
from importlib import resources

import _zazeduru as native

from zazeduru._files import (CLIError, ensure_directory, read_json, read_text_file,
                             save_atomically, working_directory, write_json)
from zazeduru._progress import format_count, format_duration
from zazeduru import plot

RUN_FORMAT = "zazeduru-run"
RUN_FORMAT_VERSION = 1
CONFIG_FILE = "config.json"
STATE_FILE = "state.json"
METRICS_FILE = "metrics.csv"
WEIGHTS_FILE = "model.kvrw"
TOKENIZER_FILE = "tokenizer.bpe"
IGNORE_INDEX = -100
BUNDLED_CORPUS = "kjv_selections.txt"
METRICS_COLUMNS = ["epoch", "global_step", "train_loss", "train_perplexity", "val_loss",
                   "val_perplexity", "learning_rate", "tokens", "seconds",
                   "tokens_per_second", "best"]


# ---------------------------------------------------------------------------- settings

@dataclass
class ModelShape:
    vocab_size: int
    max_seq_len: int
    embed_dim: int
    num_heads: int
    hidden_dim: int
    num_layers: int
    use_bias: bool = True

    def build(self):
        try:
            return native.LanguageModel(self.vocab_size, self.max_seq_len, self.embed_dim,
                                        self.num_heads, self.hidden_dim, self.num_layers,
                                        self.use_bias)
        except (ValueError, RuntimeError, IndexError) as error:
            raise CLIError(f"cannot build the model: {error}") from None


@dataclass
class TrainSettings:
    # data
    seq_len: int = 128
    val_fraction: float = 0.1
    seed: int = 0
    # tokenizer
    vocab_size: int = 1000
    min_frequency: int = 2
    tokenizer_max_chars: int = 2_000_000
    # model
    embed_dim: int = 128
    num_heads: int = 4
    hidden_dim: int = 512
    num_layers: int = 2
    use_bias: bool = True
    # optimisation
    epochs: int = 10
    batch_size: int = 16
    learning_rate: float = 1e-3
    optimizer: str = "adam"
    momentum: float = 0.0
    weight_decay: float = 0.0
    grad_accum: int = 1
    clip: float = 1.0
    patience: int = 3

    @classmethod
    def names(cls):
        return [f.name for f in fields(cls)]


# Settings that may change when a run is resumed; everything else defines the run.
RESUMABLE_SETTINGS = ("epochs", "patience")


def check_settings(settings):
    if settings.embed_dim % settings.num_heads != 0:
        raise CLIError(f"--embed-dim ({settings.embed_dim}) must be a multiple of --heads "
                       f"({settings.num_heads})")
    if settings.optimizer == "adam" and settings.momentum != 0.0:
        raise CLIError("--momentum applies to --optimizer sgd only")
    if settings.momentum >= 1.0:
        raise CLIError("--momentum must be below 1")


# ------------------------------------------------------------------------- initialisation

WEIGHTS_MAGIC = b"KVRW0001"
WEIGHTS_HEADER = struct.Struct("<8sI6QBQ")   # magic, version, six sizes, bias flag, count
FLOAT32_CODE = 11


def widen_token_embedding(model):
    """Rescales the token-embedding table from the engine's uniform bound 1/sqrt(width) to
    bound 1, the amplitude of the sinusoidal position signal added to it.

    With the engine's bound, positions drown the tokens at the input (for width 64 the
    embedding values are eight times smaller than the position values) and a model
    spends its first hundreds of steps near the unigram loss before the embeddings have
    grown; starting at the positions' scale removes that plateau. The table is rewritten
    through the weights file: it is the first record, a [vocab, width] Float32 matrix."""
    with tempfile.TemporaryDirectory(prefix="zazeduru-init-") as scratch:
        path = os.path.join(scratch, "initial.kvrw")
        model.save_weights(path)
        with open(path, "rb") as handle:
            data = bytearray(handle.read())
        header = WEIGHTS_HEADER.unpack_from(data, 0)
        offset = WEIGHTS_HEADER.size
        code, ndim = struct.unpack_from("<iQ", data, offset)
        offset += 12
        dims = struct.unpack_from(f"<{ndim}Q", data, offset) if ndim == 2 else ()
        offset += 8 * ndim
        (nbytes,) = struct.unpack_from("<Q", data, offset)
        offset += 8
        vocab, width = model.vocab_size(), model.embed_dim()
        if (header[0] != WEIGHTS_MAGIC or code != FLOAT32_CODE
                or tuple(dims) != (vocab, width) or nbytes != vocab * width * 4):
            raise RuntimeError("internal error: unexpected layout of the weights file")
        table = array.array("f")
        table.frombytes(bytes(data[offset:offset + nbytes]))
        if sys.byteorder != "little":
            table.byteswap()
        factor = math.sqrt(width)
        table = array.array("f", (value * factor for value in table))
        if sys.byteorder != "little":
            table.byteswap()
        data[offset:offset + nbytes] = table.tobytes()
        with open(path, "wb") as handle:
            handle.write(data)
        model.load_weights(path)


# ------------------------------------------------------------------------------ corpus

@dataclass
class Corpus:
    label: str                 # for messages
    files: list                # absolute paths; empty for the bundled corpus
    texts: list                # one normalised text per file
    fingerprint: str = ""
    characters: int = 0

    def documents(self):
        """The training documents: every line with its line feed (the last line of a file
        without one keeps none). Documents never share a token, so a token never spans a
        line end, which keeps line breaks as their own tokens."""
        result = []
        for text in self.texts:
            lines = text.split("\n")
            result.extend(line + "\n" for line in lines[:-1])
            if lines[-1]:
                result.append(lines[-1])
        return result


def bundled_corpus_path():
    return str(resources.files("zazeduru").joinpath("data", BUNDLED_CORPUS))


def read_corpus(paths):
    if paths:
        files = [os.path.abspath(p) for p in paths]
        label = ", ".join(paths) if len(paths) <= 3 else f"{len(paths)} files"
    else:
        files = []
        label = "the bundled KJV corpus"
    texts = [read_text_file(p) for p in (files or [bundled_corpus_path()])]
    digest = hashlib.sha256()
    for text in texts:
        encoded = text.encode("utf-8")
        digest.update(len(encoded).to_bytes(8, "little"))
        digest.update(encoded)
    return Corpus(label, files, texts, digest.hexdigest(), sum(len(t) for t in texts))


# --------------------------------------------------------------------------- tokenizer

def train_tokenizer(documents, settings, out_dir, progress):
    sample, characters = [], 0
    for document in documents:
        if characters >= settings.tokenizer_max_chars:
            break
        sample.append(document)
        characters += len(document)
    distinct = len(set("".join(sample)))
    if settings.vocab_size < distinct + 4:
        raise CLIError(f"--vocab-size {settings.vocab_size} is too small: the text has "
                       f"{distinct} distinct characters, which with the 4 special tokens "
                       f"need at least {distinct + 4}")
    progress.log(f"training a BPE tokenizer (vocabulary up to {settings.vocab_size} tokens) "
                 f"on {format_count(characters)} characters")
    started = time.monotonic()
    config = native.BPETokenizerConfig()
    config.vocab_size = settings.vocab_size
    config.min_frequency = settings.min_frequency
    tokenizer = native.BPETokenizer(config)
    try:
        tokenizer.train_documents(sample)
        with working_directory(out_dir):
            tokenizer.save(TOKENIZER_FILE)
    except (ValueError, RuntimeError) as error:
        raise CLIError(f"tokenizer training failed: {error}") from None
    tokenizer = load_run_tokenizer(out_dir)
    progress.log(f"tokenizer: {tokenizer.vocab_size()} tokens, {tokenizer.merge_count()} merges "
                 f"({format_duration(time.monotonic() - started)})")
    return tokenizer


def adopt_tokenizer(path, out_dir, progress):
    """Loads a tokenizer given by the user and stores a copy in the output directory."""
    try:
        tokenizer = native.BPETokenizer.load(path)
    except (ValueError, RuntimeError, IndexError) as error:
        raise CLIError(f"cannot load the tokenizer {path}: {error}") from None
    with working_directory(out_dir):
        try:
            tokenizer.save(TOKENIZER_FILE)
        except RuntimeError as error:
            raise CLIError(f"cannot write the tokenizer into {out_dir}: {error}") from None
    progress.log(f"tokenizer {path}: {tokenizer.vocab_size()} tokens, "
                 f"{tokenizer.merge_count()} merges")
    return tokenizer


def load_run_tokenizer(out_dir):
    if not os.path.isfile(os.path.join(out_dir, TOKENIZER_FILE)):
        raise CLIError(f"{os.path.join(out_dir, TOKENIZER_FILE)}: no such file (tokenizer)")
    try:
        with working_directory(out_dir):
            return native.BPETokenizer.load(TOKENIZER_FILE)
    except (ValueError, RuntimeError, IndexError) as error:
        raise CLIError(f"cannot load the tokenizer of {out_dir}: {error}") from None


def pad_token_id(tokenizer):
    return tokenizer.vocabulary().index("<PAD>")


def encode_documents(tokenizer, documents, progress):
    """The token stream of all documents, in order. Repeated lines are encoded once."""
    stream, cache = [], {}
    started = time.monotonic()
    total = len(documents)
    for count, document in enumerate(documents, 1):
        ids = cache.get(document)
        if ids is None:
            ids = tokenizer.encode(document)
            cache[document] = ids
        stream.extend(ids)
        if count % 256 == 0:
            elapsed = time.monotonic() - started
            if elapsed > 1.0:
                progress.status(f"{format_count(count)}/{format_count(total)} lines, "
                                f"{format_count(len(stream))} tokens", count / total,
                                label="tokenizing")
    progress.log(f"tokenized {format_count(total)} lines into {format_count(len(stream))} tokens "
                 f"({format_duration(time.monotonic() - started)})")
    return stream


def cut_sequences(stream, seq_len):
    """Pieces of seq_len + 1 tokens, each starting where the previous one's inputs end, so
    every token after the first is a prediction target exactly once. The tail becomes a
    shorter piece when it holds at least two tokens."""
    return [stream[start:start + seq_len + 1]
            for start in range(0, max(len(stream) - 1, 0), seq_len)
            if len(stream) - start >= 2]


def split_sequences(sequences, val_fraction, seed):
    """A fixed random choice of validation sequences (same seed, same split)."""
    count = len(sequences)
    val_count = 0
    if val_fraction > 0:
        val_count = max(1, int(round(count * val_fraction)))
    if count - val_count < 1:
        raise CLIError(f"the text gives only {count} sequence(s) of the chosen --seq-len; "
                       "use more text, a smaller --seq-len or --val-fraction 0")
    order = list(range(count))
    random.Random(seed).shuffle(order)
    val_indices = set(order[:val_count])
    train = [s for i, s in enumerate(sequences) if i not in val_indices]
    val = [s for i, s in enumerate(sequences) if i in val_indices]
    return train, val


# ------------------------------------------------------------------------- run state

@dataclass
class RunState:
    epoch: int = 0                 # last finished epoch
    global_step: int = 0
    checkpoint: str = ""           # file name inside the run directory
    best_val_loss: Optional[float] = None  # None: no validation yet, or no validation set
    best_epoch: int = 0
    bad_epochs: int = 0
    stop_reason: str = ""

    @classmethod
    def from_dict(cls, data, path):
        try:
            state = cls(**{f.name: data[f.name] for f in fields(cls)})
        except (KeyError, TypeError) as error:
            raise CLIError(f"{path} is damaged: missing or wrong field {error}") from None
        if not isinstance(state.epoch, int) or state.epoch < 1 or not state.checkpoint \
                or os.path.basename(state.checkpoint) != state.checkpoint:
            raise CLIError(f"{path} is damaged: no valid epoch and checkpoint")
        return state


@dataclass
class Run:
    """Everything one training session works with."""
    out_dir: str
    settings: TrainSettings
    shape: ModelShape
    corpus: Corpus
    tokenizer: object
    train: list
    val: list
    pad_id: int
    state: RunState = field(default_factory=RunState)
    model: object = None
    optimizer: object = None
    trainer: object = None

    def path(self, name):
        return os.path.join(self.out_dir, name)


def perplexity(loss):
    if loss is None or not math.isfinite(loss):
        return None
    return math.inf if loss > 88 else math.exp(loss)


def _config_dict(run):
    corpus = run.corpus
    return {
        "format": RUN_FORMAT,
        "format_version": RUN_FORMAT_VERSION,
        "zazeduru_version": native.__version__,
        "model": asdict(run.shape),
        "settings": asdict(run.settings),
        "tokenizer": TOKENIZER_FILE,
        "data": {
            "files": corpus.files,
            "bundled_corpus": not corpus.files,
            "characters": corpus.characters,
            "sha256": corpus.fingerprint,
            "train_sequences": len(run.train),
            "val_sequences": len(run.val),
        },
    }


def read_run_config(out_dir):
    path = os.path.join(out_dir, CONFIG_FILE)
    if not os.path.isdir(out_dir):
        if os.path.exists(out_dir):
            raise CLIError(f"{out_dir} is not a directory")
        raise CLIError(f"{out_dir}: no such directory")
    if not os.path.exists(path):
        raise CLIError(f"{out_dir} is not a training output directory ({CONFIG_FILE} missing)")
    config = read_json(path, "run configuration")
    if config.get("format") != RUN_FORMAT:
        raise CLIError(f"{path} is not a zazeduru run configuration")
    if config.get("format_version") != RUN_FORMAT_VERSION:
        raise CLIError(f"{path} has format version {config.get('format_version')!r}; "
                       f"this zazeduru reads version {RUN_FORMAT_VERSION}")
    try:
        shape = ModelShape(**config["model"])
        settings = TrainSettings(**config["settings"])
        data = config["data"]
        files, fingerprint = data["files"], data["sha256"]
    except (KeyError, TypeError) as error:
        raise CLIError(f"{path} is damaged: missing or wrong field {error}") from None
    if not (isinstance(files, list) and all(isinstance(f, str) for f in files)
            and isinstance(fingerprint, str)):
        raise CLIError(f"{path} is damaged: data.files or data.sha256")
    for name, value in asdict(shape).items():
        expected = bool if name == "use_bias" else int
        if type(value) is not expected or (expected is int and value <= 0):
            raise CLIError(f"{path} is damaged: model.{name} = {value!r}")
    return config, shape, settings


# ------------------------------------------------------------------------ setting up

def _build_training_objects(run, fresh):
    settings = run.settings
    run.model = run.shape.build()
    if fresh:
        widen_token_embedding(run.model)
    try:
        if settings.optimizer == "sgd":
            run.optimizer = native.SGD(settings.learning_rate, settings.momentum,
                                       settings.weight_decay)
        else:
            run.optimizer = native.Adam(settings.learning_rate, 0.9, 0.999, 1e-8,
                                        settings.weight_decay)
        config = native.TrainerConfig()
        config.batch_size = settings.batch_size
        config.gradient_accumulation_steps = settings.grad_accum
        config.max_grad_norm = settings.clip
        config.ignore_index = IGNORE_INDEX
        run.trainer = native.Trainer(run.model, run.optimizer, config)
    except (ValueError, RuntimeError) as error:
        raise CLIError(f"invalid training settings: {error}") from None


def _prepare_data(run, progress):
    documents = run.corpus.documents()
    stream = encode_documents(run.tokenizer, documents, progress)
    sequences = cut_sequences(stream, run.settings.seq_len)
    run.train, run.val = split_sequences(sequences, run.settings.val_fraction, run.settings.seed)
    validation = f", {len(run.val)} for validation" if run.val else ", no validation"
    progress.log(f"{len(run.train)} training sequences of up to {run.settings.seq_len + 1} "
                 f"tokens{validation}")


def _parameter_count(model):
    return sum(p.numel for p in model.parameters())


def start_run(settings, paths, out_dir, progress, tokenizer_path=None):
    """A new run in out_dir: reads the text, makes the tokenizer and the data, writes
    config.json and returns the Run ready for train_epochs()."""
    check_settings(settings)
    if os.path.exists(os.path.join(out_dir, CONFIG_FILE)):
        raise CLIError(f"{out_dir} already holds a training run; continue it with --resume "
                       "or choose another --out")
    corpus = read_corpus(paths)
    ensure_directory(out_dir)
    progress.log(f"reading {corpus.label}: {format_count(corpus.characters)} characters")
    documents = corpus.documents()
    if tokenizer_path:
        tokenizer = adopt_tokenizer(tokenizer_path, out_dir, progress)
    else:
        tokenizer = train_tokenizer(documents, settings, out_dir, progress)
    shape = ModelShape(tokenizer.vocab_size(), settings.seq_len, settings.embed_dim,
                       settings.num_heads, settings.hidden_dim, settings.num_layers,
                       settings.use_bias)
    run = Run(out_dir, settings, shape, corpus, tokenizer, [], [], pad_token_id(tokenizer))
    _prepare_data(run, progress)
    _build_training_objects(run, fresh=True)
    write_json(run.path(CONFIG_FILE), _config_dict(run))
    progress.log(f"model: {format_count(_parameter_count(run.model))} parameters "
                 f"(vocabulary {shape.vocab_size}, width {shape.embed_dim}, "
                 f"{shape.num_layers} layers of {shape.num_heads} heads, "
                 f"feed-forward {shape.hidden_dim}, context {shape.max_seq_len})")
    return run


def resume_run(out_dir, overrides, progress):
    """The run stored in out_dir, with the model and optimiser restored from its last
    checkpoint; overrides may change the settings in RESUMABLE_SETTINGS."""
    config, shape, settings = read_run_config(out_dir)
    state_path = os.path.join(out_dir, STATE_FILE)
    if not os.path.exists(state_path):
        raise CLIError(f"{out_dir} holds no finished epoch to resume from; delete it and "
                       "start the run again")
    state = RunState.from_dict(read_json(state_path, "run state"), state_path)
    for name, value in overrides.items():
        setattr(settings, name, value)
    check_settings(settings)
    data = config["data"]
    corpus = read_corpus(data["files"])
    if corpus.fingerprint != data["sha256"]:
        raise CLIError("the training text has changed since this run started; resuming "
                       "needs the same text (start a new run for new text)")
    progress.log(f"resuming {out_dir} after epoch {state.epoch} "
                 f"(step {format_count(state.global_step)})")
    tokenizer = load_run_tokenizer(out_dir)
    if tokenizer.vocab_size() != shape.vocab_size:
        raise CLIError(f"the tokenizer of {out_dir} has {tokenizer.vocab_size()} tokens but the "
                       f"model was made for {shape.vocab_size}")
    run = Run(out_dir, settings, shape, corpus, tokenizer, [], [], pad_token_id(tokenizer),
              state)
    _prepare_data(run, progress)
    _build_training_objects(run, fresh=False)
    checkpoint = run.path(state.checkpoint)
    try:
        run.trainer.load_checkpoint(checkpoint)
    except (ValueError, RuntimeError, IndexError) as error:
        raise CLIError(f"cannot resume from {checkpoint}: {error}") from None
    config["settings"] = asdict(settings)
    write_json(run.path(CONFIG_FILE), config)
    _trim_metrics(run.path(METRICS_FILE), state.epoch)
    return run


# ---------------------------------------------------------------------- epoch loop

class TimeLimitReached(Exception):
    pass


def _dataset(sequences, pad_id):
    dataset = native.CausalLMDataset(pad_id, IGNORE_INDEX)
    for sequence in sequences:
        dataset.add_sequence(sequence)
    return dataset


class _ChunkSizer:
    """Batches per chunk, a whole number of accumulation windows, sized to take about
    target seconds so the progress line moves steadily whatever the model's speed."""

    def __init__(self, accumulation, target=1.0):
        self.accumulation = accumulation
        self.target = target
        self.windows = 1

    def batches(self):
        return self.windows * self.accumulation

    def observe(self, seconds, batches):
        if batches and seconds > 0:
            per_window = seconds / batches * self.accumulation
            self.windows = max(1, min(1000, int(self.target / per_window)))


def epoch_order(count, seed, epoch):
    """The order of the training sequences in an epoch: a fresh shuffle per epoch that
    depends only on the seed and the epoch number, so a resumed run sees the same order."""
    order = list(range(count))
    random.Random(seed * 1_000_003 + epoch).shuffle(order)
    return order


def _train_one_epoch(run, epoch, progress, deadline):
    settings = run.settings
    order = epoch_order(len(run.train), settings.seed, epoch)
    batch_size = settings.batch_size
    total_batches = -(-len(order) // batch_size)
    sizer = _ChunkSizer(settings.grad_accum)
    loss_sum = 0.0
    tokens = 0
    done_batches = 0
    started = time.monotonic()
    position = 0
    while position < len(order):
        take = order[position:position + sizer.batches() * batch_size]
        dataset = _dataset([run.train[i] for i in take], run.pad_id)
        chunk_started = time.monotonic()
        metrics = run.trainer.train_epoch(dataset)
        sizer.observe(time.monotonic() - chunk_started, metrics.batches)
        position += len(take)
        loss_sum += metrics.loss * metrics.tokens
        tokens += metrics.tokens
        done_batches += metrics.batches
        elapsed = time.monotonic() - started
        rate = tokens / elapsed if elapsed > 0 else 0.0
        remaining = elapsed / done_batches * (total_batches - done_batches)
        progress.status(f"step {run.trainer.global_step()}  loss {loss_sum / tokens:.3f}  "
                        f"{format_count(rate)} tok/s  eta {format_duration(remaining)}",
                        done_batches / total_batches, label=f"epoch {epoch}/{settings.epochs}")
        if deadline is not None and time.monotonic() >= deadline and position < len(order):
            raise TimeLimitReached(done_batches, total_batches,
                                   loss_sum / tokens if tokens else None)
    seconds = time.monotonic() - started
    return (loss_sum / tokens if tokens else None), tokens, seconds


def _evaluate(run, progress):
    loss_sum, tokens = 0.0, 0
    step = 64 * run.settings.batch_size
    for start in range(0, len(run.val), step):
        metrics = run.trainer.evaluate(_dataset(run.val[start:start + step], run.pad_id))
        loss_sum += metrics.loss * metrics.tokens
        tokens += metrics.tokens
        progress.status("", min(1.0, (start + step) / len(run.val)), label="validating")
    return loss_sum / tokens if tokens else None


def _format_loss(loss):
    if loss is None:
        return "-"
    ppl = perplexity(loss)
    ppl_text = "inf" if ppl is None or math.isinf(ppl) else f"{ppl:.1f}"
    return f"{loss:.3f} (ppl {ppl_text})"


def _append_metrics(path, row):
    new = not os.path.exists(path)
    with open(path, "a", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle)
        if new:
            writer.writerow(METRICS_COLUMNS)
        writer.writerow(["" if row[c] is None else row[c] for c in METRICS_COLUMNS])


def _trim_metrics(path, last_epoch):
    """Drops rows of epochs after last_epoch (written before an interruption that came
    before the run state was updated), so a resumed run does not list an epoch twice."""
    if not os.path.exists(path):
        return
    with open(path, newline="", encoding="utf-8") as handle:
        rows = list(csv.reader(handle))
    kept = [rows[0]] + [r for r in rows[1:] if r and r[0].isdigit() and int(r[0]) <= last_epoch]
    if len(kept) != len(rows):
        buffer = io.StringIO()
        csv.writer(buffer).writerows(kept)

        def save(temporary):
            with open(temporary, "w", newline="", encoding="utf-8") as out:
                out.write(buffer.getvalue())
        save_atomically(path, save)


def _round(value, digits=6):
    if value is None:
        return None
    if math.isinf(value):
        return "inf"
    return float(f"{value:.{digits}g}")


def train_epochs(run, progress, deadline=None):
    """Trains from the epoch after run.state.epoch up to settings.epochs, with a checkpoint,
    a metrics row and the state file after each epoch. Returns a short reason why it
    stopped."""
    settings = run.settings
    state = run.state
    if settings.patience and run.val and state.bad_epochs >= settings.patience:
        return (f"stopped early at epoch {state.epoch} ({state.bad_epochs} epochs without "
                "improvement); raise --patience to go on")
    if state.epoch >= settings.epochs:
        return f"all {settings.epochs} epochs are done; raise --epochs to go on"
    reason = f"finished {settings.epochs} epochs"
    for epoch in range(state.epoch + 1, settings.epochs + 1):
        stopped_by_time = None
        try:
            train_loss, tokens, seconds = _train_one_epoch(run, epoch, progress, deadline)
        except TimeLimitReached as limit:
            stopped_by_time = limit.args
            train_loss, tokens, seconds = limit.args[2], None, None
        except (ValueError, RuntimeError, IndexError) as error:
            raise CLIError(f"training failed in epoch {epoch}: {error}"
                           + ("; try a smaller --lr" if "finite" in str(error)
                              or "NaN" in str(error) else "")) from None
        try:
            val_loss = _evaluate(run, progress) if run.val else None
        except (ValueError, RuntimeError, IndexError) as error:
            raise CLIError(f"validation failed after epoch {epoch}: {error}") from None
        improved = (val_loss is None
                    or (math.isfinite(val_loss)
                        and (state.best_val_loss is None or val_loss < state.best_val_loss)))
        if improved:
            save_atomically(run.path(WEIGHTS_FILE), run.model.save_weights)
        if stopped_by_time:
            done, total, _ = stopped_by_time
            progress.log(f"time limit reached in epoch {epoch} after {done} of {total} "
                         f"batches: train loss {_format_loss(train_loss)}, "
                         f"val loss {_format_loss(val_loss)}")
            if improved:
                state.best_val_loss = val_loss
            reason = f"time limit reached in epoch {epoch}"
            break
        if improved:
            state.best_val_loss, state.best_epoch, state.bad_epochs = val_loss, epoch, 0
        else:
            state.bad_epochs += 1
        checkpoint = f"checkpoint-{epoch:04d}.kvrcp"
        save_atomically(run.path(checkpoint), run.trainer.save_checkpoint)
        _append_metrics(run.path(METRICS_FILE), {
            "epoch": epoch, "global_step": run.trainer.global_step(),
            "train_loss": _round(train_loss), "train_perplexity": _round(perplexity(train_loss)),
            "val_loss": _round(val_loss), "val_perplexity": _round(perplexity(val_loss)),
            "learning_rate": _round(run.optimizer.learning_rate()), "tokens": tokens,
            "seconds": round(seconds, 3),
            "tokens_per_second": round(tokens / seconds, 1) if seconds else None,
            "best": int(improved and val_loss is not None)})
        plot.update_run_plot(run.out_dir, progress)  # loss.png, when matplotlib is installed
        previous = state.checkpoint
        state.epoch, state.global_step, state.checkpoint = (epoch, run.trainer.global_step(),
                                                            checkpoint)
        stop = bool(settings.patience and run.val and state.bad_epochs >= settings.patience)
        state.stop_reason = "early stopping" if stop else ""
        write_json(run.path(STATE_FILE), asdict(state))
        if previous and previous != checkpoint:
            try:
                os.remove(run.path(previous))
            except OSError:
                pass
        best = "  best" if improved and val_loss is not None else ""
        progress.log(f"epoch {epoch}/{settings.epochs}  train loss {_format_loss(train_loss)}  "
                     f"val loss {_format_loss(val_loss)}{best}  "
                     f"{format_count(tokens / seconds if seconds else 0)} tok/s  "
                     f"{format_duration(seconds)}")
        if stop:
            reason = (f"stopped early after epoch {epoch}: no improvement for "
                      f"{state.bad_epochs} epochs")
            break
    if run.val and state.best_val_loss is not None:
        # The run ends with the best weights, as they were saved.
        run.model.load_weights(run.path(WEIGHTS_FILE))
    return reason
