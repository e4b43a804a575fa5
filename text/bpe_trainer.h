#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text/bpe_tokenizer.h"
#include "text/vocabulary.h"

namespace kavri {

// The working sequences of a training run as vocabulary ids, laid out as they are
// trained (see Note [slot layout]): every sequence is followed by kSequenceEnd and the
// first one is preceded by it. Identical documents are stored once with their
// multiplicity: pairs never span two sequences, so every pair count is exactly the
// weighted sum over the distinct sequences, and a merge rewrites identical sequences
// identically. Sequences of fewer than two symbols form no pair and are left out.
struct BPETrainingCorpus {
    static constexpr std::uint32_t kSequenceEnd = 0xFFFFFFFEu;
    std::vector<std::uint32_t> symbols{kSequenceEnd};
    std::vector<std::size_t> weights;  // how many documents each sequence stands for
};

// Largest number of slots a training corpus may hold: ids and positions are 32-bit,
// and every merge adds at most one vocabulary entry per removed symbol.
constexpr std::size_t kMaxTrainingSymbols = 0xF0000000u;

// Turns documents into a BPETrainingCorpus, adding each character to the vocabulary in
// reading order (the base vocabulary: characters in order of first appearance).
// Documents already seen only raise their sequence's weight. With `own_texts` the builder
// keeps its own copy of each distinct document, so callers may pass text that does not
// outlive the call (streamed files); otherwise the texts must outlive the builder.
class BPECorpusBuilder {
public:
    BPECorpusBuilder(Vocabulary& vocabulary, bool own_texts);
    ~BPECorpusBuilder();
    BPECorpusBuilder(const BPECorpusBuilder&) = delete;
    BPECorpusBuilder& operator=(const BPECorpusBuilder&) = delete;

    // Room for this many characters (counting one per sequence end), so that the symbols
    // never move while they grow: only the pages written are resident.
    void reserve(std::size_t characters);
    // False, with nothing added, when the document is not valid UTF-8. Throws
    // std::length_error "BPETokenizer::train: corpus too large" past kMaxTrainingSymbols.
    bool add(std::string_view document);
    // The corpus; the builder's lookup structures are released first.
    BPETrainingCorpus finish();

private:
    std::string_view keep(std::string_view document);

    Vocabulary& vocabulary_;
    const bool own_texts_;
    BPETrainingCorpus corpus_;
    std::unordered_map<std::string_view, std::uint32_t> seen_;  // document -> sequence (kNoSequence: none)
    std::uint32_t ascii_ids_[128];
    std::unordered_map<std::string, std::uint32_t> multibyte_ids_;
    std::vector<std::unique_ptr<char[]>> blocks_;  // own_texts_: the distinct documents' bytes
    std::size_t block_left_ = 0;
    char* block_next_ = nullptr;
};

// Tells a training run's progress hook about one phase: at its start, then at most every
// quarter second, and at its end. Costs one test per update when no hook is set.
class TrainProgressPacer {
public:
    TrainProgressPacer(const BPETokenizer::TrainProgress& hook, BPETokenizer::TrainPhase phase, std::size_t total)
        : hook_(hook), phase_(phase), total_(total) {
        if (hook_) {
            hook_(phase_, 0, total_);
            last_ = std::chrono::steady_clock::now();
        }
    }
    void update(std::size_t done) {
        if (!hook_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(250)) return;
        last_ = now;
        hook_(phase_, done, total_);
    }
    void finish(std::size_t done) {
        if (hook_) hook_(phase_, done, total_);
    }

private:
    const BPETokenizer::TrainProgress& hook_;
    BPETokenizer::TrainPhase phase_;
    std::size_t total_;
    std::chrono::steady_clock::time_point last_{};
};

// Learns merges until the vocabulary holds vocab_size entries or no pair qualifies,
// appending each rule to `merges` and its text to `vocabulary`.
//
// Note [incremental pair index]
// The rounds are those of the plain algorithm (recount every adjacent pair, pick the
// largest count among pairs that occur at least min_frequency times and whose right
// symbol does not end in whitespace, ties to the bytewise smallest left then right text,
// rewrite every sequence left to right), but the counts are kept up to date instead of
// recounted:
// - each symbol of the flattened sequences is a slot (Note [slot layout]); every pair
//   keeps its weighted count and the slots where it was formed (entries may go stale;
//   they are checked when used);
// - a merge visits only the positions of its own pair, in increasing order, which is
//   exactly the greedy left-to-right rewrite (a position consumed as the right half of
//   the previous occurrence is dead by then), and adjusts the counts of the pairs it
//   destroys and forms around each occurrence;
// - the best candidate comes from a lazy max-heap: a pair is pushed whenever its count
//   grows, and an entry whose count is out of date is re-pushed or dropped when popped.
// Pairs whose right symbol ends in whitespace are never candidates, so they are not
// tracked at all; the plain algorithm's "no pair at all" stop then coincides with "no
// candidate".
//
// Note [slot layout]
// Memory is what limits the corpus, so each original character costs 6 bytes plus 4 per
// pair occurrence: its symbol (4), a span (1) and a weight (1). A token covers the
// contiguous slots of the characters it was merged from; its first slot holds its id and
// the others kNone; its span (the number of slots) is stored in both its first and its
// last slot, so the next token starts at p + span[p] and the previous one at
// p - span[p - 1]. A kSequenceEnd slot (span 1) closes every sequence. Spans of 255
// and more live in a side table; weights of 255 and more are looked up by slot among the
// few heavy sequences.
void learn_bpe_merges(BPETrainingCorpus&& corpus, std::size_t vocab_size, std::size_t min_frequency,
                      Vocabulary& vocabulary, std::vector<BPETokenizer::MergeRule>& merges,
                      const BPETokenizer::TrainProgress& progress = {});

}  // namespace kavri
