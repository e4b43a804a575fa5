import gc
import math
import weakref

import numpy as np
import pytest
import torch

import _zazeduru as z


def f32(x):
    return float(np.float32(x))


def tiny_model():
    return z.LanguageModel(10, 16, 16, 2, 32, 1)


def cyclic_sequence(start, length=8):
    # Token t is always followed by t % 8 + 1: learnable from the previous token alone.
    return [(start + i) % 8 + 1 for i in range(length)]


def toy_corpus():
    train = z.CausalLMDataset()
    for start in range(8):
        train.add_sequence(cyclic_sequence(start))
    validation = z.CausalLMDataset()
    for start in (2, 5):
        validation.add_sequence(cyclic_sequence(start, 10))
    return train, validation


def flat(model):
    out = []

    def walk(value):
        if isinstance(value, list):
            for item in value:
                walk(item)
        else:
            out.append(value)

    for p in model.parameters():
        walk(p.tolist())
    return out


# ----------------------------------------------------------------------------- optimisers


def test_optimizer_defaults_arguments_and_errors():
    sgd = z.SGD()
    assert (sgd.learning_rate(), sgd.momentum(), sgd.weight_decay()) == (f32(0.001), 0.0, 0.0)
    adam = z.Adam()
    assert (adam.learning_rate(), adam.beta1(), adam.beta2(), adam.epsilon(), adam.weight_decay()) == (
        f32(0.001), f32(0.9), f32(0.999), f32(1e-8), 0.0)
    assert adam.step_count() == 0
    assert isinstance(adam, z.Optimizer)
    with pytest.raises(TypeError):
        z.Optimizer()
    with pytest.raises(TypeError):
        z.SGD(learning_rate=0.1)  # positional only
    with pytest.raises(ValueError, match=r"^SGD: momentum must be in \[0, 1\)$"):
        z.SGD(0.1, 1.0)
    with pytest.raises(ValueError, match="^Adam: epsilon must be finite and greater than zero$"):
        z.Adam(0.1, 0.9, 0.999, 0.0)
    with pytest.raises(ValueError, match="^SGD::set_learning_rate: value must be finite and greater than zero$"):
        sgd.set_learning_rate(float("inf"))
    sgd.set_learning_rate(2)
    assert sgd.learning_rate() == 2.0
    assert not hasattr(sgd, "save_state") and not hasattr(sgd, "type_name")


def test_parameter_registration_and_checks():
    p = z.Tensor.zeros([3])
    opt = z.SGD(0.1)
    with pytest.raises(RuntimeError, match="^Optimizer: parameter must require gradients$"):
        opt.add_parameter(p)
    p.requires_grad_()
    opt.add_parameter(p)
    opt.add_parameter(p)
    assert opt.parameter_count() == 1
    q = z.Tensor.zeros([2])
    q.requires_grad_()
    with pytest.raises(ValueError, match="^Optimizer::add_parameters: null parameter$"):
        opt.add_parameters([q, None])
    assert opt.parameter_count() == 2  # q stays registered
    with pytest.raises(ValueError, match="^Optimizer: parameter tensor is empty$"):
        e = z.Tensor.zeros([0])
        e.requires_grad_()
        opt.add_parameter(e)


def test_sgd_momentum_sequence():
    p = z.Tensor.zeros([2])
    p.requires_grad_()
    p.backward(z.Tensor.ones([2]))  # a constant gradient of 1, never cleared
    opt = z.SGD(0.1, 0.9)
    opt.add_parameter(p)
    w = np.float32(0.0)
    v = np.float32(0.0)
    moves = []
    for _ in range(3):
        opt.step()
        v = np.float32(0.9) * v + np.float32(1.0)
        new_w = w - v * np.float32(0.1)
        assert p.tolist() == [float(new_w)] * 2
        moves.append(float(w - new_w))
        w = new_w
    assert moves == pytest.approx([0.1, 0.19, 0.271], abs=1e-6)
    opt.zero_grad()
    assert p.grad().tolist() == [0.0, 0.0]


