#include "ops/elementwise.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/checks.h"
#include "core/parallel.h"

namespace kavri {

Shape broadcast_shape(const Shape& a, const Shape& b) {
    const auto& ad = a.dimensions();
    const auto& bd = b.dimensions();
    const std::size_t R = std::max(ad.size(), bd.size());
    std::vector<std::size_t> out(R, 1);
    for (std::size_t d = 0; d < R; ++d) {
        const std::size_t x = d + ad.size() >= R ? ad[d + ad.size() - R] : 1;
        const std::size_t y = d + bd.size() >= R ? bd[d + bd.size() - R] : 1;
        if (x != 1 && y != 1 && x != y) {
            throw std::runtime_error("Broadcast shape mismatch: " + a.to_string() + " vs " + b.to_string());
        }
        out[d] = x != 1 ? x : y;
    }
    return Shape(out);
}

std::size_t broadcast_index(const std::vector<std::size_t>& coords, const Shape& input_shape) {
    const auto& dims = input_shape.dimensions();
    const std::size_t r = dims.size();
    if (r == 0) return 0;
    KAVRI_INVARIANT(coords.size() >= r);
    const std::size_t offset = coords.size() - r;
    std::size_t index = 0;
    for (std::size_t j = 0; j < r; ++j) index = index * dims[j] + (dims[j] == 1 ? 0 : coords[offset + j]);
    return index;
}

std::vector<std::size_t> broadcast_strides(const Shape& shape, std::size_t R) {
    const auto& dims = shape.dimensions();
    KAVRI_INVARIANT(dims.size() <= R);
    std::vector<std::size_t> strides(R, 0);
    std::size_t running = 1;
    for (std::size_t j = dims.size(); j-- > 0;) {
        strides[R - dims.size() + j] = dims[j] == 1 ? 0 : running;
        running *= dims[j];
    }
    return strides;
}

namespace {

struct AddOp {
    static constexpr const char* name = "add";
    float operator()(float x, float y) const { return x + y; }
};
struct SubOp {
    static constexpr const char* name = "sub";
    float operator()(float x, float y) const { return x - y; }
};
struct MulOp {
    static constexpr const char* name = "mul";
    float operator()(float x, float y) const { return x * y; }
};
struct DivOp {
    static constexpr const char* name = "div";
    float operator()(float x, float y) const { return x / y; }
};

// Length of the trailing run of `out` that `shape` (aligned at the end) covers with
// its own contiguous elements, when every dimension before that run is 1 in `shape`:
// then the input element of output element i is i % run. 0 when that is not the case.
std::size_t trailing_run(const Shape& shape, const Shape& out) {
    const auto& sd = shape.dimensions();
    const auto& od = out.dimensions();
    const std::size_t R = od.size();
    std::size_t d = R - sd.size();  // first aligned dimension
    // Leading extents of 1 in the input broadcast over whole output blocks.
    std::size_t j = 0;
    while (j < sd.size() && sd[j] == 1) ++j, ++d;
    std::size_t run = 1;
    for (; j < sd.size(); ++j, ++d) {
        if (sd[j] != od[d]) return 0;
        run *= sd[j];
    }
    return run;
}

constexpr std::size_t kElementGrain = 16384;  // elements worth a thread

// The general rule, out[i] = a[broadcast_index(c, A)] op b[broadcast_index(c, B)] for
// the coordinates c of every output element i in row-major order, evaluated with an
// odometer over the output coordinates instead of unravelling each i. The fast paths
// below only replace the index arithmetic; every element sees the same two operands
// and the same single operation, so each path gives the general rule's bits.
template <typename Op>
void binary_kernel(const float* a, const Shape& as, const float* b, const Shape& bs, float* out,
                   const Shape& os, Op op) {
    // a: as, b: bs, out: os = broadcast_shape(as, bs)
    const std::size_t n = os.numel();
    if (n == 0) return;
    const std::size_t na = as.numel();
    const std::size_t nb = bs.numel();

    if (as == bs) {
        // Elements are independent outputs (Note [deterministic threads]): a residual sum
        // of a whole batch is worth splitting.
        parallel::for_ranges(n, kElementGrain, 16, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) out[i] = op(a[i], b[i]);
        });
        return;
    }
    // One element in an operand: all its extents are 1, so the other operand's
    // elements line up with the output's one for one.
    if (nb == 1) {
        const float y = b[0];
        for (std::size_t i = 0; i < n; ++i) out[i] = op(a[i], y);
        return;
    }
    if (na == 1) {
        const float x = a[0];
        for (std::size_t i = 0; i < n; ++i) out[i] = op(x, b[i]);
        return;
    }
    // Contiguous broadcast rows, e.g. [R, C] op [C]: one operand covers the whole
    // output, the other repeats with period `run`.
    if (na == n) {
        const std::size_t run = trailing_run(bs, os);
        if (run == nb) {
            for (std::size_t base = 0; base < n; base += run) {
                const float* ar = a + base;
                float* orow = out + base;
                for (std::size_t j = 0; j < run; ++j) orow[j] = op(ar[j], b[j]);
            }
            return;
        }
    }
    if (nb == n) {
        const std::size_t run = trailing_run(as, os);
        if (run == na) {
            for (std::size_t base = 0; base < n; base += run) {
                const float* br = b + base;
                float* orow = out + base;
                for (std::size_t j = 0; j < run; ++j) orow[j] = op(a[j], br[j]);
            }
            return;
        }
    }

