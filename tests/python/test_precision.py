"""The opt-in fast precision: close to the float64 PyTorch reference and to the exact
engine, deterministic, and invisible in saved weights. (Its kernels are pinned bit for bit
against their own fused loop by the native suite.)"""

import contextlib

import numpy as np
import pytest

import _zazeduru as z

torch = pytest.importorskip("torch")

from test_model_torch import Reference, assert_close, from_numpy, to_numpy  # noqa: E402


@contextlib.contextmanager
def precision(p):
    before = z.precision()
    z.set_precision(p)
    try:
        yield
    finally:
        z.set_precision(before)


def test_default_is_exact_and_the_setting_round_trips():
    assert z.precision() == z.Precision.Exact
    assert z.TrainerConfig().precision == z.Precision.Exact
    with precision(z.Precision.Fast):
        assert z.precision() == z.Precision.Fast
    assert z.precision() == z.Precision.Exact


def logits_and_gradients(model, ids, weights, mode):
    for p in model.parameters():
        p.zero_grad()
    logits = model.forward(ids)
    (logits * from_numpy(weights)).sum().backward(mode=mode)
    return to_numpy(logits), [to_numpy(p.grad()) for p in model.parameters()]


@pytest.mark.parametrize("use_bias,mode", [(True, z.BackwardMode.Accumulated),
                                           (False, z.BackwardMode.DepthFirst)])
def test_fast_logits_and_gradients_match_float64_pytorch(use_bias, mode):
    # Widths past one vector tile and sums long enough for the roundings to differ.
    model = z.LanguageModel(71, 24, 48, 4, 136, 2, use_bias)
    tokens = [[(7 * i + 3 * b) % 71 for i in range(24)] for b in range(3)]
    ids = z.tensor([t for row in tokens for t in row]).reshape([3, 24])
    weights = np.random.default_rng(5).uniform(-1.0, 1.0, size=(3, 24, 71)).astype(np.float32)

    exact_logits, exact_grads = logits_and_gradients(model, ids, weights, mode)
    with precision(z.Precision.Fast):
        fast_logits, fast_grads = logits_and_gradients(model, ids, weights, mode)
    # Fast is another arithmetic, not the exact one...
    assert not np.array_equal(fast_logits, exact_logits)

    ref = Reference(model)
    ref_logits = ref.forward(tokens)
    (ref_logits * torch.tensor(weights, dtype=torch.float64)).sum().backward()
    # ...but just as close to the float64 reference as the exact engine is required to be.
    assert_close(fast_logits, ref_logits.detach().numpy(), "fast logits")
    assert_close(exact_logits, ref_logits.detach().numpy(), "exact logits")
    for index, (fast, exact, leaf) in enumerate(zip(fast_grads, exact_grads, ref.leaves)):
        assert_close(fast, leaf.grad.numpy(), f"fast gradient of parameter {index}")
        assert_close(exact, leaf.grad.numpy(), f"exact gradient of parameter {index}")


def training_losses(config_precision, steps=200):
    """Per-step losses of a seeded tiny model trained with Adam through the trainer's
    backward_batch/optimizer_step, under the given TrainerConfig.precision."""
    z.set_num_threads(1)
    model = z.LanguageModel(40, 16, 32, 4, 64, 2, True)
    config = z.TrainerConfig()
    config.batch_size = 4
    config.precision = config_precision
    trainer = z.Trainer(model, z.Adam(3e-3), config)
    data = z.CausalLMDataset(0, -100)
    for s in range(32):
        data.add_sequence([(s * 7 + i * (s % 5 + 1)) % 40 for i in range(17)])
    losses = []
    for step in range(steps):
        batch = data.batch(step % data.num_batches(4, False), 4, False)
        losses.append(trainer.backward_batch(batch, 1.0))
        trainer.optimizer_step()
    return model, np.array(losses)


def test_fast_training_follows_the_exact_loss_curve_and_its_weights_run_exact(tmp_path):
    exact_model, exact = training_losses(z.Precision.Exact)
    fast_model, fast = training_losses(z.Precision.Fast)
    # The trainer restores the process-wide setting after each pass.
    assert z.precision() == z.Precision.Exact
    assert not np.array_equal(fast, exact)
    assert exact[-20:].mean() < exact[:20].mean() / 2, "the run should learn"
    # Means over windows of 20 steps within 1%.
    windows = lambda v: v.reshape(-1, 20).mean(axis=1)  # noqa: E731
    rel = np.abs(windows(fast) - windows(exact)) / windows(exact)
    assert rel.max() < 0.01, f"loss curves differ by up to {rel.max():.2%}"

    # Weights trained fast record no precision: they load into a fresh model and run exact,
    # giving the same bits as the trained model itself run exact.
    path = str(tmp_path / "fast.kvrw")
    fast_model.save_weights(path)
    loaded = z.LanguageModel(40, 16, 32, 4, 64, 2, True)
    loaded.load_weights(path)
    ids = z.tensor([1, 5, 9, 13, 17, 21, 25, 29]).reshape([1, 8])
    assert loaded.forward(ids).tolist() == fast_model.forward(ids).tolist()
    with precision(z.Precision.Fast):
        fast_logits = loaded.forward(ids).tolist()
    assert_close(np.array(fast_logits), to_numpy(fast_model.forward(ids)), "the loaded model run fast")