def float_tensor(values, shape):
    flat_values = [z.Tensor.ones([1]) * float(v) for v in np.asarray(values, dtype=np.float32).ravel()]
    t = z.concatenate(flat_values, 0).reshape(list(shape))
    t.requires_grad_()
    return t


def test_adam_matches_torch_over_several_steps():
    rng = np.random.default_rng(7)
    initial = [rng.standard_normal((4, 5)).astype(np.float32), rng.standard_normal(7).astype(np.float32)]
    params = [float_tensor(v, v.shape) for v in initial]
    opt = z.Adam(0.01, 0.85, 0.99, 1e-6, 0.01)
    opt.add_parameters(params)
    reference = [torch.tensor(v, requires_grad=True) for v in initial]
    torch_opt = torch.optim.Adam(reference, lr=0.01, betas=(0.85, 0.99), eps=1e-6, weight_decay=0.01)
    for step in range(6):
        opt.zero_grad()
        torch_opt.zero_grad()
        for p, r in zip(params, reference):
            p.backward(p * (0.5 + step) + 0.25)  # a gradient that differs per element and step
            r.grad = torch.tensor(np.array(p.grad().tolist(), dtype=np.float32))
        opt.step()
        torch_opt.step()
        for p, r in zip(params, reference):
            ours = np.array(p.tolist(), dtype=np.float32)
            theirs = r.detach().numpy()
            np.testing.assert_allclose(ours, theirs, rtol=1e-5, atol=1e-6,
                                       err_msg=f"step {step}: max diff {np.abs(ours - theirs).max()}")
    assert opt.step_count() == 6


def test_optimizer_keeps_parameters_alive():
    opt = z.SGD(0.5)
    p = float_tensor([1.0, 2.0], [2])
    q = float_tensor([3.0], [1])
    opt.add_parameter(p)
    opt.add_parameters([q])
    watch = [weakref.ref(p), weakref.ref(q)]
    del p, q
    gc.collect()
    assert all(w() is not None for w in watch)
    for w in watch:
        w().backward(z.Tensor.ones(list(w().shape)))
    opt.step()
    assert [w().tolist() for w in watch] == [[0.5, 1.5], [2.5]]


# ----------------------------------------------------------------------------- datasets


def test_dataset_batches_and_errors():
    data = z.CausalLMDataset(0, -100)
    data.add_sequence([1, 2, 3])
    data.add_sequence_int32([4, 5])
    b = data.batch(0, 2)
    assert b.input.tolist() == [[1, 2], [4, 0]]
    assert b.targets.tolist() == [[2, 3], [5, -100]]
    assert b.input.dtype == z.DType.Int64
    assert (b.batch_size, b.sequence_length, b.valid_tokens) == (2, 2, 3)
    assert (data.size(), data.empty(), data.max_sequence_length()) == (2, False, 3)
    for _ in range(3):
        data.add_sequence([7, 8])
    assert (data.num_batches(2), data.num_batches(2, True)) == (3, 2)
    assert data.batch(2, 2, False).batch_size == 1
    with pytest.raises(IndexError, match="^CausalLMDataset::batch: batch index out of range$"):
        data.batch(2, 2, True)
    with pytest.raises(ValueError, match="^CausalLMDataset::num_batches: batch_size must be greater than zero$"):
        data.batch(0, 0)
    with pytest.raises(ValueError, match="^CausalLMDataset::add_sequence: sequence must contain at least two tokens$"):
        data.add_sequence([1])
    with pytest.raises(TypeError):
        data.add_sequence_int32([1, 2**31])
    with pytest.raises(ValueError, match="^CausalLMDataset: pad_token_id and ignore_index must be different$"):
        z.CausalLMDataset(5, 5)
    with pytest.raises(TypeError):
        z.CausalLMBatch()
    data.clear()
    assert data.empty() and data.num_batches(4) == 0


