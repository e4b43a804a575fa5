#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "nn/language_model.h"

namespace kavri {

// The "KVRW0001" weights file of a LanguageModel: a 69-byte header (magic, version 1,
// the seven architecture numbers, the record count), then one record per entry of
// parameters() in that order: Float32 type code, rank, dimensions, byte count, raw
// little-endian data. No names, no optimiser state (that is the checkpoint file).
// Every failure is a std::runtime_error with a "ZAZEDURU: " message.
//
// Note [variant record]
// A model of the defined structure writes exactly that file. Any other structure
// (ModelArchitecture::has_defined_structure false) writes the same header with the
// version field 1 | kVariantFormatFlag, then the five bytes of variant_record, then the
// records. A reader of the defined format refuses that version ("versi format weights
// tidak didukung."), never misreads it; this reader takes version 1 (the defined
// structure) and the flagged version, refuses every other version as before (2
// included), and refuses a file of another structure with a message naming both.
// Checkpoints record the variant the same way.
constexpr std::uint32_t kVariantFormatFlag = 0x10000;

// Norm placement, norm, positions, feed-forward and tied embeddings, one byte each (the
// enumerations' values, 0 or 1 for the flag).
constexpr std::size_t kVariantRecordBytes = 5;
std::array<std::uint8_t, kVariantRecordBytes> variant_record(const ModelArchitecture& architecture);
// Sets the five structure fields of `architecture` from a record; false (and nothing
// changed) when a byte is out of range.
bool read_variant_record(const std::array<std::uint8_t, kVariantRecordBytes>& record,
                         ModelArchitecture& architecture);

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
