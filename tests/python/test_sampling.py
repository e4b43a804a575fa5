"""Sampling options of generate: seed, top_k, top_p and discard.

The defaults must give exactly the ids the plain temperature sampler gave before these
options existed (recorded below); the options are checked against an independent
reading of their definition (NumPy, float64) and by the frequencies of many draws."""

import math

import numpy as np
import pytest

import _zazeduru as z

# (model sizes, prompt, temperature) -> the 20 ids generated with every other option at
# its default, recorded from the engine before seed/top_k/top_p were added.
RECORDED = [
    ((40, 24, 16, 4, 32, 2, True), [5, 11, 2, 30], 0.8,
     [16, 30, 22, 24, 3, 12, 28, 16, 30, 24, 35, 28, 23, 28, 16, 37, 33, 16, 37, 16]),
    ((40, 24, 16, 4, 32, 2, True), [1, 2], 1.7,
     [17, 31, 22, 23, 3, 11, 26, 16, 30, 20, 35, 27, 17, 27, 16, 38, 34, 14, 37, 17]),
    ((60, 32, 8, 2, 16, 1, False), [3], 0.35,
     [23, 43, 27, 20, 1, 10, 33, 17, 49, 24, 50, 37, 24, 33, 17, 56, 52, 17, 57, 24]),
    ((60, 32, 8, 2, 16, 1, False), [7, 7, 7], 3.0,
     [25, 45, 30, 31, 5, 16, 36, 24, 43, 27, 52, 39, 24, 38, 21, 57, 50, 19, 56, 25]),
    ((60, 32, 8, 2, 16, 1, False), [9, 1], 0.0,
     [10, 29, 9, 9, 9, 17, 16, 10, 9, 9, 17, 55, 29, 56, 56, 17, 17, 55, 55, 56]),
]


def config(temperature, max_new_tokens=20, **options):
    c = z.GenerationConfig()
    c.temperature = temperature
    c.max_new_tokens = max_new_tokens
    for name, value in options.items():
        setattr(c, name, value)
    return c


def continuation(model, prompt, c):
    return z.tensor_to_int64(z.generate(model, z.tensor(prompt), c))[len(prompt):]


def test_defaults():
    c = z.GenerationConfig()
    assert (c.seed, c.top_k, c.top_p, c.discard) == (0x4B415652, 0, 1.0, 0)


@pytest.mark.parametrize("sizes, prompt, temperature, expected", RECORDED)
def test_defaults_give_the_recorded_ids(sizes, prompt, temperature, expected):
    model = z.LanguageModel(*sizes)
    assert continuation(model, prompt, config(temperature)) == expected
    # Options that select every id change nothing either.
    vocab = sizes[0]
    for options in ({"top_k": vocab}, {"top_k": vocab + 7}, {"top_p": 1.0}, {"seed": 0x4B415652}):
        assert continuation(model, prompt, config(temperature, **options)) == expected, options


@pytest.mark.parametrize("temperature", [0.5, 1.0, 4.0])
@pytest.mark.parametrize("seed", [0, 1, 99, 2 ** 32 - 1])
def test_a_single_candidate_is_greedy(temperature, seed):
    model = z.LanguageModel(30, 20, 16, 4, 32, 2, True)
    greedy = continuation(model, [4, 9], config(0.0, 12))
    assert continuation(model, [4, 9], config(temperature, 12, seed=seed, top_k=1)) == greedy
    assert continuation(model, [4, 9], config(temperature, 12, seed=seed, top_p=1e-7)) == greedy
    # The sampler itself is not greedy at these settings: some seed strays.
    assert temperature < 1.0 or seed != 0 or continuation(model, [4, 9], config(temperature, 12, seed=seed)) != greedy


def test_seed_selects_a_sequence_and_discard_resumes_it():
    model = z.LanguageModel(30, 40, 16, 4, 32, 2, True)
    runs = {seed: continuation(model, [1, 2, 3], config(1.5, 30, seed=seed)) for seed in (0, 1, 12345)}
    assert len({tuple(r) for r in runs.values()}) == 3
    assert continuation(model, [1, 2, 3], config(1.5, 30, seed=1)) == runs[1]
    # One call of 30 tokens equals 11 tokens, then 19 more from the prompt so far with the
    # 11 values already drawn skipped: every sampled token draws exactly one value.
    first = continuation(model, [1, 2, 3], config(1.5, 11, seed=1))
    rest = continuation(model, [1, 2, 3] + first, config(1.5, 19, seed=1, discard=11))
    assert first + rest == runs[1]


