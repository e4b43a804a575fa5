"""The module frame and the tensor-level bindings: attributes, registration order,
argument names and defaults, conversions and their exception types."""
import gc
import re
import sys

import pytest

import _zazeduru as z

# The module's registration order, including names that later subsystems add.
MODULE_ORDER = [
    "__doc__", "__version__", "DeviceType", "Device", "DType",
    "dtype_name", "dtype_size", "dtype_is_floating", "dtype_is_integral", "dtype_is_complex",
    "Shape", "Stride", "Tensor", "zeros", "ones", "empty",
    "add", "sub", "mul", "div", "neg", "sum", "mean", "max", "min", "dot", "matmul", "transpose",
    "reshape", "flatten", "squeeze", "unsqueeze", "concatenate", "stack", "index", "slice",
    "tensor", "tensor_int32", "tensor_to_int64",
    "BPETokenizerConfig", "BPETokenizer", "Tokenizer", "LanguageModel", "Optimizer", "SGD", "Adam",
    "CausalLMBatch", "CausalLMDataset", "make_causal_lm_batch",
    "TrainerConfig", "TrainingMetrics", "TrainingHistory", "Trainer", "GenerationConfig", "generate",
    "set_num_threads", "num_threads",
]
TENSOR_LEVEL = MODULE_ORDER[:16] + MODULE_ORDER[28:39]

TENSOR_ORDER = [
    "__init__", "__len__", "zeros", "ones", "empty", "requires_grad_", "requires_grad", "is_leaf",
    "has_grad", "grad", "zero_grad", "backward", "sum", "shape", "stride", "dtype", "device", "ndim",
    "rank", "numel", "nbytes", "is_contiguous", "is_empty", "info", "item", "reshape", "flatten",
    "squeeze", "unsqueeze", "__repr__", "__str__", "__add__", "__sub__", "__mul__", "__truediv__",
    "__neg__", "__radd__", "__rsub__", "__rmul__", "__rtruediv__", "__matmul__", "tolist", "__getitem__",
]


def int64(values, shape=None):
    t = z.tensor(values)
    return t if shape is None else t.reshape(shape)


def float_pattern():
    """A 2x3 Float32 tensor that is 1.0 at linear position 4 and 0.0 elsewhere."""
    return z.concatenate([z.zeros([4]), z.ones([1]), z.zeros([1])], 0).reshape([2, 3])


# ---------------------------------------------------------------- module frame

def test_module_attributes():
    assert z.__doc__ == "ZAZEDURU native C++17 CPU-first deep learning engine"
    assert z.__version__ == "2.4.0"


def test_registration_order():
    names = list(z.__dict__)
    for name in TENSOR_LEVEL:
        assert name in names, name
    present = [n for n in names if n in MODULE_ORDER]
    assert present == [n for n in MODULE_ORDER if n in names]


def test_tensor_method_order():
    names = list(z.Tensor.__dict__)
    present = [n for n in names if n in TENSOR_ORDER]
    assert present == [n for n in TENSOR_ORDER if n in names]


@pytest.mark.parametrize("function, first, second", [
    (z.Tensor.__init__, "(self: _zazeduru.Tensor)", "shape:"),
    (z.index, "indices:", "position:"),
    (z.flatten, "(input: _zazeduru.Tensor)", "start_dim:"),
    (z.squeeze, "(input: _zazeduru.Tensor)", "dim:"),
    (z.Tensor.flatten, "(self: _zazeduru.Tensor)", "start_dim:"),
    (z.Tensor.squeeze, "(self: _zazeduru.Tensor)", "dim:"),
    (z.Stride.__init__, "(self: _zazeduru.Stride)", "arg0: _zazeduru.Shape"),
])
def test_overloads_are_registered_in_order(function, first, second):
    overloads = re.split(r"\n\d+\. ", function.__doc__)[1:]
    assert len(overloads) >= 2
    assert first in overloads[0]
    assert second in overloads[1]