def test_make_causal_lm_batch():
    b = z.make_causal_lm_batch(z.tensor_int32([7, 8, 9]))
    assert b.input.dtype == z.DType.Int32 and b.input.shape == (2,)
    assert (b.input.tolist(), b.targets.tolist()) == ([7, 8], [8, 9])
    assert (b.batch_size, b.sequence_length, b.valid_tokens) == (1, 2, 2)
    with pytest.raises(ValueError, match="^make_causal_lm_batch: sequence length must be at least 2$"):
        z.make_causal_lm_batch(z.Tensor.zeros([3, 1], z.DType.Int64))
    with pytest.raises(RuntimeError, match="^make_causal_lm_batch: tokens must be Int32 or Int64$"):
        z.make_causal_lm_batch(z.Tensor.zeros([4]))
    with pytest.raises(RuntimeError, match="^make_causal_lm_batch: tokens must be 1D or 2D$"):
        z.make_causal_lm_batch(z.Tensor.zeros([2, 2, 2]))
# ----------------------------------------------------------------------------- trainer


def test_config_metrics_and_history_records():
    c = z.TrainerConfig()
    assert (c.epochs, c.batch_size, c.gradient_accumulation_steps, c.drop_last, c.log_every) == (1, 1, 1, False, 1)
    assert (c.ignore_index, c.max_grad_norm, c.evaluate_each_epoch) == (-100, 0.0, False)
    assert (c.early_stopping, c.early_stopping_patience, c.early_stopping_min_delta, c.keep_best_model) == (
        False, 3, 0.0, False)
    c.max_grad_norm = 1
    assert c.max_grad_norm == 1.0
    with pytest.raises(TypeError):
        c.epochs = -1
    m = z.TrainingMetrics()
    assert m.gradient_finite and m.loss_finite and m.loss == 0.0 and m.tokens == 0 and not m.is_best
    with pytest.raises(AttributeError):
        m.loss = 1.0
    h = z.TrainingHistory()
    assert h.empty()
    h.add(m)
    assert h.size() == 1 and h.at(0).loss_finite and len(h.records()) == 1
    with pytest.raises(IndexError):
        h.at(1)
    h.clear()
    assert h.empty()


def test_trainer_construction_errors():
    model = tiny_model()
    opt = z.SGD(0.1)
    c = z.TrainerConfig()
    c.epochs = 0
    with pytest.raises(ValueError, match="^Trainer: epochs must be greater than zero$"):
        z.Trainer(model, opt, c)
    c = z.TrainerConfig()
    c.early_stopping = True
    c.early_stopping_patience = 0
    with pytest.raises(ValueError, match="^Trainer: early_stopping_patience must be > 0$"):
        z.Trainer(model, opt, c)
    trainer = z.Trainer(model, opt)
    assert opt.parameter_count() == len(model.parameters())
    with pytest.raises(ValueError, match="^Trainer::train_epoch: dataset is empty$"):
        trainer.train_epoch(z.CausalLMDataset())
    with pytest.raises(RuntimeError, match="^Trainer: no best model available$"):
        trainer.restore_best_model()


def test_fit_with_validation_lowers_validation_loss():
    train, validation = toy_corpus()
    model = tiny_model()
    config = z.TrainerConfig()
    config.epochs = 6
    config.batch_size = 4
    config.max_grad_norm = 1.0
    trainer = z.Trainer(model, z.Adam(0.01), config)
    before = trainer.evaluate(validation).loss
    last = trainer.fit(train, validation)
    records = trainer.history().records()
    assert [r.epoch for r in records] == [1, 2, 3, 4, 5, 6]
    assert [r.global_step for r in records] == [2, 4, 6, 8, 10, 12]
    assert all(r.is_best for r in records)  # without keep_best_model every epoch counts
    assert last.eval_loss == records[-1].eval_loss
    assert last.eval_loss < 0.8 * before, (before, [r.eval_loss for r in records])
    assert records[-1].loss < records[0].loss
    assert last.eval_perplexity == pytest.approx(math.exp(last.eval_loss), rel=1e-6)
    assert trainer.current_epoch() == 6 and trainer.global_step() == 12
    assert trainer.best_eval_loss() == last.eval_loss and not trainer.has_best_model()
    assert trainer.last_metrics().epoch == 6


