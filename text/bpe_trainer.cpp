/*
 * Learns byte-pair merges over a flattened corpus, and builds that corpus from documents.
 * PairIndexTrainer takes the symbols and weights that BPECorpusBuilder produced. For every
 * adjacent pair it keeps a weighted count and the slots where the pair formed. On each round it
 * pops the best pair from a lazy heap, appends the pair to the vocabulary and the merge list, and
 * rewrites only that pair's slots while adjusting the counts of neighbouring pairs.
 * BPECorpusBuilder stores repeated documents once as weighted sequences, gives characters
 * vocabulary ids as they are first met, and can copy distinct texts into its own blocks so its
 * lookup keys stay valid.
 */
#include "text/bpe_trainer.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "core/checks.h"
#include "text/text_file.h"
#include "text/utf8.h"

namespace kavri {

namespace {

// Differs from kSequenceEnd and from every id the trainer writes, since merged ids are kept below
// kSequenceEnd, so a test such as symbol_[p] == a never matches an interior slot.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;  // a slot inside a token
constexpr std::uint32_t kSequenceEnd = BPETrainingCorpus::kSequenceEnd;

using PairId = std::uint64_t;
// Puts left in the high 32 bits and right in the low 32, so (3, 7) becomes 0x0000000300000007;
// callers recover the ids with >> 32 and a truncating cast.
inline PairId pair_id(std::uint32_t left, std::uint32_t right) {
    return (static_cast<std::uint64_t>(left) << 32) | right;
}

// count sums sequence weights over occurrences. positions may hold stale or repeated slots,
// because increments append without removing anything; apply_merge filters them.
struct PairEntry {
    std::size_t count = 0;
    std::vector<std::uint32_t> positions;  // first slots of the left token where the pair was formed
    std::uint32_t formed = 0;              // while building: how many positions will follow
};

// A heap snapshot whose count is the pair's count when it was pushed; it may differ from the
// current count in pairs_, which pop_best reconciles.
struct Candidate {
    std::size_t count;
    std::uint32_t left;
    std::uint32_t right;
};

// The constructor builds the slot arrays, pair index and heap, and run then performs every merge.
// The trainer holds a reference to the caller's vocabulary and appends each merged token to it.
class PairIndexTrainer {
public:
    PairIndexTrainer(BPETrainingCorpus&& corpus, std::size_t min_frequency, Vocabulary& vocabulary)
        : vocabulary_(vocabulary), min_frequency_(min_frequency) {
        // Runs before build, which reads ends_in_space_ for every base id to skip pairs whose
        // right symbol ends in whitespace.
        refresh_space_flags();
        build(std::move(corpus));
    }

    // Each round adds one vocabulary entry, so the loop ends at vocab_size or when no pair reaches
    // min_frequency. Progress counts only the merges made by this call, hence first.
    void run(std::size_t vocab_size, std::vector<BPETokenizer::MergeRule>& merges,
             const BPETokenizer::TrainProgress& progress) {
        const std::size_t first = merges.size();
        TrainProgressPacer pacer(progress, BPETokenizer::TrainPhase::Merging,
                                 vocab_size > vocabulary_.size() ? vocab_size - vocabulary_.size() : 0);
        while (vocabulary_.size() < vocab_size) {
            Candidate best{};
            if (!pop_best(best)) break;
            BPETokenizer::MergeRule rule;
            rule.left = vocabulary_.tokens()[best.left];
            rule.right = vocabulary_.tokens()[best.right];
            const std::size_t merged = vocabulary_.add_token(rule.left + rule.right);
            // The new id must stay below kSequenceEnd so it is never confused with the separator
            // or with kNone in symbol_.
            KAVRI_INVARIANT(merged < kSequenceEnd);
            rule.token_id = merged;
            merges.push_back(std::move(rule));
            // Gives the new id its whitespace flag before later rounds can look it up as a or as a
            // right neighbour.
            refresh_space_flags();
            apply_merge(best.left, best.right, static_cast<std::uint32_t>(merged));
            pacer.update(merges.size() - first);
        }
        pacer.finish(merges.size() - first);
    }

private:
    // Appends flags only for ids added since the last call. A flag records whether a token's last
    // byte is ASCII whitespace.
    void refresh_space_flags() {
        const std::vector<std::string>& tokens = vocabulary_.tokens();
        for (std::size_t id = ends_in_space_.size(); id < tokens.size(); ++id)
            ends_in_space_.push_back(is_ascii_space(static_cast<unsigned char>(tokens[id].back())) ? 1 : 0);
    }

