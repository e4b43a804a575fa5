import math

import numpy as np
import pytest

import _zazeduru as z


def from_numpy(values):
    """A Float32 tensor holding `values` (converted to float32), built from the public API."""
    values = np.asarray(values, dtype=np.float32)
    if values.size == 0:
        return z.Tensor.zeros(list(values.shape))
    pieces = [z.Tensor.zeros([1]) + float(x) for x in values.ravel()]
    return z.concatenate(pieces, 0).reshape(list(values.shape))


def to_numpy(tensor):
    return np.array(tensor.tolist(), dtype=np.float64)


def central_differences(f, arrays, h=1e-6):
    grads = []
    for which, arr in enumerate(arrays):
        g = np.zeros_like(arr)
        for idx in np.ndindex(arr.shape):
            plus = [a.copy() for a in arrays]
            minus = [a.copy() for a in arrays]
            plus[which][idx] += h
            minus[which][idx] -= h
            g[idx] = (f(*plus) - f(*minus)) / (2 * h)
        grads.append(g)
    return grads


def assert_close(got, want, rtol=1e-3, atol=1e-4, what=""):
    diff = np.abs(got - want)
    limit = atol + rtol * np.abs(want)
    assert np.all(diff <= limit), f"{what}: largest difference {diff.max()} (got {got}, want {want})"


def test_composite_loss_gradients_match_finite_differences():
    rng = np.random.default_rng(2024)
    a = rng.uniform(-1, 1, (3, 4)).astype(np.float32)
    b = rng.uniform(-1, 1, (2, 4, 3)).astype(np.float32)  # batched, a broadcast over it
    c = rng.uniform(-1, 1, (3,)).astype(np.float32)
    w = rng.uniform(1, 2, (3, 3)).astype(np.float32)
    leaves64 = [x.astype(np.float64) for x in (a, b, c, w)]

    def oracle(a, b, c, w):
        p = a @ b  # [2, 3, 3]
        q = (p + c) * np.swapaxes(p, -1, -2) / (w + 1.0)
        return q.mean() + 0.5 * q.max() + 1.0 / (2 + (a * a).mean()) - 3.0

    ta, tb, tc, tw = (from_numpy(x) for x in (a, b, c, w))
    for t in (ta, tb, tc, tw):
        t.requires_grad_()
    p = ta @ tb
    q = (p + tc) * z.transpose(p) / (tw + 1.0)
    loss = z.mean(q) + z.max(q) * 0.5 + 1.0 / (2 + z.mean(ta * ta)) - 3
    assert loss.shape == ()
    assert loss.requires_grad() and not loss.is_leaf()

    # The maximum must be unique by a margin far above the step, or max is not smooth here.
    q64 = ((leaves64[0] @ leaves64[1]) + leaves64[2]) * np.swapaxes(leaves64[0] @ leaves64[1], -1, -2) / (
        leaves64[3] + 1.0)
    top = np.sort(q64.ravel())
    assert top[-1] - top[-2] > 1e-3

    assert loss.item() == pytest.approx(oracle(*leaves64), rel=1e-5, abs=1e-5)
    loss.backward()
    expected = central_differences(oracle, leaves64)
    for name, t, want in zip("abcw", (ta, tb, tc, tw), expected):
        assert t.has_grad(), name
        assert t.grad().shape == t.shape
        assert_close(to_numpy(t.grad()), want, what=f"gradient of {name}")
    # Intermediate results keep their gradients as well.
    assert p.has_grad() and q.has_grad()


def test_second_backward_adds_again_and_zero_grad_clears():
    x = from_numpy([1.0, 2.0, 3.0])
    x.requires_grad_()
    loss = (x * x).sum()
    loss.backward()
    assert x.grad().tolist() == [2.0, 4.0, 6.0]
    loss.backward()
    assert x.grad().tolist() == [4.0, 8.0, 12.0]
    x.zero_grad()
    assert x.grad().tolist() == [0.0, 0.0, 0.0]
    # Explicit seed, positional.
    y = x * 2
    y.backward(from_numpy([1.0, 0.5, 0.0]))
    assert x.grad().tolist() == [2.0, 1.0, 0.0]


