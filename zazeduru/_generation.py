"""Loading a trained output directory and continuing a prompt with it, token by token."""

import os

import _zazeduru as native

from zazeduru._files import CLIError, open_regular
from zazeduru._training import (WEIGHTS_FILE, load_run_tokenizer, read_run_config,
                                read_run_state, verify_weights)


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
    """The exact size in bytes of the weights file of this model."""
    return model.weights_file_size()


def _check_weights_length(path, shape, model):
    """A weights file whose header describes this model but that ends early is reported as
    truncated (the engine names only the field that happened to be cut)."""
    try:
        with open_regular(path) as handle:  # a FIFO here would block
            actual = os.fstat(handle.fileno()).st_size
    except (OSError, CLIError):
        return  # the engine's loader reports it
    if not model.weights_header_matches(path):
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


# The seed the engine's generate() gives its sampler by default; the first sample uses it,
# so one sample is exactly what generate() would produce within the model's context.
ENGINE_SEED = 0x4B415652


def sample_seed(index, base=None):
    """The sampling seed of the index-th sample of one command (0 gives `base`, by default
    the engine's)."""
    base = ENGINE_SEED if base is None else base
    return (base + index * 0x9E3779B9) & 0xFFFFFFFF


def stream_prompt(model, tokenizer, prompt, max_new_tokens, temperature, eos_id=None,
                  warn=None, seed=None, top_k=0, top_p=1.0):
    """Yields the text of each token the model appends to prompt, as it is produced.

    The tokens come from one engine GenerationSession, which keeps its key/value caches
    between tokens. A continuation longer than the model's context slides a window: when
    it is full, the last half-context of tokens is kept and the caches are refilled from
    it. The sampler's generator runs on across the windows (one draw sequence of its
    seed). seed None keeps the engine's fixed seed; top_k 0 and top_p 1 select every
    token."""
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
    if len(ids) >= window and warn:
        warn(f"the prompt is {len(ids)} tokens long; the model sees only its last "
             f"{max(window - 1, 1)} (its context is {window} tokens)")
    config = native.GenerationConfig()
    config.max_new_tokens = max_new_tokens
    config.temperature = temperature
    config.eos_token_id = -1 if eos_id is None else eos_id
    if seed is not None:
        config.seed = seed
    config.top_k = top_k
    config.top_p = top_p
    try:
        session = native.GenerationSession(model, ids, config)
        for token in session:
            yield tokenizer.decode([token])
    except (ValueError, RuntimeError, IndexError) as error:
        raise CLIError(f"generation failed ({error})") from None


def continue_prompt(model, tokenizer, prompt, max_new_tokens, temperature, eos_id=None,
                    warn=None, seed=None, top_k=0, top_p=1.0):
    """The whole text that the model appends to prompt."""
    return "".join(stream_prompt(model, tokenizer, prompt, max_new_tokens, temperature,
                                 eos_id, warn, seed, top_k, top_p))
