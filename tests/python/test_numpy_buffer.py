"""Tensors and NumPy (or any typed buffer) without element-by-element conversion: the
buffer protocol of Tensor (views sharing memory) and from_numpy/tensor (copies)."""

import array
import ctypes
import gc
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _zazeduru as z

DTYPES = [
    (z.DType.Bool, np.bool_, "?"),
    (z.DType.Int8, np.int8, "b"),
    (z.DType.Int16, np.int16, "h"),
    (z.DType.Int32, np.int32, "i"),
    (z.DType.Int64, np.int64, "q"),
    (z.DType.UInt8, np.uint8, "B"),
    (z.DType.UInt16, np.uint16, "H"),
    (z.DType.UInt32, np.uint32, "I"),
    (z.DType.UInt64, np.uint64, "Q"),
    (z.DType.Float16, np.float16, "e"),
    (z.DType.Float32, np.float32, "f"),
    (z.DType.Float64, np.float64, "d"),
    (z.DType.Complex64, np.complex64, "Zf"),
    (z.DType.Complex128, np.complex128, "Zd"),
]
SHAPES = [[], [0], [5], [2, 3], [2, 0, 3], [2, 3, 4], [1, 2, 3, 2]]


def pattern(shape, np_dtype):
    count = int(np.prod(shape)) if shape else 1
    values = (np.arange(count) % 7) - 2
    if np.dtype(np_dtype).kind == "u":
        values = values + 2
    if np.dtype(np_dtype).kind == "c":
        values = values + 0.5j * values
    return values.astype(np_dtype).reshape(shape)


@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("dtype, np_dtype, code", DTYPES, ids=lambda v: getattr(v, "name", None))
def test_view_has_the_tensors_dtype_shape_and_memory(dtype, np_dtype, code, shape):
    t = z.Tensor.zeros(shape, dtype)
    view = memoryview(t)
    assert (view.format, view.itemsize, view.shape, view.readonly) == (code, z.dtype_size(dtype), tuple(shape), False)
    assert view.strides == tuple(s * z.dtype_size(dtype) for s in t.stride)
    a = np.asarray(t)
    assert a.dtype == np_dtype and a.shape == tuple(shape) and a.flags.c_contiguous and a.flags.writeable
    assert not a.any()  # zeros
    values = pattern(shape, np_dtype)
    a[...] = values
    b = np.asarray(t)  # a second view of the same memory sees the write
    assert np.array_equal(b, values)
    if t.numel:
        assert np.shares_memory(a, b)
    if dtype in (z.DType.Float32, z.DType.Int32, z.DType.Int64):
        assert t.tolist() == values.tolist()  # read back through the engine's own accessors


def test_views_write_into_the_tensor_and_its_copies():
    t = z.Tensor.zeros([2, 3])
    alias = t.reshape([3, 2])  # reshape copies: not an alias
    same = z.transpose(t, 0, 0)  # the identity transpose returns the tensor itself
    np.asarray(t)[1, 2] = 7.5
    assert t.tolist() == [[0, 0, 0], [0, 0, 7.5]] and same.tolist()[1][2] == 7.5
    assert alias.tolist() == [[0, 0], [0, 0], [0, 0]]


def test_a_view_outlives_the_python_tensor_object():
    a = np.asarray(z.Tensor.ones([4]) * 3.0)
    gc.collect()
    assert a.tolist() == [3.0] * 4
    a[0] = 1.0  # still valid memory, owned through the view
    m = memoryview(z.tensor([5, 6, 7]))
    gc.collect()
    assert m.tolist() == [5, 6, 7]


def test_model_parameters_and_gradients_are_arrays_without_copies():
    model = z.LanguageModel(11, 6, 8, 2, 16, 1, True)
    weight = np.asarray(model.parameters()[0])
    assert weight.shape == (11, 8) and weight.dtype == np.float32
    assert np.shares_memory(weight, np.asarray(model.parameters()[0]))
    tokens = z.tensor([1, 2, 3])
    before = model.forward(tokens).tolist()
    weight[2, :] += 1.0  # the model embeds token 2 with the changed row
    after = model.forward(tokens).tolist()
    assert after[0] == before[0] and after[1] != before[1]  # causal: position 0 does not see token 2
    assert model.parameters()[0].tolist()[2] == weight[2].tolist()

    logits = model.forward(tokens)
    (logits * logits).sum().backward()
    grads = [np.asarray(p.grad()) for p in model.parameters()]
    for p, g in zip(model.parameters(), grads):
        assert g.shape == p.shape and g.tolist() == p.grad().tolist()
    assert np.abs(grads[0][2]).sum() > 0 and not grads[0][10].any()  # token 10 was not used
    model.parameters()[0].zero_grad()  # zeroed in place: the view sees it
    assert not grads[0].any()

    del model, weight
    gc.collect()
    assert grads[-1].shape == (11,)  # views keep the parameter objects, and so the model, alive
    np.asarray(grads[-1])[:] = 1.0


