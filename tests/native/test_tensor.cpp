// Tensor construction, factories, gradient state, info(), operand checks and index helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/autograd.h"
#include "core/checks.h"
#include "core/shape_ops.h"
#include "core/tensor.h"
#include "test_support.h"

namespace {

using namespace testsupport;
using kavri::AutogradNode;
using kavri::Device;
using kavri::DType;
using kavri::Shape;
using kavri::Tensor;
using Dims = std::vector<std::size_t>;

// Tests the Tensor value type and its helpers: the rank-0, bufferless default tensor and the
// checks that refuse to touch its element; construction and factories across dtypes with
// zero-filled contiguous buffers; ones; the info() text; shared element and gradient state between
// copies; gradient-state transitions; operand-check messages; and row-major index helpers.
// count_nonzero_bytes scans the raw buffer byte by byte, so zero-filling is checked whatever the
// dtype. Most tests are tables whose rows pair a call with the exact message it must throw, and
// SCOPED_TRACE names the failing row.
std::size_t count_nonzero_bytes(const Tensor& t) {
    const auto* p = static_cast<const unsigned char*>(t.data());
    std::size_t n = 0;
    for (std::size_t i = 0; i < t.nbytes(); ++i) n += p[i] != 0;
    return n;
}

// The empty shape's product is 1, so numel is 1, yet nbytes is 0 and data() is null. has_storage
// is what tells this apart from a real rank-0 tensor.
TEST(TensorTest, DefaultTensorReportsOneElementButOwnsNoBuffer) {
    const Tensor t;
    EXPECT_EQ(t.ndim(), 0u);
    EXPECT_EQ(t.rank(), 0u);
    EXPECT_EQ(t.numel(), 1u);
    EXPECT_EQ(t.nbytes(), 0u);
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.data(), nullptr);
    EXPECT_FALSE(t.has_storage());
    EXPECT_EQ(t.dtype(), DType::Float32);
    EXPECT_TRUE(t.device().is_cpu());
    EXPECT_EQ(t.stride().ndim(), 0u);
    EXPECT_TRUE(t.is_contiguous());
    EXPECT_EQ(t.info(),
              "Tensor(shape=[], stride=[], dtype=float32, device=cpu, numel=1, nbytes=0, contiguous=true, "
              "requires_grad=false, has_grad=false)");
}

// Every path that would read or write the default tensor's one element refuses it
// instead of dereferencing the null buffer.
TEST(TensorTest, DefaultTensorElementAccessFailsCleanly) {
    // ok is a rank-0 tensor with a real buffer, so the stack row with ok first checks that
    // operands after the first are also checked.
    const Tensor d;
    const Tensor ok = Tensor::zeros(Shape{});
    struct Row {
        const char* name;
        std::function<void()> fn;
        const char* what;
    } rows[] = {
        {"require_storage", [&] { kavri::require_storage(d, "op"); }, "op: tensor has no element storage"},
        {"require_float32_cpu", [&] { kavri::require_float32_cpu(d, "neg"); }, "neg: tensor has no element storage"},
        {"reshape", [&] { kavri::reshape(d, Shape{1}); }, "reshape: tensor has no element storage"},
        {"flatten", [&] { kavri::flatten(d); }, "reshape: tensor has no element storage"},
        {"squeeze", [&] { kavri::squeeze(d); }, "reshape: tensor has no element storage"},
        {"unsqueeze", [&] { kavri::unsqueeze(d, 0); }, "reshape: tensor has no element storage"},
        {"index", [&] { kavri::index(d, Dims{}); }, "index: tensor has no element storage"},
        {"stack first", [&] { kavri::stack({d, d}, 0); }, "stack: tensor has no element storage"},
        {"stack later", [&] { kavri::stack({ok, d}, 0); }, "stack: tensor has no element storage"},
    };
    // flatten, squeeze and unsqueeze report with the reshape prefix, as the table's messages show.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        expect_throw<std::runtime_error>(r.fn, r.what);
    }
    // A zero-element tensor also has no buffer, but it has no element to miss either.
    const Tensor zero = Tensor::zeros(Shape{0});
    // has_storage is true here even though data() is null (see the construction table), so the
    // storage check separates "no elements" from "no buffer".
    EXPECT_TRUE(zero.has_storage());
    EXPECT_NO_THROW(kavri::require_storage(zero, "op"));
    EXPECT_NO_THROW(kavri::require_float32_cpu(zero, "op"));
}

