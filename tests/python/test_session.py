"""The generation session (one token at a time, past the context), the no-gradient mode,
and native calls running in parallel Python threads with the interpreter lock released."""

import threading

import numpy as np
import pytest

import _zazeduru as z
import zazeduru
from zazeduru._generation import ENGINE_SEED

CONTEXT = 12


def make_model(seed=3, vocab=29, context=CONTEXT):
    model = z.LanguageModel(vocab, context, 16, 2, 24, 2, True)
    rng = np.random.default_rng(seed)
    for parameter in model.parameters():
        view = np.asarray(parameter)
        view[...] = rng.uniform(-0.5, 0.5, size=view.shape)  # logits spread wide: sampling visits many ids
    return model


def make_config(max_new_tokens, temperature=0.0, seed=None, top_k=0, top_p=1.0, eos=-1):
    config = z.GenerationConfig()
    config.max_new_tokens = max_new_tokens
    config.temperature = temperature
    if seed is not None:
        config.seed = seed
    config.top_k = top_k
    config.top_p = top_p
    config.eos_token_id = eos
    return config


def command_line_continuation(model, ids, config):
    """What the command line produced before sessions: generate() in runs of 1, 2, 4, ...
    16 tokens, each skipping the draws of the runs before; when the window is full it is
    cut to its last half-context."""
    window = model.max_seq_len()
    context = ids[-(window - 1):] if len(ids) >= window else list(ids)
    produced, run, keep = [], 1, max(1, window // 2)
    while len(produced) < config.max_new_tokens:
        step = make_config(min(config.max_new_tokens - len(produced), window - len(context), run),
                           config.temperature, config.seed, config.top_k, config.top_p,
                           config.eos_token_id)
        step.discard = len(produced) if config.temperature > 0 else 0
        new = z.tensor_to_int64(z.generate(model, z.tensor(context), step))[len(context):]
        if not new:
            break
        produced += new
        if config.eos_token_id >= 0 and new[-1] == config.eos_token_id:
            break
        run = min(2 * run, 16)
        context = context + new
        if len(context) >= window:
            context = context[-keep:]
    return produced


SAMPLINGS = [dict(), dict(temperature=0.8), dict(temperature=1.3, seed=99, top_k=5, top_p=0.9)]


@pytest.mark.parametrize("sampling", SAMPLINGS, ids=["greedy", "sampled", "top-k-top-p"])
def test_session_equals_generate_and_the_command_lines_sliding_window(sampling):
    model = make_model()
    rng = np.random.default_rng(11)
    for length in range(1, CONTEXT + 4):
        prompt = [int(i) for i in rng.integers(0, model.vocab_size(), size=length)]
        long = make_config(3 * CONTEXT + 5, **sampling)
        session = z.GenerationSession(model, prompt, long)
        tokens = list(session)
        assert session.finished and session.produced == len(tokens) == long.max_new_tokens
        assert tokens == command_line_continuation(model, prompt, long), length
        if length <= CONTEXT:
            within = z.tensor_to_int64(z.generate(model, z.tensor(prompt), long))
            assert within == prompt + tokens[:CONTEXT - length]
        # The end-of-sequence id stops the session right after it, past the context too.
        stopped = list(z.GenerationSession(model, prompt, make_config(long.max_new_tokens, eos=tokens[-1],
                                                                      **sampling)))
        assert stopped[-1] == tokens[-1] and stopped == tokens[:len(stopped)]


def test_session_errors_and_lifetime():
    model = make_model()
    with pytest.raises(ValueError, match="^GenerationSession: prompt cannot be empty$"):
        z.GenerationSession(model, [], make_config(3))
    with pytest.raises(ValueError, match="^generate: invalid temperature$"):
        z.GenerationSession(model, [1], make_config(3, temperature=-1.0))
    with pytest.raises(TypeError):
        z.GenerationSession(model, "abc", make_config(3))
    broken = z.GenerationSession(model, [1, 500], make_config(3))  # 500 is outside the vocabulary
    with pytest.raises(Exception):
        next(broken)
    assert broken.finished and list(broken) == []
    # The session keeps its model alive.
    session = z.GenerationSession(make_model(), [1, 2], make_config(4))
    assert len(list(session)) == 4 and session.window()[:2] == [1, 2]


def test_no_grad_attaches_no_nodes_and_keeps_the_values():
    model = make_model()
    ids = z.tensor([1, 4, 7, 2])
    with_graph = model.forward(ids)
    assert with_graph.requires_grad() and z.is_grad_enabled()
    with zazeduru.no_grad():
        assert not z.is_grad_enabled()
        with z.no_grad():
            pass
        assert not z.is_grad_enabled()  # the inner block restored what it found
        plain = model.forward(ids)
        seen_in_thread = []
        thread = threading.Thread(target=lambda: seen_in_thread.append(z.is_grad_enabled()))
        thread.start()
        thread.join()
    assert z.is_grad_enabled() and seen_in_thread == [True]  # the mode is per thread
    assert not plain.requires_grad()
    assert np.array_equal(np.asarray(plain), np.asarray(with_graph))
    with pytest.raises(RuntimeError, match="does not require gradients"):
        plain.sum().backward()
    with pytest.raises(KeyError):
        with z.no_grad():
            raise KeyError("x")
    assert z.is_grad_enabled()


def _train_steps(model, steps):
    """A hand-written training loop: forward, loss, backward and optimizer step, each a
    native call that releases the interpreter lock."""
    optimizer = z.Adam(0.01)
    optimizer.add_parameters(model.parameters())
    batch = z.make_causal_lm_batch(z.tensor(np.array([[1, 5, 9, 2, 7, 3, 8, 4], [6, 2, 8, 1, 3, 3, 9, 5]])))
    losses = []
    for _ in range(steps):
        optimizer.zero_grad()
        logits = model.forward(batch.input)
        loss = z.mean(logits * logits)
        loss.backward()
        optimizer.step()
        losses.append(loss.item())
    return losses, [np.asarray(p).copy() for p in model.parameters()]


def _run_in_threads(jobs):
    results = [None] * len(jobs)
    errors = []

    def run(i, job):
        try:
            results[i] = job()
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=run, args=(i, job)) for i, job in enumerate(jobs)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    assert not errors, errors
    assert not any(thread.is_alive() for thread in threads)
    return results


