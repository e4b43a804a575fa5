#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "text/bpe_tokenizer.h"
#include "text/vocabulary.h"

namespace kavri {

// The working sequences of a training run as vocabulary ids. Identical documents are
// stored once with their multiplicity: pairs never span two sequences, so every pair
// count is exactly the weighted sum over the distinct sequences, and a merge rewrites
// identical sequences identically.
struct BPETrainingCorpus {
    std::vector<std::uint32_t> symbols;      // all sequences back to back
    std::vector<std::size_t> sequence_ends;  // one past the last symbol of each sequence
    std::vector<std::size_t> weights;        // how many documents each sequence stands for
};

// Largest number of symbols a training corpus may hold: ids and positions are 32-bit,
// and every merge adds at most one vocabulary entry per removed symbol.
constexpr std::size_t kMaxTrainingSymbols = 0xF0000000u;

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
// - each position of the flattened sequences is a node of a doubly linked list; every
//   pair keeps its weighted count and the positions where it was formed (entries may go
//   stale; they are checked when used);
// - a merge visits only the positions of its own pair, in increasing order, which is
//   exactly the greedy left-to-right rewrite (a position consumed as the right half of
//   the previous occurrence is dead by then), and adjusts the counts of the pairs it
//   destroys and forms around each occurrence;
// - the best candidate comes from a lazy max-heap: a pair is pushed whenever its count
//   grows, and an entry whose count is out of date is re-pushed or dropped when popped.
// Pairs whose right symbol ends in whitespace are never candidates, so they are not
// tracked at all; the plain algorithm's "no pair at all" stop then coincides with "no
// candidate".
void learn_bpe_merges(const BPETrainingCorpus& corpus, std::size_t vocab_size, std::size_t min_frequency,
                      Vocabulary& vocabulary, std::vector<BPETokenizer::MergeRule>& merges,
                      const BPETokenizer::TrainProgress& progress = {});

}  // namespace kavri