// One expected construction result: shape, dtype, and the numel, byte count and row-major strides
// it must produce.
struct ConstructionRow {
    Dims dims;
    DType dtype;
    std::size_t numel, nbytes;
    Dims stride;
};

// Strides are the product of the later extents: {2, 1, 3} gives {1·3, 3, 1} = {3, 3, 1}, and {2,
// 0, 3} gives {0·3, 3, 1} = {0, 3, 1}. nbytes is numel times the element size, for example
// Complex128 6×16 = 96 and Float16 5×2 = 10.
const ConstructionRow kConstruction[] = {
    {{2, 3}, DType::Float32, 6, 24, {3, 1}},
    {{}, DType::Float32, 1, 4, {}},
    {{0}, DType::Float32, 0, 0, {1}},
    {{2, 0, 3}, DType::Int64, 0, 0, {0, 3, 1}},
    {{2, 2}, DType::Int64, 4, 32, {2, 1}},
    {{3}, DType::Bool, 3, 3, {1}},
    {{2, 1, 3}, DType::Complex128, 6, 96, {3, 3, 1}},
    {{5}, DType::Float16, 5, 10, {1}},
    {{1, 7}, DType::UInt8, 7, 7, {7, 1}},
};

TEST(TensorTest, ConstructorEmptyAndZerosAllocateZeroFilledContiguousBuffers) {
    for (const ConstructionRow& r : kConstruction) {
        SCOPED_TRACE(Shape(r.dims).to_string() + " " + kavri::dtype_name(r.dtype));
        // The constructor, empty and zeros must agree; a default-constructed Device is expected to
        // be the CPU.
        const Tensor made[] = {Tensor(Shape(r.dims), r.dtype, Device::cpu()), Tensor::empty(Shape(r.dims), r.dtype),
                               Tensor::zeros(Shape(r.dims), r.dtype, Device())};
        for (const Tensor& t : made) {
            EXPECT_EQ(t.shape(), Shape(r.dims));
            EXPECT_EQ(t.stride().values(), r.stride);
            EXPECT_EQ(t.dtype(), r.dtype);
            EXPECT_TRUE(t.device().is_cpu());
            EXPECT_EQ(t.numel(), r.numel);
            EXPECT_EQ(t.nbytes(), r.nbytes);
            EXPECT_EQ(t.empty(), r.nbytes == 0);
            // data() is null exactly when there are no bytes to hold.
            EXPECT_EQ(t.data() == nullptr, r.nbytes == 0);
            EXPECT_TRUE(t.is_contiguous());
            EXPECT_TRUE(t.has_storage());
            // Even the empty factory is checked for zero-filled bytes.
            EXPECT_EQ(count_nonzero_bytes(t), 0u);
            EXPECT_FALSE(t.requires_grad());
            EXPECT_TRUE(t.is_leaf());
            EXPECT_FALSE(t.has_grad());
        }
    }
}

TEST(TensorTest, ConstructionFailures) {
    // An enum value outside the known dtypes; every factory must reject it with the same message.
    const DType unknown = static_cast<DType>(15);
    expect_throw<std::runtime_error>([&] { Tensor(Shape{2}, unknown, Device::cpu()); }, "Unknown DType");
    expect_throw<std::runtime_error>([&] { Tensor::zeros(Shape{2}, unknown); }, "Unknown DType");
    expect_throw<std::runtime_error>([&] { Tensor::empty(Shape{}, unknown); }, "Unknown DType");
    // ones builds the tensor before it judges the dtype.
    expect_throw<std::runtime_error>([&] { Tensor::ones(Shape{2}, unknown); }, "Unknown DType");
    // Extents whose product wraps around in size_t cannot be allocated; they must not
    // yield a small buffer under a huge shape.
    const std::size_t big = std::size_t{1} << 62;
    // With a 64-bit size_t, big·4 = 2^64 wraps to 0 and (big+1)·4 wraps to 4. The shapes {big, 2,
    // 2} and {2, big} overflow once multiplied by the 4-byte element size, so each must throw
    // bad_alloc rather than allocate a wrapped size.
    for (const Dims& dims : {Dims{big, 4}, Dims{big + 1, 4}, Dims{big, 2, 2}, Dims{2, big}}) {
        SCOPED_TRACE(Shape(dims).to_string());
        EXPECT_THROW(Tensor::zeros(Shape(dims)), std::bad_alloc);
    }
    // A zero extent makes any shape allocatable.
    EXPECT_EQ(Tensor::zeros(Shape{big, 0, big}, DType::Complex128).nbytes(), 0u);
}