@pytest.mark.parametrize("make, message", [
    (lambda: z.Tensor.zeros([2], z.DType.BFloat16), "Tensor: bfloat16 elements have no buffer format"),
    (lambda: z.Tensor(), "Tensor: the tensor holds no elements (default-constructed)"),
])
def test_tensors_without_a_buffer_format_refuse_a_view(make, message):
    with pytest.raises(BufferError, match=r"^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
        memoryview(make())


def arrays():
    base = np.arange(60, dtype=np.float32).reshape(3, 4, 5) - 20.5
    return [
        ("c-order", base),
        ("strided", base[:, ::2, 1::2]),
        ("reversed", base[::-1, :, ::-2]),
        ("fortran", np.asfortranarray(base)),
        ("transposed", base.transpose(2, 0, 1)),
        ("broadcast", np.broadcast_to(np.arange(3, dtype=np.int16), (4, 3))),
        ("scalar", np.array(2.5, dtype=np.float64)),
        ("empty", np.zeros((2, 0, 3), dtype=np.int32)),
        ("big-endian", np.arange(6, dtype=">i4").reshape(2, 3) * 1000003),
        ("big-endian complex", (np.arange(4) + 1j).astype(">c8")),
        ("bool", np.array([[True, False], [False, True]])),
        ("uint64 max", np.array([2 ** 64 - 1, 0], dtype=np.uint64)),
        ("float16", np.array([0.5, -2.0, 65504.0], dtype=np.float16)),
    ]


@pytest.mark.parametrize("name, source", arrays(), ids=[name for name, _ in arrays()])
def test_from_numpy_copies_any_layout(name, source):
    t = z.from_numpy(source)
    expected = np.array(source, order="C").astype(source.dtype.newbyteorder("="))
    out = np.asarray(t)
    assert out.shape == source.shape and out.dtype == expected.dtype
    assert np.array_equal(out, expected)
    assert t.stride == tuple(s // out.itemsize for s in expected.strides) or out.size == 0
    if source.size and source.flags.writeable:
        source[...] = 0  # a copy: the tensor keeps its values
        assert np.array_equal(np.asarray(t), expected)


def test_tensor_accepts_typed_buffers():
    floats = np.array([[1.5, 2.5, 3.5], [4.5, 5.5, 6.5]], dtype=np.float32)
    t = z.tensor(floats)
    assert (t.dtype, t.shape, t.tolist()) == (z.DType.Float32, (2, 3), floats.tolist())
    assert z.tensor(np.arange(6, dtype=np.int32).reshape(2, 3)).dtype == z.DType.Int32
    assert z.tensor(memoryview(array.array("d", [0.25, 8.0]))).dtype == z.DType.Float64
    assert z.tensor(np.float32(1.5)).shape == ()
    # A flat sequence of ints stays the Int64 tensor it always was, whatever its source.
    for ints in (np.array([1, 2], dtype=np.int32), array.array("h", [1, 2]), memoryview(b"\x01\x02")):
        r = z.tensor(ints)
        assert (r.dtype, r.tolist()) == (z.DType.Int64, [1, 2])
    assert z.from_numpy(array.array("h", [1, 2])).dtype == z.DType.Int16


@pytest.mark.parametrize("call, error, message", [
    (lambda: z.tensor(b"\x01\x02"), TypeError, None),
    (lambda: z.tensor("12"), TypeError, None),
    (lambda: z.from_numpy(b"\x01\x02"), TypeError, None),
    (lambda: z.from_numpy(bytearray(b"\x01")), None, None),  # a mutable byte array is a typed buffer
    (lambda: z.from_numpy([1, 2]), TypeError, None),
    (lambda: z.from_numpy(np.zeros(2, dtype=np.longdouble)), TypeError, "from_numpy: unsupported element format 'g'"),
    (lambda: z.from_numpy(np.zeros(2, dtype="i4,f4")), TypeError, None),
    (lambda: z.tensor(np.zeros((2, 2), dtype=np.longdouble)), TypeError, "tensor: unsupported element format 'g'"),
])
def test_buffers_that_do_not_convert(call, error, message):
    if error is None:
        assert call().dtype == z.DType.UInt8
        return
    with pytest.raises(error) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_the_module_works_without_numpy(tmp_path):
    script = (
        "import sys\n"
        "sys.modules['numpy'] = None  # importing numpy now fails\n"
        "import array, zazeduru, _zazeduru as z\n"
        "t = z.Tensor.zeros([2, 2])\n"
        "m = memoryview(t).cast('B').cast('f', [2, 2])\n"
        "m[1, 0] = 4.0\n"
        "assert t.tolist() == [[0.0, 0.0], [4.0, 0.0]], t.tolist()\n"
        "u = z.from_numpy(array.array('f', [1.0, 2.0]))\n"
        "assert u.dtype == z.DType.Float32 and u.tolist() == [1.0, 2.0]\n"
        "print('ok')\n"
    )
    env = dict(os.environ)
    package_root = str(Path(__file__).resolve().parents[2])
    env["PYTHONPATH"] = os.pathsep.join([p for p in [env.get("PYTHONPATH"), package_root] if p])
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                            cwd=tmp_path, timeout=60)
    assert result.returncode == 0 and result.stdout == "ok\n", result.stderr


class _PyBuffer(ctypes.Structure):
    """CPython's Py_buffer."""
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)), ("suboffsets", ctypes.POINTER(ctypes.c_ssize_t)),
                ("internal", ctypes.c_void_p)]