    // General walk: the innermost dimension runs as a tight loop, the outer
    // coordinates advance like an odometer and move both input positions along.
    const auto& od = os.dimensions();
    const std::size_t R = od.size();  // >= 1 here: rank 0 has one element on both sides
    const std::vector<std::size_t> sa = broadcast_strides(as, R);
    const std::vector<std::size_t> sb = broadcast_strides(bs, R);
    const std::size_t inner = od[R - 1];
    const std::size_t ia_step = sa[R - 1];
    const std::size_t ib_step = sb[R - 1];
    std::vector<std::size_t> coords(R, 0);
    std::size_t ia = 0;
    std::size_t ib = 0;
    for (std::size_t base = 0; base < n; base += inner) {
        float* orow = out + base;
        const float* ar = a + ia;
        const float* br = b + ib;
        if (ia_step == 1 && ib_step == 1) {
            for (std::size_t j = 0; j < inner; ++j) orow[j] = op(ar[j], br[j]);
        } else if (ia_step == 1) {
            const float y = br[0];
            for (std::size_t j = 0; j < inner; ++j) orow[j] = op(ar[j], y);
        } else if (ib_step == 1) {
            const float x = ar[0];
            for (std::size_t j = 0; j < inner; ++j) orow[j] = op(x, br[j]);
        } else {
            const float v = op(ar[0], br[0]);
            for (std::size_t j = 0; j < inner; ++j) orow[j] = v;
        }
        for (std::size_t d = R - 1; d-- > 0;) {
            if (++coords[d] < od[d]) {
                ia += sa[d];
                ib += sb[d];
                break;
            }
            ia -= sa[d] * (od[d] - 1);
            ib -= sb[d] * (od[d] - 1);
            coords[d] = 0;
        }
    }
}

template <typename Op>
Tensor binary_op(const Tensor& a, const Tensor& b) {
    require_float32_cpu_operands(a, b, Op::name);
    const Shape shape = broadcast_shape(a.shape(), b.shape());
    // binary_kernel writes every element: no zero-fill first.
    Tensor result = Tensor::uninitialized(shape, DType::Float32, a.device());
    binary_kernel(a.data_as<float>(), a.shape(), b.data_as<float>(), b.shape(), result.data_as<float>(), shape,
                  Op{});
    return result;
}

std::shared_ptr<AutogradNode> binary_node(const Tensor& a, const Tensor& b,
                                          std::function<void(const Tensor&)> backward) {
    auto node = std::make_shared<AutogradNode>();
    node->inputs = {a, b};
    node->backward = std::move(backward);
    return node;
}

// Backward functions. Each input that still requires gradients gets its contribution,
// a before b, delivered depth first by backward_tensor (which sums a broadcast
// contribution down to the input's shape).

