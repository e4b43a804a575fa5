import _zazeduru as z


def test_module_attributes():
    assert z.__doc__ == "ZAZEDURU native C++17 CPU-first deep learning engine"
    assert z.__version__ == "2.4.0"
