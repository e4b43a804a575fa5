"""AdamW against torch.optim.AdamW: the same weights and gradient sequence, parameter
groups with their own decay, in float64 (close to rounding of float32) and in float32
(within a few units in the last place), plus the Python surface of the groups."""

import numpy as np
import pytest

import _zazeduru as z

torch = pytest.importorskip("torch")

SHAPES = [(3, 4), (5,), (2, 3), (4,)]
STEPS = 6


def native_param(values):
    t = z.from_numpy(np.ascontiguousarray(values, dtype=np.float32))
    t.requires_grad_(True)
    return t


def set_grad(tensor, values):
    tensor.zero_grad()
    tensor.backward(z.from_numpy(np.ascontiguousarray(values, dtype=np.float32)))


def run_both(settings, dtype, grouped):
    lr, b1, b2, eps, wd = settings
    rng = np.random.default_rng(5)
    initial = [rng.uniform(-1, 1, s).astype(np.float32) for s in SHAPES]
    grads = [[rng.uniform(-1, 1, s).astype(np.float32) for s in SHAPES] for _ in range(STEPS)]

    params = [native_param(v) for v in initial]
    opt = z.AdamW(lr, b1, b2, eps, wd)
    leaves = [torch.tensor(v, dtype=dtype, requires_grad=True) for v in initial]
    if grouped:
        assert opt.add_parameters_decaying_matrices(params) == 1
        matrices = [p for p, s in zip(leaves, SHAPES) if len(s) >= 2]
        vectors = [p for p, s in zip(leaves, SHAPES) if len(s) < 2]
        ref = torch.optim.AdamW([{"params": matrices}, {"params": vectors, "weight_decay": 0.0}],
                                lr=lr, betas=(b1, b2), eps=eps, weight_decay=wd, foreach=False)
    else:
        opt.add_parameters(params)
        ref = torch.optim.AdamW(leaves, lr=lr, betas=(b1, b2), eps=eps, weight_decay=wd, foreach=False)

    for step in grads:
        for p, leaf, g in zip(params, leaves, step):
            set_grad(p, g)
            leaf.grad = torch.tensor(g, dtype=dtype)
        opt.step()
        ref.step()
    return [np.asarray(p).astype(np.float64) for p in params], [l.detach().double().numpy() for l in leaves]


# The float32 settings as torch receives them: the same single-precision values.
SETTINGS = [
    tuple(float(np.float32(x)) for x in row)
    for row in [(1e-2, 0.9, 0.999, 1e-8, 0.01), (3e-3, 0.8, 0.95, 1e-6, 0.1), (0.1, 0.0, 0.5, 1e-3, 0.5)]
]


@pytest.mark.parametrize("settings", SETTINGS)
@pytest.mark.parametrize("grouped", [False, True])
def test_matches_torch_float64(settings, grouped):
    ours, ref = run_both(settings, torch.float64, grouped)
    for i, (a, b) in enumerate(zip(ours, ref)):
        np.testing.assert_allclose(a, b, rtol=2e-6, atol=2e-6, err_msg=f"parameter {i}")


@pytest.mark.parametrize("settings", SETTINGS)
def test_matches_torch_float32(settings):
    ours, ref = run_both(settings, torch.float32, True)
    for i, (a, b) in enumerate(zip(ours, ref)):
        np.testing.assert_allclose(a, b, rtol=1e-6, atol=1e-6, err_msg=f"parameter {i}")


def test_decay_excluded_vectors_move_like_adam():
    # Vectors in the no-decay group follow Adam without decay bit for bit.
    rng = np.random.default_rng(9)
    w = rng.uniform(-1, 1, 7).astype(np.float32)
    a, b, m = native_param(w), native_param(w), native_param(np.ones((2, 2), np.float32))
    adamw = z.AdamW(0.01, 0.9, 0.99, 1e-8, 0.3)
    adamw.add_parameters_decaying_matrices([a, m])
    adam = z.Adam(0.01, 0.9, 0.99, 1e-8, 0.0)
    adam.add_parameter(b)
    for _ in range(3):
        g = rng.uniform(-1, 1, 7)
        set_grad(a, g)
        set_grad(b, g)
        set_grad(m, np.zeros((2, 2)))
        adamw.step()
        adam.step()
    assert np.array_equal(np.asarray(a), np.asarray(b))
    shrink = np.float32(1 - float(np.float32(0.01)) * float(np.float32(0.3)))
    expected = np.float32(1)
    for _ in range(3):
        expected = np.float32(expected * shrink)
    assert np.array_equal(np.asarray(m), np.full((2, 2), expected, np.float32))


