#pragma once

#include <cstdint>
#include <string>

#include "nn/language_model.h"

namespace kavri {

// The "KVRW0001" weights file of a LanguageModel: a 69-byte header (magic, version 1,
// the seven architecture numbers, the record count), then one record per entry of
// parameters() in that order: Float32 type code, rank, dimensions, byte count, raw
// little-endian data. No names, no optimiser state (that is the checkpoint file).
// Every failure is a std::runtime_error with a "ZAZEDURU: " message.

// Writes the model's file. The bytes go to a temporary file beside `path` that replaces
// `path` only when complete, so a failed save leaves any earlier file intact. The model
// is only read.
void save_weights(const std::string& path, const LanguageModel& model);

// Reads a file written by a model of exactly this architecture into the model's existing
// tensors, in place (they keep their identity, gradients and optimiser state). Every
// count and length is checked against the bytes the file still holds before it is used
// (Note [hostile files] in core/file_io.h).
void load_weights(const std::string& path, LanguageModel& model);

// Whether `path` is a readable file that starts with a complete header written by a model
// of exactly this architecture (the checks of load_weights before the record count; the
// records are not read). False, never an exception, for a missing or foreign file.
bool weights_header_matches(const std::string& path, const LanguageModel& model);

// The exact size in bytes of the file save_weights writes for this model.
std::uint64_t weights_file_size(const LanguageModel& model);

}  // namespace kavri
