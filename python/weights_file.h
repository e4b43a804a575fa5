#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/tensor.h"

namespace zazeduru_python {

// The architecture numbers stored in a weights file's header, in file order.
struct WeightsArchitecture {
    std::uint64_t vocab_size = 0;
    std::uint64_t max_seq_len = 0;
    std::uint64_t embed_dim = 0;
    std::uint64_t num_heads = 0;
    std::uint64_t hidden_dim = 0;
    std::uint64_t num_layers = 0;
    bool has_bias = false;
};

// Writes the "KVRW0001" weights file: the header, then one record per tensor in the
// given (canonical) order. The bytes go to a temporary file beside `path` that replaces
// `path` only when complete, so a failed save leaves any earlier file intact.
void save_weights_file(const std::string& path, const WeightsArchitecture& arch,
                       const std::vector<kavri::Tensor*>& parameters);

// Reads a weights file written for exactly this architecture into the existing
// tensors, in place. See Note [hostile files]: every count and length is checked
// against the bytes the file still holds before it is used.
void load_weights_file(const std::string& path, const WeightsArchitecture& arch,
                       const std::vector<kavri::Tensor*>& parameters);

}  // namespace zazeduru_python
