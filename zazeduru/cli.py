"""The command line: ``python -m zazeduru {train,generate,demo,serve,export,plot}``.

Training chatter and progress go to stderr, generated text to stdout. A failure caused
by the input (a missing, empty or non-UTF-8 file, a directory that is not a training
output, files that do not belong together) ends with one line on stderr and exit status
1; a malformed command line with argparse's message and status 2; Ctrl-C with 130.
"""

import argparse
import contextlib
import os
import signal
import sys
import tempfile
import time

from zazeduru import _distributed, _training, export, plot
from zazeduru._files import CLIError
from zazeduru._files import PROMPT_LIMIT, read_text_file
from zazeduru._generation import (continue_prompt, load_trained, sample_seed, stream_prompt,
                                  token_id, unescape)
from zazeduru._progress import Progress, format_duration
from zazeduru._training import TrainSettings

# What a new run gets without options: the settings' defaults under the default preset.
DEFAULTS = TrainSettings(**_training.PRESETS[_training.DEFAULT_PRESET])

# The demo: a model and an amount of text that train in about a minute and a half on
# one core, with a sample that reads like the corpus.
DEMO_SETTINGS = dict(seq_len=64, val_fraction=0.05, vocab_size=384, embed_dim=64,
                     num_heads=4, hidden_dim=256, num_layers=2, epochs=8, batch_size=16,
                     learning_rate=5e-3, clip=1.0, patience=0)
DEMO_TIME_LIMIT = 150.0
DEMO_PROMPT = "And God said"


def _program_name():
    if os.path.basename(sys.argv[0]) == "__main__.py":
        return "python -m zazeduru"
    return os.path.basename(sys.argv[0]) or "zazeduru"


# ------------------------------------------------------------------ argument types

def _whole_number(text):
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None


# Upper bounds of the whole-number options, checked before a value is used (the same
# bounds config.json is held to).
MAX_COUNT, MAX_WIDTH, MAX_LAYERS, MAX_BATCH, MAX_VOCABULARY = (
    _training.MAX_COUNT, _training.MAX_WIDTH, _training.MAX_LAYERS, _training.MAX_BATCH,
    _training.MAX_VOCABULARY)


def _bounded(value, text, high):
    if value > high:
        raise argparse.ArgumentTypeError(f"{text} must be at most {high}")
    return value


def _positive_int(text, high=MAX_COUNT):
    value = _whole_number(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"{text} must be greater than zero")
    return _bounded(value, text, high)


def _non_negative_int(text, high=MAX_COUNT):
    value = _whole_number(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text} must not be negative")
    return _bounded(value, text, high)


def _bounded_int(low, high):
    def parse(text):
        return (_non_negative_int if low == 0 else _positive_int)(text, high)
    return parse


def _seed(text):
    value = _non_negative_int(text, high=0xFFFFFFFF)
    return value


def _file_name(text):
    """A path argument: not empty, and text the engine can take (a name holding bytes that
    are not UTF-8 reaches Python as lone surrogates)."""
    if text == "":
        raise argparse.ArgumentTypeError("'' is not a file name")
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        shown = text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
        raise argparse.ArgumentTypeError(f"{shown} is not a UTF-8 file name; rename it") \
            from None
    return text