    // Note [slot layout]
    std::uint32_t span(std::uint32_t slot) const {
        // 255 marks a span stored out of line; set_span writes the marker and the side-table entry
        // together.
        const std::uint8_t stored = span_[slot];
        return stored != kLongSpan ? stored : long_spans_.at(slot);
    }
    // Writes one slot only, so callers set both the first and the last slot of a token. A
    // side-table entry left behind by a later short span is ignored, because the byte no longer
    // reads 255.
    void set_span(std::uint32_t slot, std::uint32_t length) {
        if (length < kLongSpan) {
            span_[slot] = static_cast<std::uint8_t>(length);
        } else {
            span_[slot] = kLongSpan;
            long_spans_[slot] = length;
        }
    }
    // With heavy sequences starting at slots 10 and 40, slot 25 makes upper_bound return the entry
    // at 40, and stepping back gives the sequence at 10.
    std::size_t weight(std::uint32_t slot) const {
        const std::uint8_t stored = weight_[slot];
        if (stored != kHeavy) return stored;
        // The last heavy sequence starting at or before the slot.
        const auto after = std::upper_bound(heavy_.begin(), heavy_.end(), slot,
                                            [](std::uint32_t s, const HeavySequence& h) { return s < h.first_slot; });
        KAVRI_INVARIANT(after != heavy_.begin());
        return std::prev(after)->weight;
    }

    void build(BPETrainingCorpus&& corpus) {
        symbol_ = std::move(corpus.symbols);
        KAVRI_INVARIANT(!symbol_.empty() && symbol_.front() == kSequenceEnd && symbol_.back() == kSequenceEnd);
        span_.assign(symbol_.size(), 1);
        weight_.assign(symbol_.size(), 0);
        // Indexes corpus.weights and advances at each separator, so a slot belongs to the sequence
        // closed by the next kSequenceEnd after it.
        std::size_t sequence = 0;
        for (std::uint32_t p = 1; p < symbol_.size(); ++p) {
            if (symbol_[p] == kSequenceEnd) {
                ++sequence;
                continue;
            }
            const std::size_t w = corpus.weights[sequence];
            if (w < kHeavy) {
                weight_[p] = static_cast<std::uint8_t>(w);
            } else {
                weight_[p] = kHeavy;
                // Only the first slot of a heavy sequence is recorded, which keeps heavy_ in slot
                // order for the binary search in weight().
                if (symbol_[p - 1] == kSequenceEnd) heavy_.push_back({p, w});
            }
        }
        // Each sequence ends with exactly one separator, so the separators after slot 0 match the
        // weights one for one.
        KAVRI_INVARIANT(sequence == corpus.weights.size());
        // Frees the weights now, since every slot carries its own weight from here on.
        std::vector<std::size_t>().swap(corpus.weights);

        // Two passes, so that every pair's slot list is allocated once at its final size.
        const std::uint32_t last = static_cast<std::uint32_t>(symbol_.size() - 1);
        for (int pass = 0; pass < 2; ++pass) {
            for (std::uint32_t p = 1; p < last; ++p) {
                const std::uint32_t left = symbol_[p];
                const std::uint32_t right = symbol_[p + 1];
                // Pairs across a separator, and pairs whose right token ends in whitespace, are
                // never tracked.
                if (left == kSequenceEnd || right == kSequenceEnd || ends_in_space_[right]) continue;
                PairEntry& entry = pairs_[pair_id(left, right)];
                if (pass == 0) {
                    // Counts are weighted: a sequence that stands for 3 documents adds 3 at a
                    // single slot.
                    entry.count += weight(p);
                    ++entry.formed;
                } else {
                    if (entry.positions.empty()) entry.positions.reserve(entry.formed);
                    entry.positions.push_back(p);
                }
            }
        }
        // Pairs below min_frequency stay in pairs_ without a heap entry, so later increments can
        // still lift them over the threshold.
        for (const auto& item : pairs_) {
            if (item.second.count >= min_frequency_)
                heap_.push_back({item.second.count, static_cast<std::uint32_t>(item.first >> 32),
                                 static_cast<std::uint32_t>(item.first)});
        }
        // With this comparator, the front of the heap holds the highest count, and ties go to the
        // smaller left text, then the smaller right text.
        std::make_heap(heap_.begin(), heap_.end(), lower_priority());
    }