def test_enumerations_in_order():
    expected = ["Bool", "Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64",
                "Float16", "BFloat16", "Float32", "Float64", "Complex64", "Complex128"]
    members = list(z.DType.__members__.items())
    assert [name for name, _ in members] == expected
    assert [int(value) for _, value in members] == list(range(15))
    assert [(name, int(value)) for name, value in z.DeviceType.__members__.items()] == [("CPU", 0)]
    assert not hasattr(z, "Float32") and not hasattr(z, "CPU")  # members stay inside their classes


DTYPE_TABLE = [
    # name, size, floating, integral, complex
    ("bool", 1, False, False, False), ("int8", 1, False, True, False), ("int16", 2, False, True, False),
    ("int32", 4, False, True, False), ("int64", 8, False, True, False), ("uint8", 1, False, True, False),
    ("uint16", 2, False, True, False), ("uint32", 4, False, True, False), ("uint64", 8, False, True, False),
    ("float16", 2, True, False, False), ("bfloat16", 2, True, False, False),
    ("float32", 4, True, False, False), ("float64", 8, True, False, False),
    ("complex64", 8, False, False, True), ("complex128", 16, False, False, True),
]


@pytest.mark.parametrize("value, row", list(enumerate(DTYPE_TABLE)))
def test_dtype_queries(value, row):
    d = z.DType(value)
    got = (z.dtype_name(d), z.dtype_size(d), z.dtype_is_floating(d), z.dtype_is_integral(d),
           z.dtype_is_complex(d))
    assert got == row
    assert type(got[1]) is int and type(got[2]) is bool


def test_unknown_dtype():
    unknown = z.DType(15)
    assert z.dtype_name(unknown) == "unknown"
    for call in (lambda: z.dtype_size(unknown), lambda: z.zeros([2], unknown),
                 lambda: z.Tensor(z.Shape([2]), unknown)):
        with pytest.raises(RuntimeError, match=r"^Unknown DType$"):
            call()


def test_device():
    for d in (z.Device(), z.Device(z.DeviceType.CPU), z.Device.cpu()):
        assert d.is_cpu() is True
        assert d.type() == z.DeviceType.CPU
        assert str(d) == "cpu" and repr(d) == "cpu"


def test_device_property_refers_into_the_tensor_and_keeps_it_alive():
    t = z.zeros([2, 3])
    before = sys.getrefcount(t)
    d = t.device
    assert sys.getrefcount(t) == before + 1
    assert isinstance(d, z.Device)
    del t
    gc.collect()
    assert d.is_cpu() and str(d) == "cpu"


def test_shape_class():
    s = z.Shape([2, 3])
    assert (s.ndim(), s.rank(), s.numel()) == (2, 2, 6)
    assert (s[0], s[1]) == (2, 3)
    dims = s.dimensions()
    assert dims == [2, 3]
    dims.append(9)  # a new list, not a view
    assert s.dimensions() == [2, 3]
    assert str(s) == repr(s) == "[2, 3]"
    assert s == z.Shape((2, 3)) and not (s != z.Shape([2, 3]))
    assert s != z.Shape([3, 2]) and not (s == z.Shape([3, 2]))
    assert list(s) == [2, 3]  # iteration ends at the IndexError
    empty = z.Shape()
    assert (empty.ndim(), empty.numel(), str(empty)) == (0, 1, "[]")
    assert z.Shape([2, 0, 3]).numel() == 0 and str(z.Shape([2, 0, 3])) == "[2, 0, 3]"
    with pytest.raises(IndexError, match=r"^Shape index out of range$"):
        s[2]
    for bad in (lambda: s[-1], lambda: z.Shape([2, -1]), lambda: z.Shape("23"), lambda: z.Shape([2.0]),
                lambda: z.Shape(extents=[2])):
        with pytest.raises(TypeError):
            bad()