def test_python_surface_of_groups():
    opt = z.AdamW()
    assert (opt.learning_rate(), opt.beta1(), opt.beta2(), opt.epsilon(), opt.weight_decay()) == (
        float(np.float32(0.001)), float(np.float32(0.9)), float(np.float32(0.999)),
        float(np.float32(1e-8)), float(np.float32(0.01)))
    a, b = native_param(np.ones(2)), native_param(np.ones(3))
    assert opt.add_parameter_group([a], 0.5) == 1
    assert opt.group_count() == 2 and opt.group_weight_decay(1) == 0.5
    assert opt.parameter_group(a) == 1
    with pytest.raises(ValueError, match="^AdamW::add_parameter_group: parameter is already registered$"):
        opt.add_parameter_group([b, a], 0.0)
    assert opt.parameter_count() == 1
    with pytest.raises(ValueError, match="^AdamW::parameter_group: parameter is not registered$"):
        opt.parameter_group(b)
    with pytest.raises(IndexError, match="^AdamW::group_weight_decay: group index out of range$"):
        opt.group_weight_decay(2)
    with pytest.raises(ValueError, match="^AdamW: weight_decay must be finite and non-negative$"):
        z.AdamW(0.1, 0.9, 0.9, 1e-8, -1.0)
    assert opt.step_count() == 0
    opt.step()
    assert opt.step_count() == 1


def test_optimizer_keeps_group_parameters_alive():
    import gc
    import weakref

    opt = z.AdamW()
    t = native_param(np.ones(3))
    ref = weakref.ref(t)
    opt.add_parameter_group([t], 0.0)
    del t
    gc.collect()
    assert ref() is not None


def test_trainer_checkpoint_resume_with_groups_is_bit_identical(tmp_path):
    def corpus():
        data = z.CausalLMDataset()
        for start in range(8):
            data.add_sequence([(start + i) % 8 + 1 for i in range(8)])
        return data

    def config(epochs):
        c = z.TrainerConfig()
        c.epochs = epochs
        c.batch_size = 4
        return c

    def run(epochs, checkpoint=None, load=None):
        model = z.LanguageModel(10, 16, 16, 2, 32, 1)
        opt = z.AdamW(0.01, 0.9, 0.95, 1e-8, 0.1)
        opt.add_parameters_decaying_matrices(model.parameters())
        trainer = z.Trainer(model, opt, config(epochs))
        if load:
            trainer.load_checkpoint(load)
        trainer.fit(corpus(), corpus())
        if checkpoint:
            trainer.save_checkpoint(checkpoint)
        return model, opt

    straight, _ = run(3)
    path = str(tmp_path / "adamw.ckpt")
    run(1, checkpoint=path)
    resumed, opt = run(3, load=path)
    assert opt.weight_decay() == f32(0.1) and opt.group_count() == 2
    assert [np.asarray(p).tobytes() for p in resumed.parameters()] == [
        np.asarray(p).tobytes() for p in straight.parameters()]
    # Norm scales are excluded from the decay, matrices are not.
    assert [opt.parameter_group(p) for p in resumed.parameters()][:1] == [0]
    assert any(opt.parameter_group(p) == 1 for p in resumed.parameters())

    adam_trainer = z.Trainer(z.LanguageModel(10, 16, 16, 2, 32, 1), z.Adam())
    with pytest.raises(RuntimeError, match="^Checkpoint optimizer type mismatch: AdamW vs Adam$"):
        adam_trainer.load_checkpoint(path)


def f32(x):
    return float(np.float32(x))
