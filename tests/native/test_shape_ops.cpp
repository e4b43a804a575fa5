// Shape and indexing operations: messages and check orders, and results against a
// naive element-by-element reference that unravels every output position.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/autograd.h"
#include "core/shape_ops.h"
#include "core/tensor.h"
#include "test_support.h"

namespace {

using kavri::DType;
using kavri::Shape;
using kavri::Tensor;
using Dims = std::vector<std::size_t>;

// Five dtypes of differing element sizes, so the byte-level copies are checked at several widths.
const DType kDTypes[] = {DType::Float32, DType::Int64, DType::Bool, DType::Int16, DType::Complex128};

// A tensor whose bytes all differ from their neighbours and from other tensors' (by
// seed), so that any misplaced element shows up whatever the element size.
Tensor patterned(const Dims& dims, DType dtype, unsigned seed) {
    // The tensor is zero-filled and then every byte is overwritten, whatever the dtype.
    Tensor t = Tensor::zeros(Shape(dims), dtype);
    auto* p = static_cast<unsigned char*>(t.data());
    // Adjacent bytes differ by 37 modulo 251, which is never 0, and each seed step shifts the
    // pattern by 101: byte 0 is 112 for seed 1 and 213 for seed 2.
    for (std::size_t i = 0; i < t.nbytes(); ++i) p[i] = static_cast<unsigned char>((i * 37 + seed * 101 + 11) % 251);
    return t;
}

// A copy of the raw bytes, used both for the before-snapshot and for the comparison afterwards.
std::vector<unsigned char> bytes_of(const Tensor& t) {
    const auto* p = static_cast<const unsigned char*>(t.data());
    return std::vector<unsigned char>(p, p + t.nbytes());
}

// The oracle's own row-major index arithmetic.
Dims naive_unravel(std::size_t linear, const Dims& dims) {
    Dims c(dims.size());
    // Walks from the last dimension, which varies fastest. Linear 5 in {2, 3} gives c[1] = 2, then
    // linear 1 gives c[0] = 1, so the result is {1, 2}. A rank-0 shape returns no coordinates.
    for (std::size_t i = dims.size(); i-- > 0;) {
        c[i] = linear % dims[i];
        linear /= dims[i];
    }
    return c;
}

std::size_t naive_ravel(const Dims& c, const Dims& dims) {
    std::size_t linear = 0;
    // Inverse of naive_unravel: {1, 2} in {2, 3} gives (0 * 2 + 1) * 3 + 2 = 5.
    for (std::size_t i = 0; i < dims.size(); ++i) linear = linear * dims[i] + c[i];
    return linear;
}

std::size_t product(const Dims& dims) {
    // An empty dimension list gives 1, the single element of a scalar. Any zero extent gives 0, so
    // gather then visits no position and never takes a remainder by a zero extent.
    std::size_t n = 1;
    for (std::size_t d : dims) n *= d;
    return n;
}

// The expected shape together with its packed row-major bytes.
struct Expected {
    Dims dims;
    std::vector<unsigned char> bytes;
};

// For every output position, `source` names the input tensor and its coordinates.
Expected gather(const Dims& out_dims, const std::vector<Tensor>& inputs,
                const std::function<std::size_t(Dims&)>& source) {
    // The element size comes from the first input, since callers pass inputs of a single dtype.
    const std::size_t elem = kavri::dtype_size(inputs.front().dtype());
    Expected e{out_dims, std::vector<unsigned char>(product(out_dims) * elem)};
    // One visit per output element in row-major order; source rewrites the output coordinates in
    // place into coordinates of the input whose index it returns.
    for (std::size_t i = 0; i < product(out_dims); ++i) {
        Dims c = naive_unravel(i, out_dims);
        const std::size_t which = source(c);
        const Tensor& in = inputs[which];
        const auto* src = static_cast<const unsigned char*>(in.data());
        // Copies one element from that input position into the output's slot.
        std::memcpy(e.bytes.data() + i * elem, src + naive_ravel(c, in.shape().dimensions()) * elem, elem);
    }
    return e;
}

// Counts the picked positions start, start + step, ... below stop without ever forming a sum past
// stop, so huge steps cannot wrap. With start 0, stop 5 and step 2, the remaining gaps 5 and 3
// exceed the step and 1 does not, giving 3. start == stop gives 0.
Expected ref_slice(const Tensor& in, std::size_t dim, std::size_t start, std::size_t stop, std::size_t step) {
    std::size_t n = 0;
    for (std::size_t p = start; p < stop; ++n) {
        if (stop - p <= step) {
            ++n;
            break;
        }
        p += step;
    }
    Dims out = in.shape().dimensions();
    out[dim] = n;
    return gather(out, {in}, [&](Dims& c) {
        // Output index k along dim reads input position start + step * k; with a huge step only k
        // = 0 exists, so the product stays 0.
        c[dim] = start + step * c[dim];
        return std::size_t{0};
    });
}

// The output extent along dim is the sum of the inputs' extents, and every other extent comes from
// the first input.
Expected ref_concatenate(const std::vector<Tensor>& ts, std::size_t dim) {
    Dims out = ts.front().shape().dimensions();
    out[dim] = 0;
    for (const Tensor& t : ts) out[dim] += t.shape()[dim];
    return gather(out, ts, [&](Dims& c) {
        // Subtracts each input's extent until the coordinate falls inside one, passing over
        // zero-extent inputs. With pieces of 1, 2 and 0 rows, output row 2 becomes row 1 of the
        // second piece.
        std::size_t which = 0;
        while (c[dim] >= ts[which].shape()[dim]) c[dim] -= ts[which++].shape()[dim];
        return which;
    });
}

Expected ref_stack(const std::vector<Tensor>& ts, std::size_t dim) {
    Dims out = ts.front().shape().dimensions();
    // The new axis, as long as the number of tensors, is inserted at dim, which may equal the
    // input rank.
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(dim), ts.size());
    return gather(out, ts, [&](Dims& c) {
        // The coordinate on the new axis selects the tensor and is then removed, so the rest
        // addresses that tensor.
        const std::size_t which = c[dim];
        c.erase(c.begin() + static_cast<std::ptrdiff_t>(dim));
        return which;
    });
}