def test_checkpoint_resume_is_bit_identical(tmp_path):
    train, validation = toy_corpus()

    def config(epochs):
        c = z.TrainerConfig()
        c.epochs = epochs
        c.batch_size = 3
        c.gradient_accumulation_steps = 2
        c.max_grad_norm = 0.5
        return c

    straight_model = tiny_model()
    straight = z.Trainer(straight_model, z.Adam(0.01, 0.9, 0.999, 1e-8, 0.001), config(5))
    straight.fit(train, validation)

    first_model = tiny_model()
    first = z.Trainer(first_model, z.Adam(0.01, 0.9, 0.999, 1e-8, 0.001), config(2))
    first.fit(train, validation)
    path = str(tmp_path / "run.ckpt")
    first.save_checkpoint(path)

    # Fresh model, optimiser (other hyperparameters) and trainer: all state comes from the file.
    resumed_model = tiny_model()
    resumed = z.Trainer(resumed_model, z.Adam(0.5), config(5))
    resumed.load_checkpoint(path)
    assert (resumed.current_epoch(), resumed.global_step()) == (2, first.global_step())
    assert resumed.optimizer().learning_rate() == f32(0.01)
    assert resumed.optimizer().step_count() == first.global_step()
    resumed.fit(train, validation)

    assert flat(resumed_model) == flat(straight_model)
    assert resumed.global_step() == straight.global_step()
    assert resumed.last_metrics().eval_loss == straight.last_metrics().eval_loss