def _top_p(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not 0.0 < value <= 1.0:  # NaN fails here too
        raise argparse.ArgumentTypeError(f"{text} must be greater than 0 and at most 1")
    return value


def _float_in(low, high=None, low_open=False, name="value"):
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
        if value != value or value in (float("inf"), float("-inf")):
            raise argparse.ArgumentTypeError(f"{text} is not a finite number")
        if value < low or (low_open and value == low) or (high is not None and value >= high):
            bound = f"greater than {low}" if low_open else f"at least {low}"
            if high is not None:
                bound += f" and below {high}"
            raise argparse.ArgumentTypeError(f"{text} must be {bound}")
        return value
    return parse


# ----------------------------------------------------------------------- the parser

# argparse destination -> TrainSettings field
SETTING_OPTIONS = {
    "seq_len": "seq_len", "val_fraction": "val_fraction", "seed": "seed",
    "vocab_size": "vocab_size", "min_frequency": "min_frequency",
    "tokenizer_max_chars": "tokenizer_max_chars",
    "embed_dim": "embed_dim", "heads": "num_heads", "hidden_dim": "hidden_dim",
    "layers": "num_layers", "no_bias": "use_bias",
    "norm_placement": "norm_placement", "norm": "norm", "positions": "positions",
    "feed_forward": "feed_forward", "tie_embeddings": "tie_embeddings", "dropout": "dropout",
    "attention_dropout": "attention_dropout",
    "epochs": "epochs", "batch_size": "batch_size", "lr": "learning_rate",
    "optimizer": "optimizer", "momentum": "momentum", "weight_decay": "weight_decay",
    "grad_accum": "grad_accum", "clip": "clip", "patience": "patience",
    "schedule": "schedule", "warmup_steps": "warmup_steps", "lr_min": "lr_min",
    "eval_every": "eval_every", "save_every": "save_every", "backward": "backward",
}


def _add_train_options(parser):
    d = DEFAULTS
    parser.add_argument("files", nargs="*", metavar="FILE", type=_file_name,
                        help="UTF-8 text files to train on: files, directories (the files "
                             "under them, recursively and sorted, hidden ones and empty ones "
                             "left out), patterns such as 'texts/**/*.txt' (quoted), or - for "
                             "standard input, kept in the run as stdin.txt (default: the "
                             "bundled corpus of King James Bible verses)")
    parser.add_argument("-o", "--out", required=True, metavar="DIR", type=_file_name,
                        help="output directory for the tokenizer, checkpoints, weights and "
                             "metrics (created if missing)")
    parser.add_argument("--resume", action="store_true",
                        help="continue the run in --out from its newest checkpoint (only "
                             "--epochs, --patience, --eval-every and --save-every may be "
                             "changed)")
    parser.add_argument("--force", action="store_true",
                        help="start over in --out even if it holds a resumable run of its own "
                             "(its run files are deleted; other files and other directories "
                             "are never touched)")
    parser.add_argument("--time-limit", type=_float_in(0.0, low_open=True), metavar="SECONDS",
                        help="stop after this many seconds (at the next step, with a "
                             "checkpoint to --resume from)")

    data = parser.add_argument_group("data")
    data.add_argument("--seq-len", type=_bounded_int(1, MAX_WIDTH), metavar="N",
                      help=f"tokens per training sequence, also the model's context length "
                           f"(default {d.seq_len})")
    data.add_argument("--val-fraction", type=_float_in(0.0, 1.0), metavar="F",
                      help=f"share of the sequences held out for validation, 0 for none "
                           f"(default {d.val_fraction})")
    data.add_argument("--seed", type=_bounded_int(0, _training.MAX_SEED), metavar="N",
                      help=f"seed of the validation split and the shuffling of each epoch "
                           f"(default {d.seed})")

    tok = parser.add_argument_group("tokenizer")
    tok.add_argument("--tokenizer", metavar="PATH", type=_file_name,
                     help="use this trained tokenizer file instead of training one")
    tok.add_argument("--vocab-size", type=_bounded_int(1, MAX_VOCABULARY), metavar="N",
                     help=f"vocabulary size of the tokenizer to train (default {d.vocab_size})")
    tok.add_argument("--min-frequency", type=_positive_int, metavar="N",
                     help=f"minimum count of a pair to be merged (default {d.min_frequency})")
    tok.add_argument("--tokenizer-max-chars", type=_positive_int, metavar="N",
                     help=f"train the tokenizer on about N characters of lines drawn from the "
                          f"whole text by --seed (all of it when shorter) "
                          f"(default {d.tokenizer_max_chars:,})")

    model = parser.add_argument_group("model")
    model.add_argument("--embed-dim", type=_bounded_int(1, MAX_WIDTH), metavar="N",
                       help=f"model width (default {d.embed_dim})")
    model.add_argument("--heads", type=_bounded_int(1, MAX_WIDTH), metavar="N",
                       help=f"attention heads per layer, must divide the width "
                            f"(default {d.num_heads})")
    model.add_argument("--hidden-dim", type=_bounded_int(1, MAX_WIDTH), metavar="N",
                       help=f"feed-forward inner width (default {d.hidden_dim})")
    model.add_argument("--layers", type=_bounded_int(1, MAX_LAYERS), metavar="N",
                       help=f"decoder layers (default {d.num_layers})")
    model.add_argument("--no-bias", action="store_const", const=True, default=None,
                       help="no biases in attention, feed-forward and output layers")
    model.add_argument("--preset", choices=sorted(_training.PRESETS),
                       help="a named model and optimiser: 'gpt' (pre-norm, learned positions, "
                            "tied embeddings, dropout 0.1 on the residual branches and the "
                            "attention weights, AdamW with decay 0.1), 'modern' (pre-norm "
                            "RMSNorm, rotary positions, SwiGLU, no biases, tied embeddings, "
                            "AdamW with decay 0.1) or 'defined' (post-norm LayerNorm, sinusoidal "
                            "positions, GELU, a head of its own, no dropout, Adam); options "
                            f"given beside it override it (default {_training.DEFAULT_PRESET})")
    model.add_argument("--norm-placement", choices=["post", "pre"],
                       help=f"normalise after each residual sum ('post') or at the entry of "
                            f"each branch with a final norm before the head ('pre') "
                            f"(default {d.norm_placement})")
    model.add_argument("--norm", choices=["layer", "rms"],
                       help=f"LayerNorm or RMSNorm (default {d.norm})")
    model.add_argument("--positions", choices=["sinusoidal", "learned", "rotary"],
                       help=f"position signal: a fixed sinusoidal table, a trained table, or "
                            f"rotary positions inside attention (default {d.positions})")
    model.add_argument("--feed-forward", choices=["gelu", "swiglu"],
                       help=f"feed-forward block (default {d.feed_forward})")
    model.add_argument("--tie-embeddings", action=argparse.BooleanOptionalAction, default=None,
                       help="the output layer uses the token embedding table (no weight of "
                            f"its own), or not (default {'tied' if d.tie_embeddings else 'not'})")
    model.add_argument("--dropout", type=_float_in(0.0, 1.0), metavar="P",
                       help=f"dropout on the embeddings and each residual branch while "
                            f"training (default {d.dropout})")
    model.add_argument("--attention-dropout", type=_float_in(0.0, 1.0), metavar="P",
                       help=f"dropout on the attention weights while training "
                            f"(default {d.attention_dropout})")

    opt = parser.add_argument_group("training")
    opt.add_argument("--epochs", type=_positive_int, metavar="N",
                     help=f"passes over the training sequences (default {d.epochs})")
    opt.add_argument("--batch-size", type=_bounded_int(1, MAX_BATCH), metavar="N",
                     help=f"sequences per batch (default {d.batch_size})")
    opt.add_argument("--lr", type=_float_in(0.0, low_open=True), metavar="RATE",
                     help=f"peak learning rate (default {d.learning_rate})")
    opt.add_argument("--schedule", choices=["cosine", "constant"],
                     help=f"learning-rate schedule: linear warmup then cosine decay to "
                          f"--lr-min over the planned epochs, or --lr throughout "
                          f"(default {d.schedule})")
    opt.add_argument("--warmup-steps", type=_non_negative_int, metavar="N",
                     help=f"optimiser steps of linear warmup of the cosine schedule "
                          f"(default {_training.DEFAULT_WARMUP_STEPS}, at most a twentieth of "
                          f"the planned steps)")
    opt.add_argument("--lr-min", type=_float_in(0.0, low_open=True), metavar="RATE",
                     help="learning rate at the end of the cosine decay (default a tenth of "
                          "--lr)")
    opt.add_argument("--optimizer", choices=["adam", "adamw", "sgd"],
                     help=f"optimiser (default {d.optimizer})")
    opt.add_argument("--momentum", type=_float_in(0.0, 1.0), metavar="M",
                     help="momentum of --optimizer sgd (default 0)")
    opt.add_argument("--weight-decay", type=_float_in(0.0), metavar="W",
                     help=f"weight decay: L2 in the gradient with adam and sgd, decoupled "
                          f"and on matrices only with adamw (default {d.weight_decay})")
    opt.add_argument("--grad-accum", type=_bounded_int(1, MAX_BATCH), metavar="N",
                     help=f"batches whose gradients add up to one optimiser step "
                          f"(default {d.grad_accum})")
    opt.add_argument("--clip", type=_float_in(0.0), metavar="NORM",
                     help=f"clip the global gradient norm to NORM, 0 for no clipping "
                          f"(default {d.clip})")
    opt.add_argument("--patience", type=_non_negative_int, metavar="N",
                     help=f"stop after N epochs without a better validation loss, 0 to "
                          f"never stop early (default {d.patience})")
    opt.add_argument("--backward", choices=["accumulated", "depth-first"],
                     help=f"backward pass: 'accumulated' runs each node of the graph once with "
                          f"the sum of its gradients; 'depth-first' propagates every "
                          f"contribution separately (slower, exponentially so in --layers). "
                          f"Both are deterministic; their results differ by rounding only "
                          f"(default {d.backward})")
    opt.add_argument("--eval-every", type=_non_negative_int, metavar="N",
                     help=f"also evaluate on the validation set every N optimiser steps, 0 for "
                          f"the end of each epoch only (default {d.eval_every})")
    opt.add_argument("--save-every", type=_non_negative_int, metavar="N",
                     help=f"also write a checkpoint every N optimiser steps, 0 for the end of "
                          f"each epoch only (default {d.save_every})")


# Runs measured in steps: validations on a sample of the held-out set.
SETTING_OPTIONS.update({"eval_batches": "eval_batches",
                        "eval_sample_at_epoch_end": "eval_sample_at_epoch_end"})


def _add_evaluation_sample_options(parser):
    group = parser.add_argument_group("validation on a sample")
    group.add_argument("--eval-batches", type=_non_negative_int, metavar="N",
                       help="validate inside an epoch (--eval-every) on a fixed sample of N "
                            "batches of the held-out set, drawn once by --seed; the end of each "
                            "epoch still reads the whole set, and only losses of the same set "
                            "are compared for the best weights and early stopping. 0 for the "
                            "whole set every time (default 0)")
    group.add_argument("--eval-sample-at-epoch-end", action="store_const", const=True,
                       default=None,
                       help="with --eval-batches, validate at the end of each epoch on the same "
                            "sample too (every validation then competes for the best weights)")


def build_parser(prog=None):
    prog = prog or _program_name()
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Train small transformer language models on text and sample from them.",
        epilog=f"Run '{prog} COMMAND --help' for the options of a command.")
    parser.add_argument("--version", action="version",
                        version=f"zazeduru {_training.native.__version__}")
    parser.add_argument("--threads", type=_positive_int, metavar="N",
                        help="threads for the engine's kernels (default: all cores, shared "
                             "among the processes mpirun starts on one machine); results do "
                             "not depend on it")
    parser.add_argument("--precision", choices=["exact", "fast"], default="exact",
                        help="arithmetic of the dense products: 'exact' keeps every result bit "
                             "for bit as defined; 'fast' sums them in single precision with fused "
                             "multiply-adds (deterministic, close to exact but not the same bits; "
                             "weights trained either way run either way) (default exact)")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    train = commands.add_parser(
        "train", help="train a tokenizer and a language model on text files",
        description="Train a BPE tokenizer and a transformer language model on UTF-8 text. "
                    "Each line of the text is a document; the token stream is cut into "
                    "sequences, a share of which is held out for validation. After every "
                    "epoch and every --save-every steps a checkpoint is written, after every "
                    "epoch the metrics, and whenever the validation loss improves the "
                    "weights. Ctrl-C stops at the next step with a checkpoint.",
        epilog=f"example: {prog} train book.txt --out run --epochs 5 && "
               f"{prog} generate run \"Once upon a time\"")
    _add_train_options(train)
    _add_evaluation_sample_options(train)
    train.set_defaults(handler=command_train)

    generate = commands.add_parser(
        "generate", help="continue a prompt with a trained model",
        description="Load the model and tokenizer of a training output directory and print "
                    "the prompt followed by the text the model continues it with, token by "
                    "token as it is produced.")
    generate.add_argument("run_dir", metavar="DIR", help="output directory of 'train'")
    generate.add_argument("prompt", metavar="PROMPT", nargs="?",
                          help="text to continue; '-' reads it from standard input")
    generate.add_argument("--prompt-file", metavar="PATH", type=_file_name,
                          help="read the prompt from this UTF-8 file ('-' for standard input); "
                               "one final line feed is dropped")
    generate.add_argument("--num-samples", type=_bounded_int(1, MAX_BATCH), default=1, metavar="K",
                          help="print K continuations, each with its own sampling seed, "
                               "separated by a blank line (default 1)")
    generate.add_argument("-n", "--max-new-tokens", type=_non_negative_int, default=200,
                          metavar="N", help="tokens to add at most (default 200)")
    generate.add_argument("-t", "--temperature", type=_float_in(0.0), default=0.8, metavar="T",
                          help="sampling temperature; 0 picks the likeliest token every time "
                               "(default 0.8)")
    generate.add_argument("--eos", metavar="TOKEN",
                          help="stop after this token, given by its text with \\n and \\t "
                               "escapes (for example '\\n' for the end of a line)")
    generate.add_argument("--seed", type=_seed, metavar="N",
                          help="seed of the sampler, 0 to 4294967295 (default: a fixed seed, "
                               "so the same prompt and options give the same text)")
    generate.add_argument("--top-k", type=_non_negative_int, default=0, metavar="K",
                          help="sample only from the K likeliest tokens; 0 for all (default 0)")
    generate.add_argument("--top-p", type=_top_p, default=1.0, metavar="P",
                          help="sample only from the smallest set of likeliest tokens whose "
                               "probability reaches P, above 0 and at most 1; 1 for all "
                               "(default 1)")
    generate.set_defaults(handler=command_generate)

    demo = commands.add_parser(
        "demo", help="train a small model on the bundled corpus and print a sample",
        description="Train a small model on the bundled corpus (King James Bible verses) "
                    "in about a minute and a half and print a sample of its text.")
    demo.add_argument("-o", "--out", metavar="DIR", type=_file_name,
                      help="keep the trained run in DIR (default: a temporary directory, "
                           "removed at the end)")
    demo.add_argument("--prompt", default=DEMO_PROMPT,
                      help=f"text for the sample to continue (default {DEMO_PROMPT!r})")
    demo.add_argument("-n", "--max-new-tokens", type=_non_negative_int, default=120,
                      metavar="N", help="length of the sample in tokens (default 120)")
    demo.add_argument("-t", "--temperature", type=_float_in(0.0), default=0.7, metavar="T",
                      help="sampling temperature of the sample (default 0.7)")
    demo.add_argument("--time-limit", type=_float_in(0.0, low_open=True),
                      default=DEMO_TIME_LIMIT, metavar="SECONDS",
                      help=f"stop training after this many seconds even if the planned "
                           f"epochs are not done (default {DEMO_TIME_LIMIT:.0f})")
    demo.set_defaults(handler=command_demo)

    _add_serve_command(commands)
    export.add_command(commands)
    plot.add_command(commands)
    return parser


