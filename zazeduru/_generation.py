"""Loading a trained output directory and continuing a prompt with it."""

import os

import _zazeduru as native

from zazeduru._files import CLIError
from zazeduru._training import WEIGHTS_FILE, load_run_tokenizer, read_run_config


def load_trained(out_dir):
    """The model (with its best weights) and the tokenizer of a training output directory."""
    _, shape, _ = read_run_config(out_dir)
    tokenizer = load_run_tokenizer(out_dir)
    if tokenizer.vocab_size() != shape.vocab_size:
        raise CLIError(f"the tokenizer of {out_dir} has {tokenizer.vocab_size()} tokens but the "
                       f"model was made for {shape.vocab_size}: the files do not belong together")
    weights = os.path.join(out_dir, WEIGHTS_FILE)
    if not os.path.exists(weights):
        raise CLIError(f"{weights}: no such file (the run has not finished an epoch yet)")
    model = shape.build()
    try:
        model.load_weights(weights)
    except RuntimeError as error:
        raise CLIError(f"{weights} does not fit the model described in {out_dir}/config.json: "
                       f"{error}") from None
    return model, tokenizer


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


def continue_prompt(model, tokenizer, prompt, max_new_tokens, temperature, eos_id=None,
                    warn=None, seed=None, top_k=0, top_p=1.0):
    """The text that the model appends to prompt.

    One generate() call can extend a sequence only up to the model's context length; a
    longer continuation slides a window: each further call sees the last half-context of
    tokens produced so far. The sampler's generator runs on across the windows (each call
    skips the values drawn before it), so a long continuation is one draw sequence of its
    seed. seed None keeps the engine's fixed seed; top_k 0 and top_p 1 select every token."""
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
        context = ids[-(window - 1):] if window > 1 else ids[-1:]
    else:
        context = ids
    produced = []
    while len(produced) < max_new_tokens:
        config = native.GenerationConfig()
        config.max_new_tokens = min(max_new_tokens - len(produced), window - len(context))
        config.temperature = temperature
        config.eos_token_id = -1 if eos_id is None else eos_id
        if seed is not None:
            config.seed = seed
        config.top_k = top_k
        config.top_p = top_p
        # Every sampled token draws one value (greedy decoding draws none).
        config.discard = len(produced) if temperature > 0 else 0
        try:
            result = native.tensor_to_int64(native.generate(model, native.tensor(context), config))
        except (ValueError, RuntimeError, IndexError) as error:
            raise CLIError(f"generation failed: {error}") from None
        new = result[len(context):]
        if not new:
            break
        produced.extend(new)
        if eos_id is not None and new[-1] == eos_id:
            break
        keep = max(1, window // 2)
        context = (context + new)[-keep:]
    return tokenizer.decode(produced)
