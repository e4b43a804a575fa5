#pragma once

// Small language models and data sets shared by the training and checkpoint tests.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/tensor.h"
#include "nn/language_model.h"
#include "train/causal_lm_dataset.h"

namespace testsupport {

// Vocabulary 7, width 6, context 4, 2 heads, hidden 8: small enough to train in
// microseconds, large enough to have every kind of parameter.
inline kavri::LanguageModel small_model(std::size_t layers = 1, bool bias = true) {
    return kavri::LanguageModel(7, 6, 4, 2, 8, layers, bias);
}

// A data set (pad 0, ignore index -100) holding `sequences` in order.
inline kavri::CausalLMDataset dataset_of(const std::vector<std::vector<std::int64_t>>& sequences) {
    kavri::CausalLMDataset data(0, -100);
    for (const auto& s : sequences) data.add_sequence(s);
    return data;
}

// Five sequences of different lengths over the small model's vocabulary.
inline kavri::CausalLMDataset five_sequences() {
    return dataset_of({{1, 2, 3, 4, 5}, {2, 3, 4}, {6, 5, 4, 3, 2, 1}, {3, 3, 1}, {5, 6}});
}

// Every parameter's values, concatenated in parameter order.
inline std::vector<float> flat_parameters(kavri::LanguageModel& model) {
    std::vector<float> all;
    for (const kavri::Tensor* p : model.parameters()) {
        const float* v = p->data_as<float>();
        all.insert(all.end(), v, v + p->numel());
    }
    return all;
}

}  // namespace testsupport