def _add_serve_command(commands):
    serve = commands.add_parser(
        "serve", help="serve a trained model over HTTP (OpenAI-style completions)",
        description="Serve a trained run over HTTP: POST /v1/completions (OpenAI-style, "
                    "stream: true for server-sent events), GET /v1/models, GET /health and "
                    "a page at / to try prompts. Listens on 127.0.0.1 only unless --host "
                    "names another address. Needs pip install 'zazeduru[serve]'.")
    serve.add_argument("run_dir", metavar="DIR", help="output directory of 'train'")
    serve.add_argument("--host", default="127.0.0.1",
                       help="address to listen on (default 127.0.0.1; 0.0.0.0 listens on every "
                            "interface: anyone who reaches the machine can use the model)")
    serve.add_argument("--port", type=_non_negative_int, default=8000,
                       help="port (default 8000; 0 picks a free one, printed at start)")
    serve.add_argument("--max-sessions", type=_positive_int, default=2, metavar="N",
                       help="requests generating at the same time (default 2)")
    serve.add_argument("--max-queue", type=_non_negative_int, default=16, metavar="N",
                       help="requests waiting for a free session; more get 429 (default 16)")
    serve.add_argument("--queue-timeout", type=_float_in(0.0, low_open=True), default=30.0,
                       metavar="SECONDS", help="longest wait in the queue before 503 (default 30)")
    serve.add_argument("--max-tokens", type=_non_negative_int, default=1024, metavar="N",
                       help="largest max_tokens a request may ask for (default 1024)")
    serve.add_argument("--max-prompt-tokens", type=_positive_int, default=1024, metavar="N",
                       help="longest prompt in tokens (default 1024)")
    serve.add_argument("--max-n", type=_positive_int, default=8, metavar="N",
                       help="most completions per request (n, default 8)")
    serve.add_argument("--max-body-bytes", type=_positive_int, default=65536, metavar="BYTES",
                       help="largest request body (default 65536)")
    serve.set_defaults(handler=command_serve)