// Compares an operation's result with the reference; also checks that the result has
// a buffer of its own, is outside autograd, and that the inputs were left as they were.
void expect_result(const Tensor& got, const Expected& want, const std::vector<Tensor>& inputs,
                   const std::vector<std::vector<unsigned char>>& inputs_before) {
    // Shape and byte size are asserted first, so the byte loop never reads past either buffer.
    ASSERT_EQ(got.shape(), Shape(want.dims));
    EXPECT_EQ(got.dtype(), inputs.front().dtype());
    EXPECT_TRUE(got.device().is_cpu());
    ASSERT_EQ(got.nbytes(), want.bytes.size());
    const auto* p = static_cast<const unsigned char*>(got.data());
    std::size_t mismatches = 0, first = 0;
    for (std::size_t i = 0; i < want.bytes.size(); ++i) {
        // Counts every differing byte but reports only the first, which keeps failure output
        // short.
        if (p[i] != want.bytes[i] && mismatches++ == 0) first = i;
    }
    EXPECT_EQ(mismatches, 0u) << "first differing byte " << first << " of " << want.bytes.size();
    // The inputs require grad, yet the result must be a fresh leaf with no grad_fn.
    EXPECT_FALSE(got.requires_grad());
    EXPECT_TRUE(got.is_leaf());
    EXPECT_EQ(got.grad_state()->grad_fn, nullptr);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        // Only a result holding bytes is checked for a buffer of its own; a zero-byte result has
        // no element to share.
        if (got.nbytes() > 0) {
            EXPECT_NE(got.data(), inputs[k].data());
        }
        // The inputs' bytes must equal the snapshot taken before the call.
        EXPECT_EQ(bytes_of(inputs[k]), inputs_before[k]);
        EXPECT_NE(got.grad_state(), inputs[k].grad_state());
    }
}

