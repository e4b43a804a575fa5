"""Loading a trained output directory and continuing a prompt with it, token by token."""

import array
import math
import os
import random
import struct

import _zazeduru as native

from zazeduru._files import CLIError
from zazeduru._training import (WEIGHTS_FILE, WEIGHTS_HEADER, WEIGHTS_MAGIC,
                                load_run_tokenizer, read_run_config, read_run_state,
                                verify_weights)


def load_trained(out_dir):
    """The model (with its best weights) and the tokenizer of a training output directory."""
    _, shape, _ = read_run_config(out_dir)
    tokenizer = load_run_tokenizer(out_dir)
    if tokenizer.vocab_size() != shape.vocab_size:
        raise CLIError(f"the tokenizer of {out_dir} has {tokenizer.vocab_size()} tokens but the "
                       f"model was made for {shape.vocab_size}: the files do not belong together")
    weights = os.path.join(out_dir, WEIGHTS_FILE)
    if not os.path.exists(weights):
        raise CLIError(f"{weights}: no such file (the run has not evaluated its model yet)")
    verify_weights(out_dir, read_run_state(out_dir, required=False))
    model = shape.build()
    _check_weights_length(weights, shape, model)
    try:
        model.load_weights(weights)
    except RuntimeError as error:
        raise CLIError(f"{weights} does not fit the model described in "
                       f"{os.path.join(out_dir, 'config.json')} ({error})") from None
    return model, tokenizer


def weights_file_size(model):
    """The size of the weights file of this model: a 69-byte header, then per parameter its
    type code (4 bytes), rank, dimensions and byte count (8 bytes each) and its data."""
    size = 8 + 4 + 6 * 8 + 1 + 8
    for parameter in model.parameters():
        size += 4 + 8 + 8 * len(parameter.shape) + 8 + 4 * parameter.numel
    return size


def _check_weights_length(path, shape, model):
    """A weights file whose header describes this model but that ends early is reported as
    truncated (the engine names only the field that happened to be cut)."""
    try:
        with open(path, "rb") as handle:
            header = handle.read(WEIGHTS_HEADER.size)
            actual = os.fstat(handle.fileno()).st_size
    except OSError:
        return  # the engine's loader reports it
    if len(header) < WEIGHTS_HEADER.size:
        return
    magic, _, *sizes, bias, _ = WEIGHTS_HEADER.unpack(header)
    described = [shape.vocab_size, shape.max_seq_len, shape.embed_dim, shape.num_heads,
                 shape.hidden_dim, shape.num_layers]
    if magic != WEIGHTS_MAGIC or sizes != described or bias != int(shape.use_bias):
        return
    expected = weights_file_size(model)
    if actual < expected:
        raise CLIError(f"{path} is truncated ({actual:,} of {expected:,} bytes)")


def unescape(text):
    """Backslash escapes of a command-line token: \\n, \\t, \\r and \\\\."""
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text) and text[i + 1] in "ntr\\":
            out.append({"n": "\n", "t": "\t", "r": "\r", "\\": "\\"}[text[i + 1]])
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def token_id(tokenizer, text):
    vocabulary = tokenizer.vocabulary()
    try:
        return vocabulary.index(text)
    except ValueError:
        raise CLIError(f"--eos {text!r} is not a token of the tokenizer (--eos '\\n' stops at the "
                       "end of a line, --eos '<EOS>' at the end-of-sequence token)") from None


# The seed the engine's generate() gives its sampler; the first sample uses it, so one
# sample is exactly what generate() would produce within the model's context.
ENGINE_SEED = 0x4B415652


def sample_seed(index):
    """The sampling seed of the index-th sample of one command (0 gives the engine's)."""
    return (ENGINE_SEED + index * 0x9E3779B9) & 0xFFFFFFFF