// Rank 0 and zero-element shapes are included; the loop over numel covers each element and does
// nothing for {0}.
TEST(TensorTest, Ones) {
    struct Row {
        Dims dims;
    } rows[] = {{{2, 3}}, {{}}, {{0}}, {{1, 1, 5}}};
    for (const Row& r : rows) {
        SCOPED_TRACE(Shape(r.dims).to_string());
        const Tensor t = Tensor::ones(Shape(r.dims));
        EXPECT_EQ(t.dtype(), DType::Float32);
        EXPECT_EQ(t.numel(), Shape(r.dims).numel());
        for (std::size_t i = 0; i < t.numel(); ++i) EXPECT_EQ(t.data_as<float>()[i], 1.0f);
    }
    // Only Float32 can be filled with ones, including Float64.
    for (DType d : {DType::Int64, DType::Int32, DType::Bool, DType::Float64}) {
        SCOPED_TRACE(kavri::dtype_name(d));
        expect_throw<std::runtime_error>([d] { Tensor::ones(Shape{2, 2}, d); },
                                         "Tensor::ones currently initializes Float32 only");
    }
}

TEST(TensorTest, Info) {
    EXPECT_EQ(Tensor::zeros(Shape{2, 3}).info(),
              "Tensor(shape=[2, 3], stride=[3, 1], dtype=float32, device=cpu, numel=6, nbytes=24, "
              "contiguous=true, requires_grad=false, has_grad=false)");
    EXPECT_EQ(Tensor::zeros(Shape{0}).info(),
              "Tensor(shape=[0], stride=[1], dtype=float32, device=cpu, numel=0, nbytes=0, "
              "contiguous=true, requires_grad=false, has_grad=false)");
    Tensor t = Tensor::zeros(Shape{2, 0, 3}, DType::Int64);
    EXPECT_EQ(t.info(),
              "Tensor(shape=[2, 0, 3], stride=[0, 3, 1], dtype=int64, device=cpu, numel=0, nbytes=0, "
              "contiguous=true, requires_grad=false, has_grad=false)");
    // has_grad becomes true only after accumulate_grad; requires_grad alone does not create a
    // gradient.
    Tensor g = Tensor::ones(Shape{});
    g.requires_grad_(true);
    EXPECT_EQ(g.info(),
              "Tensor(shape=[], stride=[], dtype=float32, device=cpu, numel=1, nbytes=4, "
              "contiguous=true, requires_grad=true, has_grad=false)");
    g.accumulate_grad(Tensor::ones(Shape{}));
    EXPECT_EQ(g.info(),
              "Tensor(shape=[], stride=[], dtype=float32, device=cpu, numel=1, nbytes=4, "
              "contiguous=true, requires_grad=true, has_grad=true)");
}

// Copies share one buffer and one gradient state, so a change through either is seen through the
// other.
TEST(TensorTest, CopiesShareElementsAndGradientState) {
    Tensor a = Tensor::zeros(Shape{3});
    Tensor b = a;
    EXPECT_EQ(a.data(), b.data());
    b.data_as<float>()[1] = 7.0f;
    EXPECT_EQ(a.data_as<float>()[1], 7.0f);
    EXPECT_EQ(a.grad_state(), b.grad_state());

    b.requires_grad_(true);
    EXPECT_TRUE(a.requires_grad());
    a.accumulate_grad(Tensor::ones(Shape{3}));
    ASSERT_TRUE(b.has_grad());
    // Both copies return the very same gradient tensor object.
    EXPECT_EQ(&a.grad(), &b.grad());
    EXPECT_EQ(b.grad().data_as<float>()[2], 1.0f);

    // A freshly constructed tensor has a state of its own.
    EXPECT_NE(Tensor::zeros(Shape{3}).grad_state(), a.grad_state());
}

