"""A training run of the command line: text to tokens to sequences, the step loop with
progress, the learning-rate schedule, evaluations, checkpoints, best weights, metrics and
early stopping, and resuming.

The native Trainer runs a whole pass over a dataset without returning to Python. To show
progress, set the learning rate between optimiser steps and stop at any step, each epoch
is fed to it in chunks (one CausalLMDataset per chunk, each chunk a whole number of
gradient-accumulation windows). Batches are cut and gradients accumulated exactly as in
one pass over the epoch, so the parameters after an epoch are the same bits either way;
only the printed loss is assembled from the chunks.

Files in the output directory:
    config.json            model sizes, tokenizer, data and training settings
    tokenizer.bpe(.vocab)  the tokenizer (its vocabulary path is recorded relative)
    tokens.kvrt            the text encoded by that tokenizer, mapped by training; made
                           again when the text or tokenizer no longer match it
    model.kvrw             weights of the best validation loss so far (the final model);
                           until a validation picks one (and in runs without validation),
                           the weights of the newest checkpoint
    checkpoint-*.kvrcp     model, optimiser state and step counter of the newest checkpoint:
                           checkpoint-EEEE.kvrcp after epoch EEEE, or
                           checkpoint-EEEE-step-SSSSSSS.kvrcp at step SSSSSSS inside the
                           epoch after EEEE
    state.json             where the run stands: last epoch, position inside the next one,
                           its checkpoint, best loss, and the size and SHA-256 of the weights
                           and checkpoint files
    metrics.csv            one row per epoch
    steps.csv              one row per validation, inside epochs and at their ends: step,
                           tokens trained, losses, learning rate and seconds of training, for
                           runs measured in steps (metrics.csv keeps its epoch rows as they
                           were, for the readers that know only those)
    loss.png               loss curves so far, redrawn every few seconds and at the end
                           (when matplotlib is installed)
"""

import array
import codecs
import csv
import fcntl
import io
import json
import math
import os
import glob
import re
import stat
import sys
import time
from dataclasses import asdict, dataclass, field, fields
from typing import Optional
from importlib import resources

import _zazeduru as native

from zazeduru import _distributed
from zazeduru._files import (JSON_LIMIT, METRICS_LIMIT, TEMPORARY_MARKER, TEXT_LIMIT, CLIError,
                             commit_step, describe_os_error, ensure_directory, file_record,
                             open_for_append, open_regular,
                             read_json, read_limited, read_text_file, save_atomically,
                             verify_file, working_directory, write_json)
from zazeduru._progress import Throughput, format_count, format_duration
from zazeduru._progress import format_bytes as _format_bytes
from zazeduru import plot

RUN_FORMAT = "zazeduru-run"
RUN_FORMAT_VERSION = 1
CONFIG_FILE = "config.json"
STATE_FILE = "state.json"
METRICS_FILE = "metrics.csv"
STEPS_FILE = "steps.csv"
STDIN_FILE = "stdin.txt"  # standard input of 'train -', kept for the passes over the text
WEIGHTS_FILE = "model.kvrw"
TOKENIZER_FILE = "tokenizer.bpe"
TOKENS_FILE = "tokens.kvrt"
IGNORE_INDEX = -100
BUNDLED_CORPUS = "kjv_selections.txt"
METRICS_COLUMNS = ["epoch", "global_step", "train_loss", "train_perplexity", "val_loss",
                   "val_perplexity", "learning_rate", "tokens", "seconds",
                   "tokens_per_second", "best"]
# kind: "step" for a validation inside an epoch, "epoch" for the one at its end;
# val_batches: the batches that validation read (fewer than the whole set with
# --eval-batches); tokens and seconds count the whole run so far.
STEPS_COLUMNS = ["step", "epoch", "kind", "tokens", "train_loss", "val_loss", "val_batches",
                 "learning_rate", "seconds", "best"]


# ---------------------------------------------------------------------------- settings

@dataclass(kw_only=True)
class ModelVariant:
    """The model's structure (defaults: the defined model) and its dropout: the fields a
    run's settings and the shape it builds share (keyword-only)."""
    norm_placement: str = "post"
    norm: str = "layer"
    positions: str = "sinusoidal"
    feed_forward: str = "gelu"
    tie_embeddings: bool = False
    dropout: float = 0.0
    attention_dropout: float = 0.0

    def variant(self):
        return {f.name: getattr(self, f.name) for f in fields(ModelVariant)}


@dataclass
class ModelShape(ModelVariant):
    vocab_size: int
    max_seq_len: int
    embed_dim: int
    num_heads: int
    hidden_dim: int
    num_layers: int
    use_bias: bool = True
    dropout_seed: int = 0

    def architecture(self):
        return native.ModelArchitecture(
            self.vocab_size, self.max_seq_len, self.embed_dim, self.num_heads, self.hidden_dim,
            self.num_layers, self.use_bias, dropout_seed=self.dropout_seed, **self.variant())

    def build(self):
        try:
            return native.LanguageModel(self.architecture())
        except (ValueError, RuntimeError, IndexError) as error:
            raise CLIError(f"cannot build the model ({error})") from None


@dataclass
class TrainSettings(ModelVariant):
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
    # (and the structure: ModelVariant)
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
    # learning-rate schedule; None: chosen when the run starts (see resolve_schedule)
    schedule: str = "cosine"
    warmup_steps: Optional[int] = None
    lr_min: Optional[float] = None
    # evaluation and checkpoints every N optimiser steps (0: at the end of each epoch only)
    eval_every: int = 200
    save_every: int = 200
    # how the gradients of a batch are computed (both deterministic; results differ by
    # rounding only)
    backward: str = "accumulated"
    # processes training together (mpirun -n N); each optimiser step covers grad_accum
    # batches of each of them
    processes: int = 1
    # validations inside an epoch on a fixed seeded sample of this many batches of the
    # validation set (0: the whole set); with eval_sample_at_epoch_end the epoch ends too
    eval_batches: int = 0
    eval_sample_at_epoch_end: bool = False

    @classmethod
    def names(cls):
        return [f.name for f in fields(cls)]


# Upper bounds of the whole-number settings (command line, config.json): beyond them a
# number would overflow the engine's integer types or ask for memory no machine has.
MAX_COUNT = 2**31 - 1
MAX_WIDTH = 1 << 20       # widths, heads, context length
MAX_LAYERS = 1 << 16
MAX_BATCH = 1 << 20       # batch size, accumulation, processes
MAX_VOCABULARY = 1 << 24
MAX_SEED = 2**63 - 1
MAX_COUNTER = 2**63 - 1   # counters of state.json


def _whole(low, high, optional=False):
    return ("int", low, high, optional)


def _real(low, high=None, low_open=False, optional=False):
    return ("float", low, high, low_open, optional)


# What each field of config.json may hold: ("int", low, high, optional),
# ("float", low, high (exclusive), low open, optional), a tuple of allowed texts, or bool.
VARIANT_FIELDS = {
    "norm_placement": ("post", "pre"), "norm": ("layer", "rms"),
    "positions": ("sinusoidal", "learned", "rotary"), "feed_forward": ("gelu", "swiglu"),
    "tie_embeddings": bool, "dropout": _real(0.0, 1.0), "attention_dropout": _real(0.0, 1.0),
}
SETTING_FIELDS = {
    "seq_len": _whole(1, MAX_WIDTH), "val_fraction": _real(0.0, 1.0),
    "seed": _whole(0, MAX_SEED), "vocab_size": _whole(1, MAX_VOCABULARY),
    "min_frequency": _whole(1, MAX_COUNT), "tokenizer_max_chars": _whole(1, MAX_COUNT),
    "embed_dim": _whole(1, MAX_WIDTH), "num_heads": _whole(1, MAX_WIDTH),
    "hidden_dim": _whole(1, MAX_WIDTH), "num_layers": _whole(1, MAX_LAYERS),
    "use_bias": bool, "epochs": _whole(1, MAX_COUNT), "batch_size": _whole(1, MAX_BATCH),
    **VARIANT_FIELDS,
    "learning_rate": _real(0.0, low_open=True), "optimizer": ("adam", "adamw", "sgd"),
    "momentum": _real(0.0, 1.0), "weight_decay": _real(0.0), "grad_accum": _whole(1, MAX_BATCH),
    "clip": _real(0.0), "patience": _whole(0, MAX_COUNT), "schedule": ("cosine", "constant"),
    "warmup_steps": _whole(0, MAX_COUNT, optional=True),
    "lr_min": _real(0.0, low_open=True, optional=True),
    "eval_every": _whole(0, MAX_COUNT), "save_every": _whole(0, MAX_COUNT),
    "backward": ("accumulated", "depth-first"), "processes": _whole(1, MAX_BATCH),
    "eval_batches": _whole(0, MAX_COUNT), "eval_sample_at_epoch_end": bool,
}
MODEL_FIELDS = {
    "vocab_size": _whole(1, MAX_VOCABULARY), "max_seq_len": _whole(1, MAX_WIDTH),
    "embed_dim": _whole(1, MAX_WIDTH), "num_heads": _whole(1, MAX_WIDTH),
    "hidden_dim": _whole(1, MAX_WIDTH), "num_layers": _whole(1, MAX_LAYERS), "use_bias": bool,
    **VARIANT_FIELDS,
    "dropout_seed": _whole(0, MAX_SEED),
}
# The model's variant fields, as a configuration written before they existed meant them:
# the defined model.
LEGACY_MODEL = {"norm_placement": "post", "norm": "layer", "positions": "sinusoidal",
                "feed_forward": "gelu", "tie_embeddings": False, "dropout": 0.0,
                "attention_dropout": 0.0, "dropout_seed": 0}

