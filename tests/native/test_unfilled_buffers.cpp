// Results whose buffers are no longer zero-filled first (the kernel writes every element):
// the same bits whether the pool hands out fresh memory or blocks full of NaN from before.
// Catches a kernel that leaves an element unwritten (an ignored cross-entropy row, a
// dropped element) and a first gradient that is not 0 + g.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/block_pool.h"
#include "nn/cross_entropy_loss.h"
#include "nn/dropout.h"
#include "nn/embedding.h"
#include "nn/layer_norm.h"
#include "nn/linear.h"
#include "nn/multi_head_attention.h"
#include "nn/rms_norm.h"
#include "ops/elementwise.h"
#include "test_support.h"

using namespace kavri;
using namespace testsupport;

namespace {

constexpr std::size_t kRows = 160, kWidth = 128, kVocab = 512;

// Every output and gradient of a small chain of the layers, in one list.
std::vector<std::vector<float>> run_layers() {
    Embedding embedding(kVocab, kWidth);
    LayerNorm norm(kWidth, 1e-5f);
    RMSNorm rms(kWidth, 1e-5f);
    Linear head(kWidth, kVocab, true);
    Dropout dropout(0.25f, 7);
    MultiHeadAttention attention(kWidth, 4, true, true);
    std::vector<std::int64_t> ids(kRows), targets(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
        ids[i] = static_cast<std::int64_t>((i * 37) % kVocab);
        targets[i] = i % 5 == 0 ? -100 : static_cast<std::int64_t>((i * 11) % kVocab);  // every fifth row ignored
    }
    Tensor x = random_tensor(Shape{kRows, kWidth}, 3u);
    x.requires_grad_(true);
    Tensor e = embedding.forward(make_ids64(Shape{kRows}, ids));
    Tensor h = add(neg(x), e);
    Tensor n = rms.forward(norm.forward(h));
    Tensor d = dropout.forward(attention.forward(n));
    Tensor logits = head.forward(d);
    Tensor loss = CrossEntropyLoss(-100, true).forward(logits, make_ids64(Shape{kRows}, targets));
    loss.backward();
    std::vector<std::vector<float>> out = {values_of(e), values_of(h),  values_of(n),     values_of(d),
                                           values_of(logits), values_of(loss), values_of(x.grad())};
    for (const NamedParameter& p : head.named_parameters("")) out.push_back(values_of(p.tensor->grad()));
    for (const NamedParameter& p : norm.named_parameters("")) out.push_back(values_of(p.tensor->grad()));
    for (const NamedParameter& p : rms.named_parameters("")) out.push_back(values_of(p.tensor->grad()));
    for (const NamedParameter& p : attention.named_parameters("")) out.push_back(values_of(p.tensor->grad()));
    for (const NamedParameter& p : embedding.named_parameters("")) out.push_back(values_of(p.tensor->grad()));
    return out;
}

// Leaves the pool holding blocks of every size the run asks for, each full of NaN bytes.
void poison_pool() {
    std::vector<std::pair<void*, std::size_t>> blocks;
    for (std::size_t floats : {kRows * kWidth, kRows * kVocab, kWidth * kVocab, kWidth * kWidth, 3 * kWidth * kWidth,
                               3 * kRows * kWidth}) {
        for (int copy = 0; copy < 12; ++copy) {
            const std::size_t bytes = floats * sizeof(float);
            void* b = detail::acquire_block(bytes);
            std::memset(b, 0xFF, bytes);
            blocks.emplace_back(b, bytes);
        }
    }
    for (auto& [b, bytes] : blocks) detail::release_block(b, bytes);
}

}  // namespace

TEST(UnfilledBuffers, StalePoolBlocksLeaveNoTrace) {
    detail::pooled_bytes(true);
    const auto fresh = run_layers();
    poison_pool();
    const auto stale = run_layers();
    ASSERT_EQ(fresh.size(), stale.size());
    for (std::size_t t = 0; t < fresh.size(); ++t) {
        ASSERT_EQ(fresh[t].size(), stale[t].size());
        for (std::size_t i = 0; i < fresh[t].size(); ++i) {
            ASSERT_FALSE(std::isnan(stale[t][i])) << "result " << t << " element " << i;
            ASSERT_EQ(bits(fresh[t][i]), bits(stale[t][i])) << "result " << t << " element " << i;
        }
    }
}

TEST(UnfilledBuffers, FirstGradientIsZeroPlusTheContribution) {
    // -0 + ... : a zero-filled start turns a first contribution of -0 into +0.
    Tensor leaf = Tensor::zeros(Shape{3});
    leaf.requires_grad_(true);
    leaf.accumulate_grad(testsupport::make_tensor(Shape{3}, {-0.0f, -1.5f, 2.0f}));
    EXPECT_EQ(bits(leaf.grad().data_as<float>()[0]), bits(0.0f));
    EXPECT_EQ(leaf.grad().data_as<float>()[1], -1.5f);
    leaf.accumulate_grad(testsupport::make_tensor(Shape{3}, {-0.0f, 0.5f, 1.0f}));
    EXPECT_EQ(bits(leaf.grad().data_as<float>()[0]), bits(0.0f));
    EXPECT_EQ(leaf.grad().data_as<float>()[1], -1.0f);
    EXPECT_EQ(leaf.grad().data_as<float>()[2], 3.0f);
}