    // Heap order: a lies below b when b has the larger count, or the same count and the
    // bytewise smaller left text, then right text (std::string::compare is bytewise).
    struct LowerPriority {
        const Vocabulary* vocabulary;
        bool operator()(const Candidate& a, const Candidate& b) const {
            if (a.count != b.count) return a.count < b.count;
            const std::vector<std::string>& tokens = vocabulary->tokens();
            // The comparison is reversed, so a bytewise larger text means lower priority. Equal
            // ids give false, which keeps the ordering strict.
            if (a.left != b.left) return tokens[a.left].compare(tokens[b.left]) > 0;
            if (a.right != b.right) return tokens[a.right].compare(tokens[b.right]) > 0;
            return false;
        }
    };
    LowerPriority lower_priority() const { return LowerPriority{&vocabulary_}; }

    // Absent pairs count zero, because decrement erases an entry once it reaches zero.
    std::size_t current_count(std::uint32_t left, std::uint32_t right) const {
        const auto found = pairs_.find(pair_id(left, right));
        return found == pairs_.end() ? 0 : found->second.count;
    }

    // Every qualifying pair has a heap entry whose count is at least its current count;
    // so an entry whose count is current is the true best.
    bool pop_best(Candidate& best) {
        while (!heap_.empty()) {
            std::pop_heap(heap_.begin(), heap_.end(), lower_priority());
            const Candidate top = heap_.back();
            heap_.pop_back();
            const std::size_t count = current_count(top.left, top.right);
            if (count == top.count) {
                best = top;
                return true;
            }
            // A stale entry whose count is smaller but still qualifying is pushed back at its
            // current count. For example, an entry of 10 whose pair now counts 7, with
            // min_frequency 5, returns as 7. A count below min_frequency is dropped.
            if (count < top.count && count >= min_frequency_) {
                heap_.push_back({count, top.left, top.right});
                std::push_heap(heap_.begin(), heap_.end(), lower_priority());
            }
            // count > top.count: a newer entry with the larger count is in the heap.
        }
        return false;
    }

    // position is the first slot of the new pair's left token; no duplicate check is made. grown_
    // collects the pair so that it gets one fresh heap entry after the rewrite.
    void increment(std::uint32_t left, std::uint32_t right, std::size_t weight, std::uint32_t position) {
        const PairId id = pair_id(left, right);
        PairEntry& entry = pairs_[id];
        entry.count += weight;
        entry.positions.push_back(position);
        grown_.push_back(id);
    }

    // The pair must be tracked with at least weight. Erasing at zero keeps dead pairs out of
    // pairs_.
    void decrement(std::uint32_t left, std::uint32_t right, std::size_t weight) {
        const auto found = pairs_.find(pair_id(left, right));
        KAVRI_INVARIANT(found != pairs_.end() && found->second.count >= weight);
        found->second.count -= weight;
        if (found->second.count == 0) pairs_.erase(found);
    }

    // Detaches the pair's position list, then sorts and deduplicates it, so each occurrence is
    // visited once, left to right, as the greedy rewrite requires.
    void apply_merge(std::uint32_t a, std::uint32_t b, std::uint32_t merged) {
        const auto found = pairs_.find(pair_id(a, b));
        KAVRI_INVARIANT(found != pairs_.end());
        std::vector<std::uint32_t> positions = std::move(found->second.positions);
        // Set explicitly, because a moved-from vector is only guaranteed to be valid, not empty.
        found->second.positions = std::vector<std::uint32_t>();
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());