std::vector<Tensor> make_inputs(const std::vector<Dims>& shapes, DType dtype) {
    std::vector<Tensor> ts;
    for (std::size_t k = 0; k < shapes.size(); ++k) {
        // Seeds k + 1 give each input its own byte pattern, so an element taken from the wrong
        // input shows up.
        ts.push_back(patterned(shapes[k], dtype, static_cast<unsigned>(k + 1)));
        ts.back().requires_grad_(true);  // must not leak into results
    }
    return ts;
}

std::vector<std::vector<unsigned char>> snapshot(const std::vector<Tensor>& ts) {
    std::vector<std::vector<unsigned char>> out;
    // Taken before the operation runs, so expect_result can tell whether an input was written.
    for (const Tensor& t : ts) out.push_back(bytes_of(t));
    return out;
}

std::string label(const std::vector<Dims>& shapes, std::size_t dim, DType dtype) {
    std::string s;
    // Names the shapes, dim and dtype for SCOPED_TRACE, so a failure identifies its case.
    for (const Dims& d : shapes) s += Shape(d).to_string() + " ";
    return s + "dim " + std::to_string(dim) + " " + kavri::dtype_name(dtype);
}

TEST(ShapeOpsTest, SliceMatchesReference) {
    // Steps at and near the size_t maximum check that the step is never added past stop.
    const std::size_t huge = std::numeric_limits<std::size_t>::max();
    struct Row {
        Dims dims;
        std::size_t dim, start, stop, step;
        std::size_t n;  // picked positions, by hand
    } rows[] = {
        {{5}, 0, 0, 5, 2, 3},         {{5}, 0, 1, 5, 10, 1},       {{5}, 0, 2, 2, 1, 0},
        {{5}, 0, 5, 5, 1, 0},         {{5}, 0, 0, 5, 1, 5},        {{3, 4, 5}, 1, 1, 4, 2, 2},
        {{3, 4, 5}, 2, 0, 5, 3, 2},   {{3, 4, 5}, 0, 2, 3, 1, 1},  {{2, 1, 7}, 2, 6, 7, 1, 1},
        {{2, 1, 7}, 1, 0, 1, 1, 1},   {{2, 0, 3}, 2, 0, 3, 2, 2},  {{4, 3}, 0, 1, 4, huge, 1},
        {{4, 3}, 1, 0, 3, huge - 1, 1}, {{3, 2, 2, 3}, 3, 1, 3, 1, 2}, {{7, 2}, 0, 0, 7, 3, 3},
    };
    // The rows cover steps of 1, steps larger than the extent and steps near the size_t maximum,
    // empty results from start == stop, and a zero extent in another dimension.
    for (const Row& r : rows) {
        for (DType dtype : kDTypes) {
            SCOPED_TRACE(label({r.dims}, r.dim, dtype) + " start " + std::to_string(r.start) + " stop " +
                         std::to_string(r.stop) + " step " + std::to_string(r.step));
            const auto in = make_inputs({r.dims}, dtype);
            const auto before = snapshot(in);
            const Expected want = ref_slice(in[0], r.dim, r.start, r.stop, r.step);
            // The reference's count must match the hand count, so a wrong oracle cannot agree with
            // a wrong slice.
            ASSERT_EQ(want.dims[r.dim], r.n);
            expect_result(kavri::slice(in[0], r.dim, r.start, r.stop, r.step), want, in, before);
        }
    }
}

