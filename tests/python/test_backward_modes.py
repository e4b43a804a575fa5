"""The accumulated backward pass from Python: selection per call and per trainer, deep
models, determinism of training and resuming, and graphs deeper than the call stack."""

import filecmp

import pytest

import _zazeduru as z

DEPTH_FIRST, ACCUMULATED = z.BackwardMode.DepthFirst, z.BackwardMode.Accumulated


def test_selection_per_call_and_per_trainer():
    assert (int(DEPTH_FIRST), int(ACCUMULATED)) == (0, 1)
    x = z.Tensor.ones([3])
    x.requires_grad_()
    y = (x * x * 3.0).sum()
    y.backward(mode=ACCUMULATED)
    assert x.grad().tolist() == [6.0, 6.0, 6.0]
    y.backward(z.Tensor.ones([]) * 0.5, mode=ACCUMULATED)  # explicit seed, adds again
    assert x.grad().tolist() == [9.0, 9.0, 9.0]
    with pytest.raises(TypeError):
        y.backward(mode="accumulated")
    with pytest.raises(RuntimeError, match="^Tensor::backward: gradient shape mismatch$"):
        y.backward(z.Tensor.ones([2]), mode=ACCUMULATED)

    config = z.TrainerConfig()
    assert config.backward_mode == DEPTH_FIRST
    config.backward_mode = ACCUMULATED
    assert config.backward_mode == ACCUMULATED


def _corpus(vocab, count, length):
    data = z.CausalLMDataset(0, -100)
    for start in range(count):
        data.add_sequence([(start * 3 + 5 * k) % (vocab - 1) + 1 for k in range(length)])
    return data


def _trainer(model, epochs, mode=ACCUMULATED):
    config = z.TrainerConfig()
    config.epochs = epochs
    config.batch_size = 2
    config.gradient_accumulation_steps = 2
    config.max_grad_norm = 1.0
    config.backward_mode = mode
    return z.Trainer(model, z.Adam(0.01), config)


def test_a_twelve_layer_model_trains():
    model = z.LanguageModel(16, 9, 16, 2, 32, 12, True)
    trainer = _trainer(model, 6)
    data = _corpus(16, 8, 9)
    trainer.fit(data)
    losses = [record.loss for record in trainer.history().records()]
    assert losses[-1] < 0.8 * losses[0], losses


def test_accumulated_training_is_deterministic_and_resumes_bit_identically(tmp_path):
    data = _corpus(13, 7, 8)

    def run(epochs, name, resume_from=None):
        model = z.LanguageModel(13, 8, 8, 2, 16, 2, True)
        trainer = _trainer(model, epochs)
        if resume_from:
            trainer.load_checkpoint(resume_from)
        trainer.fit(data)
        path = str(tmp_path / name)
        trainer.save_checkpoint(path)
        return path

    straight = run(4, "straight.ckpt")
    again = run(4, "again.ckpt")
    assert filecmp.cmp(straight, again, shallow=False)
    half = run(2, "half.ckpt")
    assert not filecmp.cmp(straight, half, shallow=False)
    resumed = run(4, "resumed.ckpt", resume_from=half)
    assert filecmp.cmp(straight, resumed, shallow=False)

    # The depth-first pass trains the same model to different (rounding-level) bits.
    model = z.LanguageModel(13, 8, 8, 2, 16, 2, True)
    trainer = _trainer(model, 4, DEPTH_FIRST)
    trainer.fit(data)
    trainer.save_checkpoint(str(tmp_path / "depth_first.ckpt"))
    assert not filecmp.cmp(straight, str(tmp_path / "depth_first.ckpt"), shallow=False)


@pytest.mark.parametrize("mode", [DEPTH_FIRST, ACCUMULATED])
def test_deep_chains_differentiate_and_release(mode):
    x0 = z.Tensor.ones([1])
    x0.requires_grad_()
    x = x0
    for _ in range(300_000):
        x = x + 1.0
    x.backward(mode=mode)
    assert x0.grad().tolist() == [1.0]
    del x  # released in a loop, not by recursion
    y = x0
    for _ in range(300_000):
        y = y * 1.0
    del y


def test_tolist_of_a_tensor_with_a_hundred_thousand_dimensions():
    t = z.Tensor.ones([1] * 100_000)
    nested = t.tolist()
    depth = 0
    while isinstance(nested, list):
        assert len(nested) == 1
        nested = nested[0]
        depth += 1
    assert (depth, nested) == (100_000, 1.0)
    assert z.Tensor.zeros([2, 0, 3]).tolist() == [[], []]
    assert z.tensor([1, 2, 3, 4, 5, 6]).reshape([2, 1, 3]).tolist() == [[[1, 2, 3]], [[4, 5, 6]]]