def test_checkpoint_errors(tmp_path):
    model = tiny_model()
    trainer = z.Trainer(model, z.SGD(0.1, 0.9))
    missing = str(tmp_path / "missing" / "x.ckpt")
    with pytest.raises(RuntimeError, match="^Cannot open checkpoint for writing: " + missing + "$"):
        trainer.save_checkpoint(missing)
    path = tmp_path / "x.ckpt"
    trainer.save_checkpoint(str(path))
    data = path.read_bytes()
    assert data[:8] == b"KVRCP230"
    path.write_bytes(data[:len(data) // 2])
    with pytest.raises(RuntimeError, match="^Failed to read model tensor$"):
        trainer.load_checkpoint(str(path))
    path.write_bytes(data)
    adam_trainer = z.Trainer(tiny_model(), z.Adam())
    with pytest.raises(RuntimeError, match="^Checkpoint optimizer type mismatch: SGD vs Adam$"):
        adam_trainer.load_checkpoint(str(path))


def test_trainer_keeps_model_and_optimizer_alive():
    def build():
        c = z.TrainerConfig()
        c.batch_size = 4
        return z.Trainer(tiny_model(), z.SGD(0.05, 0.9), c)

    trainer = build()
    gc.collect()
    train, _ = toy_corpus()
    m = trainer.fit(train)
    assert m.optimizer_steps == 2 and m.loss_finite
    model = trainer.model()
    assert model is trainer.model()
    assert model.vocab_size() == 10
    opt = trainer.optimizer()
    assert isinstance(opt, z.SGD) and opt.momentum() == f32(0.9)
    del trainer
    gc.collect()
    opt.step()  # the optimiser keeps the model's parameters alive on its own
    assert len(model.parameters()) == opt.parameter_count()


@pytest.mark.parametrize("mode", [z.BackwardMode.DepthFirst, z.BackwardMode.Accumulated])
def test_backward_batch_and_optimizer_step_make_up_train_epoch(mode):
    # Five sequences in batches of two with accumulation over two: windows of 2, then a
    # window cut short to 1, whose batch is seeded with 1/1.
    data = z.CausalLMDataset()
    for start in range(5):
        data.add_sequence(cyclic_sequence(start, 6 + start % 3))

    def trainer():
        config = z.TrainerConfig()
        config.batch_size = 2
        config.gradient_accumulation_steps = 2
        config.max_grad_norm = 0.3
        config.backward_mode = mode
        return z.Trainer(tiny_model(), z.Adam(0.01), config)

    whole = trainer()
    record = whole.train_epoch(data)

    by_hand = trainer()
    n = data.num_batches(2)
    loss_sum, tokens, window = 0.0, 0, 0
    for i in range(n):
        batch = data.batch(i, 2)
        window += 1
        step = i + 1 == n or window == 2
        loss = by_hand.backward_batch(batch, 1.0 / (window if step else 2))
        loss_sum += loss * batch.valid_tokens
        tokens += batch.valid_tokens
        if step:
            metrics = by_hand.optimizer_step()
            window = 0
    assert flat(by_hand.model()) == flat(whole.model())
    assert by_hand.global_step() == whole.global_step() == 2 == metrics.global_step
    assert f32(loss_sum / tokens) == record.loss
    assert metrics.gradient_norm == record.gradient_norm and metrics.gradient_clipped == record.gradient_clipped

    with pytest.raises(ValueError, match="^Trainer::backward_batch: scale must be finite$"):
        whole.backward_batch(data.batch(0, 2), float("nan"))


# ------------------------------------------------------------------------- run options

def run_trainer(stop_at=None, checkpoint=None):
    config = z.TrainerConfig()
    config.epochs = 2
    config.batch_size = 2
    config.gradient_accumulation_steps = 2
    config.schedule = z.LearningRateSchedule.WarmupCosine
    config.peak_learning_rate = 0.02
    config.min_learning_rate = 0.002
    config.warmup_steps = 1
    config.shuffle = True
    config.shuffle_seed = 11
    config.eval_every = 1
    if checkpoint:
        config.checkpoint_path = str(checkpoint)
    model = tiny_model()
    trainer = z.Trainer(model, z.Adam(0.02), config)
    return model, trainer


class Events(z.TrainerCallback):
    """Records the events of a run; asks it to stop after a given step."""

    def __init__(self, trainer, stop_at=None):
        super().__init__()
        self.trainer, self.stop_at, self.log = trainer, stop_at, []

    def on_epoch_begin(self, epoch):
        self.log.append(("epoch_begin", epoch))

    def on_batch_end(self, metrics):
        self.log.append(("step", metrics.global_step))
        if metrics.global_step == self.stop_at:
            self.trainer.request_stop()

    def on_evaluation(self, metrics):
        self.log.append(("evaluation", metrics.global_step, metrics.is_best))

    def on_epoch_end(self, metrics):
        self.log.append(("epoch_end", metrics.epoch))


def test_python_callbacks_stop_a_run_that_resumes_with_the_same_bits(tmp_path):
    train, validation = toy_corpus()
    model, trainer = run_trainer()
    events = Events(trainer)
    trainer.add_callback(events)
    trainer.fit(train, validation)
    assert trainer.stop_reason() == z.StopReason.Finished
    # 4 batches, 2 steps an epoch; validations between steps only (the epoch's own follows)
    assert [e for e in events.log if e[0] != "evaluation"] == [
        ("epoch_begin", 1), ("step", 1), ("step", 2), ("epoch_end", 1),
        ("epoch_begin", 2), ("step", 3), ("step", 4), ("epoch_end", 2)]
    assert [e[:2] for e in events.log if e[0] == "evaluation"] == [("evaluation", 1), ("evaluation", 3)]

    stopped_model, stopped = run_trainer(checkpoint=tmp_path / "run.kvrcp")
    stopped.add_callback(Events(stopped, stop_at=3))
    stopped.fit(train, validation)
    assert stopped.stop_reason() == z.StopReason.StopRequested
    assert (stopped.global_step(), stopped.current_epoch(), stopped.run_state().epoch_position) == (3, 1, 2)
    resumed_model, resumed = run_trainer()
    resumed.load_checkpoint(str(tmp_path / "run.kvrcp"))
    resumed.fit(train, validation)
    assert flat(resumed_model) == flat(model)
    assert resumed.best_eval_loss() == trainer.best_eval_loss()
    assert resumed.last_metrics().loss == trainer.last_metrics().loss


def test_a_failing_python_callback_ends_fit_with_its_error():
    class Failing(z.TrainerCallback):
        def on_batch_end(self, metrics):
            raise KeyError("from the callback")

    train, _ = toy_corpus()
    _, trainer = run_trainer()
    trainer.add_callback(Failing())
    with pytest.raises(KeyError, match="from the callback"):
        trainer.fit(train)
    assert trainer.global_step() == 1