TEST(TensorTest, GradientStateTransitions) {
    Tensor t = Tensor::zeros(Shape{2});
    const Tensor& ct = t;
    // Fresh.
    EXPECT_FALSE(t.requires_grad());
    EXPECT_TRUE(t.is_leaf());
    EXPECT_FALSE(t.has_grad());
    EXPECT_EQ(t.grad_state()->grad_fn, nullptr);
    // Both the const and non-const grad() throw when no gradient exists.
    expect_throw<std::runtime_error>([&] { t.grad(); }, "Tensor::grad: gradient is not available");
    expect_throw<std::runtime_error>([&] { ct.grad(); }, "Tensor::grad: gradient is not available");
    // zero_grad without a gradient does nothing and creates none.
    t.zero_grad();
    EXPECT_FALSE(t.has_grad());

    // Leaf that requires gradients.
    t.requires_grad_(true);
    EXPECT_TRUE(t.requires_grad());
    EXPECT_TRUE(t.is_leaf());
    t.accumulate_grad(Tensor::ones(Shape{2}));
    ASSERT_TRUE(t.has_grad());
    const void* grad_buffer = t.grad().data();
    // zero_grad reuses the existing buffer, as the pointer comparison checks.
    t.zero_grad();  // zeroed and kept
    ASSERT_TRUE(t.has_grad());
    EXPECT_EQ(t.grad().data(), grad_buffer);
    EXPECT_EQ(t.grad().data_as<float>()[0], 0.0f);
    EXPECT_EQ(t.grad().data_as<float>()[1], 0.0f);
    // Turning requires_grad off drops the gradient.
    t.requires_grad_(false);
    EXPECT_FALSE(t.requires_grad());
    EXPECT_FALSE(t.has_grad());
    EXPECT_TRUE(t.is_leaf());

    // Produced tensor: setting a node marks it differentiable and releases an old node.
    auto first = std::make_shared<AutogradNode>();
    // The weak pointer shows whether the tensor's state still keeps the first node alive after the
    // local shared pointer is reset.
    std::weak_ptr<AutogradNode> first_watch = first;
    t.set_grad_fn(first);
    first.reset();
    EXPECT_TRUE(t.requires_grad());
    EXPECT_FALSE(t.is_leaf());
    EXPECT_FALSE(first_watch.expired());
    // Setting a new node releases the old one.
    t.set_grad_fn(std::make_shared<AutogradNode>());
    EXPECT_TRUE(first_watch.expired());
    t.accumulate_grad(Tensor::ones(Shape{2}));
    ASSERT_TRUE(t.has_grad());

    // Back to fresh: node and gradient dropped.
    std::weak_ptr<AutogradNode> second_watch = t.grad_state()->grad_fn;
    // requires_grad_(false) also drops the node, returning the tensor to a fresh leaf.
    t.requires_grad_(false);
    EXPECT_TRUE(second_watch.expired());
    EXPECT_FALSE(t.requires_grad());
    EXPECT_FALSE(t.has_grad());
    EXPECT_TRUE(t.is_leaf());

    // requires_grad_(true) does not touch an existing node.
    t.set_grad_fn(std::make_shared<AutogradNode>());
    // Asking for gradients on a tensor that already has a node keeps that node and the non-leaf
    // status.
    t.requires_grad_(true);
    EXPECT_FALSE(t.is_leaf());
    EXPECT_NE(t.grad_state()->grad_fn, nullptr);
}

TEST(TensorTest, ZeroGradRefusesNonFloatGradient) {
    Tensor t = Tensor::zeros(Shape{2});
    // An Int64 gradient is placed straight into the state, bypassing accumulate_grad, to reach
    // zero_grad's dtype check.
    t.grad_state()->grad = std::make_shared<Tensor>(Tensor::zeros(Shape{2}, DType::Int64));
    t.grad().data_as<std::int64_t>()[0] = 5;
    expect_throw<std::runtime_error>([&] { t.zero_grad(); }, "Tensor::zero_grad: only Float32 supported");
    // The check runs before any write, so the gradient's element keeps its value.
    EXPECT_EQ(t.grad().data_as<std::int64_t>()[0], 5);  // unchanged by the failed call
}

TEST(OperandChecksTest, MessagesAndOrder) {
    const Tensor f = Tensor::zeros(Shape{2});
    const Tensor i64 = Tensor::zeros(Shape{2}, DType::Int64);
    const Tensor i32 = Tensor::zeros(Shape{2}, DType::Int32);
    const Tensor b = Tensor::zeros(Shape{}, DType::Bool);
    struct Row {
        std::function<void()> fn;
        // Rows with a null message must pass; the others must throw exactly that text.
        const char* what;  // null: must pass
    } rows[] = {
        {[&] { kavri::require_same_dtype(f, i64, "concatenate"); }, "concatenate: dtype mismatch: float32 vs int64"},
        {[&] { kavri::require_same_dtype(i64, f, "add"); }, "add: dtype mismatch: int64 vs float32"},
        {[&] { kavri::require_same_dtype(b, i32, "stack"); }, "stack: dtype mismatch: bool vs int32"},
        {[&] { kavri::require_same_dtype(f, Tensor::zeros(Shape{7, 7}), "x"); }, nullptr},
        {[&] { kavri::require_float32_cpu(i32, "neg"); }, "neg: currently only Float32 is supported, got int32"},
        {[&] { kavri::require_float32_cpu(b, "matmul"); }, "matmul: currently only Float32 is supported, got bool"},
        {[&] { kavri::require_float32_cpu(f, "neg"); }, nullptr},
        {[&] { kavri::require_contiguous(f, "slice"); }, nullptr},
        {[&] { kavri::require_same_device(f, i64, "add"); }, nullptr},
        {[&] { kavri::require_storage(i64, "x"); }, nullptr},
    };
    // SCOPED_TRACE(k) gives the row index on failure, since the rows carry no names.
    for (std::size_t k = 0; k < sizeof(rows) / sizeof(rows[0]); ++k) {
        SCOPED_TRACE(k);
        if (rows[k].what == nullptr) {
            EXPECT_NO_THROW(rows[k].fn());
        } else {
            expect_throw<std::runtime_error>(rows[k].fn, rows[k].what);
        }
    }
}