        grown_.clear();
        // For a a a with the pair (a, a) at slots 1 and 2, slot 1 merges and sets slot 2 to kNone,
        // so slot 2 is skipped and the result is aa a.
        for (const std::uint32_t p : positions) {
            if (symbol_[p] != a) continue;  // dead, or changed since the pair was formed
            const std::uint32_t left_span = span(p);
            const std::uint32_t q = p + left_span;
            if (symbol_[q] != b) continue;
            const std::uint32_t right_span = span(q);
            const std::size_t w = weight(p);
            const std::uint32_t left = p - span(p - 1);  // a kSequenceEnd slot when p starts its sequence
            const std::uint32_t right = q + right_span;
            // merged never ends in whitespace, because a pair whose right token does is never
            // tracked and so never merged; the new left pair is therefore always counted. The old
            // pair with a was tracked only when a does not end in whitespace.
            if (symbol_[left] != kSequenceEnd) {
                if (!ends_in_space_[a]) decrement(symbol_[left], a, w);
                increment(symbol_[left], merged, w, left);
            }
            // The right neighbour's old pair with b and its new pair with merged are both tracked
            // only when the neighbour does not end in whitespace. The new pair forms at p,
            // merged's first slot.
            if (symbol_[right] != kSequenceEnd && !ends_in_space_[symbol_[right]]) {
                decrement(b, symbol_[right], w);
                increment(merged, symbol_[right], w, p);
            }
            // The combined span goes to the first slot p and the last slot right - 1. For example,
            // spans 2 and 3 with p = 10 and q = 12 give span 5 at slots 10 and 14.
            decrement(a, b, w);
            symbol_[p] = merged;
            symbol_[q] = kNone;
            set_span(p, left_span + right_span);
            set_span(right - 1, left_span + right_span);
        }
        // The greedy rewrite leaves no occurrence of the merged pair behind.
        KAVRI_INVARIANT(pairs_.find(pair_id(a, b)) == pairs_.end());

        // One entry per grown pair, at its final count. Older, lower entries for the same pair are
        // dropped when popped, because the current count exceeds them.
        std::sort(grown_.begin(), grown_.end());
        grown_.erase(std::unique(grown_.begin(), grown_.end()), grown_.end());
        for (const PairId id : grown_) {
            const std::size_t count = current_count(static_cast<std::uint32_t>(id >> 32), static_cast<std::uint32_t>(id));
            if (count >= min_frequency_) {
                heap_.push_back({count, static_cast<std::uint32_t>(id >> 32), static_cast<std::uint32_t>(id)});
                std::push_heap(heap_.begin(), heap_.end(), lower_priority());
            }
        }
    }

    struct HeavySequence {
        std::uint32_t first_slot;
        std::size_t weight;
    };
    // 255 in span_ or weight_ means the value is looked up elsewhere, so stored values run from 0
    // to 254.
    static constexpr std::uint8_t kLongSpan = 0xFF;
    static constexpr std::uint8_t kHeavy = 0xFF;

    Vocabulary& vocabulary_;
    const std::size_t min_frequency_;
    std::vector<char> ends_in_space_;  // per vocabulary id
    // A token id at a token's first slot, kNone inside a token, and kSequenceEnd between
    // sequences.
    std::vector<std::uint32_t> symbol_;
    std::vector<std::uint8_t> span_;
    std::unordered_map<std::uint32_t, std::uint32_t> long_spans_;
    std::vector<std::uint8_t> weight_;
    std::vector<HeavySequence> heavy_;  // in slot order
    // Only pairs with a nonzero count whose right token does not end in whitespace.
    std::unordered_map<PairId, PairEntry> pairs_;
    // A max-heap under LowerPriority that may hold stale and repeated entries.
    std::vector<Candidate> heap_;
    // Scratch for apply_merge: ids of pairs whose count rose during the current merge.
    std::vector<PairId> grown_;
};

}  // namespace

// Checks the limits first, so that slot and id arithmetic in the trainer fits in 32 bits; the
// corpus is consumed.
void learn_bpe_merges(BPETrainingCorpus&& corpus, std::size_t vocab_size, std::size_t min_frequency,
                      Vocabulary& vocabulary, std::vector<BPETokenizer::MergeRule>& merges,
                      const BPETokenizer::TrainProgress& progress) {
    KAVRI_INVARIANT(corpus.symbols.size() <= kMaxTrainingSymbols && vocabulary.size() <= kMaxTrainingSymbols);
    PairIndexTrainer trainer(std::move(corpus), min_frequency, vocabulary);
    trainer.run(vocab_size, merges, progress);
}

// ---------------------------------------------------------------------------------------

namespace {
constexpr std::uint32_t kNoSequence = 0xFFFFFFFFu;  // a document that forms no pair
constexpr std::uint32_t kNoId = 0xFFFFFFFFu;        // a character not met yet
// Documents over a quarter of a block get their own allocation, so a block is abandoned only with
// less than 256 KiB left.
constexpr std::size_t kTextBlock = std::size_t{1} << 20;

}  // namespace