@pytest.mark.parametrize(
    "expr, expected",
    [
        (lambda t: t + 2, [3.0, 6.0, -2.0]),
        (lambda t: 2 + t, [3.0, 6.0, -2.0]),
        (lambda t: t - 2, [-1.0, 2.0, -6.0]),
        (lambda t: 2 - t, [1.0, -2.0, 6.0]),
        (lambda t: t * 2, [2.0, 8.0, -8.0]),
        (lambda t: 2 * t, [2.0, 8.0, -8.0]),
        (lambda t: t / 2, [0.5, 2.0, -2.0]),
        (lambda t: 2 / t, [2.0, 0.5, -0.5]),
        (lambda t: t + True, [2.0, 5.0, -3.0]),
        (lambda t: 0.5 * t, [0.5, 2.0, -2.0]),
        (lambda t: t - 0.1, [np.float32(1.0) - np.float32(0.1), np.float32(4.0) - np.float32(0.1),
                              np.float32(-4.0) - np.float32(0.1)]),
        (lambda t: -t, [-1.0, -4.0, 4.0]),
    ],
)
def test_scalar_operands_from_both_sides(expr, expected):
    t = from_numpy([1.0, 4.0, -4.0])
    r = expr(t)
    assert r.shape == (3,)
    assert r.dtype == z.DType.Float32
    assert r.tolist() == [float(np.float32(e)) for e in expected]


def test_scalar_operand_gradient_flows_to_the_tensor_only():
    t = from_numpy([1.0, 2.0])
    t.requires_grad_()
    (2 / t).sum().backward()
    assert t.grad().tolist() == [-2.0, -0.5]
    # Tensor operands take the tensor overloads, broadcasting included.
    u = from_numpy([[1.0, 2.0], [3.0, 4.0]])
    assert (u - t).tolist() == [[0.0, 0.0], [2.0, 2.0]]
    assert (u @ t).tolist() == [5.0, 11.0]