PyBUF_SIMPLE, PyBUF_WRITABLE, PyBUF_FORMAT, PyBUF_ND = 0, 0x1, 0x4, 0x8
PyBUF_STRIDES = 0x10 | PyBUF_ND
PyBUF_C_CONTIGUOUS, PyBUF_F_CONTIGUOUS = 0x20 | PyBUF_STRIDES, 0x40 | PyBUF_STRIDES


@pytest.mark.parametrize("flags, shape, expect", [
    (PyBUF_SIMPLE, [2, 3], dict(ndim=1, format=None, shape=None, strides=None)),
    (PyBUF_WRITABLE | PyBUF_FORMAT, [2, 3], dict(ndim=1, format=b"f", shape=None, strides=None)),
    (PyBUF_ND, [2, 3], dict(ndim=2, format=None, shape=[2, 3], strides=None)),
    (PyBUF_STRIDES | PyBUF_FORMAT, [2, 3], dict(ndim=2, format=b"f", shape=[2, 3], strides=[12, 4])),
    (PyBUF_C_CONTIGUOUS, [2, 3], dict(ndim=2, format=None, shape=[2, 3], strides=[12, 4])),
    (PyBUF_F_CONTIGUOUS, [1, 3, 1], dict(ndim=3, format=None, shape=[1, 3, 1], strides=[12, 4, 4])),
    (PyBUF_F_CONTIGUOUS, [2, 3], BufferError),  # row-major only
])
def test_buffer_requests_get_what_they_ask_for(flags, shape, expect):
    """The C-level request flags, as a consumer other than NumPy would pass them."""
    get = ctypes.pythonapi.PyObject_GetBuffer
    get.argtypes = [ctypes.py_object, ctypes.POINTER(_PyBuffer), ctypes.c_int]
    release = ctypes.pythonapi.PyBuffer_Release
    release.argtypes = [ctypes.POINTER(_PyBuffer)]
    t = z.Tensor.ones(shape)
    view = _PyBuffer()
    if expect is BufferError:
        with pytest.raises(BufferError, match="row-major"):
            get(t, ctypes.byref(view), flags)
        return
    assert get(t, ctypes.byref(view), flags) == 0
    try:
        assert (view.len, view.itemsize, view.readonly, view.ndim, view.format) == (
            4 * t.numel, 4, 0, expect["ndim"], expect["format"])
        for field in ("shape", "strides"):
            pointer = getattr(view, field)
            got = [pointer[i] for i in range(view.ndim)] if pointer else None
            assert got == expect[field], field
        assert ctypes.cast(view.buf, ctypes.POINTER(ctypes.c_float))[t.numel - 1] == 1.0
    finally:
        release(ctypes.byref(view))