def command_serve(args, progress):
    try:
        from zazeduru import serve
    except ImportError as error:
        raise CLIError(str(error)) from None
    from zazeduru._run import open_run
    run = open_run(args.run_dir)
    limits = serve.Limits(max_sessions=args.max_sessions, max_queue=args.max_queue,
                          queue_timeout=args.queue_timeout, max_tokens=args.max_tokens,
                          max_prompt_tokens=args.max_prompt_tokens, max_n=args.max_n,
                          max_body_bytes=args.max_body_bytes)

    def ready(host, port):
        # One line on stdout that scripts can wait for; the rest goes to stderr.
        progress.log(f"model {run.name}: {run.model.vocab_size()} tokens, context "
                     f"{run.model.max_seq_len()}, weights verified")
        sys.stdout.write(f"serving on {serve.describe(host, port)}\n")
        sys.stdout.flush()

    try:
        return serve.serve(run, args.host, args.port, limits, ready=ready)
    except OSError as error:
        raise CLIError(f"cannot listen on {args.host}:{args.port} ({error.strerror or error})") from None


# ----------------------------------------------------------------------- commands

def _given_settings(args):
    """(option, setting, value) of every setting the command line gives: the preset's
    first, then the options, which override it."""
    given = []
    preset = getattr(args, "preset", None)
    for name, value in (_training.PRESETS[preset] if preset else {}).items():
        given.append(("preset", name, value))
    for option, name in SETTING_OPTIONS.items():
        value = getattr(args, option)
        if value is not None:
            given.append((option, name, (not value) if option == "no_bias" else value))
    return given


