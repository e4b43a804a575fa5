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

// No pair packs to this: symbols are below kInert.
constexpr std::uint64_t kEmptyKey = ~std::uint64_t{0};

inline std::size_t slot_of(std::uint64_t key, int shift) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift);
}

inline std::uint64_t pair_id(std::uint32_t left, std::uint32_t right) {
    return (static_cast<std::uint64_t>(left) << 32) | right;
}

// Characters are 1 to 4 bytes and their length follows from the lead byte, so the bytes
// packed into one word identify the character.
inline std::uint32_t pack(const char* text, std::size_t begin, std::size_t end) {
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
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> ranks;  // ascending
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
        ranks[pair_id(rule_left_[rank], rule_right_[rank])].push_back(static_cast<std::uint32_t>(rank));
    }
    // Flattened into an open-addressing table at most half full.
    std::size_t capacity = 16;
    int bits = 4;
    while (capacity < 2 * ranks.size()) {
        capacity *= 2;
        ++bits;
    }
    pair_slots_.assign(capacity, PairSlot{kEmptyKey, 0, 0});
    pair_mask_ = capacity - 1;
    pair_shift_ = 64 - bits;
    for (const auto& item : ranks) {
        std::size_t slot = slot_of(item.first, pair_shift_);
        while (pair_slots_[slot].key != kEmptyKey) slot = (slot + 1) & pair_mask_;
        pair_slots_[slot] = PairSlot{item.first, static_cast<std::uint32_t>(rank_arena_.size()),
                                     static_cast<std::uint32_t>(item.second.size())};
        rank_arena_.insert(rank_arena_.end(), item.second.begin(), item.second.end());
    }
    // A character of the input is the same symbol as an interned text of one character.
    for (const auto& item : texts_) {
        const std::string& text = item.first;
        if (!BPETokenizer::valid_utf8(text) || BPETokenizer::split_utf8(text).size() != 1) continue;
        if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 0x80)
            ascii_symbols_[static_cast<unsigned char>(text[0])] = item.second;
        else
            multibyte_symbols_.emplace(pack(text.data(), 0, text.size()), item.second);
    }
}

std::uint32_t MergeIndex::intern(const std::string& text) {
    const auto inserted = texts_.emplace(text, static_cast<std::uint32_t>(texts_.size()));
    if (inserted.second) text_list_.push_back(text);
    return inserted.first->second;
}

const MergeIndex::PairSlot* MergeIndex::find_pair(std::uint64_t key) const {
    for (std::size_t slot = slot_of(key, pair_shift_);; slot = (slot + 1) & pair_mask_) {
        const PairSlot& entry = pair_slots_[slot];
        if (entry.key == key) return &entry;
        if (entry.key == kEmptyKey) return nullptr;
    }
}

std::uint32_t MergeIndex::char_symbol(const char* text, std::size_t begin, std::size_t end) const {
    const unsigned char lead = static_cast<unsigned char>(text[begin]);
    if (lead < 0x80) return ascii_symbols_[lead];
    const auto found = multibyte_symbols_.find(pack(text, begin, end));
    return found == multibyte_symbols_.end() ? kInert : found->second;
}

std::vector<std::size_t> MergeIndex::apply(const std::string& text, const std::vector<std::size_t>& char_starts) const {
    std::vector<std::size_t> starts;
    Scratch scratch;
    apply(text.data(), text.size(), char_starts.data(), char_starts.size(), starts, nullptr, scratch);
    return starts;
}

struct MergeIndex::Scratch::Impl {
    struct Pending {
        std::uint64_t key;
        std::int64_t scheduled;  // the rank this pair waits for, if above `current`
        std::uint32_t head;      // its recorded positions: a list through `records`
        std::uint32_t tail;
    };
    std::vector<std::uint32_t> symbol, prev, next, positions, heap;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> records;  // (position, next record)
    std::vector<Pending> table;
    std::vector<std::uint32_t> stamps;  // a slot is in use when its stamp is the call's
    std::uint32_t stamp = 0;
    int shift = 64;
    std::size_t mask = 0;

    // Empties the pending table for a text of n characters (fewer than 2n pairs are ever
    // formed: n - 1 at the start and at most two per merge, of which there are below n).
    void reset(std::size_t n) {
        std::size_t capacity = 64;
        int bits = 6;
        while (capacity < 4 * n) {
            capacity *= 2;
            ++bits;
        }
        if (table.size() < capacity) {
            table.assign(capacity, Pending{});
            stamps.assign(capacity, 0);
            stamp = 0;
        }
        mask = table.size() - 1;
        shift = 64;
        for (std::size_t c = table.size(); c > 1; c >>= 1) --shift;
        if (++stamp == 0) {  // wrapped: every old stamp could look current
            std::fill(stamps.begin(), stamps.end(), 0);
            stamp = 1;
        }
        records.clear();
    }

