#include "text/merge_index.h"

#include <algorithm>
#include <functional>
#include <queue>

#include "core/checks.h"
#include "text/text_file.h"

namespace kavri {

namespace {

constexpr std::uint32_t kInert = 0xFFFFFFFEu;  // a character no rule mentions
constexpr std::uint32_t kDead = 0xFFFFFFFFu;   // a position absorbed by its left neighbour
constexpr std::uint32_t kNone = 0xFFFFFFFFu;   // no neighbour

inline std::uint64_t pair_id(std::uint32_t left, std::uint32_t right) {
    return (static_cast<std::uint64_t>(left) << 32) | right;
}

// Characters are 1 to 4 bytes and their length follows from the lead byte, so the bytes
// packed into one word identify the character.
inline std::uint32_t pack(const std::string& text, std::size_t begin, std::size_t end) {
    std::uint32_t packed = 0;
    for (std::size_t i = begin; i < end; ++i)
        packed |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << (8 * (i - begin));
    return packed;
}

}  // namespace

MergeIndex::MergeIndex(const std::vector<BPETokenizer::MergeRule>& merges) {
    ascii_symbols_.fill(kInert);
    rule_left_.assign(merges.size(), kInert);
    rule_right_.assign(merges.size(), kInert);
    rule_merged_.assign(merges.size(), kInert);
    KAVRI_INVARIANT(merges.size() < kInert / 3);
    for (std::size_t rank = 0; rank < merges.size(); ++rank) {
        const BPETokenizer::MergeRule& rule = merges[rank];
        // Symbols are never empty and never a right part ending in whitespace: such a
        // rule can never apply (rules read from a file may be anything).
        if (rule.left.empty() || rule.right.empty()) continue;
        if (is_ascii_space(static_cast<unsigned char>(rule.right.back()))) continue;
        rule_left_[rank] = intern(rule.left);
        rule_right_[rank] = intern(rule.right);
        rule_merged_[rank] = intern(rule.left + rule.right);
        ranks_[pair_id(rule_left_[rank], rule_right_[rank])].push_back(static_cast<std::uint32_t>(rank));
    }
    // A character of the input is the same symbol as an interned text of one character.
    for (const auto& item : texts_) {
        const std::string& text = item.first;
        if (!BPETokenizer::valid_utf8(text) || BPETokenizer::split_utf8(text).size() != 1) continue;
        if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 0x80)
            ascii_symbols_[static_cast<unsigned char>(text[0])] = item.second;
        else
            multibyte_symbols_.emplace(pack(text, 0, text.size()), item.second);
    }
}

std::uint32_t MergeIndex::intern(const std::string& text) {
    const auto inserted = texts_.emplace(text, static_cast<std::uint32_t>(texts_.size()));
    return inserted.first->second;
}

std::uint32_t MergeIndex::char_symbol(const std::string& text, std::size_t begin, std::size_t end) const {
    const unsigned char lead = static_cast<unsigned char>(text[begin]);
    if (lead < 0x80) return ascii_symbols_[lead];
    const auto found = multibyte_symbols_.find(pack(text, begin, end));
    return found == multibyte_symbols_.end() ? kInert : found->second;
}

std::vector<std::size_t> MergeIndex::apply(const std::string& text, const std::vector<std::size_t>& char_starts) const {
    const std::size_t n = char_starts.size();
    if (n < 2 || ranks_.empty()) return char_starts;
    KAVRI_INVARIANT(n < kInert);

    std::vector<std::uint32_t> symbol(n);
    std::vector<std::uint32_t> prev(n);
    std::vector<std::uint32_t> next(n);
    for (std::size_t i = 0; i < n; ++i) {
        symbol[i] = char_symbol(text, char_starts[i], i + 1 < n ? char_starts[i + 1] : text.size());
        prev[i] = i == 0 ? kNone : static_cast<std::uint32_t>(i - 1);
        next[i] = i + 1 == n ? kNone : static_cast<std::uint32_t>(i + 1);
    }

    struct Pending {
        std::int64_t scheduled = -1;  // the rank this pair waits for, if above `current`
        std::vector<std::uint32_t> positions;
    };
    std::unordered_map<std::uint64_t, Pending> pending;
    std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<std::uint32_t>> queue;
    std::int64_t current = -1;

    // Records the pair formed at position p and schedules its next rule, if any.
    auto schedule = [&](std::uint32_t p) {
        const std::uint32_t left = symbol[p];
        const std::uint32_t right = symbol[next[p]];
        if (left == kInert || right == kInert) return;
        const std::uint64_t id = pair_id(left, right);
        const auto rules = ranks_.find(id);
        if (rules == ranks_.end()) return;
        const std::vector<std::uint32_t>& ranks = rules->second;
        const auto later = std::upper_bound(ranks.begin(), ranks.end(), current,
                                            [](std::int64_t value, std::uint32_t rank) { return value < rank; });
        if (later == ranks.end()) return;
        Pending& entry = pending[id];
        entry.positions.push_back(p);
        // A pending rank above `current` is still the smallest one above it.
        if (entry.scheduled <= current) {
            entry.scheduled = *later;
            queue.push(*later);
        }
    };

    for (std::uint32_t p = 0; p + 1 < n; ++p) schedule(p);

    std::size_t alive = n;
    std::vector<std::uint32_t> positions;
    while (!queue.empty() && alive > 1) {
        const std::uint32_t rank = queue.top();
        queue.pop();
        if (static_cast<std::int64_t>(rank) <= current) continue;
        current = rank;
        const std::uint32_t a = rule_left_[rank];
        const std::uint32_t b = rule_right_[rank];
        const std::uint32_t merged = rule_merged_[rank];
        const auto found = pending.find(pair_id(a, b));
        if (found == pending.end()) continue;
        positions.swap(found->second.positions);
        found->second.positions.clear();
        std::sort(positions.begin(), positions.end());
        for (const std::uint32_t p : positions) {
            if (symbol[p] != a) continue;  // dead, or changed since the pair was formed
            const std::uint32_t q = next[p];
            if (q == kNone || symbol[q] != b) continue;
            const std::uint32_t after = next[q];
            symbol[p] = merged;
            next[p] = after;
            if (after != kNone) prev[after] = p;
            symbol[q] = kDead;
            --alive;
            if (prev[p] != kNone) schedule(prev[p]);
            if (after != kNone) schedule(p);
        }
        positions.clear();
    }

    std::vector<std::size_t> starts;
    starts.reserve(alive);
    for (std::uint32_t p = 0; p != kNone; p = next[p]) starts.push_back(char_starts[p]);
    return starts;
}

}  // namespace kavri