def _settings_from_args(args):
    """A new run's settings: the default preset unless --preset names another, then the
    options."""
    if getattr(args, "preset", None) is None:
        args.preset = _training.DEFAULT_PRESET
    settings = TrainSettings()
    for _, name, value in _given_settings(args):
        setattr(settings, name, value)
    return settings


def _resume_overrides(args):
    """The settings the user gave with --resume; anything but epochs and patience must
    match the stored run."""
    _, _, stored = _training.read_run_config(args.out)
    overrides = {}
    for option, name, value in _given_settings(args):
        if name in _training.RESUMABLE_SETTINGS:
            overrides[name] = value
        elif value != getattr(stored, name):
            flag = f"--preset {args.preset}" if option == "preset" else "--" + option.replace("_", "-")
            raise CLIError(f"{flag} cannot change when resuming (the run uses "
                           f"{getattr(stored, name)!r}); only --epochs, --patience, "
                           "--eval-every and --save-every can")
    return overrides


@contextlib.contextmanager
def _stop_on_interrupt(progress):
    """The first Ctrl-C asks training to stop at the next step boundary, where it writes a
    checkpoint; a second one stops at once (the previous checkpoint stays valid)."""
    stop = _training.StopRequest()

    def handler(signum, frame):
        if stop.requested:
            raise KeyboardInterrupt
        stop.requested = True
        progress.stopping = True  # a closed pipe on stderr no longer stops the stop
        progress.log("stopping after this step to save a checkpoint (Ctrl-C again to stop "
                      "at once)")
    try:
        previous = signal.signal(signal.SIGINT, handler)
    except ValueError:  # not the main thread: no handler, Ctrl-C stops at once
        yield None
        return
    try:
        yield stop
    finally:
        signal.signal(signal.SIGINT, previous)