# Named choices of the model's structure and its optimiser (--preset); options given
# beside a preset override it.
PRESETS = {
    "defined": {},
    # GPT-style: pre-norm, learned positions, tied embeddings, dropout, AdamW.
    "gpt": {"norm_placement": "pre", "positions": "learned", "tie_embeddings": True,
            "dropout": 0.1, "attention_dropout": 0.1, "optimizer": "adamw", "weight_decay": 0.1},
    # The recipe of most open models: pre-norm RMSNorm, rotary positions, SwiGLU, no
    # biases, tied embeddings, AdamW.
    "modern": {"norm_placement": "pre", "norm": "rms", "positions": "rotary",
               "feed_forward": "swiglu", "use_bias": False, "tie_embeddings": True,
               "optimizer": "adamw", "weight_decay": 0.1},
}


# A new run's preset when --preset is not given: the one with the lowest validation loss
# after the same training time on the bundled corpus and on a corpus of source code
# (README, "Choosing a model").
DEFAULT_PRESET = "gpt"


def field_problem(value, kind):
    """Why value does not fit kind (see SETTING_FIELDS), or None when it does."""
    if kind is bool:
        return None if type(value) is bool else "is not true or false"
    if kind[0] == "int":
        _, low, high, optional = kind
        if value is None and optional:
            return None
        if type(value) is not int:
            return "is not a whole number"
        if not low <= value <= high:
            return f"is not between {low} and {high}"
        return None
    if kind[0] == "float":
        _, low, high, low_open, optional = kind
        if value is None and optional:
            return None
        if type(value) not in (int, float):
            return "is not a number"
        if not math.isfinite(value):
            return "is not a finite number"
        if value < low or (low_open and value == low) or (high is not None and value >= high):
            bound = f"above {low}" if low_open else f"at least {low}"
            return f"is not {bound}" + (f" and below {high}" if high is not None else "")
        return None
    return None if isinstance(value, str) and value in kind else \
        f"is not one of {', '.join(repr(k) for k in kind)}"


def _checked_record(path, prefix, record, kinds, defaults=None):
    """record (a dict read from JSON) checked against kinds; missing fields take defaults
    (when given) and unknown fields are refused."""
    if not isinstance(record, dict):
        raise CLIError(f"{path} is damaged: {prefix} is not a record")
    unknown = sorted(set(record) - set(kinds))
    if unknown:
        raise CLIError(f"{path} is damaged: unknown field {prefix}.{unknown[0]}")
    values = dict(defaults or {})
    values.update(record)
    for name, kind in kinds.items():
        if name not in values:
            raise CLIError(f"{path} is damaged: {prefix}.{name} is missing")
        problem = field_problem(values[name], kind)
        if problem:
            shown = repr(values[name])
            shown = shown if len(shown) <= 40 else shown[:37] + "..."
            raise CLIError(f"{path} is damaged: {prefix}.{name} = {shown} {problem}")
    return values


# Settings that may change when a run is resumed; everything else defines the run.
RESUMABLE_SETTINGS = ("epochs", "patience", "eval_every", "save_every")

# What a run configuration written before a setting existed meant by its absence.
LEGACY_SETTINGS = {"schedule": "constant", "warmup_steps": 0, "lr_min": None,
                   "eval_every": 0, "save_every": 0, "backward": "depth-first", "processes": 1,
                   "eval_batches": 0, "eval_sample_at_epoch_end": False,
                   **{k: v for k, v in LEGACY_MODEL.items() if k != "dropout_seed"}}

BACKWARD_MODES = {"accumulated": native.BackwardMode.Accumulated,
                  "depth-first": native.BackwardMode.DepthFirst}

DEFAULT_WARMUP_STEPS = 100


def accumulation(settings):
    """Batches per optimiser step: grad_accum on each of the processes."""
    return settings.grad_accum * settings.processes


