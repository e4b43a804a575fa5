/*
 * Checks causal language-model batching. CausalLMDataset keeps token sequences of at least two ids
 * and builds Int64 batches in which each input row is a sequence without its last id and each
 * target row is the same sequence without its first. Rows are padded to the batch's longest row,
 * with the pad id in inputs and the ignore index in targets, and valid_tokens counts the real
 * targets. make_causal_lm_batch applies the same shift to an already rectangular Int32 or Int64
 * tensor and keeps its type. Batch counts, error messages and the order of the checks are fixed as
 * well.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "train/causal_lm_dataset.h"
#include "test_support.h"

using namespace kavri;

namespace {

using namespace testsupport;

}  // namespace

TEST(CausalLMDataset, PadsShiftsAndCountsValidTokens) {
    CausalLMDataset data(0, -100);
    data.add_sequence({1, 2, 3});
    data.add_sequence_int32({4, 5});
    EXPECT_EQ(data.size(), 2u);
    EXPECT_EQ(data.max_sequence_length(), 3u);
    // {1, 2, 3} gives input {1, 2} and targets {2, 3}. {4, 5} gives {4} and {5}, padded to width 2
    // with 0 and -100, so three targets are real.
    const CausalLMBatch b = data.batch(0, 2, false);
    EXPECT_EQ(b.input.dtype(), DType::Int64);
    EXPECT_EQ(b.input.shape(), (Shape{2, 2}));
    EXPECT_EQ(b.targets.shape(), (Shape{2, 2}));
    EXPECT_EQ(values_of<std::int64_t>(b.input), (std::vector<std::int64_t>{1, 2, 4, 0}));
    EXPECT_EQ(values_of<std::int64_t>(b.targets), (std::vector<std::int64_t>{2, 3, 5, -100}));
    EXPECT_EQ(b.batch_size, 2u);
    EXPECT_EQ(b.sequence_length, 2u);
    EXPECT_EQ(b.valid_tokens, 3u);

    // Each batch is as wide as its own longest row; ids are stored unchecked.
    CausalLMDataset wide(7, 8);
    wide.add_sequence({1, 2});
    wide.add_sequence({-5, 7, 9, 10, 11});
    wide.add_sequence({3, 4, 5});
    // Rows {1, 2} and {-5, 7, 9, 10, 11} make width 4. The short row is filled with pad 7 and
    // ignore 8, even though 7 is also a real id in the other row.
    const CausalLMBatch first = wide.batch(0, 2, false);
    EXPECT_EQ(first.input.shape(), (Shape{2, 4}));
    EXPECT_EQ(values_of<std::int64_t>(first.input), (std::vector<std::int64_t>{1, 7, 7, 7, -5, 7, 9, 10}));
    EXPECT_EQ(values_of<std::int64_t>(first.targets), (std::vector<std::int64_t>{2, 8, 8, 8, 7, 9, 10, 11}));
    // Batch 1 of size 2 holds only {3, 4, 5}, giving one row of width 2.
    const CausalLMBatch last = wide.batch(1, 2, false);
    EXPECT_EQ(last.input.shape(), (Shape{1, 2}));
    EXPECT_EQ(last.valid_tokens, 2u);
}

TEST(CausalLMDataset, BatchCountsAndErrors) {
    CausalLMDataset data(0, -100);
    EXPECT_EQ(data.num_batches(2, false), 0u);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(data.max_sequence_length(), 0u);
    for (int i = 0; i < 5; ++i) data.add_sequence({i, i + 1});
    // Five sequences in batches of two make three batches with the flag off, the last holding one
    // row, and two with it on, dropping the partial batch. Five sequences fit one full batch of
    // five and no full batch of six.
    EXPECT_EQ(data.num_batches(2, false), 3u);
    EXPECT_EQ(data.num_batches(2, true), 2u);
    EXPECT_EQ(data.num_batches(5, true), 1u);
    EXPECT_EQ(data.num_batches(6, true), 0u);
    EXPECT_EQ(data.batch(2, 2, false).batch_size, 1u);
    // With the flag on, index 2 lies past the two full batches.
    expect_throw<std::out_of_range>([&] { data.batch(2, 2, true); },
                                    "CausalLMDataset::batch: batch index out of range");
    expect_throw<std::invalid_argument>([&] { data.num_batches(0, false); },
                                        "CausalLMDataset::num_batches: batch_size must be greater than zero");
    // batch given a zero batch size reports the num_batches message.
    expect_throw<std::invalid_argument>([&] { data.batch(0, 0, false); },
                                        "CausalLMDataset::num_batches: batch_size must be greater than zero");
    expect_throw<std::invalid_argument>([&] { data.add_sequence({1}); },
                                        "CausalLMDataset::add_sequence: sequence must contain at least two tokens");
    expect_throw<std::invalid_argument>(
        [&] { data.add_sequence_int32({}); },
        "CausalLMDataset::add_sequence_int32: sequence must contain at least two tokens");
    // The rejected adds left the size at five.
    EXPECT_EQ(data.size(), 5u);
    expect_throw<std::invalid_argument>([&] { CausalLMDataset(5, 5); },
                                        "CausalLMDataset: pad_token_id and ignore_index must be different");
    // clear empties the sequences but keeps the pad id and the ignore index.
    data.clear();
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(data.pad_token_id(), 0);
    EXPECT_EQ(data.ignore_index(), -100);
}

TEST(MakeCausalLMBatch, ShiftsRectangularTokensKeepingTheirType) {
    Tensor one = Tensor::empty(Shape{3}, DType::Int32);
    const std::int32_t ids[] = {7, 8, 9};
    std::memcpy(one.data(), ids, sizeof(ids));
    // Int32 1D tokens {7, 8, 9} give one row with input {7, 8} and targets {8, 9}, both Int32.
    // There is no padding, so every target counts.
    const CausalLMBatch b = make_causal_lm_batch(one, -100);
    EXPECT_EQ(b.input.dtype(), DType::Int32);
    EXPECT_EQ(b.input.shape(), Shape{2});
    EXPECT_EQ(values_of<std::int32_t>(b.input), (std::vector<std::int32_t>{7, 8}));
    EXPECT_EQ(values_of<std::int32_t>(b.targets), (std::vector<std::int32_t>{8, 9}));
    EXPECT_EQ(b.batch_size, 1u);
    EXPECT_EQ(b.sequence_length, 2u);
    EXPECT_EQ(b.valid_tokens, 2u);

    Tensor two = Tensor::empty(Shape{2, 3}, DType::Int64);
    const std::int64_t rows[] = {1, 2, 3, 4, 5, 6};
    std::memcpy(two.data(), rows, sizeof(rows));
    // A [2, 3] tensor is shifted row by row, giving four real targets.
    const CausalLMBatch m = make_causal_lm_batch(two, -100);
    EXPECT_EQ(m.input.shape(), (Shape{2, 2}));
    EXPECT_EQ(values_of<std::int64_t>(m.input), (std::vector<std::int64_t>{1, 2, 4, 5}));
    EXPECT_EQ(values_of<std::int64_t>(m.targets), (std::vector<std::int64_t>{2, 3, 5, 6}));
    EXPECT_EQ(m.valid_tokens, 4u);
}

TEST(MakeCausalLMBatch, ChecksInOrder) {
    struct Case {
        Tensor tokens;
        bool invalid_argument;
        const char* message;
    };
    // Rank is checked before dtype: a 3D Float32 tensor and the default empty tensor both report
    // rank. Dtype and then emptiness follow, all as runtime_error. A sequence shorter than two is
    // an invalid_argument and is checked last.
    const std::vector<Case> cases = {
        {Tensor::zeros(Shape{2, 2, 2}, DType::Float32), false, "make_causal_lm_batch: tokens must be 1D or 2D"},
        {Tensor(), false, "make_causal_lm_batch: tokens must be 1D or 2D"},
        {Tensor::zeros(Shape{4}, DType::Float32), false, "make_causal_lm_batch: tokens must be Int32 or Int64"},
        {Tensor::zeros(Shape{0, 3}, DType::Int64), false, "make_causal_lm_batch: tokens cannot be empty"},
        {Tensor::zeros(Shape{3, 1}, DType::Int64), true, "make_causal_lm_batch: sequence length must be at least 2"},
        {Tensor::zeros(Shape{1}, DType::Int32), true, "make_causal_lm_batch: sequence length must be at least 2"},
    };
    for (const Case& c : cases) {
        if (c.invalid_argument) {
            expect_throw<std::invalid_argument>([&] { make_causal_lm_batch(c.tokens, -100); }, c.message);
        } else {
            expect_throw<std::runtime_error>([&] { make_causal_lm_batch(c.tokens, -100); }, c.message);
        }
    }
}