def test_stride_class():
    c = z.Stride(z.Shape([2, 3, 4]))
    assert c.values() == [12, 4, 1] and c.ndim() == 3
    assert (c[0], c[2]) == (12, 1)
    assert str(c) == repr(c) == "[12, 4, 1]"
    assert z.Stride(z.Shape([2, 0, 3])).values() == [0, 3, 1]
    assert z.Stride().values() == [] and str(z.Stride()) == "[]"
    assert z.Stride(z.Shape()).ndim() == 0
    assert z.Stride([3, 1]).is_contiguous(z.Shape([2, 3])) is True
    assert z.Stride([1, 1]).is_contiguous(z.Shape([1, 3])) is False
    assert z.Stride([1]).is_contiguous(z.Shape([2, 3])) is False
    with pytest.raises(IndexError, match=r"^Stride index out of range$"):
        c[3]
    for bad in (lambda: c[-1], lambda: z.Stride([-1]), lambda: c.is_contiguous([2, 3, 4]),
                lambda: c.is_contiguous(shape=z.Shape([2, 3, 4]))):
        with pytest.raises(TypeError):
            bad()


# ---------------------------------------------------------------- Tensor basics

def test_tensor_properties_and_info():
    t = z.Tensor.zeros([2, 3])
    assert t.shape == (2, 3) and type(t.shape) is tuple
    assert t.stride == (3, 1) and type(t.stride) is tuple
    assert t.dtype == z.DType.Float32
    assert (t.ndim, t.rank, t.numel, t.nbytes) == (2, 2, 6, 24)
    assert t.is_contiguous is True and t.is_empty is False
    info = ("Tensor(shape=[2, 3], stride=[3, 1], dtype=float32, device=cpu, numel=6, nbytes=24, "
            "contiguous=true, requires_grad=false, has_grad=false)")
    assert t.info() == str(t) == repr(t) == info
    e = z.zeros([0])
    assert (e.shape, e.stride, e.numel, e.nbytes, e.is_empty) == ((0,), (1,), 0, 0, True)
    with pytest.raises(AttributeError):
        t.shape = (3, 2)


def test_tensor_constructor_takes_only_a_shape_object():
    t = z.Tensor(z.Shape([2, 3]))
    assert (t.shape, t.dtype, str(t.device)) == ((2, 3), z.DType.Float32, "cpu")
    k = z.Tensor(shape=z.Shape([2]), dtype=z.DType.Int64, device=z.Device.cpu())
    assert (k.shape, k.dtype, k.nbytes) == ((2,), z.DType.Int64, 16)
    for bad in ([2, 3], (2, 3), 3):
        with pytest.raises(TypeError, match="incompatible"):
            z.Tensor(bad)


FACTORIES = [z.Tensor.zeros, z.Tensor.ones, z.Tensor.empty, z.zeros, z.ones, z.empty]


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


@pytest.mark.parametrize("factory", FACTORIES, ids=lambda f: f.__qualname__)
@pytest.mark.parametrize("shape, expected", [
    ([2, 3], (2, 3)), ((2, 3), (2, 3)), (z.Shape([2, 3]), (2, 3)), ([], ()), ((), ()),
    ([True, 2], (1, 2)), (ListSub([4]), (4,)), (TupleSub((1, 0)), (1, 0)),
])
def test_shape_conversion_accepts(factory, shape, expected):
    t = factory(shape)
    assert t.shape == expected and t.dtype == z.DType.Float32 and t.device.is_cpu()


SHAPE_ERRORS = [
    ([2, -1], ValueError, "shape dimensions must be non-negative"),
    ([2.0], TypeError, "shape dimensions must be integers"),
    (["2"], TypeError, "shape dimensions must be integers"),
    ([2, None], TypeError, "shape dimensions must be integers"),
    ([-1, 2.0], ValueError, "shape dimensions must be non-negative"),  # items in order
    ([2.0, -1], TypeError, "shape dimensions must be integers"),
    (3, TypeError, "shape must be a zazeduru.Shape, list, or tuple"),
    ("23", TypeError, "shape must be a zazeduru.Shape, list, or tuple"),
    (range(2), TypeError, "shape must be a zazeduru.Shape, list, or tuple"),
    (None, TypeError, "shape must be a zazeduru.Shape, list, or tuple"),
    ({2: 3}, TypeError, "shape must be a zazeduru.Shape, list, or tuple"),
    ([2 ** 64], RuntimeError, None),  # does not fit a signed 64-bit integer
    ([2 ** 63], RuntimeError, None),
]


@pytest.mark.parametrize("factory", FACTORIES + [lambda s: z.ones([6]).reshape(s)],
                         ids=["Tensor.zeros", "Tensor.ones", "Tensor.empty", "zeros", "ones", "empty",
                              "Tensor.reshape"])
