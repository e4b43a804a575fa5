// RotaryEmbedding: checks and messages, forward and backward against a plain double loop
// (bit for bit), the backward against central differences, one cached position against
// the full forward, and thread counts.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "autograd/autograd.h"
#include "kernels/rotary.h"
#include "nn/rotary_embedding.h"
#include "test_support.h"

using namespace kavri;
using namespace testsupport;

namespace {

// Rotates [rows, heads * d] with row r at position offset + r % seq; transpose = backward.
std::vector<float> reference_rotate(const std::vector<float>& x, std::size_t seq, std::size_t heads, std::size_t d,
                                    std::size_t offset, double base, bool transpose) {
    // Turns each pair (x0, x1) of each head by angle = (offset + r % seq) * base^(-2i / d). With
    // transpose, it turns by minus that angle, which is the backward of a rotation.
    std::vector<float> y(x.size());
    const std::size_t width = heads * d;
    // r % seq restarts the position at each batch element, because rows are laid out batch by
    // batch.
    for (std::size_t r = 0; r < x.size() / width; ++r)
        for (std::size_t h = 0; h < heads; ++h)
            for (std::size_t i = 0; i < d / 2; ++i) {
                // For example, with d = 4, i = 1 and base 10000, the factor is 10000^(-1/2) = 0.01
                // per position.
                const double angle = static_cast<double>(offset + r % seq) *
                                     std::pow(base, -static_cast<double>(2 * i) / static_cast<double>(d));
                const double c = std::cos(angle), s = std::sin(angle);
                const std::size_t at = r * width + h * d + 2 * i;
                const double x0 = x[at], x1 = x[at + 1];
                // The transpose uses the inverse matrix [c s; -s c] in place of [c -s; s c].
                y[at] = static_cast<float>(transpose ? x0 * c + x1 * s : x0 * c - x1 * s);
                y[at + 1] = static_cast<float>(transpose ? x1 * c - x0 * s : x0 * s + x1 * c);
            }
    return y;
}

}  // namespace

TEST(RotaryEmbedding, ConstructionAndForwardChecks) {
    // Both zero and an odd head_dim (3) are refused.
    for (std::size_t d : {0, 3}) {
        expect_throw<std::invalid_argument>([&] { RotaryEmbedding rope(d); },
                                            "RotaryEmbedding: head_dim must be even and greater than zero");
    }
    // Zero, negative, NaN and infinite bases are all refused with the same message.
    for (float base : {0.0f, -1.0f, std::nanf(""), INFINITY}) {
        expect_throw<std::invalid_argument>([&] { RotaryEmbedding rope(4, base); },
                                            "RotaryEmbedding: base must be finite and greater than zero");
    }
    RotaryEmbedding rope(4);
    EXPECT_EQ(rope.base(), 10000.0f);
    struct Row {
        Tensor input;
        const char* message;
    };
    // With head_dim 4, a width of 6 or 0 is not a positive multiple of 4.
    const Row rows[] = {
        {Tensor::zeros(Shape{8}), "RotaryEmbedding::forward: input must be 2D or 3D"},
        {Tensor::zeros(Shape{2, 8}, DType::Int64), "RotaryEmbedding::forward: only Float32 is currently supported"},
        {Tensor::zeros(Shape{2, 6}),
         "RotaryEmbedding::forward: input last dimension must be a positive multiple of 4, got 6"},
        {Tensor::zeros(Shape{2, 0}),
         "RotaryEmbedding::forward: input last dimension must be a positive multiple of 4, got 0"},
    };
    for (const Row& row : rows) {
        expect_throw<std::runtime_error>([&] { rope.forward(row.input); }, row.message, row.message);
    }
    // An empty batch of width 8 (two heads) is accepted and keeps its shape.
    EXPECT_EQ(rope.forward(Tensor::zeros(Shape{0, 3, 8})).shape(), (Shape{0, 3, 8}));
}

TEST(RotaryEmbedding, KnownAngles) {
    // Position 0 is the identity; position 1 turns pair 0 by 1 radian and, with d = 4,
    // pair 1 by 10000^(-1/2) = 0.01 radian.
    RotaryEmbedding rope(4);
    // In a 2D input the row index is the position: row 0 is at position 0 and row 1 at position 1.
    Tensor y = rope.forward(make_tensor(Shape{2, 4}, {1, 2, 3, 4, 1, 0, 1, 0}));
    const auto v = values_of(y);
    EXPECT_TRUE(same_bits(std::vector<float>(v.begin(), v.begin() + 4), {1, 2, 3, 4}));
    // Pair 0 of [1, 0] at position 1 becomes (cos 1, sin 1), rounded to float exactly as expected.
    EXPECT_EQ(v[4], static_cast<float>(std::cos(1.0)));
    EXPECT_EQ(v[5], static_cast<float>(std::sin(1.0)));
    // The angle comes from pow, so it is only close to 0.01 and is compared with a tolerance.
    EXPECT_NEAR(v[6], std::cos(0.01), 1e-7);
    EXPECT_NEAR(v[7], std::sin(0.01), 1e-7);
}

