/*
 * A 2 by 3 zero tensor's info text must show row-major strides [3, 1] and 6 float32 elements of 4
 * bytes each, 24 bytes in all.
 */
#include <gtest/gtest.h>

#include "core/tensor.h"

TEST(CoreSmoke, ZerosInfo) {
    kavri::Tensor t = kavri::Tensor::zeros(kavri::Shape{2, 3});
    EXPECT_EQ(t.info(),
              "Tensor(shape=[2, 3], stride=[3, 1], dtype=float32, device=cpu, numel=6, nbytes=24, "
              "contiguous=true, requires_grad=false, has_grad=false)");
}
