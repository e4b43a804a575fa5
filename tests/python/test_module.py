import pytest

import _zazeduru as z


def test_module_attributes():
    assert z.__doc__ == "ZAZEDURU native C++17 CPU-first deep learning engine"
    assert z.__version__ == "2.4.0"


def test_thread_count_is_opt_in_and_checked():
    import threading
    assert z.num_threads() == 1
    before = threading.active_count()
    try:
        z.set_num_threads(3)
        assert z.num_threads() == 3
        with pytest.raises(ValueError, match="set_num_threads: n must be between 1 and 256"):
            z.set_num_threads(0)
        with pytest.raises(TypeError):
            z.set_num_threads(-1)
        assert z.num_threads() == 3
    finally:
        z.set_num_threads(1)
    # The pool's workers are native threads, invisible to the threading module.
    assert threading.active_count() == before


def test_threads_give_the_same_logits_and_survive_fork():
    import os
    model = z.LanguageModel(40, 32, 32, 4, 64, 2, True)
    tokens = z.tensor([(i * 7 + 3) % 40 for i in range(8 * 32)]).reshape([8, 32])
    want = model.forward(tokens).tolist()
    try:
        for n in (2, 3, 4):
            z.set_num_threads(n)
            assert model.forward(tokens).tolist() == want, n
        # A child forked after the pool started has none of its threads: it computes alone,
        # with the same bits, instead of waiting for workers that do not exist.
        pid = os.fork()
        if pid == 0:
            os._exit(0 if model.forward(tokens).tolist() == want else 1)
        _, status = os.waitpid(pid, 0)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    finally:
        z.set_num_threads(1)
