#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "text/bpe_tokenizer.h"
#include "text/merge_index.h"

namespace kavri {

// Encodes many documents in one call, over the engine's threads when the caller asked for
// them (set_num_threads). The documents are cut into contiguous parts of about equal bytes,
// one per thread; each part encodes its documents in order with exactly the per-document
// encode, and the parts are joined in document order, so the ids never depend on the
// thread count (Note [deterministic threads]). Within a part a document seen before is not
// encoded again: its earlier ids are copied.
//
// The encoder refers to the tokenizer, which must outlive it and stay unchanged.
class BatchEncoder {
public:
    // Uses the tokenizer's add_bos and add_eos settings, like encode(text).
    explicit BatchEncoder(const BPETokenizer& tokenizer);
    BatchEncoder(const BPETokenizer& tokenizer, bool add_bos, bool add_eos);

    // One id list per document, each equal to tokenizer.encode(document, add_bos, add_eos).
    std::vector<std::vector<std::size_t>> encode(const std::vector<std::string>& documents) const;

    // The ids of the documents of `text`, one after another. A document ends after each LF
    // and at each offset in `breaks` (increasing); text after the last end is one more
    // document when it is not empty.
    void encode_text(const std::string& text, const std::vector<std::size_t>& breaks,
                     std::vector<std::uint32_t>& ids) const;

private:
    // encode(document) for text[0, size), appended to ids, without allocating once warm.
    void encode_document(const char* text, std::size_t size, std::vector<std::uint32_t>& ids,
                         std::vector<std::size_t>& chars, std::vector<std::size_t>& starts,
                         std::vector<std::uint32_t>& symbols, MergeIndex::Scratch& scratch) const;
    // The id of a symbol absent from the vocabulary, or its bytes' ids with the byte fallback.
    void push_absent(const char* text, std::size_t size, std::vector<std::uint32_t>& ids) const;

    using Span = std::pair<std::size_t, std::size_t>;  // [begin, end) in the text
    // ids of documents[first, last) appended to `ids`, with `ends` receiving the end offset in
    // `ids` of each document.
    void encode_part(const char* base, const std::vector<Span>& documents, std::size_t first, std::size_t last,
                     std::vector<std::uint32_t>& ids, std::vector<std::size_t>* ends) const;
    // The flat ids of all documents (and, when asked, each document's end in them).
    void encode_spans(const char* base, const std::vector<Span>& documents, std::vector<std::uint32_t>& ids,
                      std::vector<std::size_t>* ends) const;

    const BPETokenizer& tokenizer_;
    bool add_bos_;
    bool add_eos_;
    // Vocabulary ids looked up once per encoder: of every text the merge rules mention (by
    // symbol number), of the ASCII characters and of the single bytes; kAbsent where the
    // vocabulary lacks the text and the byte fallback is on.
    std::vector<std::uint32_t> symbol_ids_;
    std::uint32_t ascii_ids_[128];
    std::uint32_t byte_ids_[256];
};

}  // namespace kavri