def steps_per_epoch(train_sequences, settings):
    batches = -(-train_sequences // settings.batch_size)
    return -(-batches // accumulation(settings))


def resolve_schedule(settings, train_sequences):
    """Fills in the schedule settings left to the run: a warmup of 100 steps, but at most a
    twentieth of the planned steps, and a floor of a tenth of the peak rate."""
    if settings.warmup_steps is None:
        planned = settings.epochs * steps_per_epoch(train_sequences, settings)
        settings.warmup_steps = min(DEFAULT_WARMUP_STEPS, max(1, planned // 20))
    if settings.lr_min is None:
        settings.lr_min = settings.learning_rate / 10


def check_settings(settings):
    if settings.embed_dim % settings.num_heads != 0:
        raise CLIError(f"--embed-dim ({settings.embed_dim}) must be a multiple of --heads "
                       f"({settings.num_heads})")
    if settings.optimizer != "sgd" and settings.momentum != 0.0:
        raise CLIError("--momentum applies to --optimizer sgd only")
    if settings.positions == "rotary" and (settings.embed_dim // settings.num_heads) % 2:
        raise CLIError(f"--positions rotary needs an even head width, not "
                       f"{settings.embed_dim // settings.num_heads} (--embed-dim / --heads)")
    if settings.momentum >= 1.0:
        raise CLIError("--momentum must be below 1")
    if settings.eval_sample_at_epoch_end and not settings.eval_batches:
        raise CLIError("--eval-sample-at-epoch-end needs --eval-batches N (the sample's size)")
    if settings.lr_min is not None and settings.lr_min > settings.learning_rate:
        raise CLIError(f"--lr-min ({settings.lr_min}) must not exceed --lr "
                       f"({settings.learning_rate})")


# ------------------------------------------------------------------------- initialisation

def widen_token_embedding(model):
    """Rescales the token-embedding table from the engine's uniform bound 1/sqrt(width) to
    bound 1, the amplitude of the sinusoidal position signal added to it.

    With the engine's bound, positions drown the tokens at the input (for width 64 the
    embedding values are eight times smaller than the position values) and a model
    spends its first hundreds of steps near the unigram loss before the embeddings have
    grown; starting at the positions' scale removes that plateau. The table is rewritten
    in place through its buffer: each float32 value times sqrt(width) in double, rounded
    back to float32."""
    name, table = model.named_parameters()[0]
    if name != "embedding.weight":
        raise RuntimeError(f"internal error: the first parameter is {name}, not the token "
                           "embedding")
    values = memoryview(table).cast("B").cast("f")
    factor = math.sqrt(model.embed_dim())
    values[:] = array.array("f", (value * factor for value in values))


# ------------------------------------------------------------------------------ corpus

@dataclass
class Corpus:
    label: str                 # for messages
    files: list                # absolute paths; empty for the bundled corpus
    texts: list = field(default_factory=list)  # unused: the text is read again when needed
    fingerprint: str = ""
    characters: int = 0
    text_bytes: int = 0        # UTF-8 bytes of the normalised text

    def paths(self):
        """The files the text is read from (the bundled corpus is a file too)."""
        return self.files or [bundled_corpus_path()]

    def documents(self):
        """The training documents: every line with its line feed (the last line of a file
        without one keeps none). Documents never share a token, so a token never spans a
        line end, which keeps line breaks as their own tokens. Read from the files again:
        the corpus itself holds no text, which may be larger than memory would like."""
        result = []
        for path in self.paths():
            lines = read_text_file(path, what="text file to train on").split("\n")
            result.extend(line + "\n" for line in lines[:-1])
            if lines[-1]:
                result.append(lines[-1])
        return result


def bundled_corpus_path():
    return str(resources.files("zazeduru").joinpath("data", BUNDLED_CORPUS))


TEXT_BLOCK = 8 << 20  # bytes of a text file read at a time


def _measure_text_file(path, on_block=None):
    """(characters, bytes) of a text file's normalised text, read in blocks: the whole of a
    large corpus is never in memory. Any fault is reported by read_text_file's words (it
    reads the faulty file again, whole). on_block(bytes) is told each block's file bytes."""
    characters = text_bytes = 0
    decoder = codecs.getincrementaldecoder("utf-8")()
    has_text, first, cr = False, True, False
    try:
        with open_regular(path) as handle:
            if os.fstat(handle.fileno()).st_size > TEXT_LIMIT:
                raise ValueError
            read = 0
            while True:
                block = handle.read(TEXT_BLOCK)
                read += len(block)
                if read > TEXT_LIMIT:
                    raise ValueError
                if on_block is not None and block:
                    on_block(len(block))
                text = decoder.decode(block, final=not block)
                if first and text:
                    text, first = text[1:] if text[0] == "\ufeff" else text, False
                if cr:  # a CR that ended the previous block
                    text = "\r" + text
                cr = text.endswith("\r") and bool(block)
                if cr:
                    text = text[:-1]
                text = text.replace("\r\n", "\n").replace("\r", "\n")
                has_text = has_text or bool(text.strip())
                characters += len(text)
                text_bytes += len(text.encode("utf-8"))
                if not block:
                    break
    except (OSError, ValueError, CLIError):
        has_text = False
    if not has_text:
        text = read_text_file(path, what="text file to train on")  # raises with its words
        return len(text), len(text.encode("utf-8"))
    return characters, text_bytes


GLOB_MAGIC = re.compile(r"[*?[]")


def _utf8_name(path):
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        shown = path.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
        raise CLIError(f"{shown} is not a UTF-8 file name; rename it") from None
    return path


def _directory_files(directory):
    """The regular files under directory, recursively, in sorted order of their paths;
    hidden entries (names starting with a dot) and links to directories are left out."""
    found = []
    for root, dirs, names in os.walk(directory, onerror=_walk_error):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        for name in (n for n in names if not n.startswith(".")):
            path = os.path.join(root, name)
            try:
                if stat.S_ISREG(os.stat(path).st_mode):
                    found.append(_utf8_name(path))
            except OSError as error:
                raise CLIError(describe_os_error(path, error)) from None
    # Sorted name by name along the path (os.walk gives a directory's files before its
    # subdirectories' files).
    return sorted(found, key=lambda path: os.path.relpath(path, directory).split(os.sep))


def _walk_error(error):
    raise CLIError(describe_os_error(error.filename, error))


def expand_inputs(arguments):
    """The text files named by the command line's arguments, in order: a file as it is, a
    directory as the regular files under it (recursively, sorted), a pattern that names no
    file (holding *, ? or [) as the sorted paths it matches (** spans directories). Each
    entry is (path, named): files found in a directory or by a pattern may be empty, and are
    then left out."""
    result = []
    for argument in arguments:
        if argument == "":
            raise CLIError("'' is not a file name")
        if os.path.isdir(argument):
            files = _directory_files(argument)
            if not files:
                raise CLIError(f"{argument} is a directory that holds no files")
            result.extend((path, False) for path in files)
        elif not os.path.lexists(argument) and GLOB_MAGIC.search(argument):
            matches = sorted(glob.glob(argument, recursive=True))
            if not matches:
                raise CLIError(f"{argument}: no file matches this pattern")
            before = len(result)
            for match in matches:
                if os.path.isdir(match):
                    result.extend((path, False) for path in _directory_files(match))
                elif os.path.isfile(match):
                    result.append((_utf8_name(match), False))
            if len(result) == before:
                raise CLIError(f"{argument}: the pattern matches no regular file")
        else:
            result.append((argument, True))
    return result


def read_corpus(paths, progress=None, characters=None):
    """Checks every file (its messages name the fault) and measures the text, a block at a
    time. paths may name directories and patterns too (expand_inputs); the corpus lists
    the files they stand for. With progress, a status line follows the reading.

    A caller that knows the text's character count (a run's config.json, whose fingerprint
    it compares next) passes it: the files are then only fingerprinted, one pass instead of
    two, and text_bytes is their size on disk."""
    if any(p == "" for p in paths or ()):
        raise CLIError("'' is not a file name")
    inputs = expand_inputs(paths or [])
    if paths:
        label = ", ".join(paths) if len(paths) <= 3 else f"{len(paths)} files"
    else:
        inputs = [(bundled_corpus_path(), True)]
        label = "the bundled KJV corpus"
    sum_characters = text_bytes = 0
    files = []
    on_block = None
    if progress is not None:
        total = 0
        for path, _ in inputs:
            try:
                total += os.path.getsize(path)
            except OSError:
                pass  # the reading below names the fault
        meter, done = Throughput(progress, f"reading {label}", total), 0

        def on_block(size):
            nonlocal done
            done += size
            meter.update(done)
    if characters is not None:
        for path, _ in inputs:
            if not os.path.isfile(path):
                _measure_text_file(path)  # raises with the words of the fault
            files.append(os.path.abspath(path))
            text_bytes += os.path.getsize(path)
        inputs = []
    for path, named in inputs:
        try:
            counts = _measure_text_file(path, on_block)
        except CLIError as error:
            if not named and str(error) == f"{path} is empty":
                continue  # an empty file found in a directory (an empty __init__.py, say)
            raise
        sum_characters += counts[0]
        text_bytes += counts[1]
        files.append(os.path.abspath(path))
    if not files:
        raise CLIError(f"{label} holds no text: every file found is empty")
    if characters is None:
        characters = sum_characters
    if len(files) != len(paths or [None]) and paths:
        label += f" ({len(files)} files)"
    if not paths:
        files = []
    try:
        fingerprint = native.corpus_fingerprint(files or [bundled_corpus_path()])
    except (ValueError, RuntimeError, OSError) as error:
        raise CLIError(f"cannot read {label} ({error})") from None
    return Corpus(label, files, [], fingerprint, characters, text_bytes)


# --------------------------------------------------------------------------- tokenizer

@dataclass
class TextFiles:
    """A tokenizer sample that is the whole corpus: the engine trains on the files' lines
    as it streams them, so the text is never held as a list of lines."""
    paths: list
    characters: int


def tokenizer_sample(corpus, settings, progress=None):
    """The documents a tokenizer learns from: the whole text when it has at most
    --tokenizer-max-chars characters (as TextFiles); else documents drawn from all of it,
    fixed by --seed, about that many characters. The draw counts bytes, so the limit is
    scaled by the text's bytes per character (the two are equal for ASCII text)."""
    if corpus.characters <= settings.tokenizer_max_chars:
        return TextFiles(corpus.paths(), corpus.characters)
    target = -(-settings.tokenizer_max_chars * corpus.text_bytes // corpus.characters)
    if progress is not None:
        progress.status(f"drawing about {format_count(settings.tokenizer_max_chars)} characters "
                        f"of lines from {_format_bytes(corpus.text_bytes)} of text for the "
                        "tokenizer", urgent=True)
    try:
        return native.sample_corpus(corpus.paths(), target, settings.seed)
    except (ValueError, RuntimeError, OSError) as error:
        raise CLIError(f"cannot read {corpus.label} ({error})") from None


def _tokenizer_progress(progress, counting_unit="lines"):
    """The tokenizer's progress(phase, done, total) as status lines: the merges, and the
    counting of the text when it lasts long enough to report between its start and end
    (in lines, or in bytes when counting_unit is None)."""
    meters = {}

    def report(phase, done, total):
        meter = meters.get(phase)
        if meter is None:  # the phase's start
            label, unit = (("tokenizer: counting", counting_unit) if phase == "counting"
                           else ("tokenizer: merging", "merges"))
            meters[phase] = Throughput(progress, label, total, unit=unit)
        elif phase != "counting" or done < total:
            meter.update(done)
    return report


def _vocabulary_too_small(vocab_size, distinct):
    return CLIError(f"--vocab-size {vocab_size} is too small: the text has "
                    f"{distinct} distinct characters, which with the 4 special tokens "
                    f"need at least {distinct + 4}")


def train_tokenizer(sample, settings, out_dir, progress):
    """Trains the run's tokenizer on a list of documents or on TextFiles (streamed)."""
    streamed = isinstance(sample, TextFiles)
    if streamed:
        characters = sample.characters
    else:
        characters = sum(len(document) for document in sample)
        distinct = len(set("".join(sample)))
        if settings.vocab_size < distinct + 4:
            raise _vocabulary_too_small(settings.vocab_size, distinct)
    progress.log(f"training a BPE tokenizer (vocabulary up to {settings.vocab_size} tokens) "
                 f"on {format_count(characters)} characters")
    started = time.monotonic()
    config = native.BPETokenizerConfig()
    config.vocab_size = settings.vocab_size
    config.min_frequency = settings.min_frequency
    tokenizer = native.BPETokenizer(config)
    try:
        if streamed:
            tokenizer.train_files(sample.paths, _tokenizer_progress(progress, counting_unit=None))
        else:
            tokenizer.train_documents(sample, _tokenizer_progress(progress))
        with working_directory(out_dir):
            tokenizer.save(TOKENIZER_FILE)
    except (ValueError, RuntimeError, OSError) as error:
        if streamed and str(error) == "BPETokenizer::train: base vocabulary already exceeds vocab_size":
            # A failed training keeps the characters it found (after the 4 specials).
            raise _vocabulary_too_small(settings.vocab_size, tokenizer.vocab_size() - 4) from None
        raise CLIError(f"tokenizer training failed ({error})") from None
    tokenizer = load_run_tokenizer(out_dir)
    seconds = time.monotonic() - started
    rate = f", {format_count(characters / seconds)} characters/s" if seconds >= 1 else ""
    progress.log(f"tokenizer: {tokenizer.vocab_size()} tokens, {tokenizer.merge_count()} merges "
                 f"({format_duration(seconds)}{rate})")
    return tokenizer


def adopt_tokenizer(path, out_dir, progress):
    """Loads a tokenizer given by the user and stores a copy in the output directory."""
    try:
        tokenizer = native.BPETokenizer.load(path)
    except (ValueError, RuntimeError, IndexError) as error:
        raise CLIError(f"cannot load the tokenizer {path} ({error})") from None
    with working_directory(out_dir):
        try:
            tokenizer.save(TOKENIZER_FILE)
        except RuntimeError as error:
            raise CLIError(f"cannot write the tokenizer into {out_dir} ({error})") from None
    progress.log(f"tokenizer {path}: {tokenizer.vocab_size()} tokens, "
                 f"{tokenizer.merge_count()} merges")
    return tokenizer


def load_run_tokenizer(out_dir):
    path = os.path.join(out_dir, TOKENIZER_FILE)
    if not os.path.isfile(path):
        raise CLIError(f"{path}: no such file (tokenizer)")
    try:
        # The vocabulary by its path too: the file records it by a relative name, which a
        # load by the tokenizer's path alone looks up in the current directory first.
        return native.BPETokenizer.load(path, path + ".vocab")
    except (ValueError, RuntimeError, IndexError) as error:
        raise CLIError(f"cannot load the tokenizer of {out_dir} ({error})") from None


def pad_token_id(tokenizer):
    return tokenizer.vocabulary().index("<PAD>")


def cut_sequences(stream, seq_len):
    """Pieces of seq_len + 1 tokens, each starting where the previous one's inputs end, so
    every token after the first is a prediction target exactly once. The tail becomes a
    shorter piece when it holds at least two tokens."""
    return [stream[start:start + seq_len + 1]
            for start in range(0, max(len(stream) - 1, 0), seq_len)
            if len(stream) - start >= 2]


def _validation_indices(count, val_fraction, seed):
    val_count = 0
    if val_fraction > 0:
        val_count = max(1, int(round(count * val_fraction)))
    if count - val_count < 1:
        raise CLIError(f"the text gives only {count} sequence(s) of the chosen --seq-len; "
                       "use more text, a smaller --seq-len or --val-fraction 0")
    # random.Random(seed).shuffle(list(range(count))), drawn by the engine: epoch_order with
    # seed 0 seeds its generator with seed * 1000003 + epoch = the epoch argument.
    order = native.epoch_order(count, 0, seed)
    return set(order[:val_count])


def split_sequences(sequences, val_fraction, seed):
    """A fixed random choice of validation sequences (same seed, same split)."""
    val_indices = _validation_indices(len(sequences), val_fraction, seed)
    train = [s for i, s in enumerate(sequences) if i not in val_indices]
    val = [s for i, s in enumerate(sequences) if i in val_indices]
    return train, val


class Pieces(list):
    """Indices of the pieces (cut as cut_sequences cuts) of a token cache's stream that a
    dataset holds. A list, so len() and truth read as with lists of sequences; the ids
    stay in the mapped cache."""

    def __init__(self, indices, tokens, seq_len):
        super().__init__(indices)
        self.tokens = tokens
        self.seq_len = seq_len


def split_pieces(tokens, seq_len, val_fraction, seed):
    """split_sequences over the pieces of a token cache, by index."""
    count = native.causal_lm_piece_count(len(tokens), seq_len)
    val_indices = _validation_indices(count, val_fraction, seed)
    train = Pieces((i for i in range(count) if i not in val_indices), tokens, seq_len)
    val = Pieces(sorted(val_indices), tokens, seq_len)
    return train, val


# ------------------------------------------------------------------------- run state

@dataclass
class RunState:
    epoch: int = 0                 # last finished epoch
    global_step: int = 0
    checkpoint: str = ""           # file name inside the run directory; "" before the first
    position: int = 0              # sequences of epoch + 1 trained at the checkpoint
    epoch_loss_sum: float = 0.0    # token-weighted loss and tokens of those sequences
    epoch_tokens: int = 0
    epoch_seconds: float = 0.0
    best_val_loss: Optional[float] = None  # None: no validation yet, or no validation set
    best_epoch: int = 0
    best_step: int = 0
    bad_epochs: int = 0
    stop_reason: str = ""
    files: dict = field(default_factory=dict)    # name -> {"bytes", "sha256"}
    pending: dict = field(default_factory=dict)  # a file being replaced: its next record

    @classmethod
    def from_dict(cls, data, path):
        kinds = {name: _whole(0, MAX_COUNTER) for name in
                ("epoch", "global_step", "position", "epoch_tokens", "best_epoch", "best_step",
                 "bad_epochs")}
        kinds.update(epoch_loss_sum=_real(0.0), epoch_seconds=_real(0.0),
                    best_val_loss=_real(0.0, optional=True))
        texts = {"checkpoint": str, "stop_reason": str, "files": dict, "pending": dict}
        defaults = {f.name: getattr(cls(), f.name) for f in fields(cls)}
        if not isinstance(data, dict):
            raise CLIError(f"{path} is damaged: not a record")
        unknown = sorted(set(data) - set(defaults))
        if unknown:
            raise CLIError(f"{path} is damaged: unknown field {unknown[0]!r}")
        values = {**defaults, **data}
        for name, kind in kinds.items():
            problem = field_problem(values[name], kind)
            if problem:
                raise CLIError(f"{path} is damaged: {name} = {values[name]!r:.40} {problem}")
        for name, kind in texts.items():
            if not isinstance(values[name], kind):
                raise CLIError(f"{path} is damaged: {name} is not a "
                               f"{'text' if kind is str else 'record'}")
        if os.path.basename(values["checkpoint"]) != values["checkpoint"] or (
                values["checkpoint"] and not _is_checkpoint_name(values["checkpoint"])):
            raise CLIError(f"{path} is damaged: checkpoint = {values['checkpoint']!r:.60} is "
                           "not the name of a checkpoint of the run")
        for table in ("files", "pending"):
            for name, entry in values[table].items():
                if not (isinstance(entry, dict) and set(entry) == {"bytes", "sha256"}
                        and field_problem(entry["bytes"], _whole(0, MAX_COUNTER)) is None
                        and isinstance(entry["sha256"], str)):
                    raise CLIError(f"{path} is damaged: {table}[{name!r:.60}] is not a "
                                   "record of bytes and sha256")
        return cls(**values)

    def records(self, name):
        return [self.files.get(name), self.pending.get(name)]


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
    world: object = None  # the MPI world of a run on several processes
    tokens: object = None  # the TokenCache the datasets' pieces are cut from
    # (loss, epoch, step) of the best validation so far, which state.json takes over with
    # the next checkpoint (Note [one commit point])
    best: Optional[tuple] = None
    # seconds of training before this session (finished epochs and the one under way)
    seconds_before: float = 0.0

    def path(self, name):
        return os.path.join(self.out_dir, name)

    def total_steps(self):
        return self.settings.epochs * steps_per_epoch(len(self.train), self.settings)

    def tokens_per_epoch(self):
        """Target tokens of one pass over the training pieces: seq_len for each, but fewer
        for the stream's last piece when it is shorter."""
        seq_len = self.settings.seq_len
        total = len(self.train) * seq_len
        if isinstance(self.train, Pieces) and self.train:
            count = native.causal_lm_piece_count(len(self.tokens), seq_len)
            if self.train[-1] == count - 1:
                total -= seq_len - (len(self.tokens) - (count - 1) * seq_len - 1)
        return total


def perplexity(loss):
    if loss is None or not math.isfinite(loss):
        return None
    return math.inf if loss > 88 else math.exp(loss)


def _config_dict(settings, corpus, shape=None, train=(), val=()):
    return {
        "format": RUN_FORMAT,
        "format_version": RUN_FORMAT_VERSION,
        "zazeduru_version": native.__version__,
        # None until the tokenizer is made: an interrupted start leaves a directory that
        # 'train' recognises as its own and starts over in
        "model": asdict(shape) if shape else None,
        "settings": asdict(settings),
        "tokenizer": TOKENIZER_FILE,
        "data": {
            "files": corpus.files,
            "bundled_corpus": not corpus.files,
            "characters": corpus.characters,
            "sha256": corpus.fingerprint,
            "train_sequences": len(train),
            "val_sequences": len(val),
        },
    }


def _check_directory(out_dir):
    if out_dir == "":
        raise CLIError("'' is not a directory name")
    if not os.path.isdir(out_dir):
        if os.path.exists(out_dir):
            raise CLIError(f"{out_dir} is not a directory")
        raise CLIError(f"{out_dir}: no such directory")


def read_run_config(out_dir):
    path = os.path.join(out_dir, CONFIG_FILE)
    _check_directory(out_dir)
    if not os.path.exists(path):
        raise CLIError(f"{out_dir} is not a training output directory ({CONFIG_FILE} missing)")
    config = read_json(path, "run configuration")
    if config.get("format") != RUN_FORMAT:
        raise CLIError(f"{path} is not a zazeduru run configuration")
    if config.get("format_version") != RUN_FORMAT_VERSION:
        raise CLIError(f"{path} has format version {config.get('format_version')!r}; "
                       f"this zazeduru reads version {RUN_FORMAT_VERSION}")
    if config.get("model", {}) is None:
        raise CLIError(f"{out_dir} holds no model yet: its run was stopped before training "
                       "began (start it again with train)")
    model = _checked_record(path, "model", config.get("model"), MODEL_FIELDS, LEGACY_MODEL)
    stored = config.get("settings")
    if isinstance(stored, dict):
        # A configuration written before a setting existed lacks it (LEGACY_SETTINGS);
        # every other setting must be there.
        defaults = {k: v for k, v in LEGACY_SETTINGS.items() if k not in stored}
        stored = {**defaults, **stored}
    stored = _checked_record(path, "settings", stored, SETTING_FIELDS)
    shape = ModelShape(**model)
    settings = TrainSettings(**stored)
    data = config.get("data")
    if not isinstance(data, dict):
        raise CLIError(f"{path} is damaged: data is not a record")
    files, fingerprint = data.get("files"), data.get("sha256")
    if settings.lr_min is None:
        settings.lr_min = settings.learning_rate
    if not (isinstance(files, list) and all(isinstance(f, str) and f for f in files)
            and isinstance(fingerprint, str)):
        raise CLIError(f"{path} is damaged: data.files or data.sha256")
    return config, shape, settings


def read_run_state(out_dir, required=True):
    """The run's state.json; None when it is missing and not required."""
    path = os.path.join(out_dir, STATE_FILE)
    if not os.path.exists(path):
        if required:
            raise CLIError(f"{out_dir} holds no checkpoint to resume from (the run was stopped "
                           "before its first one); start it again with train")
        return None
    return RunState.from_dict(read_json(path, "run state"), path)


def verify_weights(out_dir, state):
    if state is not None:
        verify_file(os.path.join(out_dir, WEIGHTS_FILE), state.records(WEIGHTS_FILE))


def _settle_pending(out_dir, state):
    """Resolves the records of files an interruption caught being replaced (already
    verified): each is now the version on disk, and a first version that never took its
    name leaves no record."""
    for name in state.pending:
        path = os.path.join(out_dir, name)
        if os.path.lexists(path):
            state.files[name] = file_record(path)
    state.pending = {}


# ------------------------------------------------------------------------ setting up

def _build_training_objects(run, fresh):
    settings = run.settings
    run.model = run.shape.build()
    if fresh and run.model.architecture().has_defined_structure():
        # The variants keep their own N(0, 0.02) initialisation.
        widen_token_embedding(run.model)
    try:
        if settings.optimizer == "sgd":
            run.optimizer = native.SGD(settings.learning_rate, settings.momentum,
                                       settings.weight_decay)
        elif settings.optimizer == "adamw":
            # Decoupled decay on the matrices (embedding tables included) only: biases and
            # norm scales do not decay.
            run.optimizer = native.AdamW(settings.learning_rate, 0.9, 0.999, 1e-8,
                                         settings.weight_decay)
            run.optimizer.add_parameters_decaying_matrices(run.model.parameters())
        else:
            run.optimizer = native.Adam(settings.learning_rate, 0.9, 0.999, 1e-8,
                                        settings.weight_decay)
        config = native.TrainerConfig()
        config.epochs = settings.epochs
        config.batch_size = settings.batch_size
        config.gradient_accumulation_steps = accumulation(settings)
        config.max_grad_norm = settings.clip
        config.ignore_index = IGNORE_INDEX
        config.backward_mode = BACKWARD_MODES[settings.backward]
        config.precision = native.precision()  # the command line's --precision
        # The native loop shuffles, schedules, validates, checkpoints and stops; this
        # module keeps the files and the display (see _RunEvents).
        config.shuffle = True
        config.shuffle_seed = settings.seed
        if settings.schedule != "constant":
            config.schedule = native.LearningRateSchedule.WarmupCosine
            config.peak_learning_rate = settings.learning_rate
            config.min_learning_rate = (settings.lr_min if settings.lr_min is not None
                                        else settings.learning_rate)
            config.warmup_steps = settings.warmup_steps or 0
        config.eval_every = settings.eval_every
        config.eval_batches = settings.eval_batches
        config.eval_sample_at_epoch_end = settings.eval_sample_at_epoch_end
        config.checkpoint_every = settings.save_every
        config.checkpoint_each_epoch = True
        config.early_stopping = settings.patience > 0
        config.early_stopping_patience = max(1, settings.patience)
        run.trainer = native.Trainer(run.model, run.optimizer, config)
    except (ValueError, RuntimeError) as error:
        raise CLIError(f"invalid training settings ({error})") from None


def open_token_cache(run, progress):
    """The run's token cache: the one in its directory when it was made by this tokenizer
    from this text, else one encoded now (over the engine's threads, block by block)."""
    path = run.path(TOKENS_FILE)
    started = time.monotonic()
    if not os.path.exists(path):
        progress.log(f"encoding {_format_bytes(run.corpus.text_bytes)} of text into {TOKENS_FILE}")
    phases = {True: Throughput(progress, f"encoding into {TOKENS_FILE}", run.corpus.text_bytes),
              False: Throughput(progress, f"checking {TOKENS_FILE} against the text",
                                run.corpus.text_bytes)}
    try:
        tokens, rebuilt = native.open_or_build_token_cache(
            run.tokenizer, run.corpus.paths(), path,
            lambda encoding, done: phases[encoding].update(done), run.corpus.fingerprint)
    except (ValueError, RuntimeError, OSError) as error:
        raise CLIError(f"cannot encode the text into {path} ({error})") from None
    if tokens.text_fingerprint != run.corpus.fingerprint:
        # The files changed between reading and encoding them.
        raise CLIError("the training text changed while it was being read; try again")
    seconds = time.monotonic() - started
    if rebuilt:
        rate = run.corpus.text_bytes / seconds if seconds > 0 else 0.0
        progress.log(f"encoded {_format_bytes(run.corpus.text_bytes)} of text into "
                     f"{format_count(len(tokens))} tokens ({format_duration(seconds)}, "
                     f"{_format_bytes(rate)}/s)")
    else:
        progress.log(f"reusing {TOKENS_FILE}: {format_count(len(tokens))} tokens of this text "
                     "and tokenizer")
    return tokens


def _prepare_data(run, progress):
    run.tokens = open_token_cache(run, progress)
    run.train, run.val = split_pieces(run.tokens, run.settings.seq_len,
                                      run.settings.val_fraction, run.settings.seed)
    validation = f", {len(run.val)} for validation" if run.val else ", no validation"
    progress.log(f"{len(run.train)} training sequences of up to {run.settings.seq_len + 1} "
                 f"tokens{validation}")


def data_memory_bytes(run):
    """(mapped, held): the token cache's bytes, which are mapped (pages read as batches need
    them, shared by every process on the machine, and dropped again under memory
    pressure), and the piece indices the datasets hold."""
    if run.tokens is None:
        return 0, 0
    return len(run.tokens) * run.tokens.id_width, 8 * (len(run.train) + len(run.val))


def model_architecture(shape):
    """The engine's description of the model of a ModelShape, without building it."""
    return shape.architecture()


def parameter_count(shape):
    """The model's parameter count, known before it is built (building a large one takes a
    while)."""
    return model_architecture(shape).parameter_count()



def _variant_summary(shape):
    """The structure's choices that differ from the defined model, for the log line."""
    parts = []
    if shape.norm_placement != "post":
        parts.append(f"{shape.norm_placement}-norm")
    if shape.norm != "layer":
        parts.append(f"{shape.norm} norm")
    if shape.positions != "sinusoidal":
        parts.append(f"{shape.positions} positions")
    if shape.feed_forward != "gelu":
        parts.append(shape.feed_forward)
    if shape.tie_embeddings:
        parts.append("tied embeddings")
    if shape.dropout or shape.attention_dropout:
        parts.append(f"dropout {shape.dropout:g}/{shape.attention_dropout:g}")
    return "; " + ", ".join(parts) if parts else ""


def _build_model(run, fresh, progress):
    shape = run.shape
    architecture = model_architecture(shape)
    count = architecture.parameter_count()
    # weights and gradients, and two Adam moments or one SGD momentum buffer
    memory = architecture.training_memory_bytes(1 if run.settings.optimizer == "sgd" else 2)
    mapped, held = data_memory_bytes(run)
    progress.log(f"model: {format_count(count)} parameters (vocabulary {shape.vocab_size}, "
                 f"width {shape.embed_dim}, {shape.num_layers} layers of {shape.num_heads} "
                 f"heads, feed-forward {shape.hidden_dim}, context {shape.max_seq_len}"
                 f"{_variant_summary(shape)}); "
                 f"about {_format_bytes(memory + held)} with gradients, optimiser "
                 f"state and data, plus {_format_bytes(mapped)} of tokens mapped from "
                 f"{TOKENS_FILE} (read from disk as batches need them)")
    started = time.monotonic()
    if count > 20_000_000:
        progress.log("building the model ...")
    _build_training_objects(run, fresh)
    if count > 20_000_000:
        progress.log(f"model built ({format_duration(time.monotonic() - started)})")


# Files a run writes, by exact name; 'train' removes only these when it starts over in a
# directory, and a checkpoint save removes only older checkpoints of this pattern.
RUN_FILES = (CONFIG_FILE, STATE_FILE, METRICS_FILE, STEPS_FILE, STDIN_FILE, WEIGHTS_FILE,
             TOKENIZER_FILE,
             TOKENIZER_FILE + ".vocab", TOKENS_FILE, plot.PLOT_FILE)
CHECKPOINT_PATTERN = re.compile(r"checkpoint-\d{4,}(-step-\d{7,})?\.kvrcp\Z")
_RUN_NAME = (r"(?:" + "|".join(re.escape(n) for n in RUN_FILES)
             + r"|checkpoint-\d{4,}(?:-step-\d{7,})?\.kvrcp)")
# Temporary files (Note [temporary names] in _files.py): the command line's own
# ".NAME.zazeduru-tmp-PID", the engine's "TARGET.tmp-save" beside either, and the probe
# of a writable directory.
# Earlier versions of the command line named theirs ".NAME.tmp-PID" (NAME a run file, PID
# digits only); a resume removes those too.
TEMPORARY_PATTERN = re.compile(
    r"(?:\." + _RUN_NAME + r"(?:" + re.escape(TEMPORARY_MARKER) + r"|\.tmp-)(?P<pid>\d+)"
    r"(?:\.tmp-save)?"
    r"|" + _RUN_NAME + r"\.tmp-save"
    r"|\.zazeduru-write-test-(?P<probe>\d+))\Z")


def _is_checkpoint_name(name):
    return CHECKPOINT_PATTERN.match(name) is not None


def _is_run_file(name):
    return (name in RUN_FILES or _is_checkpoint_name(name)
            or TEMPORARY_PATTERN.match(name) is not None)


def _process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True  # it exists, under another user
    except (OverflowError, ValueError):
        return False
    return True


def _unlocked(path):
    """True when no save holds path, the engine's temporary file (its writer locks it from
    creation to rename)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError:
        return False
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return False
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return False
        return True
    finally:
        os.close(fd)


def remove_stale_temporaries(out_dir):
    """Removes the temporary files that killed processes of this run left in out_dir: names
    of the exact pattern whose writer is gone. Returns their names."""
    removed = []
    try:
        entries = os.listdir(out_dir)
    except OSError:
        return removed
    for name in sorted(entries):
        match = TEMPORARY_PATTERN.match(name)
        if match is None:
            continue
        pid = match.group("pid") or match.group("probe")
        path = os.path.join(out_dir, name)
        if pid is not None and int(pid) != os.getpid() and _process_alive(int(pid)):
            continue
        if name.endswith(".tmp-save") and not _unlocked(path):
            continue
        try:
            if stat.S_ISREG(os.lstat(path).st_mode):
                os.remove(path)
                removed.append(name)
        except OSError:
            pass
    return removed


def prepare_output_directory(out_dir, force, progress):
    """Makes out_dir ready for a new run: a new or empty directory is used as it is; one
    that holds a run of ours is cleared of that run's files when the run never reached a
    checkpoint, or when force is given; anything else is refused untouched."""
    if not os.path.lexists(out_dir):
        ensure_directory(out_dir)
        return
    if not os.path.isdir(out_dir):
        raise CLIError(f"{out_dir} exists and is not a directory")
    try:
        entries = os.listdir(out_dir)
    except OSError as error:
        raise CLIError(f"cannot read {out_dir}: {error.strerror or error}") from None
    if not entries:
        ensure_directory(out_dir)
        return
    config_path = os.path.join(out_dir, CONFIG_FILE)
    ours = False
    try:
        # Only a regular file of sane size is read: a FIFO here would block 'train'.
        ours = json.loads(read_limited(config_path, JSON_LIMIT, "run configuration")
                          .decode("utf-8")).get("format") == RUN_FORMAT
    except (OSError, CLIError, UnicodeDecodeError, ValueError, AttributeError,
            RecursionError):
        ours = False
    if not ours:
        raise CLIError(f"{out_dir} is not empty and holds no zazeduru run; train writes only "
                       "into a new or empty directory, or one of its own runs (choose another "
                       "--out)")
    state = None
    try:
        state = read_run_state(out_dir, required=False)
    except CLIError:
        if not force:
            raise CLIError(f"{out_dir} already holds a training run whose state.json is "
                           "damaged; start over in it with --force") from None
    resumable = state is not None and state.checkpoint
    if resumable and not force:
        where = (f"after epoch {state.epoch}" if not state.position
                 else f"at step {format_count(state.global_step)}")
        raise CLIError(f"{out_dir} already holds a training run (stopped {where}); continue "
                       "it with --resume, start it over with --force, or choose another --out")
    for name in entries:
        if _is_run_file(name):
            try:
                os.remove(os.path.join(out_dir, name))
            except OSError as error:
                raise CLIError(f"cannot remove {describe_os_error(os.path.join(out_dir, name), error)}") from None
    progress.log(f"starting over in {out_dir}: the earlier run there "
                 + ("is discarded (--force)" if resumable else "had saved no checkpoint"))
    ensure_directory(out_dir)


def spool_standard_input(out_dir, progress, source=None):
    """Copies standard input into out_dir/stdin.txt block by block (memory holds one block)
    and returns that file's path; at most TEXT_LIMIT bytes, like any text file."""
    source = source if source is not None else getattr(sys.stdin, "buffer", None)
    path = os.path.join(out_dir, STDIN_FILE)
    if source is None:
        raise CLIError("'-' names standard input, but there is none")
    started = time.monotonic()
    copied = 0

    def save(temporary):
        nonlocal copied
        with open(temporary, "wb") as out:
            while True:
                block = source.read(TEXT_BLOCK)
                if not block:
                    break
                copied += len(block)
                if copied > TEXT_LIMIT:
                    raise CLIError(f"standard input holds more than {_format_bytes(TEXT_LIMIT)} of "
                                   "text; save it in files and name them (or their directory)")
                out.write(block)
                seconds = time.monotonic() - started
                progress.status(f"{_format_bytes(copied)}  "
                                f"{_format_bytes(copied / seconds if seconds > 0 else 0)}/s",
                                label=f"reading standard input into {STDIN_FILE}")
    try:
        save_atomically(path, save)
    except OSError as error:
        raise CLIError(f"cannot keep standard input in {describe_os_error(path, error)}") from None
    progress.log(f"read {_format_bytes(copied)} from standard input into {path}")
    return path


def start_run(settings, paths, out_dir, progress, tokenizer_path=None, force=False):
    """A new run in out_dir: reads the text, makes the tokenizer and the data, writes
    config.json and returns the Run ready for train_epochs()."""
    check_settings(settings)
    paths = list(paths or [])
    if "-" in paths:
        if paths.count("-") > 1:
            raise CLIError("'-' (standard input) can be named once only")
        # The text is read again later (and by --resume): standard input is kept in the run.
        expand_inputs([p for p in paths if p != "-"])  # the other names fail before anything
        prepare_output_directory(out_dir, force, progress)
        paths[paths.index("-")] = spool_standard_input(out_dir, progress)
        corpus = read_corpus(paths, progress)
    else:
        corpus = read_corpus(paths, progress)
        prepare_output_directory(out_dir, force, progress)
    write_json(os.path.join(out_dir, CONFIG_FILE), _config_dict(settings, corpus))
    progress.log(f"reading {corpus.label}: {format_count(corpus.characters)} characters")
    if tokenizer_path:
        tokenizer = adopt_tokenizer(tokenizer_path, out_dir, progress)
    else:
        tokenizer = train_tokenizer(tokenizer_sample(corpus, settings, progress), settings,
                                    out_dir, progress)
    shape = ModelShape(tokenizer.vocab_size(), settings.seq_len, settings.embed_dim,
                       settings.num_heads, settings.hidden_dim, settings.num_layers,
                       settings.use_bias, dropout_seed=settings.seed, **settings.variant())
    run = Run(out_dir, settings, shape, corpus, tokenizer, [], [], pad_token_id(tokenizer))
    _prepare_data(run, progress)
    resolve_schedule(settings, len(run.train))
    _build_model(run, fresh=True, progress=progress)
    write_json(run.path(CONFIG_FILE), _config_dict(settings, corpus, shape, run.train, run.val))
    return run


def resume_run(out_dir, overrides, progress):
    """The run stored in out_dir, with the model and optimiser restored from its newest
    checkpoint; overrides may change the settings in RESUMABLE_SETTINGS."""
    config, shape, settings = read_run_config(out_dir)
    state = read_run_state(out_dir)
    if not state.checkpoint:
        raise CLIError(f"{out_dir} holds no checkpoint to resume from (the run was stopped "
                       "before its first one); start it again with train")
    checkpoint = os.path.join(out_dir, state.checkpoint)
    verify_file(checkpoint, state.records(state.checkpoint))
    weights = os.path.join(out_dir, WEIGHTS_FILE)
    if state.files.get(WEIGHTS_FILE) or os.path.lexists(weights):
        verify_weights(out_dir, state)
    _settle_pending(out_dir, state)
    for name, value in overrides.items():
        setattr(settings, name, value)
    check_settings(settings)
    # Refused here, before anything in the directory changes (config.json is rewritten
    # below with the new settings).
    processes = _distributed.launched_size()
    if settings.processes != processes:
        plural = "es" if settings.processes != 1 else ""
        if processes == 1:
            raise CLIError(f"this run trains on {settings.processes} process{plural}; resume "
                           f"it with mpirun -n {settings.processes}")
        raise CLIError(f"this run trains on {settings.processes} process{plural}; resume it "
                       f"with the same number (mpirun -n {settings.processes}), not "
                       f"{processes}")
    data = config["data"]
    known = data.get("characters")
    known = known if type(known) is int and known >= 0 else None
    corpus = read_corpus(data["files"], progress, characters=known)
    if corpus.fingerprint != data["sha256"]:
        raise CLIError("the training text has changed since this run started; resuming "
                       "needs the same text (start a new run for new text)")
    where = (f"after epoch {state.epoch}" if not state.position
             else f"inside epoch {state.epoch + 1}")
    progress.log(f"resuming {out_dir} {where} (step {format_count(state.global_step)})")
    tokenizer = load_run_tokenizer(out_dir)
    if tokenizer.vocab_size() != shape.vocab_size:
        raise CLIError(f"the tokenizer of {out_dir} has {tokenizer.vocab_size()} tokens but the "
                       f"model was made for {shape.vocab_size}")
    run = Run(out_dir, settings, shape, corpus, tokenizer, [], [], pad_token_id(tokenizer),
              state)
    if state.best_val_loss is not None:
        run.best = (state.best_val_loss, state.best_epoch, state.best_step)
    _prepare_data(run, progress)
    if state.position >= len(run.train):
        raise CLIError(f"{os.path.join(out_dir, STATE_FILE)} is damaged: position "
                       f"{state.position} is beyond the {len(run.train)} training sequences")
    _build_model(run, fresh=False, progress=progress)
    try:
        run.trainer.load_checkpoint(checkpoint)
    except (ValueError, RuntimeError, IndexError) as error:
        raise CLIError(f"cannot resume from {checkpoint}: it does not fit the run ({error})") \
            from None
    if not run.trainer.run_state().present:
        # A checkpoint of a version whose loop ran in Python: its counters live in state.json.
        if state.position:
            raise CLIError(f"cannot resume from {checkpoint}: an older zazeduru stopped this run "
                           "inside an epoch; resume it with that version, or start over with "
                           "--force")
        best = state.best_val_loss if state.best_val_loss is not None else math.inf
        run.trainer.set_progress(state.epoch, best, state.bad_epochs)
    if run.trainer.global_step() != state.global_step:
        raise CLIError(f"cannot resume from {checkpoint}: it holds step "
                       f"{run.trainer.global_step()}, but {STATE_FILE} expects "
                       f"{state.global_step}")
    config["settings"] = asdict(settings)
    kept = _trim_metrics(run.path(METRICS_FILE), state.epoch)  # may still refuse the file
    _trim_steps(run.path(STEPS_FILE), state.global_step)
    run.seconds_before = _seconds_column(kept) + state.epoch_seconds
    remove_stale_temporaries(out_dir)
    _remove_other_checkpoints(out_dir, state.checkpoint)
    write_json(run.path(CONFIG_FILE), config)
    return run


# ------------------------------------------------------------------ several processes

def share_run(run, world, progress):
    """Hands the leader's run to the other ranks (see zazeduru._distributed): the model's
    sizes, the settings, where its token cache is and the model and optimiser state as a
    checkpoint; the tokenizer stays with the leader, which alone reads and writes text."""
    if run.settings.processes != world.size:
        raise CLIError(f"this run trains on {run.settings.processes} process"
                       f"{'es' if run.settings.processes != 1 else ''}; resume it with the same "
                       f"number (mpirun -n {run.settings.processes}), not {world.size}")
    # The workers map the leader's token cache (the ranks share a file system) and cut the
    # same pieces from it; only its name and fingerprints travel.
    tokens = {"path": os.path.abspath(run.path(TOKENS_FILE)), "size": len(run.tokens),
              "tokenizer": run.tokens.tokenizer_fingerprint,
              "text": run.tokens.text_fingerprint}
    payload = {"shape": asdict(run.shape), "settings": asdict(run.settings), "tokens": tokens,
               "pad_id": run.pad_id, "checkpoint": _distributed.checkpoint_bytes(run.trainer)}
    world.command("setup", payload)
    try:
        world.check_all()
    except _distributed.DistributedError as error:
        raise CLIError(f"the other processes could not join the run ({error})") from None
    run.world = world
    _distributed.attach(run.trainer, world)
    progress.log(f"training on {world.size} processes: each step takes {run.settings.grad_accum} "
                 f"batch{'es' if run.settings.grad_accum != 1 else ''} of {run.settings.batch_size} "
                 "sequences from each")


def serve_run(world):
    """A worker rank's whole part in 'train': set up from the leader's run, then follow its
    native loop (the leader's decisions to validate, stop or checkpoint reach it through
    the exchange). Returns the exit status the leader sends at the end."""
    run = None

    def setup(payload):
        nonlocal run
        error = None
        try:
            settings = TrainSettings(**payload["settings"])
            shape = ModelShape(**payload["shape"])
            expected = payload["tokens"]
            tokens = native.TokenCache.open(expected["path"])
            found = {"path": expected["path"], "size": len(tokens),
                     "tokenizer": tokens.tokenizer_fingerprint, "text": tokens.text_fingerprint}
            if found != expected:
                raise RuntimeError(f"{expected['path']} is not the token cache of the leader")
            train, _ = split_pieces(tokens, settings.seq_len, settings.val_fraction, settings.seed)
            run = Run(None, settings, shape, None, None, train, [], payload["pad_id"],
                      tokens=tokens)
            _build_training_objects(run, fresh=False)
            _distributed.load_checkpoint_bytes(run.trainer, payload["checkpoint"])
            _distributed.attach(run.trainer, world)
        except Exception as caught:  # reported to the leader
            error = f"{type(caught).__name__}: {caught}"
        world.check_all(error)

    def train(payload):
        try:
            run.trainer.fit(_dataset(run.train, run.pad_id))
        except (RuntimeError, ValueError) as error:
            # Failures inside the loop reach every rank at the same step.
            raise _distributed.DistributedError(str(error)) from None

    return _distributed.serve(world, {"setup": setup, "train": train})


# ---------------------------------------------------------------------- the step loop

class Interrupted(Exception):
    """Training stopped at a user's request, after saving a checkpoint."""


class StopRequest:
    """Set (by a signal handler) to stop at the next step boundary."""

    def __init__(self):
        self.requested = False


def _dataset(sequences, pad_id):
    if isinstance(sequences, Pieces):
        return native.CausalLMDataset.from_token_cache(sequences.tokens, sequences.seq_len,
                                                       sequences, pad_id, IGNORE_INDEX)
    dataset = native.CausalLMDataset(pad_id, IGNORE_INDEX)
    for sequence in sequences:
        dataset.add_sequence(sequence)
    return dataset


def _format_loss(loss):
    if loss is None:
        return "-"
    ppl = perplexity(loss)
    ppl_text = "inf" if ppl is None or math.isinf(ppl) else f"{ppl:.1f}"
    return f"{loss:.3f} (ppl {ppl_text})"


def _append_row(path, columns, row):
    new = not os.path.lexists(path)
    with open_for_append(path) as handle:
        writer = csv.writer(handle)
        if new:
            writer.writerow(columns)
        writer.writerow(["" if row[c] is None else row[c] for c in columns])


def _append_metrics(path, row):
    _append_row(path, METRICS_COLUMNS, row)
    commit_step(f"row of epoch {row['epoch']} in {METRICS_FILE}")


def _trim_metrics(path, last_epoch):
    """Drops rows of epochs after last_epoch (written before an interruption that came
    before the run state was updated), so a resumed run does not list an epoch twice, and
    a row an interruption cut short. Returns the rows kept (header first)."""
    return _trim_rows(path, last_epoch)


def _trim_steps(path, last_step):
    """The same for steps.csv: rows of steps after the checkpoint resumed from are written
    again by the replay."""
    return _trim_rows(path, last_step)


def _trim_rows(path, last):
    """Keeps the header and the complete rows whose first column is at most last."""
    if not os.path.lexists(path):
        return []
    if not stat.S_ISREG(os.lstat(path).st_mode):
        # The run appends to it later: a link would have it write outside the run.
        raise CLIError(f"{path} is not a regular file (a link or special file); the run "
                       "writes only its own files")
    try:
        text = read_limited(path, METRICS_LIMIT, "metrics table").decode("utf-8")
    except (OSError, UnicodeDecodeError) as error:
        raise CLIError(f"{path}: cannot be read ({error})") from None
    try:
        rows = list(csv.reader(io.StringIO(text, newline="")))
    except csv.Error as error:
        raise CLIError(f"{path}: cannot be read ({error})") from None
    if not rows:
        return []
    kept = [rows[0]] + [r for r in rows[1:] if len(r) == len(rows[0])
                        and r[0].isdigit() and int(r[0]) <= last]
    if len(kept) != len(rows):
        buffer = io.StringIO()
        csv.writer(buffer).writerows(kept)

        def save(temporary):
            with open(temporary, "w", newline="", encoding="utf-8") as out:
                out.write(buffer.getvalue())
        save_atomically(path, save)
    return kept


def _seconds_column(rows):
    """The sum of a kept metrics table's seconds column (0 for what it cannot read)."""
    if not rows or "seconds" not in rows[0]:
        return 0.0
    column = rows[0].index("seconds")
    total = 0.0
    for row in rows[1:]:
        try:
            value = float(row[column])
        except ValueError:
            continue
        total += value if math.isfinite(value) and value > 0 else 0.0
    return total


def _round(value, digits=6):
    if value is None:
        return None
    if math.isinf(value):
        return "inf"
    return float(f"{value:.{digits}g}")


# Note [one commit point]
# state.json names the checkpoint a resume starts from, and everything else it holds
# (epoch, position, best loss, bad epochs, stop reason) is the run as that checkpoint left
# it: run.state changes only when a checkpoint is committed (_save_checkpoint), never in
# between. What the loop writes after that commit point is redone the same way by the
# replay from it: metrics rows of later epochs are trimmed on resume and appended again,
# and model.kvrw of a newer best is written again with the same bytes. Between commits
# state.json is rewritten only to list the record of a file about to be replaced
# ("pending"), so whatever instant a process dies, each file on disk matches a record.

def _write_state(run):
    write_json(run.path(STATE_FILE), asdict(run.state))


def _save_weights(run):
    """Replaces model.kvrw. The new file's record is in state.json before the file takes
    its name, so an interruption at any moment leaves a file that matches a record."""
    state = run.state
    path = run.path(WEIGHTS_FILE)

    def save(temporary):
        try:
            run.model.save_weights(temporary)
        except RuntimeError as error:
            raise CLIError(f"cannot write {path} ({error})") from None
        state.pending[WEIGHTS_FILE] = file_record(temporary)
        _write_state(run)
    save_atomically(path, save)
    state.files[WEIGHTS_FILE] = state.pending.pop(WEIGHTS_FILE)


def _save_checkpoint(run, name):
    """Writes the checkpoint under a new name, points state.json at it together with the
    run's progress as the checkpoint holds it (the commit point, Note [one commit point]),
    then removes the older ones (also any a crash left behind). A checkpoint rewritten
    under its own name has its new record listed first, as model.kvrw has."""
    state = run.state

    def save(temporary):
        run.trainer.save_checkpoint(temporary)
        if name == state.checkpoint:
            state.pending[name] = file_record(temporary)
            _write_state(run)
    try:
        save_atomically(run.path(name), save)
    except RuntimeError as error:
        raise CLIError(f"cannot write the checkpoint {run.path(name)} ({error})") from None
    previous = state.checkpoint
    state.checkpoint = name
    state.global_step = run.trainer.global_step()
    if run.best is not None:
        state.best_val_loss, state.best_epoch, state.best_step = run.best
    state.bad_epochs = run.trainer.bad_epochs()
    state.files = {k: v for k, v in state.files.items() if k != previous}
    state.pending.pop(name, None)
    state.files[name] = file_record(run.path(name))
    _write_state(run)
    _remove_other_checkpoints(run.out_dir, name)


def _remove_other_checkpoints(out_dir, name):
    """Removes the checkpoints state.json no longer names (an interruption right after its
    commit can leave the previous one)."""
    for entry in os.listdir(out_dir):
        if entry != name and _is_checkpoint_name(entry):
            try:
                os.remove(os.path.join(out_dir, entry))
            except OSError:
                pass


def _record_best(run, loss, epoch, step):
    """The native loop found a new best validation loss: keep its weights (state.json
    takes the loss over with the next checkpoint)."""
    run.best = (loss, epoch, step)
    _save_weights(run)


class _RunEvents(native.TrainerCallback):
    """The command line's side of the native training loop, which decides every step,
    validation, checkpoint and stop: this writes the files those events call for (weights
    of a new best, metrics rows, checkpoints with state.json) and shows the progress."""

    def __init__(self, run, progress, stop, deadline=None):
        super().__init__()
        self.run, self.progress, self.stop = run, progress, stop
        self.total_batches = -(-len(run.train) // run.settings.batch_size)
        self.started = time.monotonic()
        self.start_batches = 0
        self.first = True
        # The time left covers the whole planned run, at the pace of this session so far
        # (validations and checkpoints included), and ends at the time limit at the latest.
        self.deadline = deadline
        self.session_started = time.monotonic()
        self.session_first_batch = 0
        self.tokens_per_epoch = run.tokens_per_epoch()
        self.plot = plot.RunPlot(run.out_dir, progress)  # loss.png, with matplotlib
        self.plot_due = False

    def on_train_begin(self):
        self.session_started = time.monotonic()
        self.session_first_batch = (self._epoch() * self.total_batches
                                    + self.run.trainer.run_state().epoch_position)

    def _epoch(self):
        return self.run.trainer.current_epoch()

    def _check_stop(self):
        if self.stop is not None and self.stop.requested:
            self.run.trainer.request_stop()

    def on_epoch_begin(self, epoch):
        self.started = time.monotonic()
        self.start_batches = self.run.trainer.run_state().epoch_position
        self.first = True

    def on_batch_end(self, metrics):
        self._check_stop()
        run = self.run
        position = run.trainer.run_state()
        done = position.epoch_position
        elapsed = time.monotonic() - self.started
        seconds = position.epoch_seconds + elapsed if self.start_batches else elapsed
        rate = metrics.tokens / seconds if seconds > 0 else 0.0
        loss = position.epoch_loss_sum / position.epoch_tokens if position.epoch_tokens else 0.0
        self.progress.status(f"step {metrics.global_step}  loss {loss:.3f}  "
                             f"lr {run.optimizer.learning_rate():.3g}  "
                             f"{format_count(rate)} tok/s  {self._time_left(done)}",
                             min(1.0, done / self.total_batches),
                             label=f"epoch {self._epoch()}/{run.settings.epochs}",
                             urgent=self.first)
        self.first = False

    def _time_left(self, done):
        """'eta H:MM:SS' of the whole planned run (all epochs), or the time limit's end
        when that comes first."""
        run_batches = (self._epoch() - 1) * self.total_batches + done
        now = time.monotonic()
        batches = max(1, run_batches - self.session_first_batch)
        left = (now - self.session_started) / batches * (
            self.run.settings.epochs * self.total_batches - run_batches)
        if self.deadline is not None and self.deadline - now < left:
            return f"time limit in {format_duration(max(0.0, self.deadline - now))}"
        return f"eta {format_duration(left)}"

    def _seconds(self):
        return self.run.seconds_before + time.monotonic() - self.session_started

    def _step_row(self, kind, metrics, train_loss, val_loss, best, tokens):
        run = self.run
        _append_row(run.path(STEPS_FILE), STEPS_COLUMNS, {
            "step": metrics.global_step, "epoch": self._epoch(), "kind": kind,
            "tokens": tokens, "train_loss": _round(train_loss), "val_loss": _round(val_loss),
            "val_batches": metrics.eval_batches if val_loss is not None else None,
            "learning_rate": _round(run.optimizer.learning_rate()),
            "seconds": round(self._seconds(), 3), "best": int(best)})

    def on_evaluation(self, metrics):
        run = self.run
        if metrics.is_best:
            _record_best(run, metrics.loss, self._epoch(), metrics.global_step)
        position = run.trainer.run_state()
        done = position.epoch_position * run.settings.batch_size
        train_loss = (position.epoch_loss_sum / position.epoch_tokens
                      if position.epoch_tokens else None)
        self._step_row("step", metrics, train_loss, metrics.loss, metrics.is_best,
                       (self._epoch() - 1) * self.tokens_per_epoch + position.epoch_tokens)
        sample = (f" ({metrics.eval_batches} batches)" if run.settings.eval_batches
                  and not run.settings.eval_sample_at_epoch_end else "")
        self.progress.log(f"step {metrics.global_step} (epoch {self._epoch()}, "
                          f"{100 * min(done, len(run.train)) / len(run.train):.0f}%)  "
                          f"val loss {_format_loss(metrics.loss)}{sample}"
                          f"{'  best' if metrics.is_best else ''}")
        self._check_stop()

    def on_epoch_end(self, metrics):
        run = self.run
        epoch = metrics.epoch
        val_loss = metrics.eval_loss if run.val else None
        if run.val and metrics.is_best:
            _record_best(run, val_loss, epoch, metrics.global_step)
        # (without validation the newest weights are the final ones: on_checkpoint, which
        # follows every epoch, writes them)
        seconds = metrics.epoch_seconds
        _append_metrics(run.path(METRICS_FILE), {
            "epoch": epoch, "global_step": metrics.global_step,
            "train_loss": _round(metrics.loss), "train_perplexity": _round(perplexity(metrics.loss)),
            "val_loss": _round(val_loss), "val_perplexity": _round(perplexity(val_loss)),
            "learning_rate": _round(run.optimizer.learning_rate()), "tokens": metrics.tokens,
            "seconds": round(seconds, 3),
            "tokens_per_second": round(metrics.tokens / seconds, 1) if seconds else None,
            "best": int(bool(run.val) and metrics.is_best)})
        self._step_row("epoch", metrics, metrics.loss, val_loss,
                       bool(run.val) and metrics.is_best, epoch * self.tokens_per_epoch)
        self.plot_due = True  # drawn once the epoch is committed (on_checkpoint)
        best = "  best" if run.val and metrics.is_best else ""
        self.progress.log(f"epoch {epoch}/{run.settings.epochs}  train loss "
                          f"{_format_loss(metrics.loss)}  val loss {_format_loss(val_loss)}{best}  "
                          f"lr {run.optimizer.learning_rate():.3g}  "
                          f"{format_count(metrics.tokens / seconds if seconds else 0)} tok/s  "
                          f"{format_duration(seconds)}")
        self._check_stop()

    def on_checkpoint(self, metrics):
        run, state = self.run, self.run.state
        position = run.trainer.run_state()
        epoch = self._epoch()
        if position.epoch_position:
            state.epoch = epoch - 1
            state.position = min(position.epoch_position * run.settings.batch_size, len(run.train))
            state.epoch_loss_sum = position.epoch_loss_sum
            state.epoch_tokens = position.epoch_tokens
            state.epoch_seconds = position.epoch_seconds
            name = f"checkpoint-{epoch - 1:04d}-step-{metrics.global_step:07d}.kvrcp"
        else:
            state.epoch = epoch
            state.position, state.epoch_loss_sum, state.epoch_tokens, state.epoch_seconds = \
                0, 0.0, 0, 0.0
            state.stop_reason = "early stopping" if metrics.early_stopped else ""
            name = f"checkpoint-{epoch:04d}.kvrcp"
        if run.best is None:
            # No validation has chosen weights yet (or the run has none): the checkpoint's
            # weights, so generate and export work from the first checkpoint on.
            _save_weights(run)
        _save_checkpoint(run, name)
        if self.plot_due:
            self.plot_due = False
            self.plot.changed()


def describe_plan(run):
    settings = run.settings
    per_epoch = steps_per_epoch(len(run.train), settings)
    if settings.schedule == "constant":
        rate = f"learning rate {settings.learning_rate:g}"
    else:
        rate = (f"learning rate: warmup over {settings.warmup_steps} steps to "
                f"{settings.learning_rate:g}, cosine decay to {settings.lr_min:g}")
    saves = (f"checkpoint every {settings.save_every} steps and after each epoch"
             if settings.save_every else "checkpoint after each epoch")
    return (f"training {settings.epochs} epochs of {format_count(per_epoch)} steps; {rate}; "
            f"{saves}")


def train_epochs(run, progress, deadline=None, stop=None, evaluate_at_time_limit=False):
    """Trains from where the run stands up to settings.epochs with the native loop, which
    writes (through _RunEvents) a checkpoint, a metrics row and the state file after each
    epoch and every save_every steps. Returns a short reason why it stopped; raises
    Interrupted when stop was requested."""
    settings = run.settings
    state = run.state
    trainer = run.trainer
    if state.epoch >= settings.epochs and not state.position:
        return f"all {settings.epochs} epochs are done; raise --epochs to go on"
    progress.log(describe_plan(run))
    if settings.backward == "depth-first" and run.shape.num_layers > 4:
        progress.log(f"note: the depth-first pass repeats work for every path through the "
                     f"model, which grows fourfold with each layer; with "
                     f"{run.shape.num_layers} layers --backward accumulated is far faster")
    if parameter_count(run.shape) > 20_000_000 or run.shape.num_layers > 24:
        progress.log("the first step of a model this size takes a while; the progress line "
                     "follows it")
    if deadline is not None:
        trainer.set_time_limit(max(deadline - time.monotonic(), 1e-9))
    events = _RunEvents(run, progress, stop, deadline)
    trainer.clear_callbacks()
    trainer.add_callback(events)
    train = _dataset(run.train, run.pad_id)
    val = _dataset(run.val, run.pad_id) if run.val else None
    epochs_before = trainer.current_epoch()
    if run.world is not None:
        run.world.command("train")
    try:
        if val is not None:
            trainer.fit(train, val)
        else:
            trainer.fit(train)
    except (ValueError, RuntimeError, IndexError) as error:
        epoch = max(1, trainer.current_epoch())  # the epoch under way counts already
        if "validat" in str(error):
            raise CLIError(f"validation failed in epoch {epoch} ({error})") from None
        raise CLIError(f"training failed in epoch {epoch}"
                       + ("; try a smaller --lr" if "finite" in str(error) or "NaN" in str(error)
                          else "") + f" ({error})") from None
    finally:
        trainer.clear_callbacks()
        events.plot.finish()
    why = trainer.stop_reason()
    epoch = trainer.current_epoch()
    position = trainer.run_state().epoch_position if why != native.StopReason.Finished else 0
    if why == native.StopReason.StopRequested:
        raise Interrupted()
    if why == native.StopReason.EarlyStopping:
        if trainer.current_epoch() == epochs_before:
            return (f"stopped early at epoch {state.epoch} ({state.bad_epochs} epochs without "
                    "improvement); raise --patience to go on")
        reason = (f"stopped early after epoch {epoch}: no improvement for "
                  f"{state.bad_epochs} epochs")
    elif why == native.StopReason.TimeLimit and position:
        total = -(-len(run.train) // settings.batch_size)
        val_loss = None
        if evaluate_at_time_limit and val is not None:
            try:
                metrics = trainer.validate(val)
            except (ValueError, RuntimeError, IndexError) as error:
                raise CLIError(f"validation failed in epoch {epoch + 1} ({error})") from None
            val_loss = metrics.loss
            if metrics.is_best:
                _record_best(run, val_loss, epoch + 1, trainer.global_step())
                # The checkpoint again, now with this best loss, so the two stay one unit.
                _save_checkpoint(run, state.checkpoint)
        reason = (f"time limit reached in epoch {epoch + 1} after {position} of {total} batches"
                  + (f": val loss {_format_loss(val_loss)}" if val_loss is not None else ""))
    elif why == native.StopReason.TimeLimit:
        reason = f"time limit reached after epoch {epoch}"
    else:
        reason = f"finished {settings.epochs} epochs"
    if run.val and run.best is not None:
        # The run ends with the best weights, as they were saved.
        run.model.load_weights(run.path(WEIGHTS_FILE))
    return reason