def command_train(args, progress):
    started = time.monotonic()
    world = getattr(args, "world", None)  # the MPI world of a run on several processes
    if args.resume:
        if args.files:
            raise CLIError("--resume takes the training text recorded in the run; "
                           "do not name files")
        if args.tokenizer:
            raise CLIError("--resume uses the run's own tokenizer; do not give --tokenizer")
        if args.force:
            raise CLIError("--force starts a new run; it does not go with --resume")
        run = _training.resume_run(args.out, _resume_overrides(args), progress)
    else:
        settings = _settings_from_args(args)
        settings.processes = world.size if world is not None else 1
        run = _training.start_run(settings, args.files, args.out, progress,
                                  tokenizer_path=args.tokenizer, force=args.force)
    if world is not None:
        _training.share_run(run, world, progress)
    elif run.settings.processes != 1:
        raise CLIError(f"this run trains on {run.settings.processes} processes; resume it "
                       f"with mpirun -n {run.settings.processes}")
    deadline = started + args.time_limit if args.time_limit else None
    try:
        with _stop_on_interrupt(progress) as stop:
            reason = _training.train_epochs(run, progress, deadline=deadline, stop=stop)
    except (KeyboardInterrupt, _training.Interrupted):
        _interrupted(progress, run)
        return 130
    _finish_report(run, reason, progress)
    return 0