TEST(ShapeOpsTest, ConcatenateMatchesReference) {
    struct Row {
        std::vector<Dims> shapes;
        std::size_t dim;
    } rows[] = {
        {{{2, 3}, {2, 1}}, 1},
        {{{1, 3}, {2, 3}, {0, 3}}, 0},
        {{{2, 3, 4}, {2, 1, 4}, {2, 2, 4}}, 1},
        {{{2, 3, 4}, {2, 3, 1}}, 2},
        {{{2, 0, 3}, {2, 1, 3}, {2, 0, 3}}, 1},
        {{{3}}, 0},
        {{{0, 2}, {0, 3}}, 1},
        {{{2, 0}, {2, 0}}, 1},
        {{{1, 1}, {1, 1}, {1, 1}, {1, 1}}, 0},
        {{{3, 2, 5}, {3, 4, 5}}, 1},
    };
    // The rows include zero-length pieces, a single tensor, and inputs where every piece or
    // another dimension is empty.
    for (const Row& r : rows) {
        for (DType dtype : kDTypes) {
            SCOPED_TRACE(label(r.shapes, r.dim, dtype));
            // Distinct seeds per piece make a piece placed out of order visible.
            const auto in = make_inputs(r.shapes, dtype);
            const auto before = snapshot(in);
            expect_result(kavri::concatenate(in, r.dim), ref_concatenate(in, r.dim), in, before);
        }
    }
}

TEST(ShapeOpsTest, StackMatchesReference) {
    struct Row {
        std::vector<Dims> shapes;
        std::size_t dim;
    } rows[] = {
        {{{3}, {3}}, 0},          {{{3}, {3}}, 1},          {{{2, 3}, {2, 3}, {2, 3}}, 0},
        {{{2, 3}, {2, 3}, {2, 3}}, 1}, {{{2, 3}, {2, 3}, {2, 3}}, 2}, {{{}, {}, {}, {}}, 0},
        {{{2, 2}}, 1},            {{{0, 2}, {0, 2}}, 1},    {{{2, 1, 3}, {2, 1, 3}, {2, 1, 3}}, 3},
        {{{2, 1, 3}, {2, 1, 3}}, 2},
    };
    // The rows put the new axis first, inside and at the end (dim equal to the rank), and stack
    // four scalars into a vector of 4.
    for (const Row& r : rows) {
        for (DType dtype : kDTypes) {
            SCOPED_TRACE(label(r.shapes, r.dim, dtype));
            const auto in = make_inputs(r.shapes, dtype);
            const auto before = snapshot(in);
            expect_result(kavri::stack(in, r.dim), ref_stack(in, r.dim), in, before);
        }
    }
}

