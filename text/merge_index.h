#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

private:
    std::uint32_t intern(const std::string& text);
    std::uint32_t char_symbol(const std::string& text, std::size_t begin, std::size_t end) const;

    std::unordered_map<std::string, std::uint32_t> texts_;
    std::array<std::uint32_t, 128> ascii_symbols_{};
    std::unordered_map<std::uint32_t, std::uint32_t> multibyte_symbols_;  // packed bytes -> symbol
    std::vector<std::uint32_t> rule_left_;
    std::vector<std::uint32_t> rule_right_;
    std::vector<std::uint32_t> rule_merged_;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> ranks_;  // ascending
};

}  // namespace kavri