def test_training_and_parallel_sessions_in_threads_give_the_sequential_results():
    shared = make_model(seed=5)
    prompts = [[1 + i, 2, 3 + i] for i in range(6)]
    configs = [make_config(2 * CONTEXT, temperature=0.9 if i % 2 else 0.0, seed=ENGINE_SEED + i)
               for i in range(len(prompts))]
    expected_tokens = [list(z.GenerationSession(shared, p, c)) for p, c in zip(prompts, configs)]
    expected_training = _train_steps(make_model(seed=8), 4)

    jobs = [lambda p=p, c=c: list(z.GenerationSession(shared, p, c)) for p, c in zip(prompts, configs)]
    jobs.append(lambda: _train_steps(make_model(seed=8), 4))
    jobs.append(lambda: z.tensor_to_int64(z.generate(shared, z.tensor(prompts[0]), configs[0])))
    results = _run_in_threads(jobs)
    assert results[:len(prompts)] == expected_tokens
    losses, parameters = results[len(prompts)]
    assert losses == expected_training[0]
    assert all(np.array_equal(a, b) for a, b in zip(parameters, expected_training[1]))
    assert results[-1] == prompts[0] + expected_tokens[0][:CONTEXT - len(prompts[0])]


def test_one_session_refuses_a_second_thread_while_busy():
    # Two threads pulling from one iterator: each token is produced by exactly one of
    # them, or the second is told the session is busy; never a corrupted cache.
    model = make_model()
    config = make_config(40, temperature=0.7)
    expected = list(z.GenerationSession(model, [3, 1], config))
    session = z.GenerationSession(model, [3, 1], config)
    got, busy = [], []

    def pull():
        while True:
            try:
                token = next(session)
            except StopIteration:
                return
            except RuntimeError as error:
                busy.append(str(error))
                continue
            got.append(token)

    _run_in_threads([pull, pull])
    assert sorted(got) == sorted(expected)
    assert all(m == "GenerationSession: already producing a token in another thread" for m in busy)