@pytest.mark.parametrize("shape, error, message", SHAPE_ERRORS)
def test_shape_conversion_rejects(factory, shape, error, message):
    with pytest.raises(error) as info:
        factory(shape)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


def test_factory_arguments_defaults_and_keywords():
    for f in FACTORIES:
        dtype = z.DType.Float32 if f.__name__ == "ones" else z.DType.Int32
        t = f(shape=[2], dtype=dtype, device=z.Device())
        assert (t.shape, t.dtype) == ((2,), dtype)
        assert f([1]).dtype == z.DType.Float32
    assert z.ones([2, 2]).tolist() == [[1.0, 1.0], [1.0, 1.0]]
    assert z.empty([3], z.DType.Int64).tolist() == [0, 0, 0]
    with pytest.raises(RuntimeError, match=r"^Tensor::ones currently initializes Float32 only$"):
        z.Tensor.ones([2], z.DType.Int64)


def test_huge_shapes_fail_as_allocation_errors():
    # The element count of these shapes wraps around in 64 bits: no buffer can hold them.
    for shape in ([2 ** 62, 4], [2 ** 62 + 1, 4], [2 ** 32, 2 ** 32]):
        with pytest.raises(MemoryError):
            z.zeros(shape)


def test_len():
    assert len(z.zeros([4, 5])) == 4
    assert len(z.zeros([0, 3])) == 0
    with pytest.raises(TypeError, match=r"^len\(\) of a scalar tensor$"):
        len(z.zeros([]))


def test_gradient_state_methods():
    t = z.zeros([2])
    assert t.requires_grad() is False and t.is_leaf() is True and t.has_grad() is False
    with pytest.raises(RuntimeError, match=r"^Tensor::grad: gradient is not available$"):
        t.grad()
    assert "Return the tensor gradient." in z.Tensor.grad.__doc__
    assert t.zero_grad() is None and t.has_grad() is False
    assert t.requires_grad_() is None
    assert t.requires_grad() is True and t.is_leaf() is True
    assert "requires_grad=true" in t.info()
    t.requires_grad_(enabled=False)
    assert t.requires_grad() is False
    t.requires_grad_(True)
    shape_result = t.reshape([1, 2])  # operations here stand outside autograd
    assert shape_result.requires_grad() is False and shape_result.is_leaf() is True


# ---------------------------------------------------------------- element conversions

@pytest.mark.parametrize("make, expected", [
    (lambda: z.ones([]), 1.0),
    (lambda: z.ones([1]), 1.0),
    (lambda: z.ones([1, 1]), 1.0),
    (lambda: z.zeros([1, 1, 1]), 0.0),
    (lambda: z.tensor([-5]), -5),
    (lambda: z.tensor([2 ** 63 - 1]).reshape([1, 1]), 2 ** 63 - 1),
    (lambda: z.tensor_int32([-7]), -7),
    (lambda: z.index(z.tensor([4, 9]), 1), 9),
])
def test_item(make, expected):
    value = make().item()
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize("make, error, message", [
    (lambda: z.zeros([2]), ValueError, "Tensor.item(): tensor harus memiliki tepat 1 elemen"),
    (lambda: z.zeros([0]), ValueError, "Tensor.item(): tensor harus memiliki tepat 1 elemen"),
    (lambda: z.zeros([2], z.DType.Bool), ValueError, "Tensor.item(): tensor harus memiliki tepat 1 elemen"),
    (lambda: z.zeros([1], z.DType.Bool), TypeError, "Tensor.item(): dtype belum didukung"),
    (lambda: z.zeros([], z.DType.Float64), TypeError, "Tensor.item(): dtype belum didukung"),
    (lambda: z.zeros([1, 1], z.DType.UInt8), TypeError, "Tensor.item(): dtype belum didukung"),
])
def test_item_errors(make, error, message):
    with pytest.raises(error) as info:
        make().item()
    assert type(info.value) is error and str(info.value) == message