void add_backward(const Tensor& a, const Tensor& b, const Tensor& g) {
    if (a.requires_grad()) backward_tensor(a, g);
    if (b.requires_grad()) backward_tensor(b, g);
}

void sub_backward(const Tensor& a, const Tensor& b, const Tensor& g) {
    if (a.requires_grad()) backward_tensor(a, g);
    if (b.requires_grad()) backward_tensor(b, neg(g));
}

void mul_backward(const Tensor& a, const Tensor& b, const Tensor& g) {
    if (a.requires_grad()) backward_tensor(a, mul(g, b));
    if (b.requires_grad()) backward_tensor(b, mul(g, a));
}

void div_backward(const Tensor& a, const Tensor& b, const Tensor& g) {
    if (a.requires_grad()) backward_tensor(a, div(g, b));
    // -(g * a) / (b * b), with g * a formed first.
    if (b.requires_grad()) backward_tensor(b, neg(div(mul(g, a), mul(b, b))));
}

void neg_backward(const Tensor& input, const Tensor& g) {
    if (input.requires_grad()) backward_tensor(input, neg(g));
}

}  // namespace

std::shared_ptr<AutogradNode> make_add_node(const Tensor& a, const Tensor& b) {
    if (!a.requires_grad() && !b.requires_grad()) return nullptr;
    return binary_node(a, b, [a, b](const Tensor& g) { add_backward(a, b, g); });
}

std::shared_ptr<AutogradNode> make_sub_node(const Tensor& a, const Tensor& b) {
    if (!a.requires_grad() && !b.requires_grad()) return nullptr;
    return binary_node(a, b, [a, b](const Tensor& g) { sub_backward(a, b, g); });
}

std::shared_ptr<AutogradNode> make_mul_node(const Tensor& a, const Tensor& b) {
    if (!a.requires_grad() && !b.requires_grad()) return nullptr;
    return binary_node(a, b, [a, b](const Tensor& g) { mul_backward(a, b, g); });
}

std::shared_ptr<AutogradNode> make_div_node(const Tensor& a, const Tensor& b) {
    if (!a.requires_grad() && !b.requires_grad()) return nullptr;
    return binary_node(a, b, [a, b](const Tensor& g) { div_backward(a, b, g); });
}

std::shared_ptr<AutogradNode> make_neg_node(const Tensor& input) {
    if (!input.requires_grad()) return nullptr;
    auto node = std::make_shared<AutogradNode>();
    node->inputs = {input};
    node->backward = [input](const Tensor& g) { neg_backward(input, g); };
    return node;
}

Tensor add(const Tensor& a, const Tensor& b) {
    Tensor result = binary_op<AddOp>(a, b);
    if (a.requires_grad() || b.requires_grad()) result.set_grad_fn(make_add_node(a, b));
    return result;
}

Tensor sub(const Tensor& a, const Tensor& b) {
    Tensor result = binary_op<SubOp>(a, b);
    if (a.requires_grad() || b.requires_grad()) result.set_grad_fn(make_sub_node(a, b));
    return result;
}

Tensor mul(const Tensor& a, const Tensor& b) {
    Tensor result = binary_op<MulOp>(a, b);
    if (a.requires_grad() || b.requires_grad()) result.set_grad_fn(make_mul_node(a, b));
    return result;
}

Tensor div(const Tensor& a, const Tensor& b) {
    Tensor result = binary_op<DivOp>(a, b);
    if (a.requires_grad() || b.requires_grad()) result.set_grad_fn(make_div_node(a, b));
    return result;
}

Tensor neg(const Tensor& input) {
    require_float32_cpu(input, "neg");
    Tensor result = Tensor::uninitialized(input.shape(), DType::Float32, input.device());  // written in full below
    const float* x = input.data_as<float>();
    float* y = result.data_as<float>();
    const std::size_t n = input.numel();
    for (std::size_t i = 0; i < n; ++i) y[i] = -x[i];
    if (input.requires_grad()) result.set_grad_fn(make_neg_node(input));
    return result;
}

}  // namespace kavri
