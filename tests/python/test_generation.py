import math

import numpy as np
import pytest

import _zazeduru as z


def make_model():
    return z.LanguageModel(40, 24, 16, 4, 32, 2, True)


def greedy_oracle(model, prompt, steps):
    seq = list(prompt)
    for _ in range(steps):
        if len(seq) >= model.max_seq_len():
            break
        logits = np.array(model.forward(z.tensor(seq)).tolist())
        seq.append(int(np.argmax(logits[-1])))  # first index among equal maxima
    return seq


def test_config_defaults_and_properties():
    config = z.GenerationConfig()
    assert (config.max_new_tokens, config.temperature, config.eos_token_id, config.stop_on_eos) == (32, 0.0, -1, True)
    config.max_new_tokens = 3
    config.temperature = 0.5
    config.eos_token_id = 7
    config.stop_on_eos = False
    assert (config.max_new_tokens, config.temperature, config.eos_token_id, config.stop_on_eos) == (3, 0.5, 7, False)
    with pytest.raises(TypeError):
        config.max_new_tokens = -1


def test_generate_continues_a_prompt_greedily():
    model = make_model()
    prompt = [5, 11, 2, 30]
    out = z.generate(model, z.tensor(prompt))
    assert out.dtype == z.DType.Int64 and out.ndim == 1
    tokens = z.tensor_to_int64(out)
    assert tokens[:4] == prompt
    assert len(tokens) == 4 + 20  # stopped by max_seq_len 24 before 32 new tokens
    assert tokens == greedy_oracle(model, prompt, 32)
    # Deterministic, and the same for an Int32 [1, P] prompt.
    assert z.tensor_to_int64(z.generate(model, z.tensor_int32(prompt).reshape([1, 4]))) == tokens


def test_sampling_is_repeatable_and_eos_stops():
    model = make_model()
    config = z.GenerationConfig()
    config.temperature = 0.8
    config.max_new_tokens = 10
    first = z.tensor_to_int64(z.generate(model, z.tensor([1, 2]), config))
    assert first == z.tensor_to_int64(z.generate(model, z.tensor([1, 2]), config))
    assert len(first) == 12 and all(0 <= t < 40 for t in first)

    greedy = greedy_oracle(model, [1, 2], 3)
    config = z.GenerationConfig()
    config.max_new_tokens = 3
    config.eos_token_id = greedy[2]
    assert z.tensor_to_int64(z.generate(model, z.tensor([1, 2]), config)) == greedy[:3]
    config.stop_on_eos = False
    assert z.tensor_to_int64(z.generate(model, z.tensor([1, 2]), config)) == greedy
    config.max_new_tokens = 0
    assert z.tensor_to_int64(z.generate(model, z.tensor([1, 2]), config)) == [1, 2]


@pytest.mark.parametrize(
    "prompt,temperature,error,message",
    [
        (lambda: z.Tensor.zeros([1, 1, 2], z.DType.Int64), 0.0, RuntimeError, "generate: prompt must be 1D or 2D"),
        (lambda: z.Tensor.zeros([3]), 0.0, RuntimeError, "generate: prompt must use Int32 or Int64"),
        (lambda: z.Tensor.zeros([2, 0], z.DType.Int64), 0.0, RuntimeError, "generate: prompt cannot be empty"),
        (lambda: z.Tensor.zeros([2, 3], z.DType.Int64), 0.0, RuntimeError, "generate: batch size must be one"),
        (lambda: z.tensor([1]), -0.5, ValueError, "generate: invalid temperature"),
        (lambda: z.tensor([1]), math.inf, ValueError, "generate: invalid temperature"),
        (lambda: z.tensor([1]), math.nan, ValueError, "generate: invalid temperature"),
        (lambda: z.tensor([1] * 25), 0.0, IndexError, "generate: prompt exceeds max_seq_len"),
        (lambda: z.tensor([40]), 0.0, IndexError, "Embedding: token index is outside vocabulary"),
    ],
)
def test_errors(prompt, temperature, error, message):
    config = z.GenerationConfig()
    config.temperature = temperature
    with pytest.raises(error) as info:
        z.generate(make_model(), prompt(), config)
    assert str(info.value) == message


def test_arguments_are_positional():
    model = make_model()
    with pytest.raises(TypeError):
        z.generate(model, z.tensor([1]), config=z.GenerationConfig())
    with pytest.raises(TypeError):
        z.generate(model, [1, 2])