def test_getitem_addresses_elements_in_row_major_order():
    f = float_pattern()
    assert [f[i] for i in range(6)] == [0.0, 0.0, 0.0, 0.0, 1.0, 0.0]
    assert type(f[4]) is float
    i64 = int64([10, 11, 12, 13, 14, 15], [2, 3])
    assert i64[4] == 14 and type(i64[4]) is int
    assert i64[True] == 11  # a bool is an int
    assert list(i64) == [10, 11, 12, 13, 14, 15] and len(i64) == 2
    i32 = z.tensor_int32([-2 ** 31, 2 ** 31 - 1]).reshape([1, 2, 1])
    assert (i32[0], i32[1]) == (-2 ** 31, 2 ** 31 - 1)
    assert list(z.zeros([0, 4])) == []


@pytest.mark.parametrize("make, index, error, message", [
    (float_pattern, 6, IndexError, "Tensor index out of bounds"),
    (float_pattern, 2 ** 64 - 1, IndexError, "Tensor index out of bounds"),
    (lambda: z.zeros([0]), 0, IndexError, "Tensor index out of bounds"),
    (lambda: z.zeros([2], z.DType.Bool), 5, IndexError, "Tensor index out of bounds"),  # bounds first
    (lambda: z.zeros([2], z.DType.Bool), 0, RuntimeError, "Tensor.__getitem__(): unsupported dtype"),
    (lambda: z.zeros([2], z.DType.Float64), 1, RuntimeError, "Tensor.__getitem__(): unsupported dtype"),
    (float_pattern, -1, TypeError, None),
    (float_pattern, 2 ** 64, TypeError, None),
    (float_pattern, 1.0, TypeError, None),
    (float_pattern, slice(0, 2), TypeError, None),
])
def test_getitem_errors(make, index, error, message):
    t = make()
    with pytest.raises(error) as info:
        t[index]
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("make, expected", [
    (lambda: z.zeros([2, 0]), [[], []]),
    (lambda: z.zeros([0]), []),
    (lambda: z.zeros([0, 3], z.DType.Bool), []),
    (lambda: z.zeros([2, 0], z.DType.Bool), [[], []]),  # no element is reached
    (lambda: z.tensor_int32([1, -2, 3, 4, 5, -6]).reshape([2, 3]), [[1, -2, 3], [4, 5, -6]]),
    (lambda: int64(list(range(12)), [2, 3, 2]),
     [[[0, 1], [2, 3], [4, 5]], [[6, 7], [8, 9], [10, 11]]]),
    (lambda: int64([-2 ** 63, 2 ** 63 - 1]), [-2 ** 63, 2 ** 63 - 1]),
    (float_pattern, [[0.0, 0.0, 0.0], [0.0, 1.0, 0.0]]),
    (lambda: z.zeros([]), 0.0),
    (lambda: z.ones([]), 1.0),
    (lambda: z.index(int64([3, 8]), 1), 8),
    (lambda: z.ones([1, 1, 1]), [[[1.0]]]),
])
def test_tolist(make, expected):
    got = make().tolist()
    assert got == expected

    def types(value):
        return [types(v) for v in value] if isinstance(value, list) else type(value)

    assert types(got) == types(expected)


@pytest.mark.parametrize("make", [
    lambda: z.zeros([2], z.DType.Bool),
    lambda: z.zeros([], z.DType.Float64),
    lambda: z.zeros([1, 2, 1], z.DType.UInt8),
    lambda: z.zeros([3, 1], z.DType.Complex64),
])
def test_tolist_unsupported_dtype(make):
    with pytest.raises(RuntimeError, match=r"^Tensor\.tolist\(\): unsupported dtype$"):
        make().tolist()


def test_tensor_and_tensor_int32():
    t = z.tensor([1, 2, 3])
    assert (t.dtype, t.shape, t.tolist(), str(t.device)) == (z.DType.Int64, (3,), [1, 2, 3], "cpu")
    assert z.tensor([]).shape == (0,)
    assert z.tensor((4, 5)).tolist() == [4, 5]
    assert z.tensor(v for v in (6, 7)).tolist() == [6, 7]
    assert z.tensor([True, False]).tolist() == [1, 0]
    assert z.tensor([-2 ** 63, 2 ** 63 - 1]).tolist() == [-2 ** 63, 2 ** 63 - 1]
    assert z.tensor([1, 2]).requires_grad() is False
    s = z.tensor_int32([-2 ** 31, 2 ** 31 - 1])
    assert (s.dtype, s.shape, s.nbytes, s.tolist()) == (z.DType.Int32, (2,), 8, [-2 ** 31, 2 ** 31 - 1])