def _resume_hint(run):
    return f"{_program_name()} train --resume --out {run.out_dir}"


def _interrupted(progress, run):
    progress.log("interrupted")
    state = run.state
    if state.checkpoint:
        where = (f"after epoch {state.epoch}" if not state.position
                 else f"at step {state.global_step}, inside epoch {state.epoch + 1}")
        progress.log(f"the run stands {where}; continue it with: {_resume_hint(run)}")
    else:
        progress.log(f"no checkpoint was written yet; '{_program_name()} train' can start "
                     f"over in {run.out_dir}")


def _finish_report(run, reason, progress):
    state = run.state
    progress.log(reason)
    if reason.startswith("time limit"):
        progress.log(f"continue the run with: {_resume_hint(run)}")
    if state.best_val_loss is not None:
        progress.log(f"best validation loss {state.best_val_loss:.3f} (perplexity "
                     f"{_training.perplexity(state.best_val_loss):.1f}) at step "
                     f"{state.best_step} (epoch {state.best_epoch})")
    written = [f"{label}: {run.path(name)}" for label, name in
               (("weights", _training.WEIGHTS_FILE), ("metrics", _training.METRICS_FILE))
               if os.path.exists(run.path(name))]
    if written:
        progress.log("   ".join(written))


def _read_prompt(args):
    if args.prompt is not None and args.prompt_file is not None:
        raise CLIError("give the prompt either as PROMPT or with --prompt-file, not both")
    if args.prompt is None and args.prompt_file is None:
        raise CLIError("no prompt: give PROMPT, '-' to read it from standard input, or "
                       "--prompt-file PATH")
    source = args.prompt_file if args.prompt_file is not None else args.prompt
    if args.prompt_file is None and source != "-":
        try:
            source.encode("utf-8")
        except UnicodeEncodeError:
            raise CLIError("the prompt is not UTF-8 text (the command line gave bytes that "
                           "are not UTF-8)") from None
        return source
    if source == "-":
        data = sys.stdin.buffer.read(PROMPT_LIMIT + 1) if sys.stdin is not None else b""
        if len(data) > PROMPT_LIMIT:
            raise CLIError(f"the prompt read from standard input is longer than "
                           f"{PROMPT_LIMIT:,} bytes")
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError as error:
            raise CLIError(f"standard input is not UTF-8 text (byte 0x{data[error.start]:02x} "
                           f"at offset {error.start})") from None
        text = text.lstrip("\ufeff").replace("\r\n", "\n").replace("\r", "\n")
        if not text.strip():
            raise CLIError("the prompt read from standard input is empty")
    else:
        text = read_text_file(source, PROMPT_LIMIT, "prompt")
    # 'echo TEXT |' and a file's last line end with a line feed that is not part of the text
    return text[:-1] if text.endswith("\n") else text