TEST(IndexHelpersTest, RavelFlatAndUnravel) {
    const Shape s23{2, 3};
    // Row-major: {1, 2} in a 2×3 shape is 1·3 + 2 = 5.
    EXPECT_EQ(kavri::ravel_index({1, 2}, s23), 5u);
    EXPECT_EQ(kavri::ravel_index({0, 0}, s23), 0u);
    EXPECT_EQ(kavri::ravel_index({}, Shape{}), 0u);
    EXPECT_EQ(kavri::flat_index({1, 2}, s23), 5u);
    // flat_index does no bounds check, so {2, 0} yields 2·3 + 0 = 6, one past the last element.
    EXPECT_EQ(kavri::flat_index({2, 0}, s23), 6u);  // no bounds check
    EXPECT_EQ(kavri::flat_index({}, Shape{}), 0u);
    EXPECT_EQ(kavri::unravel_index(5, s23), (Dims{1, 2}));
    EXPECT_EQ(kavri::unravel_index(0, Shape{}), Dims{});

    struct Row {
        std::function<void()> fn;
        bool out_of_range;
        // out_of_range selects std::out_of_range; the other rows expect std::runtime_error.
        const char* what;
    } rows[] = {
        {[&] { kavri::ravel_index({2, 0}, s23); }, true, "ravel_index: coordinate out of range"},
        {[&] { kavri::ravel_index({0, 3}, s23); }, true, "ravel_index: coordinate out of range"},
        {[&] { kavri::ravel_index({0}, Shape{0}); }, true, "ravel_index: coordinate out of range"},
        {[&] { kavri::ravel_index({1}, s23); }, false, "ravel_index: rank mismatch"},
        {[&] { kavri::ravel_index({9}, s23); }, false, "ravel_index: rank mismatch"},  // rank before range
        {[&] { kavri::ravel_index({0}, Shape{}); }, false, "ravel_index: rank mismatch"},
        {[&] { kavri::flat_index({1, 2, 0}, s23); }, false, "Coordinate rank does not match shape rank"},
        {[&] { kavri::flat_index({}, s23); }, false, "Coordinate rank does not match shape rank"},
    };
    // A rank mismatch is reported before a range error, so {9} against a rank-2 shape gives the
    // rank message.
    for (std::size_t k = 0; k < sizeof(rows) / sizeof(rows[0]); ++k) {
        SCOPED_TRACE(k);
        if (rows[k].out_of_range) {
            expect_throw<std::out_of_range>(rows[k].fn, rows[k].what);
        } else {
            expect_throw<std::runtime_error>(rows[k].fn, rows[k].what);
        }
    }

    // Round trip on an awkward shape against a hand-written row-major count.
    const Shape s{3, 1, 4, 2};
    // linear is advanced in the innermost loop header, so it counts 0..23 across the 3·1·4·2
    // coordinates in row-major order.
    std::size_t linear = 0;
    for (std::size_t a = 0; a < 3; ++a)
        for (std::size_t b = 0; b < 1; ++b)
            for (std::size_t c = 0; c < 4; ++c)
                for (std::size_t d = 0; d < 2; ++d, ++linear) {
                    // All three helpers are checked at every position: ravel and flat_index
                    // forward, unravel_index back.
                    const Dims coords{a, b, c, d};
                    EXPECT_EQ(kavri::ravel_index(coords, s), linear);
                    EXPECT_EQ(kavri::flat_index(coords, s), linear);
                    EXPECT_EQ(kavri::unravel_index(linear, s), coords);
                }
}

}  // namespace
