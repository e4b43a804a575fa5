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