// The operations that end in reshape keep the bytes in order and change only the shape.
TEST(ShapeOpsTest, ReshapeFamilyKeepsElementOrder) {
    using Op = std::function<Tensor(const Tensor&)>;
    // Each row pairs an input shape with the expected output shape and the operation; the expected
    // bytes are the input's own.
    struct Row {
        const char* name;
        Dims in, out;
        Op op;
    } rows[] = {
        {"reshape", {2, 3}, {3, 2}, [](const Tensor& t) { return kavri::reshape(t, Shape{3, 2}); }},
        {"reshape list", {2, 3}, {6}, [](const Tensor& t) { return kavri::reshape(t, {6}); }},
        {"reshape scalar", {}, {1, 1}, [](const Tensor& t) { return kavri::reshape(t, {1, 1}); }},
        {"reshape to scalar", {1, 1, 1}, {}, [](const Tensor& t) { return kavri::reshape(t, Shape{}); }},
        {"reshape empty", {0, 3}, {3, 0}, [](const Tensor& t) { return kavri::reshape(t, {3, 0}); }},
        {"flatten", {2, 3, 4}, {24}, [](const Tensor& t) { return kavri::flatten(t); }},
        {"flatten scalar", {}, {1}, [](const Tensor& t) { return kavri::flatten(t); }},
        {"flatten empty", {2, 0}, {0}, [](const Tensor& t) { return kavri::flatten(t); }},
        {"flatten 1..1", {2, 3, 4}, {2, 3, 4}, [](const Tensor& t) { return kavri::flatten(t, 1, 1); }},
        {"flatten 0..1", {2, 3, 4}, {6, 4}, [](const Tensor& t) { return kavri::flatten(t, 0, 1); }},
        {"flatten 1..2", {2, 3, 4}, {2, 12}, [](const Tensor& t) { return kavri::flatten(t, 1, 2); }},
        {"flatten 0..2", {2, 3, 4}, {24}, [](const Tensor& t) { return kavri::flatten(t, 0, 2); }},
        {"flatten 1..2 of 4", {2, 3, 4, 5}, {2, 12, 5}, [](const Tensor& t) { return kavri::flatten(t, 1, 2); }},
        {"squeeze", {1, 2, 1, 3, 1}, {2, 3}, [](const Tensor& t) { return kavri::squeeze(t); }},
        {"squeeze all", {1, 1}, {}, [](const Tensor& t) { return kavri::squeeze(t); }},
        {"squeeze scalar", {}, {}, [](const Tensor& t) { return kavri::squeeze(t); }},
        {"squeeze keeps 0", {1, 0, 2}, {0, 2}, [](const Tensor& t) { return kavri::squeeze(t); }},
        {"squeeze 0", {1, 2}, {2}, [](const Tensor& t) { return kavri::squeeze(t, 0); }},
        {"squeeze 2", {2, 3, 1}, {2, 3}, [](const Tensor& t) { return kavri::squeeze(t, 2); }},
        {"squeeze 1 of 1,1", {1, 1}, {1}, [](const Tensor& t) { return kavri::squeeze(t, 1); }},
        {"unsqueeze scalar", {}, {1}, [](const Tensor& t) { return kavri::unsqueeze(t, 0); }},
        {"unsqueeze 0", {2, 3}, {1, 2, 3}, [](const Tensor& t) { return kavri::unsqueeze(t, 0); }},
        {"unsqueeze 1", {2, 3}, {2, 1, 3}, [](const Tensor& t) { return kavri::unsqueeze(t, 1); }},
        {"unsqueeze end", {2, 3}, {2, 3, 1}, [](const Tensor& t) { return kavri::unsqueeze(t, 2); }},
    };
    // Flattening a single dimension leaves the shape as it is. squeeze without a dimension drops
    // every extent of 1 but keeps a 0, and squeeze with one dimension drops only that dimension.
    for (const Row& r : rows) {
        for (DType dtype : kDTypes) {
            SCOPED_TRACE(std::string(r.name) + " " + kavri::dtype_name(dtype));
            const auto in = make_inputs({r.in}, dtype);
            const auto before = snapshot(in);
            // The expected bytes are the input snapshot unchanged; only the dimensions differ.
            expect_result(r.op(in[0]), Expected{r.out, before[0]}, in, before);
        }
    }
}

TEST(ShapeOpsTest, IndexPicksOneElementOfAnyDtype) {
    // Known values, read back through their own type.
    Tensor ids = Tensor::zeros(Shape{2, 3}, DType::Int64);
    // The values (i - 3) * 2^40 need more than 32 bits, so a truncated copy would show. Position
    // {1, 1} of {2, 3} is linear 4, which holds 2^40.
    for (std::int64_t i = 0; i < 6; ++i) ids.data_as<std::int64_t>()[i] = (i - 3) * (std::int64_t{1} << 40);
    const Tensor picked = kavri::index(ids, Dims{1, 1});
    // Giving every coordinate leaves a rank-0 result of the same dtype.
    EXPECT_EQ(picked.shape(), Shape{});
    EXPECT_EQ(picked.dtype(), DType::Int64);
    EXPECT_EQ(picked.data_as<std::int64_t>()[0], std::int64_t{1} << 40);

    Tensor flags = Tensor::zeros(Shape{4}, DType::Bool);
    flags.data_as<bool>()[2] = true;
    // Both the position overload and the Dims overload read bool elements.
    EXPECT_EQ(kavri::index(flags, 2).dtype(), DType::Bool);
    EXPECT_TRUE(kavri::index(flags, 2).data_as<bool>()[0]);
    EXPECT_FALSE(kavri::index(flags, Dims{1}).data_as<bool>()[0]);

    // Every position of awkward shapes, every dtype, against the reference.
    for (const Dims& dims : {Dims{3, 1, 4}, Dims{7}, Dims{}, Dims{2, 5}}) {
        // The shape {} checks index on a scalar with no coordinates, and {3, 1, 4} checks a middle
        // extent of 1.
        for (DType dtype : kDTypes) {
            SCOPED_TRACE(label({dims}, 0, dtype));
            const auto in = make_inputs({dims}, dtype);
            const auto before = snapshot(in);
            const std::size_t elem = kavri::dtype_size(dtype);
            // Each position's expected element is the input snapshot's bytes starting at i * elem.
            for (std::size_t i = 0; i < product(dims); ++i) {
                const Dims c = naive_unravel(i, dims);
                const Expected want{{}, std::vector<unsigned char>(before[0].begin() + i * elem,
                                                                   before[0].begin() + (i + 1) * elem)};
                expect_result(kavri::index(in[0], c), want, in, before);
                // The single-position overload applies only to 1-D tensors, where position i is
                // coordinate {i}.
                if (dims.size() == 1) expect_result(kavri::index(in[0], i), want, in, before);
            }
        }
    }
}