class Iterable:
    """An iterable that is neither a sequence nor one of the container types pybind11 knows."""

    def __init__(self, items):
        self.items = list(items)

    def __iter__(self):
        return iter(self.items)


@pytest.mark.parametrize("make", [
    lambda items: iter(items),
    lambda items: reversed(list(reversed(items))),
    lambda items: filter(lambda _: True, items),
    Iterable,
], ids=["iterator", "reversed", "filter", "custom"])
def test_list_parameters_accept_any_non_string_iterable(make):
    assert z.tensor(make([6, 7])).tolist() == [6, 7]
    assert z.tensor_int32(make([-1, 5])).tolist() == [-1, 5]
    assert z.Shape(make([2, 3])).dimensions() == [2, 3]
    assert z.Stride(make([3, 1])).values() == [3, 1]
    assert z.index(int64([1, 2, 3, 4], [2, 2]), make([1, 0])).tolist() == 3
    a, b = int64([1, 2]), int64([3])
    assert z.concatenate(make([a, b]), 0).tolist() == [1, 2, 3]
    assert z.stack(make([a, a]), 0).tolist() == [[1, 2], [1, 2]]
    with pytest.raises(TypeError):
        z.tensor(make([1, 2.5]))  # items must still convert


@pytest.mark.parametrize("call", [
    lambda: z.tensor([2 ** 63]),
    lambda: z.tensor([-2 ** 63 - 1]),
    lambda: z.tensor([1.5]),
    lambda: z.tensor(["1"]),
    lambda: z.tensor("12"),
    lambda: z.tensor(b"12"),
    lambda: z.tensor(3),
    lambda: z.tensor(values=[1]),
    lambda: z.tensor_int32([2 ** 31]),
    lambda: z.tensor_int32([-2 ** 31 - 1]),
    lambda: z.tensor_int32([1, 2.0]),
    lambda: z.tensor_to_int64([1, 2]),
    lambda: z.tensor_to_int64(tensor=z.tensor([1])),
])
def test_tensor_conversions_reject_arguments_that_do_not_convert(call):
    with pytest.raises(TypeError):
        call()


def test_tensor_to_int64():
    assert z.tensor_to_int64(z.tensor_int32([-1, 5])) == [-1, 5]
    assert z.tensor_to_int64(int64([1, 2, 3, 4], [2, 2])) == [1, 2, 3, 4]
    assert z.tensor_to_int64(int64([-2 ** 63, 7])) == [-2 ** 63, 7]
    assert z.tensor_to_int64(z.zeros([0], z.DType.Int64)) == []
    assert z.tensor_to_int64(z.index(int64([4, 9]), 0)) == [4]
    for dtype in (z.DType.Float32, z.DType.Bool, z.DType.UInt64):
        with pytest.raises(ValueError, match=r"^tensor_to_int64: tensor must use Int32 or Int64$"):
            z.tensor_to_int64(z.zeros([2], dtype))


# ---------------------------------------------------------------- the default tensor

def test_default_tensor_reports_one_element_without_storage():
    t = z.Tensor()
    assert (t.shape, t.stride, t.numel, t.nbytes, t.is_empty) == ((), (), 1, 0, True)
    assert t.info() == ("Tensor(shape=[], stride=[], dtype=float32, device=cpu, numel=1, nbytes=0, "
                        "contiguous=true, requires_grad=false, has_grad=false)")


