// The weights file from a C++ program. Its bytes and every load failure are pinned in
// tests/python/test_weights_file.py (the binding calls this same reader and writer);
// here: the round trip, the exact size, and the header of the documented example.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "nn/language_model.h"
#include "nn/weights_file.h"
#include "test_support.h"

using kavri::LanguageModel;
using kavri::Tensor;

namespace {

using namespace testsupport;

template <typename T>
T field(const std::string& bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Distinct values in every parameter (a fresh model's norms are all ones and zeros).
void scramble(LanguageModel& model) {
    float next = 0.25f;
    for (Tensor* t : model.parameters()) {
        for (std::size_t i = 0; i < t->numel(); ++i) t->data_as<float>()[i] = (next += 0.001f);
    }
}

}  // namespace

TEST(WeightsFile, RoundTripExactSizeAndDocumentedHeader) {
    TempDir dir;
    for (bool bias : {true, false}) {
        LanguageModel model(100, 8, 16, 4, 32, 2, bias);
        scramble(model);
        const std::string path = dir.file(bias ? "bias.kvrw" : "plain.kvrw");
        kavri::save_weights(path, model);
        const std::string bytes = read_file(path);
        EXPECT_EQ(bytes.size(), kavri::weights_file_size(model));
        EXPECT_EQ(bytes.compare(0, 8, "KVRW0001"), 0);
        EXPECT_EQ(field<std::uint64_t>(bytes, 61), bias ? 35u : 22u);
        EXPECT_EQ(field<std::int32_t>(bytes, 69), 11);             // Float32
        EXPECT_EQ(field<std::uint64_t>(bytes, 73), 2u);            // ndim of the embedding table
        EXPECT_EQ(field<std::uint64_t>(bytes, 81), 100u);
        EXPECT_EQ(field<std::uint64_t>(bytes, 89), 16u);
        EXPECT_EQ(field<std::uint64_t>(bytes, 97), 6400u);

        LanguageModel copy(100, 8, 16, 4, 32, 2, bias);
        const std::vector<Tensor*> before = copy.parameters();
        kavri::load_weights(path, copy);
        ASSERT_EQ(copy.parameters(), before);  // loaded in place
        const std::vector<Tensor*> original = model.parameters();
        for (std::size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(std::memcmp(before[i]->data(), original[i]->data(), before[i]->nbytes()), 0) << i;
        }
    }
    LanguageModel other(100, 9, 16, 4, 32, 2, true);
    expect_throw<std::runtime_error>([&] { kavri::load_weights(dir.file("bias.kvrw"), other); },
                                     "ZAZEDURU: arsitektur model berbeda dengan file weights.");
    expect_throw<std::runtime_error>([&] { kavri::load_weights(dir.file("missing.kvrw"), other); },
                                     "ZAZEDURU: tidak dapat membuka file weights: " + dir.file("missing.kvrw"));
}