// The exception type a row expects: std::out_of_range or std::runtime_error.
enum class Kind { Runtime, OutOfRange };

// Where it can, each row breaks more than one rule, so the message shows which check runs first.
// "slice scalar first" also has a bad dimension and a zero step, yet the scalar message wins.
TEST(ShapeOpsTest, MessagesAndCheckOrder) {
    const Tensor s = Tensor::zeros(Shape{});
    const Tensor v5 = Tensor::zeros(Shape{5});
    const Tensor v3 = Tensor::zeros(Shape{3});
    const Tensor v3i = Tensor::zeros(Shape{3}, DType::Int64);
    const Tensor v4i = Tensor::zeros(Shape{4}, DType::Int64);
    const Tensor m23 = Tensor::zeros(Shape{2, 3});
    const Tensor m23i = Tensor::zeros(Shape{2, 3}, DType::Int64);
    const Tensor m21 = Tensor::zeros(Shape{2, 1});
    const Tensor m33 = Tensor::zeros(Shape{3, 3});
    const Tensor t231 = Tensor::zeros(Shape{2, 3, 1});
    const Tensor t234 = Tensor::zeros(Shape{2, 3, 4});
    // huge as a slice start must be reported as out of range.
    const std::size_t huge = std::numeric_limits<std::size_t>::max();
    // Row names state the check order. For concatenate and stack, each tensor is checked fully
    // before the next, so in "concat tensor by tensor" m33's extent mismatch in dimension 0 is
    // reported before t231's rank or m23i's dtype are reached. A default-constructed Tensor meets
    // the scalar check.
    struct Row {
        const char* name;
        std::function<void()> fn;
        Kind kind;
        const char* what;
    } rows[] = {
        // slice: scalar, dimension, step, range, order.
        {"slice scalar first", [&] { kavri::slice(s, 3, 0, 9, 0); }, Kind::Runtime,
         "slice: scalar tensors cannot be sliced"},
        {"slice dim before step", [&] { kavri::slice(v5, 1, 0, 1, 0); }, Kind::OutOfRange,
         "slice: dimension out of range"},
        {"slice step before range", [&] { kavri::slice(v5, 0, 0, 9, 0); }, Kind::Runtime,
         "slice: step cannot be zero"},
        {"slice stop past end", [&] { kavri::slice(v5, 0, 0, 6); }, Kind::OutOfRange, "slice: start/stop out of range"},
        {"slice range before order", [&] { kavri::slice(v5, 0, 6, 2); }, Kind::OutOfRange,
         "slice: start/stop out of range"},
        {"slice huge start", [&] { kavri::slice(v5, 0, huge, 0); }, Kind::OutOfRange,
         "slice: start/stop out of range"},
        {"slice order", [&] { kavri::slice(v5, 0, 3, 2); }, Kind::Runtime, "slice: start must be <= stop"},
        // concatenate: list, first tensor, then each tensor in turn.
        {"concat empty", [&] { kavri::concatenate({}, 0); }, Kind::Runtime, "concatenate: tensor list cannot be empty"},
        {"concat scalar before dim", [&] { kavri::concatenate({s, v5}, 7); }, Kind::Runtime,
         "concatenate: scalar tensors are not supported"},
        {"concat default tensor", [&] { kavri::concatenate({Tensor()}, 0); }, Kind::Runtime,
         "concatenate: scalar tensors are not supported"},
        {"concat dim", [&] { kavri::concatenate({m23, m23i}, 2); }, Kind::OutOfRange,
         "concatenate: dimension out of range"},
        {"concat dtype", [&] { kavri::concatenate({m23, m23i}, 0); }, Kind::Runtime,
         "concatenate: dtype mismatch: float32 vs int64"},
        {"concat dtype before rank", [&] { kavri::concatenate({m23i, t231}, 0); }, Kind::Runtime,
         "concatenate: dtype mismatch: int64 vs float32"},
        {"concat rank", [&] { kavri::concatenate({m23, t231}, 0); }, Kind::Runtime,
         "concatenate: all tensors must have the same rank"},
        {"concat later scalar", [&] { kavri::concatenate({v5, s}, 0); }, Kind::Runtime,
         "concatenate: all tensors must have the same rank"},
        {"concat extents", [&] { kavri::concatenate({m23, m21}, 0); }, Kind::Runtime,
         "concatenate: non-concatenated dimensions must match"},
        {"concat tensor by tensor", [&] { kavri::concatenate({m23, m33, t231, m23i}, 1); }, Kind::Runtime,
         "concatenate: non-concatenated dimensions must match"},
        // reshape and what ends in it.
        {"reshape count", [&] { kavri::reshape(m23, Shape{4}); }, Kind::Runtime,
         "reshape: cannot reshape [2, 3] with 6 elements into [4] with 4 elements"},
        {"reshape scalar to empty", [&] { kavri::reshape(s, Shape{0}); }, Kind::Runtime,
         "reshape: cannot reshape [] with 1 elements into [0] with 0 elements"},
        {"reshape empty to scalar", [&] { kavri::reshape(Tensor::zeros(Shape{2, 0}), Shape{}); }, Kind::Runtime,
         "reshape: cannot reshape [2, 0] with 0 elements into [] with 1 elements"},
        // flatten(start, end): scalar, range, order.
        {"flatten scalar", [&] { kavri::flatten(s, 0, 0); }, Kind::Runtime, "flatten: scalar tensor has no dimensions"},
        {"flatten start range before order", [&] { kavri::flatten(t234, 3, 1); }, Kind::OutOfRange,
         "flatten: dimension out of range"},
        {"flatten end range", [&] { kavri::flatten(t234, 1, 3); }, Kind::OutOfRange, "flatten: dimension out of range"},
        {"flatten order", [&] { kavri::flatten(t234, 2, 1); }, Kind::Runtime, "flatten: start_dim must be <= end_dim"},
        // index.
        {"index count", [&] { kavri::index(m23, Dims{0, 0, 0}); }, Kind::Runtime, "index: expected 2 indices, got 3"},
        {"index none", [&] { kavri::index(m23, Dims{}); }, Kind::Runtime, "index: expected 2 indices, got 0"},
        {"index scalar with one", [&] { kavri::index(s, Dims{0}); }, Kind::Runtime, "index: expected 0 indices, got 1"},
        {"index range", [&] { kavri::index(m23, Dims{2, 0}); }, Kind::OutOfRange, "ravel_index: coordinate out of range"},
        {"index position of matrix", [&] { kavri::index(m23, 0); }, Kind::Runtime, "index(position): tensor must be 1D"},
        {"index position of scalar", [&] { kavri::index(s, 0); }, Kind::Runtime, "index(position): tensor must be 1D"},
        {"index position range", [&] { kavri::index(v5, 5); }, Kind::OutOfRange, "ravel_index: coordinate out of range"},
        // squeeze(dim), unsqueeze.
        {"squeeze dim range", [&] { kavri::squeeze(m21, 2); }, Kind::OutOfRange, "squeeze: dimension out of range"},
        {"squeeze scalar dim", [&] { kavri::squeeze(s, 0); }, Kind::OutOfRange, "squeeze: dimension out of range"},
        {"squeeze not one", [&] { kavri::squeeze(m21, 0); }, Kind::Runtime,
         "squeeze: selected dimension must have size 1"},
        {"unsqueeze scalar", [&] { kavri::unsqueeze(s, 1); }, Kind::OutOfRange, "unsqueeze: dimension out of range"},
        {"unsqueeze past end", [&] { kavri::unsqueeze(m23, 3); }, Kind::OutOfRange,
         "unsqueeze: dimension out of range"},
        // stack: list, dimension, then each tensor in turn.
        {"stack empty", [&] { kavri::stack({}, 0); }, Kind::Runtime, "stack: tensor list cannot be empty"},
        {"stack dim before dtype", [&] { kavri::stack({v3, v3i}, 2); }, Kind::OutOfRange,
         "stack: dimension out of range"},
        {"stack scalar dim", [&] { kavri::stack({s, s}, 1); }, Kind::OutOfRange, "stack: dimension out of range"},
        {"stack dtype", [&] { kavri::stack({v3, v3i}, 0); }, Kind::Runtime, "stack: dtype mismatch: float32 vs int64"},
        {"stack dtype before shape", [&] { kavri::stack({v3, v4i}, 1); }, Kind::Runtime,
         "stack: dtype mismatch: float32 vs int64"},
        {"stack extent", [&] { kavri::stack({v3, v5}, 0); }, Kind::Runtime,
         "stack: all tensors must have identical shapes"},
        {"stack rank", [&] { kavri::stack({v3, Tensor::zeros(Shape{3, 1})}, 0); }, Kind::Runtime,
         "stack: all tensors must have identical shapes"},
        {"stack scalar and vector", [&] { kavri::stack({s, Tensor::zeros(Shape{1})}, 0); }, Kind::Runtime,
         "stack: all tensors must have identical shapes"},
        {"stack tensor by tensor", [&] { kavri::stack({v3, v5, v3i}, 0); }, Kind::Runtime,
         "stack: all tensors must have identical shapes"},
    };
    // Each row runs under its own trace name, and its kind picks the exception type expected along
    // with the row's message.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.kind == Kind::OutOfRange) {
            testsupport::expect_throw<std::out_of_range>(r.fn, r.what);
        } else {
            testsupport::expect_throw<std::runtime_error>(r.fn, r.what);
        }
    }
}