@pytest.mark.parametrize("call, error, message", [
    (lambda t: t.item(), RuntimeError, "Tensor.item(): tensor has no element storage"),
    (lambda t: t.tolist(), RuntimeError, "Tensor.tolist(): tensor has no element storage"),
    (lambda t: t[0], RuntimeError, "Tensor.__getitem__(): tensor has no element storage"),
    (lambda t: list(t), RuntimeError, "Tensor.__getitem__(): tensor has no element storage"),
    (lambda t: t[1], IndexError, "Tensor index out of bounds"),
    (lambda t: t.reshape([1]), RuntimeError, "reshape: tensor has no element storage"),
    (lambda t: t.reshape([]), RuntimeError, "reshape: tensor has no element storage"),
    (lambda t: t.flatten(), RuntimeError, "reshape: tensor has no element storage"),
    (lambda t: t.squeeze(), RuntimeError, "reshape: tensor has no element storage"),
    (lambda t: t.unsqueeze(0), RuntimeError, "reshape: tensor has no element storage"),
    (lambda t: z.reshape(t, z.Shape([1, 1])), RuntimeError, "reshape: tensor has no element storage"),
    (lambda t: z.index(t, []), RuntimeError, "index: tensor has no element storage"),
    (lambda t: z.stack([t, t], 0), RuntimeError, "stack: tensor has no element storage"),
    (lambda t: z.stack([z.zeros([]), t], 0), RuntimeError, "stack: tensor has no element storage"),
    (lambda t: z.concatenate([t], 0), RuntimeError, "concatenate: scalar tensors are not supported"),
    (lambda t: z.slice(t, 0, 0, 1), RuntimeError, "slice: scalar tensors cannot be sliced"),
    (lambda t: t.flatten(0, 0), RuntimeError, "flatten: scalar tensor has no dimensions"),
    (lambda t: t.squeeze(0), IndexError, "squeeze: dimension out of range"),
    (lambda t: z.tensor_to_int64(t), ValueError, "tensor_to_int64: tensor must use Int32 or Int64"),
    (lambda t: len(t), TypeError, "len() of a scalar tensor"),
])
def test_default_tensor_never_touches_memory(call, error, message):
    t = z.Tensor()
    with pytest.raises(error) as info:
        call(t)
    assert type(info.value) is error and str(info.value) == message
    assert t.nbytes == 0 and t.numel == 1


# ---------------------------------------------------------------- shape and indexing operations

def test_shape_operation_results():
    a, b = z.tensor([1, 2, 3]), z.tensor([4, 5, 6])
    assert z.stack([a, b], 0).tolist() == [[1, 2, 3], [4, 5, 6]]
    assert z.stack((a, b), dim=1).tolist() == [[1, 4], [2, 5], [3, 6]]
    m = int64([1, 2, 3, 4, 5, 6], [2, 3])
    assert z.concatenate([m, int64([7, 8], [2, 1])], 1).tolist() == [[1, 2, 3, 7], [4, 5, 6, 8]]
    v = z.tensor([0, 1, 2, 3, 4])
    assert z.slice(v, 0, 0, 5, 2).tolist() == [0, 2, 4]
    assert z.slice(v, 0, 1, 5).tolist() == [1, 2, 3, 4]
    assert z.slice(v, 0, 1, 5, 10).tolist() == [1]
    assert z.slice(input=m, dim=1, start=1, stop=3, step=1).tolist() == [[2, 3], [5, 6]]
    assert z.index(m, [1, 2]).tolist() == 6
    assert z.index(input=v, position=3).tolist() == 3
    assert z.index(input=m, indices=(0, 1)).tolist() == 2
    assert z.reshape(input=m, shape=z.Shape([3, 2])).tolist() == [[1, 2], [3, 4], [5, 6]]
    assert m.reshape(shape=(6,)).tolist() == [1, 2, 3, 4, 5, 6]
    assert z.flatten(input=m).shape == (6,)
    assert z.flatten(input=m.reshape([1, 2, 3]), start_dim=1, end_dim=2).shape == (1, 6)
    assert m.flatten(start_dim=0, end_dim=1).shape == (6,) and m.flatten().shape == (6,)
    u = m.unsqueeze(dim=0)
    assert u.shape == (1, 2, 3) and z.unsqueeze(input=m, dim=2).shape == (2, 3, 1)
    assert u.squeeze().shape == (2, 3) and u.squeeze(dim=0).shape == (2, 3)
    assert z.squeeze(input=u).shape == (2, 3) and z.squeeze(input=u, dim=0).shape == (2, 3)
    assert z.stack([z.zeros([]), z.ones([])], 0).tolist() == [0.0, 1.0]
    assert z.index(z.zeros([3], z.DType.Bool), 1).dtype == z.DType.Bool