def test_module_functions_and_keywords():
    a = from_numpy([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    b = from_numpy([10.0, 20.0, 30.0])
    assert z.add(a=a, b=b).tolist() == [[11.0, 22.0, 33.0], [14.0, 25.0, 36.0]]
    assert z.sub(a, b).tolist() == [[-9.0, -18.0, -27.0], [-6.0, -15.0, -24.0]]
    assert z.mul(a, b=b).tolist()[1] == [40.0, 100.0, 180.0]
    assert z.div(a=b, b=b).tolist() == [1.0, 1.0, 1.0]
    assert z.neg(input=b).tolist() == [-10.0, -20.0, -30.0]
    assert z.sum(input=a).item() == 21.0
    assert a.sum().item() == 21.0
    assert z.mean(a).item() == 3.5
    assert z.max(input=a).item() == 6.0
    assert z.min(a).item() == 1.0
    assert z.dot(a=b, b=b).item() == 1400.0
    assert z.matmul(a=a, b=b).tolist() == [140.0, 320.0]
    assert z.transpose(input=a).shape == (3, 2)
    assert z.transpose(input=a, dim0=1, dim1=0).tolist() == [[1.0, 4.0], [2.0, 5.0], [3.0, 6.0]]
    # The identity cases hand back the same tensor (shared gradient state).
    v = from_numpy([1.0, 2.0])
    same = z.transpose(v)
    same.requires_grad_()
    assert v.requires_grad()
    assert "Return the sum of all tensor elements." in z.Tensor.sum.__doc__


def test_matmul_matches_in_order_float32_loop():
    rng = np.random.default_rng(5)
    a = rng.uniform(-1, 1, (3, 33)).astype(np.float32)
    b = rng.uniform(-1, 1, (33, 34)).astype(np.float32)
    got = np.array((from_numpy(a) @ from_numpy(b)).tolist(), dtype=np.float32)
    want = np.zeros((3, 34), dtype=np.float32)
    for k in range(33):  # every output adds its products in increasing k, each rounded
        want = want + np.outer(a[:, k], b[k, :]).astype(np.float32)
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: z.add(z.Tensor.ones([2, 3]), z.Tensor.ones([4])), RuntimeError,
         "Broadcast shape mismatch: [2, 3] vs [4]"),
        (lambda: z.tensor([1, 2]) + 1, RuntimeError, "add: currently only Float32 is supported, got int64"),
        (lambda: 1 - z.tensor([1, 2]), RuntimeError, "sub: currently only Float32 is supported, got int64"),
        (lambda: z.Tensor.ones([2]) + "a", RuntimeError, None),
        (lambda: z.Tensor.ones([2]) @ 3, TypeError, None),
        (lambda: z.add(z.Tensor.ones([2]), 1), TypeError, None),
        (lambda: z.transpose(z.Tensor.ones([2, 3]), 0, 2), IndexError, "transpose: dimension out of range"),
        (lambda: z.transpose(z.Tensor.ones([2, 3]), -1, 0), TypeError, None),
        (lambda: z.matmul(z.Tensor.ones([]), z.Tensor.ones([3])), RuntimeError,
         "matmul: scalar tensors are not supported"),
        (lambda: z.Tensor.ones([2, 3]) @ z.Tensor.ones([4, 5]), RuntimeError,
         "matmul: incompatible matrix dimensions [2, 3] and [4, 5]"),
        (lambda: z.dot(z.Tensor.ones([3]), z.Tensor.ones([2, 3])), RuntimeError, "dot: both tensors must be 1D"),
        (lambda: z.mean(z.Tensor.zeros([0])), RuntimeError, "mean: cannot calculate mean of empty tensor"),
        (lambda: z.max(z.Tensor.zeros([0])), RuntimeError, "max: cannot calculate maximum of empty tensor"),
        (lambda: z.Tensor.ones([1]).backward(), RuntimeError,
         "Tensor::backward: tensor does not require gradients"),
        (lambda: z.Tensor.ones([2, 2]).grad(), RuntimeError, "Tensor::grad: gradient is not available"),
        (lambda: z.neg(z.Tensor()), RuntimeError, "neg: tensor has no element storage"),
    ],
)
def test_exception_types_and_messages(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


OPERATORS = {
    "+": lambda a, b: a + b, "-": lambda a, b: a - b, "*": lambda a, b: a * b, "/": lambda a, b: a / b,
}


@pytest.mark.parametrize("operand", [None, "a", object(), [1.0], (1.0,), 1j], ids=repr)
@pytest.mark.parametrize("op", sorted(OPERATORS))
@pytest.mark.parametrize("tensor_first", [True, False], ids=["tensor-left", "tensor-right"])
def test_operands_that_are_neither_numbers_nor_tensors_raise_runtime_error(operand, op, tensor_first):
    # The same cast error (RuntimeError) for every non-number, None included, from either side.
    t = z.Tensor.ones([2])
    apply = OPERATORS[op]
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type") as info:
        apply(t, operand) if tensor_first else apply(operand, t)
    assert type(operand).__name__ in str(info.value)
    assert t.tolist() == [1.0, 1.0]


def test_backward_errors():
    t = z.Tensor.ones([2])
    t.requires_grad_()
    with pytest.raises(RuntimeError, match="^Tensor::backward: implicit gradient requires scalar tensor$"):
        t.backward()
    with pytest.raises(RuntimeError, match=r"^Tensor::backward: gradient shape mismatch$"):
        t.backward(z.Tensor.ones([3]))
    v = from_numpy([1.0, 2.0, 3.0])
    v.requires_grad_()
    with pytest.raises(RuntimeError, match="^matmul backward: unsupported rank combination$"):
        (v @ z.Tensor.ones([2, 3, 4])).sum().backward()


def test_special_values():
    q = (from_numpy([1.0, -2.0, 0.0]) / 0).tolist()
    assert q[0] == math.inf and q[1] == -math.inf and math.isnan(q[2])
    assert math.copysign(1.0, (-z.Tensor.zeros([1])).item()) == -1.0
    assert z.sum(from_numpy([1e8, 1.0, -1e8])).item() == 0.0