TEST(RotaryEmbedding, ForwardAndBackwardMatchPlainLoopBitForBit) {
    // d = 2 gives a single pair per head, and offset 1000 tests large angles.
    for (std::size_t d : {2, 6, 8}) {
        for (std::size_t offset : {0, 5, 1000}) {
            const std::size_t B = 2, S = 5, heads = 3;
            SCOPED_TRACE("d " + std::to_string(d) + " offset " + std::to_string(offset));
            const auto xv = random_values(B * S * heads * d, 21, -3.0f, 3.0f);
            Tensor x = make_tensor(Shape{B, S, heads * d}, xv, true);
            RotaryEmbedding rope(d, 500.0f);
            Tensor y = rope.forward(x, offset);
            // The reference uses seq = S, so each batch element restarts at the offset.
            EXPECT_TRUE(same_bits(values_of(y), reference_rotate(xv, S, heads, d, offset, 500.0, false)));
            const auto g = random_values(xv.size(), 22);
            y.backward(make_tensor(Shape{B, S, heads * d}, g));
            // The input gradient is g turned back by the same angles.
            EXPECT_TRUE(same_bits(values_of(x.grad()), reference_rotate(g, S, heads, d, offset, 500.0, true)));
        }
    }
}

TEST(RotaryEmbedding, BackwardMatchesFiniteDifferences) {
    const std::size_t S = 4, heads = 2, d = 4, width = heads * d;
    RotaryEmbedding rope(d, 100.0f);
    const auto xv = random_values(S * width, 31);
    Tensor x = make_tensor(Shape{S, width}, xv, true);
    const auto gv = random_values(S * width, 32);
    // Offset 3 places the rows at positions 3 to 6.
    rope.forward(x, 3).backward(make_tensor(Shape{S, width}, gv));
    auto loss = [&](const std::vector<double>& p) {
        double total = 0.0;
        for (std::size_t r = 0; r < S; ++r)
            for (std::size_t h = 0; h < heads; ++h)
                for (std::size_t i = 0; i < d / 2; ++i) {
                    // 3.0 + r is the position of row r in this 2D input at offset 3.
                    const double angle = (3.0 + r) * std::pow(100.0, -2.0 * i / d);
                    const std::size_t at = r * width + h * d + 2 * i;
                    total += gv[at] * (p[at] * std::cos(angle) - p[at + 1] * std::sin(angle));
                    total += gv[at + 1] * (p[at] * std::sin(angle) + p[at + 1] * std::cos(angle));
                }
        return total;
    };
    // The loss is linear in p, so central differences are accurate up to rounding.
    expect_close(values_of(x.grad()), central_differences(loss, to_double(xv)), 1e-6, 1e-5, "dx vs FD");
}

TEST(RotaryEmbedding, OnePositionAtATimeEqualsTheFullSequence) {
    // The cached path rotates each new key alone at offset = cached length.
    const std::size_t S = 7, heads = 2, d = 8, width = heads * d;
    RotaryEmbedding rope(d);
    const auto xv = random_values(S * width, 41, -2.0f, 2.0f);
    // The whole sequence is rotated at offset 0, so row p ends up at position p.
    const auto full = values_of(rope.forward(make_tensor(Shape{S, width}, xv)));
    for (std::size_t p = 0; p < S; ++p) {
        std::vector<float> row(xv.begin() + p * width, xv.begin() + (p + 1) * width);
        // Each row alone at offset p must give the same bits as row p of the full forward.
        const auto one = values_of(rope.forward(make_tensor(Shape{1, width}, row), p));
        EXPECT_TRUE(same_bits(one, std::vector<float>(full.begin() + p * width, full.begin() + (p + 1) * width)))
            << "position " << p;
        // In place through the kernel gives the same bits.
        rotary_forward_kernel(row.data(), row.data(), 1, 1, heads, d, p, 10000.0);
        EXPECT_TRUE(same_bits(row, one)) << "in place, position " << p;
    }
}

TEST(RotaryEmbedding, ThreadCountsGiveIdenticalBits) {
    // Width 64 is four heads of 16.
    const std::size_t B = 3, S = 200, width = 64;
    RotaryEmbedding rope(16);
    const auto xv = random_values(B * S * width, 51);
    const auto gv = random_values(B * S * width, 52);
    expect_same_bits_for_thread_counts([&] {
        Tensor x = make_tensor(Shape{B, S, width}, xv, true);
        // Offset 2 shifts every position by two.
        Tensor y = rope.forward(x, 2);
        y.backward(make_tensor(Shape{B, S, width}, gv));
        return std::vector<std::vector<float>>{values_of(y), values_of(x.grad())};
    });
}
