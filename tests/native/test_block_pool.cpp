#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/block_pool.h"
#include "core/tensor.h"

using kavri::DType;
using kavri::Shape;
using kavri::Tensor;
namespace detail = kavri::detail;

namespace {

bool pool_enabled() {
    // Sanitizer builds skip the pool; a released large block is then not held.
    void* block = detail::acquire_block(std::size_t{1} << 20);
    detail::pooled_bytes(true);
    detail::release_block(block, std::size_t{1} << 20);
    return detail::pooled_bytes(true) > 0;
}

}  // namespace

// A buffer handed out again must not show its previous contents through any tensor.
TEST(BlockPoolTest, ReusedBuffersAreZeroFilledTensors) {
    for (const Shape& shape : {Shape{1024, 128}, Shape{3, 70001}, Shape{16385}}) {
        SCOPED_TRACE(shape.to_string());
        for (int round = 0; round < 3; ++round) {
            Tensor a(shape);
            float* p = a.data_as<float>();
            for (std::size_t i = 0; i < a.numel(); ++i) ASSERT_EQ(p[i], 0.0f) << "element " << i;
            for (std::size_t i = 0; i < a.numel(); ++i) p[i] = 7.0f;
        }
        for (int round = 0; round < 2; ++round) {
            Tensor z = Tensor::zeros(shape, DType::Int64);
            const auto* q = z.data_as<std::int64_t>();
            for (std::size_t i = 0; i < z.numel(); ++i) ASSERT_EQ(q[i], 0) << "element " << i;
            std::memset(z.data(), 0xff, z.nbytes());
        }
    }
}

TEST(BlockPoolTest, ReusesSameSizedBlocksAndStaysBounded) {
    if (!pool_enabled()) GTEST_SKIP() << "the pool is off in this build";
    const std::size_t big = std::size_t{3} << 20;
    void* first = detail::acquire_block(big);
    detail::release_block(first, big);
    EXPECT_EQ(detail::pooled_bytes(), big);
    // Same rounded size: the held block comes back; another size does not take it.
    void* other = detail::acquire_block(big + 1 + 4096);
    EXPECT_NE(other, first);
    void* again = detail::acquire_block(big - 100);
    EXPECT_EQ(again, first);
    EXPECT_EQ(detail::pooled_bytes(), 0u);
    detail::release_block(other, big + 1 + 4096);
    detail::release_block(again, big - 100);
    // Small blocks are never held; the total held stays under its bound however many
    // large blocks come back.
    void* small = detail::acquire_block(1000);
    detail::release_block(small, 1000);
    std::vector<void*> blocks;
    for (int i = 0; i < 200; ++i) blocks.push_back(detail::acquire_block(big));
    for (void* b : blocks) detail::release_block(b, big);
    EXPECT_LE(detail::pooled_bytes(), std::size_t{256} << 20);
    EXPECT_GT(detail::pooled_bytes(), 0u);
    detail::pooled_bytes(true);
    EXPECT_EQ(detail::pooled_bytes(), 0u);
}

TEST(BlockPoolTest, PooledVectorBehavesAsAVector) {
    detail::PooledVector<double> v(50000, 1.5);
    v.resize(70000);
    EXPECT_EQ(v[49999], 1.5);
    EXPECT_EQ(v[69999], 0.0);
    detail::PooledVector<double> w = v;
    w[0] = 2.0;
    EXPECT_EQ(v[0], 1.5);
    EXPECT_TRUE(detail::acquire_block(0) == nullptr);
}