BPECorpusBuilder::BPECorpusBuilder(Vocabulary& vocabulary, bool own_texts)
    : vocabulary_(vocabulary), own_texts_(own_texts) {
    // kNoId marks ASCII characters that have no vocabulary id yet.
    for (std::uint32_t& id : ascii_ids_) id = kNoId;
}

BPECorpusBuilder::~BPECorpusBuilder() = default;

void BPECorpusBuilder::reserve(std::size_t characters) {
    // The extra slot is for the leading separator. Requests at or above the limit are skipped,
    // since add would throw before filling them.
    if (characters < kMaxTrainingSymbols) corpus_.symbols.reserve(characters + 1);
}

// Copies the bytes into an arena so the seen_ key outlives the caller's buffer. Blocks are only
// ever added, never moved, so earlier views stay valid.
std::string_view BPECorpusBuilder::keep(std::string_view document) {
    if (!own_texts_ || document.empty()) return document;
    char* target;
    if (document.size() > kTextBlock / 4) {
        blocks_.emplace_back(new char[document.size()]);
        target = blocks_.back().get();
    } else {
        // When the document does not fit, the rest of the current block is abandoned.
        if (block_left_ < document.size()) {
            blocks_.emplace_back(new char[kTextBlock]);
            block_next_ = blocks_.back().get();
            block_left_ = kTextBlock;
        }
        target = block_next_;
        block_next_ += document.size();
        block_left_ -= document.size();
    }
    std::memcpy(target, document.data(), document.size());
    return std::string_view(target, document.size());
}

// The lookup comes before validation. A repeat of an accepted document only raises its weight, and
// a repeat of a document with no sequence changes nothing. An invalid document is not recorded, so
// it is validated again each time it is added.
bool BPECorpusBuilder::add(std::string_view document) {
    const auto found = seen_.find(document);
    if (found != seen_.end()) {
        if (found->second != kNoSequence) ++corpus_.weights[found->second];
        return true;
    }
    if (!utf8_valid(document)) return false;
    std::vector<std::uint32_t>& symbols = corpus_.symbols;
    // Uses the byte count, which is at least the character count, plus one for the separator.
    if (symbols.size() + document.size() + 1 > kMaxTrainingSymbols)
        throw std::length_error("BPETokenizer::train: corpus too large");
    const std::size_t begin = symbols.size();
    for (std::size_t i = 0; i < document.size();) {
        const unsigned char lead = static_cast<unsigned char>(document[i]);
        const std::size_t length = utf8_char_length(document, i);
        std::uint32_t id;
        // ASCII ids come from a 128-entry table, and other characters from a map keyed by their
        // UTF-8 bytes. Each new character enters the vocabulary once, in reading order.
        if (lead < 0x80) {
            if (ascii_ids_[lead] == kNoId)
                ascii_ids_[lead] = static_cast<std::uint32_t>(vocabulary_.add_token(std::string(1, document[i])));
            id = ascii_ids_[lead];
        } else {
            std::string character(document.substr(i, length));
            const auto known = multibyte_ids_.find(character);
            if (known != multibyte_ids_.end()) {
                id = known->second;
            } else {
                id = static_cast<std::uint32_t>(vocabulary_.add_token(character));
                multibyte_ids_.emplace(std::move(character), id);
            }
        }
        symbols.push_back(id);
        i += length;
    }
    std::uint32_t sequence = kNoSequence;
    // The document x adds x to the vocabulary but produces no sequence, since one character forms
    // no pair.
    if (symbols.size() - begin >= 2) {
        sequence = static_cast<std::uint32_t>(corpus_.weights.size());
        symbols.push_back(BPETrainingCorpus::kSequenceEnd);
        corpus_.weights.push_back(1);
    } else {
        symbols.resize(begin);  // forms no pair
    }
    // Recorded only once the document is accepted; when own_texts_ is set, the key views the kept
    // copy.
    seen_.emplace(keep(document), sequence);
    return true;
}

// Clears the map before the blocks, because the map's keys view the blocks' bytes.
BPETrainingCorpus BPECorpusBuilder::finish() {
    std::unordered_map<std::string_view, std::uint32_t>().swap(seen_);
    std::vector<std::unique_ptr<char[]>>().swap(blocks_);
    block_left_ = 0;
    return std::move(corpus_);
}

}  // namespace kavri