// Limits that are accepted, beside the rejected ones above.
TEST(ShapeOpsTest, AcceptedBoundaries) {
    // A patterned vector, so its data pointer can be told apart from a copy's.
    const Tensor v5 = patterned({5}, DType::Float32, 3);
    EXPECT_EQ(kavri::slice(v5, 0, 0, 5).shape(), Shape{5});  // stop == extent
    EXPECT_EQ(kavri::slice(v5, 0, 5, 5).shape(), Shape{0});  // start == stop == extent
    // start 4, stop 5 and step 1 pick the last element alone.
    EXPECT_EQ(kavri::slice(v5, 0, 4, 5, 1).numel(), 1u);
    EXPECT_EQ(kavri::unsqueeze(v5, 1).shape(), (Shape{5, 1}));   // dim == ndim
    EXPECT_EQ(kavri::stack({v5}, 1).shape(), (Shape{5, 1}));     // dim == ndim, one tensor
    EXPECT_EQ(kavri::concatenate({v5}, 0).shape(), Shape{5});    // one tensor: a copy
    // Even a single tensor is copied into a new buffer.
    EXPECT_NE(kavri::concatenate({v5}, 0).data(), v5.data());
    // Flattening one dimension onto itself leaves the shape unchanged.
    EXPECT_EQ(kavri::flatten(Tensor::zeros(Shape{2, 3, 4}), 2, 2).shape(), (Shape{2, 3, 4}));
}

}  // namespace
