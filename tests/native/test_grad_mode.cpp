#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "autograd/grad_mode.h"
#include "nn/language_model.h"
#include "ops/elementwise.h"
#include "ops/matmul.h"
#include "test_support.h"

using kavri::NoGradGuard;
using kavri::Shape;
using kavri::Tensor;

// Under the guard an operation on tensors that require gradients gives the same bits,
// but the result is a plain value: no node, no gradient requirement. Scopes nest, and
// the mode is per thread.
TEST(GradModeTest, GuardDropsNodesKeepsValuesNestsAndIsPerThread) {
    Tensor a = testsupport::random_tensor(Shape{3, 4}, 1u);
    Tensor b = testsupport::random_tensor(Shape{4, 2}, 2u);
    a.requires_grad_(true);
    b.requires_grad_(true);
    const Tensor with_graph = kavri::add(kavri::matmul(a, b), kavri::matmul(a, b));
    ASSERT_TRUE(with_graph.requires_grad());
    ASSERT_NE(with_graph.grad_state()->grad_fn, nullptr);
    {
        NoGradGuard outer;
        EXPECT_FALSE(kavri::grad_enabled());
        {
            NoGradGuard inner;
            EXPECT_FALSE(kavri::grad_enabled());
        }
        EXPECT_FALSE(kavri::grad_enabled());  // the inner scope restores what it found
        const Tensor plain = kavri::add(kavri::matmul(a, b), kavri::matmul(a, b));
        EXPECT_FALSE(plain.requires_grad());
        EXPECT_EQ(plain.grad_state()->grad_fn, nullptr);
        EXPECT_EQ(std::memcmp(plain.data(), with_graph.data(), plain.nbytes()), 0);
        bool other_thread_enabled = false;
        std::thread([&] { other_thread_enabled = kavri::grad_enabled(); }).join();
        EXPECT_TRUE(other_thread_enabled);
    }
    EXPECT_TRUE(kavri::grad_enabled());
    EXPECT_TRUE(kavri::add(a, a).requires_grad());
}

TEST(GradModeTest, ModelForwardUnderTheGuardHasTheSameLogitsAndNoGraph) {
    kavri::LanguageModel model(13, 6, 8, 2, 16, 2, true);
    const Tensor ids = testsupport::make_ids64(Shape{5}, {1, 4, 7, 2, 12});
    const Tensor reference = model.forward(ids);
    ASSERT_TRUE(reference.requires_grad());
    NoGradGuard guard;
    const Tensor logits = model.forward(ids);
    EXPECT_FALSE(logits.requires_grad());
    EXPECT_EQ(logits.grad_state()->grad_fn, nullptr);
    ASSERT_EQ(logits.nbytes(), reference.nbytes());
    EXPECT_EQ(std::memcmp(logits.data(), reference.data(), logits.nbytes()), 0);
}