def truncated_distribution(logits, temperature, top_k, top_p):
    """softmax(logits / T) restricted to the candidates, from the definition: rank by
    logit (ties: lower id), keep the top_k, then the shortest prefix whose probability
    (within those) reaches top_p."""
    logits = np.asarray(logits, dtype=np.float64)
    order = sorted(range(len(logits)), key=lambda j: (-logits[j], j))
    if top_k:
        order = order[:top_k]
    weights = np.exp(logits / temperature - (logits / temperature).max())
    if top_p < 1.0:
        total = weights[order].sum()
        kept, cumulative = [], 0.0
        for j in order:
            kept.append(j)
            cumulative += weights[j] / total
            if cumulative >= top_p:
                break
        order = kept
    probs = np.zeros(len(logits))
    probs[order] = weights[order]
    return probs / probs.sum()


FIXED_LOGITS = [2.0, 0.5, 1.0, 1.0, -1.0, 0.0, 1.5, 1.0]
# Chi-square critical values at p = 0.001 for 1 to 7 degrees of freedom.
CHI2_0999 = [10.83, 13.82, 16.27, 18.47, 20.52, 22.46, 24.32]


def fixed_logits_model(logits, context):
    """A model whose every step sees the same logits: the head ignores its input."""
    model = z.LanguageModel(len(logits), context, 8, 2, 16, 1, True)
    params = model.parameters()
    head_weight, head_bias = np.asarray(params[-2]), np.asarray(params[-1])
    head_weight[...] = 0.0
    head_bias[...] = np.asarray(logits, dtype=np.float32)
    return model


@pytest.mark.parametrize("temperature, top_k, top_p, kept", [
    (1.0, 0, 1.0, 8),
    (0.7, 3, 1.0, 3),   # 2.0, 1.5, then the first of the three 1.0s (id 2)
    (1.3, 0, 0.6, 4),   # the tied 1.0s at ids 2 and 3 both needed
    (1.0, 5, 0.8, 4),
    (2.0, 2, 0.3, 1),
])
def test_draws_follow_the_truncated_distribution(temperature, top_k, top_p, kept):
    expected = truncated_distribution(FIXED_LOGITS, temperature, top_k, top_p)
    assert np.count_nonzero(expected) == kept
    model = fixed_logits_model(FIXED_LOGITS, 64)
    counts = np.zeros(len(FIXED_LOGITS))
    for seed in range(80):  # 80 sequences of 63 draws, each with its own seed
        for token in continuation(model, [0], config(temperature, 63, seed=seed, top_k=top_k, top_p=top_p)):
            counts[token] += 1
    draws = counts.sum()
    assert draws == 80 * 63
    assert np.all(counts[expected == 0] == 0), counts
    if kept > 1:
        mask = expected > 0
        chi2 = float((((counts - draws * expected) ** 2)[mask] / (draws * expected[mask])).sum())
        assert chi2 < CHI2_0999[kept - 2], (chi2, counts, draws * expected)


@pytest.mark.parametrize("option, value, message", [
    ("top_k", -1, "generate: top_k must not be negative"),
    ("top_p", 0.0, "generate: top_p must be greater than 0 and at most 1"),
    ("top_p", -0.5, "generate: top_p must be greater than 0 and at most 1"),
    ("top_p", 1.5, "generate: top_p must be greater than 0 and at most 1"),
    ("top_p", math.nan, "generate: top_p must be greater than 0 and at most 1"),
    ("top_p", math.inf, "generate: top_p must be greater than 0 and at most 1"),
    ("seed", -1, "generate: seed must be between 0 and 4294967295"),
    ("seed", 2 ** 32, "generate: seed must be between 0 and 4294967295"),
    ("discard", -3, "generate: discard must be between 0 and 4294967295"),
    ("discard", 2 ** 32, "generate: discard must be between 0 and 4294967295"),
])
@pytest.mark.parametrize("temperature", [0.0, 0.9])
def test_bad_options_fail_before_the_model_runs(option, value, message, temperature):
    model = z.LanguageModel(10, 8, 8, 2, 16, 1, True)
    with pytest.raises(ValueError) as info:
        z.generate(model, z.tensor([1, 2]), config(temperature, **{option: value}))
    assert str(info.value) == message
    # The temperature is still checked first; a too-long prompt only after the options.
    with pytest.raises(ValueError, match="^generate: invalid temperature$"):
        z.generate(model, z.tensor([1]), config(-1.0, **{option: value}))
    with pytest.raises(ValueError, match="^" + message + "$"):
        z.generate(model, z.tensor([1] * 9), config(temperature, **{option: value}))