@pytest.mark.parametrize("call, error, message", [
    (lambda m, v: z.slice(v, 1, 0, 1), IndexError, "slice: dimension out of range"),
    (lambda m, v: z.slice(v, 0, 0, 1, 0), RuntimeError, "slice: step cannot be zero"),
    (lambda m, v: z.slice(v, 0, 0, 6), IndexError, "slice: start/stop out of range"),
    (lambda m, v: z.slice(v, 0, 3, 2), RuntimeError, "slice: start must be <= stop"),
    (lambda m, v: z.concatenate([], 0), RuntimeError, "concatenate: tensor list cannot be empty"),
    (lambda m, v: z.concatenate([m, z.zeros([2, 3])], 0), RuntimeError,
     "concatenate: dtype mismatch: int64 vs float32"),
    (lambda m, v: z.concatenate([m, v], 0), RuntimeError, "concatenate: all tensors must have the same rank"),
    (lambda m, v: m.reshape([4]), RuntimeError,
     "reshape: cannot reshape [2, 3] with 6 elements into [4] with 4 elements"),
    (lambda m, v: z.flatten(m.reshape([1, 2, 3]), 2, 1), RuntimeError, "flatten: start_dim must be <= end_dim"),
    (lambda m, v: m.flatten(3, 1), IndexError, "flatten: dimension out of range"),
    (lambda m, v: z.index(m, [0, 0, 0]), RuntimeError, "index: expected 2 indices, got 3"),
    (lambda m, v: z.index(m, [2, 0]), IndexError, "ravel_index: coordinate out of range"),
    (lambda m, v: z.index(m, 0), RuntimeError, "index(position): tensor must be 1D"),
    (lambda m, v: m.squeeze(0), RuntimeError, "squeeze: selected dimension must have size 1"),
    (lambda m, v: m.squeeze(dim=2), IndexError, "squeeze: dimension out of range"),
    (lambda m, v: m.unsqueeze(3), IndexError, "unsqueeze: dimension out of range"),
    (lambda m, v: z.stack([v, v], 2), IndexError, "stack: dimension out of range"),
    (lambda m, v: z.stack([v, z.tensor([1])], 0), RuntimeError, "stack: all tensors must have identical shapes"),
])
def test_shape_operation_errors_map_by_type(call, error, message):
    m, v = int64([1, 2, 3, 4, 5, 6], [2, 3]), z.tensor([0, 1, 2, 3, 4])
    with pytest.raises(error) as info:
        call(m, v)
    assert type(info.value) is error and str(info.value) == message


@pytest.mark.parametrize("call", [
    lambda m: z.reshape(m, [3, 2]),          # the module function takes a Shape only
    lambda m: z.slice(m, 0, -1, 1),          # unsigned arguments reject negatives
    lambda m: z.slice(m, 0, 0, 1, step=-1),
    lambda m: m.unsqueeze(-1),
    lambda m: z.index(m, [-1, 0]),
    lambda m: z.stack("ab", 0),              # a string is not a list of tensors
    lambda m: z.stack([m, 1], 0),
    lambda m: z.concatenate(m, 0),
    lambda m: z.slice(m, 0, 0),              # only step has a default
    lambda m: z.flatten(m, 0),
    lambda m: m.flatten(start_dim=0),
    lambda m: z.squeeze(m, axis=0),
    lambda m: m.reshape(size=[6]),
    lambda m: m.requires_grad_(flag=True),
    lambda m: z.dtype_name(dtype=z.DType.Bool),
    lambda m: z.dtype_size(arg0=z.DType.Bool),
    lambda m: z.Device(type=z.DeviceType.CPU),
])
def test_arguments_that_do_not_convert_raise_type_error(call):
    m = int64([1, 2, 3, 4, 5, 6], [2, 3])
    with pytest.raises(TypeError):
        call(m)
    assert m.tolist() == [[1, 2, 3], [4, 5, 6]]