def command_generate(args, progress):
    prompt = _read_prompt(args)
    model, tokenizer = load_trained(args.run_dir)
    eos_id = token_id(tokenizer, unescape(args.eos)) if args.eos is not None else None
    warn = (lambda m: progress.log(f"note: {m}"))
    if args.num_samples > 1 and args.temperature == 0:
        warn("--temperature 0 picks the likeliest token every time, so every sample is the "
             "same; a positive temperature makes them differ")
    for index in range(args.num_samples):
        if index:
            sys.stdout.write("\n")
        if args.num_samples > 1:
            progress.log(f"sample {index + 1} of {args.num_samples}")
        sys.stdout.write(prompt)
        sys.stdout.flush()
        last = prompt
        for piece in stream_prompt(model, tokenizer, prompt, args.max_new_tokens,
                                   args.temperature, eos_id, warn=warn if not index else None,
                                   seed=sample_seed(index, args.seed), top_k=args.top_k,
                                   top_p=args.top_p):
            sys.stdout.write(piece)
            sys.stdout.flush()
            last = piece or last
        if not last.endswith("\n"):
            sys.stdout.write("\n")
        sys.stdout.flush()
    return 0


def _print_text(text):
    sys.stdout.write(text if text.endswith("\n") else text + "\n")
    sys.stdout.flush()


def command_demo(args, progress):
    started = time.monotonic()
    settings = TrainSettings(**DEMO_SETTINGS)
    progress.log(f"zazeduru demo: a small {settings.num_layers}-layer transformer learns from "
                 f"King James Bible verses (about a minute and a half; training stops at "
                 f"{format_duration(args.time_limit)} at the latest)")
    with tempfile.TemporaryDirectory(prefix="zazeduru-demo-") as scratch:
        out_dir = args.out or scratch
        run = _training.start_run(settings, [], out_dir, progress)
        deadline = started + args.time_limit
        try:
            reason = _training.train_epochs(run, progress, deadline=deadline,
                                            evaluate_at_time_limit=True)
        except KeyboardInterrupt:
            _interrupted(progress, run)
            return 130
        progress.log(reason)
        text = continue_prompt(run.model, run.tokenizer, args.prompt, args.max_new_tokens,
                               args.temperature)
    progress.log(f"sample (prompt {args.prompt!r}, temperature {args.temperature}):")
    _print_text(args.prompt + text)
    progress.log(f"demo finished in {format_duration(time.monotonic() - started)}"
                 + (f"; the trained run is in {args.out} (try: {_program_name()} generate "
                    f"{args.out} \"In the beginning\")" if args.out else ""))
    return 0


# --------------------------------------------------------------------------- main

def main(argv=None):
    prog = _program_name()
    parser = build_parser(prog)
    args = parser.parse_args(argv)  # usage errors exit with status 2 here
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure:
            reconfigure(errors="replace")
    progress = Progress()
    threads = args.threads or max(1, (os.cpu_count() or 1) // _distributed.launched_local_size())
    _training.native.set_num_threads(min(threads, 256))
    _training.native.set_precision(_training.native.Precision.Fast if args.precision == "fast"
                                   else _training.native.Precision.Exact)
    try:
        world = _distributed.connect()
    except (ImportError, _distributed.DistributedError) as error:
        if _distributed.launched_rank() == 0:
            progress.log(f"{prog}: error: {error}")
        return 1
    if world is None:
        return _run_command(args, progress, prog)
    if args.handler is not command_train:
        if world.leader:
            progress.log(f"{prog}: error: only 'train' runs on several processes (mpirun "
                         f"started {world.size})")
        return 1
    if not world.leader:
        return _training.serve_run(world)
    args.world = world
    status = 1
    try:
        status = _run_command(args, progress, prog)
    finally:
        world.command("stop", status)
    return status


def _run_command(args, progress, prog):
    try:
        return args.handler(args, progress)
    except CLIError as error:
        progress.log(f"{prog}: error: {error}")
    except KeyboardInterrupt:
        progress.log("interrupted")
        return 130
    except BrokenPipeError:
        # The reader of stdout went away (for example 'generate ... | head'): not an error.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    except MemoryError:
        progress.log(f"{prog}: error: out of memory")
    except OSError as error:
        where = f"{error.filename}: " if error.filename else ""
        progress.log(f"{prog}: error: {where}{error.strerror or error}")
    except (RuntimeError, ValueError, IndexError) as error:
        # A failure reported by the engine that no step above anticipated.
        progress.log(f"{prog}: error: {error}")
    return 1
