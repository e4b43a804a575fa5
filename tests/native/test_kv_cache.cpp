/*
 * Tests KVCache, which holds key and value tensors of rank 2 [S, E] or rank 3 [B, S, E] and grows
 * them along the sequence axis. It also tests MultiHeadAttention::forward_cached, which appends
 * the step's keys and values to the cache and attends over all cached positions. The first append
 * stores the given tensors as handles, and later ones concatenate. Each append checks dtype, rank,
 * width, batch and length, and a rejected input leaves the cache as it was. Cached attention
 * output is compared bit for bit with rows of the full forward, token by token and in chunks. It
 * carries no autograd node.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "nn/kv_cache.h"
#include "nn/multi_head_attention.h"
#include "test_support.h"

using kavri::DType;
using kavri::KVCache;
using kavri::MultiHeadAttention;
using kavri::Shape;
using kavri::Tensor;

namespace {

using namespace testsupport;

// Rows [row0, row0 + rows) of batch item b of a [B, S, E] (or [S, E]) tensor, as a new [rows, E] tensor.
Tensor rows_of(const Tensor& t, std::size_t b, std::size_t row0, std::size_t rows) {
    // For a rank-2 tensor d.size() - 2 is 0, so S is the row count and b must be 0. The offset is
    // (b * S + row0) * E. For example, with [2, 3, 4], b = 1 and row0 = 2 it is (3 + 2) * 4 = 20.
    const auto& d = t.shape().dimensions();
    const std::size_t E = d.back(), S = d[d.size() - 2];
    Tensor out = Tensor::zeros(Shape{rows, E});
    std::memcpy(out.data(), t.data_as<float>() + (b * S + row0) * E, rows * E * sizeof(float));
    return out;
}

bool same_bits(const Tensor& a, const Tensor& b) {
    // Shapes are compared first, so both buffers have the same nbytes before memcmp reads them.
    return a.shape() == b.shape() && std::memcmp(a.data(), b.data(), a.nbytes()) == 0;
}

}  // namespace

// An empty cache reports zero for every size, and key() and value() throw. clear() returns to that
// state and forgets rank and width, so a 2D width-8 append after a 3D width-4 one is accepted. A
// 2D cache reports batch size 1.
TEST(KVCacheTest, EmptyCacheAndClear) {
    KVCache cache;
    EXPECT_TRUE(cache.empty());
    EXPECT_FALSE(cache.initialized());
    EXPECT_EQ(cache.sequence_length(), 0u);
    EXPECT_EQ(cache.batch_size(), 0u);
    EXPECT_EQ(cache.embed_dim(), 0u);
    expect_throw<std::runtime_error>([&] { cache.key(); }, "KVCache::key: cache is empty");
    expect_throw<std::runtime_error>([&] { cache.value(); }, "KVCache::value: cache is empty");

    cache.append(Tensor::zeros(Shape{2, 3, 4}), Tensor::zeros(Shape{2, 3, 4}));
    EXPECT_FALSE(cache.empty());
    EXPECT_EQ(cache.batch_size(), 2u);
    EXPECT_EQ(cache.sequence_length(), 3u);
    EXPECT_EQ(cache.embed_dim(), 4u);
    cache.clear();
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(cache.sequence_length(), 0u);
    expect_throw<std::runtime_error>([&] { cache.key(); }, "KVCache::key: cache is empty");
    // After clear() another rank and width are welcome.
    cache.append(Tensor::zeros(Shape{1, 8}), Tensor::zeros(Shape{1, 8}));
    EXPECT_EQ(cache.batch_size(), 1u);
    EXPECT_EQ(cache.embed_dim(), 8u);
}

TEST(KVCacheTest, AppendSharesFirstTensorsAndConcatenatesLaterOnes) {
    KVCache cache;
    const Tensor k1 = random_tensor(Shape{2, 3, 4}, 1), v1 = random_tensor(Shape{2, 3, 4}, 2);
    cache.append(k1, v1);
    // The first append keeps the caller's tensors: the data pointers are equal.
    EXPECT_EQ(cache.key().data(), k1.data());  // a handle, not a copy
    EXPECT_EQ(cache.value().data(), v1.data());

    const Tensor k2 = random_tensor(Shape{2, 2, 4}, 3), v2 = random_tensor(Shape{2, 2, 4}, 4);
    // The second append allocates new storage of length 3 + 2 = 5 per batch item. Rows 0 to 2 come
    // from the first tensors and rows 3 to 4 from the second, for both key and value.
    cache.append(k2, v2);
    EXPECT_EQ(cache.sequence_length(), 5u);
    EXPECT_EQ(cache.key().shape(), (Shape{2, 5, 4}));
    EXPECT_NE(cache.key().data(), k1.data());
    for (std::size_t b = 0; b < 2; ++b) {
        EXPECT_TRUE(same_bits(rows_of(cache.key(), b, 0, 3), rows_of(k1, b, 0, 3))) << b;
        EXPECT_TRUE(same_bits(rows_of(cache.key(), b, 3, 2), rows_of(k2, b, 0, 2))) << b;
        EXPECT_TRUE(same_bits(rows_of(cache.value(), b, 0, 3), rows_of(v1, b, 0, 3))) << b;
        EXPECT_TRUE(same_bits(rows_of(cache.value(), b, 3, 2), rows_of(v2, b, 0, 2))) << b;
    }

    KVCache flat;
    // A rank-2 cache concatenates rows: 1 + 3 = 4 rows, with batch size 1.
    flat.append(random_tensor(Shape{1, 4}, 5), random_tensor(Shape{1, 4}, 6));
    flat.append(random_tensor(Shape{3, 4}, 7), random_tensor(Shape{3, 4}, 8));
    EXPECT_EQ(flat.key().shape(), (Shape{4, 4}));
    EXPECT_EQ(flat.batch_size(), 1u);
}

TEST(KVCacheTest, AppendRejectsBadTensorsAndLeavesCacheUnchanged) {
    KVCache cache;
    const Tensor good = random_tensor(Shape{2, 8}, 9);
    struct Case {
        Tensor key, value;
        const char* message;
    };
    // The first case has bad dtypes in both tensors and expects the key message, so key checks
    // come before value checks. Each rejected first append must leave the cache empty.
    const std::vector<Case> first = {
        {Tensor::zeros(Shape{2, 8}, DType::Int64), Tensor::zeros(Shape{2}, DType::Int32),
         "KVCache::append: key must be Float32"},
        {good, Tensor::zeros(Shape{2, 8}, DType::Int32), "KVCache::append: value must be Float32"},
        {Tensor::zeros(Shape{8}), good, "KVCache::append: key must be 2D or 3D"},
        {good, Tensor::zeros(Shape{1, 1, 2, 8}), "KVCache::append: value must be 2D or 3D"},
        {Tensor::zeros(Shape{2, 4}), Tensor::zeros(Shape{2, 5}), "KVCache::append: key and value shapes must match"},
        {Tensor::zeros(Shape{0, 8}), Tensor::zeros(Shape{0, 8}),
         "KVCache::append: sequence length must be greater than zero"},
    };
    for (const Case& c : first) {
        expect_throw<std::runtime_error>([&] { cache.append(c.key, c.value); }, c.message);
        EXPECT_TRUE(cache.empty());
    }
    cache.append(good, good);
    // After a good append, a rank change or width change is rejected. The length stays 2 and key()
    // still points at the first tensor's data, so nothing was concatenated.
    const std::vector<Case> later = {
        {Tensor::zeros(Shape{1, 2, 8}), Tensor::zeros(Shape{1, 2, 8}),
         "KVCache::append: new tensors must use the same rank as the cache"},
        {Tensor::zeros(Shape{2, 4}), Tensor::zeros(Shape{2, 4}), "KVCache::append: embedding dimension mismatch"},
    };
    for (const Case& c : later) {
        expect_throw<std::runtime_error>([&] { cache.append(c.key, c.value); }, c.message);
        EXPECT_EQ(cache.sequence_length(), 2u);
        EXPECT_EQ(cache.key().data(), good.data());
    }
    KVCache batched;
    batched.append(Tensor::zeros(Shape{2, 1, 8}), Tensor::zeros(Shape{2, 1, 8}));
    // A rank-3 cache also fixes its batch size: 3 against the cached 2 is rejected.
    expect_throw<std::runtime_error>([&] { batched.append(Tensor::zeros(Shape{3, 1, 8}), Tensor::zeros(Shape{3, 1, 8})); },
                                     "KVCache::append: batch size mismatch");
    EXPECT_EQ(batched.sequence_length(), 1u);
}

// With an empty cache, forward_cached over the whole sequence gives exactly forward's output,
// masked or not, and leaves all 6 positions cached.
TEST(CachedAttentionTest, EmptyCacheGivesTheFullForward) {
    for (bool causal : {true, false}) {
        MultiHeadAttention m(12, 3, true, causal);
        const Tensor x = random_tensor(Shape{6, 12}, 10);
        KVCache cache;
        const Tensor y = m.forward_cached(x, cache);
        EXPECT_TRUE(same_bits(y, m.forward(x))) << causal;
        EXPECT_EQ(cache.sequence_length(), 6u);
    }
}

TEST(CachedAttentionTest, OneTokenAtATimeEqualsFullForwardRows) {
    struct Config {
        std::size_t E, H, S;
        bool bias, rank3;
    };
    for (const Config& c : {Config{8, 2, 7, true, false}, Config{12, 4, 9, false, false}, Config{16, 2, 5, true, true}}) {
        SCOPED_TRACE("E=" + std::to_string(c.E) + (c.rank3 ? " batched" : ""));
        MultiHeadAttention m(c.E, c.H, c.bias, true);
        const std::size_t B = c.rank3 ? 2 : 1;
        const Shape shape = c.rank3 ? Shape{B, c.S, c.E} : Shape{c.S, c.E};
        const Tensor x = random_tensor(shape, 11);
        const Tensor full = m.forward(x);
        KVCache cache;
        // With the causal mask, step i attends over cached keys 0 to i. Those are exactly the keys
        // row i sees in the full causal forward, so each step's output must equal that row bit for
        // bit.
        for (std::size_t i = 0; i < c.S; ++i) {
            Tensor step = Tensor::zeros(c.rank3 ? Shape{B, 1, c.E} : Shape{1, c.E});
            for (std::size_t b = 0; b < B; ++b) {
                // Row i of each batch item is copied into a one-position step tensor of the
                // input's rank.
                std::memcpy(step.data_as<float>() + b * c.E, rows_of(x, b, i, 1).data(), c.E * sizeof(float));
            }
            const Tensor y = m.forward_cached(step, cache);
            EXPECT_FALSE(y.requires_grad());
            EXPECT_EQ(cache.sequence_length(), i + 1);
            for (std::size_t b = 0; b < B; ++b) {
                Tensor got = Tensor::zeros(Shape{1, c.E});
                std::memcpy(got.data(), y.data_as<float>() + b * c.E, c.E * sizeof(float));
                EXPECT_TRUE(same_bits(got, rows_of(full, b, i, 1))) << "row " << i << " item " << b;
            }
        }
    }
}

// Without a mask the second chunk sees all five cached keys, as every full-forward row does, so it
// matches rows 3 to 4. The first chunk only had keys 0 to 2, so it differs from rows 0 to 2.
TEST(CachedAttentionTest, ChunksWithoutMaskSeeEveryCachedKey) {
    MultiHeadAttention m(8, 2, true, false);
    const Tensor x = random_tensor(Shape{5, 8}, 12);
    const Tensor full = m.forward(x);
    KVCache cache;
    const Tensor first = m.forward_cached(rows_of(x, 0, 0, 3), cache);
    const Tensor second = m.forward_cached(rows_of(x, 0, 3, 2), cache);
    // The last chunk saw all five keys, like every row of the full forward did.
    EXPECT_TRUE(same_bits(second, rows_of(full, 0, 3, 2)));
    // The first chunk did not see the keys that arrived later.
    EXPECT_FALSE(same_bits(first, rows_of(full, 0, 0, 3)));
}

TEST(CachedAttentionTest, RejectsBadInputsBeforeTouchingTheCache) {
    MultiHeadAttention m(8, 2, true, true);
    KVCache cache;
    // Dtype, rank, width and empty sequence are each checked before anything is appended, so the
    // cache is still empty afterwards.
    expect_throw<std::runtime_error>([&] { m.forward_cached(Tensor::zeros(Shape{8}, DType::Int64), cache); },
                                     "MultiHeadAttention::forward_cached: only Float32 is currently supported, got int64");
    expect_throw<std::runtime_error>([&] { m.forward_cached(Tensor::zeros(Shape{8}), cache); },
                                     "MultiHeadAttention::forward_cached: input must be 2D or 3D");
    expect_throw<std::runtime_error>([&] { m.forward_cached(Tensor::zeros(Shape{3, 6}), cache); },
                                     "MultiHeadAttention::forward_cached: input last dimension must be 8, got 6");
    expect_throw<std::runtime_error>([&] { m.forward_cached(Tensor::zeros(Shape{0, 8}), cache); },
                                     "MultiHeadAttention::forward_cached: sequence length must be greater than zero");
    EXPECT_TRUE(cache.empty());

    m.forward_cached(random_tensor(Shape{2, 8}, 13), cache);
    // Once the cache is rank 2, a rank-3 input is rejected and the cache keeps its 2 positions.
    expect_throw<std::runtime_error>([&] { m.forward_cached(random_tensor(Shape{1, 1, 8}, 14), cache); },
                                     "MultiHeadAttention::forward_cached: input rank does not match KV cache rank");
    EXPECT_EQ(cache.sequence_length(), 2u);

    KVCache batched;
    m.forward_cached(random_tensor(Shape{2, 1, 8}, 15), batched);
    expect_throw<std::runtime_error>([&] { m.forward_cached(random_tensor(Shape{3, 1, 8}, 16), batched); },
                                     "MultiHeadAttention::forward_cached: input batch size does not match KV cache");
    EXPECT_EQ(batched.sequence_length(), 1u);

    // A cache filled by a layer of another width fails in the append, before any output.
    MultiHeadAttention narrow(4, 2, true, true);
    KVCache other;
    // The narrow layer leaves a width-4 cache. m's width-8 input passes its own checks, but the
    // append rejects it and the cache stays at length 1.
    narrow.forward_cached(random_tensor(Shape{1, 4}, 17), other);
    expect_throw<std::runtime_error>([&] { m.forward_cached(random_tensor(Shape{1, 8}, 18), other); },
                                     "KVCache::append: embedding dimension mismatch");
    EXPECT_EQ(other.sequence_length(), 1u);
}

TEST(CachedAttentionTest, NoNodeEvenWhenEverythingRequiresGradient) {
    MultiHeadAttention m(8, 2, true, true);
    Tensor x = random_tensor(Shape{2, 8}, 19);
    x.requires_grad_(true);
    KVCache cache;
    // The input requires gradients and so, as parameters, may the layer's weights. Even so, the
    // cached output has no node and the cached key does not require gradients.
    const Tensor y = m.forward_cached(x, cache);
    EXPECT_FALSE(y.requires_grad());
    EXPECT_EQ(y.grad_state()->grad_fn, nullptr);
    EXPECT_FALSE(cache.key().requires_grad());
}