def mt19937(seed):
    """A Mersenne Twister in the state std::mt19937(seed) starts in; getrandbits(32) then
    returns the values its operator() returns."""
    state = [seed & 0xFFFFFFFF]
    for i in range(1, 624):
        previous = state[-1]
        state.append((1812433253 * (previous ^ (previous >> 30)) + i) & 0xFFFFFFFF)
    generator = random.Random()
    generator.setstate((3, tuple(state) + (624,), None))
    return generator


_FLOAT = struct.Struct("<f")


def _f32(value):
    """value rounded to single precision (a double result of one operation on floats,
    rounded once more to float, is the correctly rounded float result)."""
    return _FLOAT.unpack(_FLOAT.pack(value))[0]


def _greedy(row):
    best = 0
    for j in range(1, len(row)):
        if row[j] > row[best]:
            best = j
    return best


def choose_token(row, temperature, generator):
    """The next id from one row of logits, by the rule of the engine's generate(): greedy
    for temperature 0, else the single-precision cumulative walk of one draw over
    exp(logit / T - max), with the exponentials and their total in double."""
    if not row:
        raise CLIError("generation failed: the model has an empty vocabulary")
    if temperature <= 0:
        return _greedy(row)
    t = _f32(temperature)
    scaled = array.array("f", [value / t for value in row])
    top = -math.inf
    for value in scaled:
        if value > top:
            top = value
    exponentials = [math.exp(diff) for diff in array.array("f", [v - top for v in scaled])]
    weights = array.array("f", exponentials)
    total = 0.0
    for value in exponentials:   # in index order, as the engine sums
        total += value
    if not math.isfinite(total) or total <= 0.0:
        return _greedy(row)
    u = _f32(float(generator.getrandbits(32))) * 2.0 ** -32
    if u >= 1.0:
        u = 1.0 - 2.0 ** -24
    target = _f32(_f32(total) * u)
    running = 0.0
    for j, weight in enumerate(weights):
        running = _f32(running + weight)
        if running >= target:
            return j
    return len(row) - 1


def _last_logits(model, tokens):
    try:
        logits = model.forward(native.tensor(tokens))
        return native.slice(logits, 0, len(tokens) - 1, len(tokens)).tolist()[0]
    except (ValueError, RuntimeError, IndexError) as error:
        raise CLIError(f"generation failed ({error})") from None


def stream_prompt(model, tokenizer, prompt, max_new_tokens, temperature, eos_id=None,
                  warn=None, seed=ENGINE_SEED):
    """Yields the text of each token the model appends to prompt, as it is produced.

    Each token costs one forward pass over the tokens in view. A continuation longer than
    the model's context slides the window: when it is full, the model sees the last
    half-context of tokens produced so far."""
    if not prompt:
        raise CLIError("the prompt is empty")
    ids = tokenizer.encode(prompt)
    if not ids:
        raise CLIError("the prompt encodes to no tokens")
    vocabulary = tokenizer.vocabulary()
    if "<UNK>" in vocabulary and vocabulary.index("<UNK>") in ids and warn:
        warn("the prompt holds characters that the tokenizer has never seen; "
             "the model reads them as <UNK>")
    window = model.max_seq_len()
    if len(ids) >= window:
        if warn:
            warn(f"the prompt is {len(ids)} tokens long; the model sees only its last "
                 f"{window - 1} (its context is {window} tokens)")
        tokens = ids[-(window - 1):] if window > 1 else ids[-1:]
    else:
        tokens = list(ids)
    keep = max(1, window // 2)
    generator = mt19937(seed)
    for _ in range(max_new_tokens):
        if len(tokens) >= window:
            tokens = tokens[-keep:]
        token = choose_token(_last_logits(model, tokens), temperature, generator)
        tokens.append(token)
        yield tokenizer.decode([token])
        if eos_id is not None and token == eos_id:
            break


def continue_prompt(model, tokenizer, prompt, max_new_tokens, temperature, eos_id=None,
                    warn=None, seed=ENGINE_SEED):
    """The whole text that the model appends to prompt."""
    return "".join(stream_prompt(model, tokenizer, prompt, max_new_tokens, temperature,
                                 eos_id, warn, seed))