    Pending* find(std::uint64_t key) {
        for (std::size_t slot = slot_of(key, shift);; slot = (slot + 1) & mask) {
            if (stamps[slot] != stamp) return nullptr;
            if (table[slot].key == key) return &table[slot];
        }
    }

    Pending& find_or_add(std::uint64_t key) {
        for (std::size_t slot = slot_of(key, shift);; slot = (slot + 1) & mask) {
            if (stamps[slot] != stamp) {
                stamps[slot] = stamp;
                table[slot] = Pending{key, -1, kNone, kNone};
                return table[slot];
            }
            if (table[slot].key == key) return table[slot];
        }
    }
};

MergeIndex::Scratch::Scratch() : impl_(std::make_unique<Impl>()) {}
MergeIndex::Scratch::~Scratch() = default;

void MergeIndex::apply(const char* text, std::size_t size, const std::size_t* char_starts, std::size_t n,
                       std::vector<std::size_t>& starts, std::vector<std::uint32_t>* symbols,
                       Scratch& working) const {
    starts.clear();
    if (symbols != nullptr) symbols->clear();
    if (n < 2 || rank_arena_.empty()) {
        starts.assign(char_starts, char_starts + n);
        if (symbols != nullptr) {
            for (std::size_t i = 0; i < n; ++i)
                symbols->push_back(char_symbol(text, char_starts[i], i + 1 < n ? char_starts[i + 1] : size));
        }
        return;
    }
    KAVRI_INVARIANT(n < kInert / 2);

    Scratch::Impl& scratch = *working.impl_;
    scratch.reset(n);
    std::vector<std::uint32_t>& symbol = scratch.symbol;
    std::vector<std::uint32_t>& prev = scratch.prev;
    std::vector<std::uint32_t>& next = scratch.next;
    symbol.resize(n);
    prev.resize(n);
    next.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        symbol[i] = char_symbol(text, char_starts[i], i + 1 < n ? char_starts[i + 1] : size);
        prev[i] = i == 0 ? kNone : static_cast<std::uint32_t>(i - 1);
        next[i] = i + 1 == n ? kNone : static_cast<std::uint32_t>(i + 1);
    }

    // A min-heap of ranks.
    std::vector<std::uint32_t>& queue = scratch.heap;
    queue.clear();
    const auto later_first = [](std::uint32_t a, std::uint32_t b) { return a > b; };
    std::int64_t current = -1;

    // Records the pair formed at position p and schedules its next rule, if any.
    auto schedule = [&](std::uint32_t p) {
        const std::uint32_t left = symbol[p];
        const std::uint32_t right = symbol[next[p]];
        if (left == kInert || right == kInert) return;
        const std::uint64_t id = pair_id(left, right);
        const PairSlot* rules = find_pair(id);
        if (rules == nullptr) return;
        const std::uint32_t* ranks = rank_arena_.data() + rules->first;
        const std::uint32_t* later = std::upper_bound(ranks, ranks + rules->count, current,
                                                      [](std::int64_t value, std::uint32_t rank) { return value < rank; });
        if (later == ranks + rules->count) return;
        Scratch::Impl::Pending& entry = scratch.find_or_add(id);
        const std::uint32_t record = static_cast<std::uint32_t>(scratch.records.size());
        scratch.records.emplace_back(p, kNone);
        if (entry.tail == kNone) {
            entry.head = record;
        } else {
            scratch.records[entry.tail].second = record;
        }
        entry.tail = record;
        // A pending rank above `current` is still the smallest one above it.
        if (entry.scheduled <= current) {
            entry.scheduled = *later;
            queue.push_back(*later);
            std::push_heap(queue.begin(), queue.end(), later_first);
        }
    };

    for (std::uint32_t p = 0; p + 1 < n; ++p) schedule(p);

    std::size_t alive = n;
    std::vector<std::uint32_t>& positions = scratch.positions;
    while (!queue.empty() && alive > 1) {
        std::pop_heap(queue.begin(), queue.end(), later_first);
        const std::uint32_t rank = queue.back();
        queue.pop_back();
        if (static_cast<std::int64_t>(rank) <= current) continue;
        current = rank;
        const std::uint32_t a = rule_left_[rank];
        const std::uint32_t b = rule_right_[rank];
        const std::uint32_t merged = rule_merged_[rank];
        Scratch::Impl::Pending* found = scratch.find(pair_id(a, b));
        if (found == nullptr) continue;
        positions.clear();
        for (std::uint32_t r = found->head; r != kNone; r = scratch.records[r].second)
            positions.push_back(scratch.records[r].first);
        found->head = kNone;
        found->tail = kNone;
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
    }

    starts.reserve(alive);
    for (std::uint32_t p = 0; p != kNone; p = next[p]) {
        starts.push_back(char_starts[p]);
        if (symbols != nullptr) symbols->push_back(symbol[p] == kInert ? kNoSymbol : symbol[p]);
    }
}

}  // namespace kavri
