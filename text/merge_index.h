#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "text/bpe_tokenizer.h"

namespace kavri {

// Applies merge rules to one character sequence with the result of the plain procedure
// (every rule once, in rank order, each a left-to-right rewrite of the whole sequence;
// a rule whose right text ends in whitespace is skipped) without visiting rules that
// cannot apply.
//
// Note [scheduled merge rules]
// Symbols are interned texts; a pair of neighbours is looked up in a table from
// (left, right) to the ranks of the rules with that pair. When a pair is formed while
// rule `current` is being applied, only the rules with a higher rank can still see it,
// so the pair is scheduled at its smallest rank above `current` and its position is
// recorded. Rules run in increasing rank from a min-heap; each visits the recorded
// positions of its pair in increasing order (which is the greedy left-to-right pass,
// as consumed positions are dead by the time they are reached) and checks that the
// pair is still there. A rule's own pass cannot form its own pair again, and a rule
// never runs twice, so each rule runs once, exactly when the plain procedure would
// change something.
class MergeIndex {
public:
    explicit MergeIndex(const std::vector<BPETokenizer::MergeRule>& merges);

    // chars: the byte offsets at which the characters of `text` start (text is valid
    // UTF-8). Returns the start offsets of the resulting symbols; a symbol runs to the
    // next start or to the end of the text.
    std::vector<std::size_t> apply(const std::string& text, const std::vector<std::size_t>& char_starts) const;
    // Working memory of apply, reused from call to call by one thread at a time, so that
    // encoding many short documents allocates nothing once it is warm.
    class Scratch {
    public:
        Scratch();
        ~Scratch();
        Scratch(const Scratch&) = delete;
        Scratch& operator=(const Scratch&) = delete;

    private:
        friend class MergeIndex;
        struct Impl;
        std::unique_ptr<Impl> impl_;
    };

    // The same over text[0, size) with n character starts, writing the result to `starts`
    // and, when given, each resulting symbol's number to `symbols`: the number of its text
    // among texts() (kNoSymbol for a character that no rule mentions).
    void apply(const char* text, std::size_t size, const std::size_t* char_starts, std::size_t n,
               std::vector<std::size_t>& starts, std::vector<std::uint32_t>* symbols, Scratch& scratch) const;

    static constexpr std::uint32_t kNoSymbol = 0xFFFFFFFEu;
    // Every text a rule mentions (left, right and merged), by symbol number.
    const std::vector<std::string>& texts() const { return text_list_; }

private:
    // Pairs of symbols with their rules' ranks: open addressing keyed by the packed pair.
    struct PairSlot {
        std::uint64_t key;
        std::uint32_t first;  // into rank_arena_
        std::uint32_t count;
    };
    const PairSlot* find_pair(std::uint64_t key) const;
    std::uint32_t intern(const std::string& text);
    std::uint32_t char_symbol(const char* text, std::size_t begin, std::size_t end) const;

    std::unordered_map<std::string, std::uint32_t> texts_;
    std::vector<std::string> text_list_;
    std::array<std::uint32_t, 128> ascii_symbols_{};
    std::unordered_map<std::uint32_t, std::uint32_t> multibyte_symbols_;  // packed bytes -> symbol
    std::vector<std::uint32_t> rule_left_;
    std::vector<std::uint32_t> rule_right_;
    std::vector<std::uint32_t> rule_merged_;
    std::vector<PairSlot> pair_slots_;
    std::uint64_t pair_mask_ = 0;
    int pair_shift_ = 64;
    std::vector<std::uint32_t> rank_arena_;  // each pair's ranks, ascending
};

}  // namespace kavri
