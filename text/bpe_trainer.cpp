#include "text/bpe_trainer.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "core/checks.h"
#include "text/text_file.h"

namespace kavri {

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;  // no neighbour / dead position

using PairId = std::uint64_t;
inline PairId pair_id(std::uint32_t left, std::uint32_t right) {
    return (static_cast<std::uint64_t>(left) << 32) | right;
}

struct PairEntry {
    std::size_t count = 0;
    std::vector<std::uint32_t> positions;  // left positions where the pair was formed
};

struct Candidate {
    std::size_t count;
    std::uint32_t left;
    std::uint32_t right;
};

class PairIndexTrainer {
public:
    PairIndexTrainer(const BPETrainingCorpus& corpus, std::size_t min_frequency, Vocabulary& vocabulary)
        : vocabulary_(vocabulary), min_frequency_(min_frequency) {
        refresh_space_flags();
        build(corpus);
    }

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
            KAVRI_INVARIANT(merged < kNone);
            rule.token_id = merged;
            merges.push_back(std::move(rule));
            refresh_space_flags();
            apply_merge(best.left, best.right, static_cast<std::uint32_t>(merged));
            pacer.update(merges.size() - first);
        }
        pacer.finish(merges.size() - first);
    }

private:
    void refresh_space_flags() {
        const std::vector<std::string>& tokens = vocabulary_.tokens();
        for (std::size_t id = ends_in_space_.size(); id < tokens.size(); ++id)
            ends_in_space_.push_back(is_ascii_space(static_cast<unsigned char>(tokens[id].back())) ? 1 : 0);
    }

    void build(const BPETrainingCorpus& corpus) {
        std::size_t begin = 0;
        for (std::size_t s = 0; s < corpus.sequence_ends.size(); ++s) {
            const std::size_t end = corpus.sequence_ends[s];
            if (end - begin >= 2) {  // a single symbol forms no pair and never changes
                const std::uint32_t first = static_cast<std::uint32_t>(symbol_.size());
                for (std::size_t i = begin; i < end; ++i) {
                    const std::uint32_t position = static_cast<std::uint32_t>(symbol_.size());
                    symbol_.push_back(corpus.symbols[i]);
                    prev_.push_back(i == begin ? kNone : position - 1);
                    next_.push_back(i + 1 == end ? kNone : position + 1);
                    weight_.push_back(corpus.weights[s]);
                }
                for (std::uint32_t p = first; next_[p] != kNone; ++p) {
                    const std::uint32_t right = symbol_[p + 1];
                    if (ends_in_space_[right]) continue;
                    PairEntry& entry = pairs_[pair_id(symbol_[p], right)];
                    entry.count += weight_[p];
                    entry.positions.push_back(p);
                }
            }
            begin = end;
        }
        for (const auto& item : pairs_) {
            if (item.second.count >= min_frequency_)
                heap_.push_back({item.second.count, static_cast<std::uint32_t>(item.first >> 32),
                                 static_cast<std::uint32_t>(item.first)});
        }
        std::make_heap(heap_.begin(), heap_.end(), lower_priority());
    }

    // Heap order: a lies below b when b has the larger count, or the same count and the
    // bytewise smaller left text, then right text (std::string::compare is bytewise).
    struct LowerPriority {
        const Vocabulary* vocabulary;
        bool operator()(const Candidate& a, const Candidate& b) const {
            if (a.count != b.count) return a.count < b.count;
            const std::vector<std::string>& tokens = vocabulary->tokens();
            if (a.left != b.left) return tokens[a.left].compare(tokens[b.left]) > 0;
            if (a.right != b.right) return tokens[a.right].compare(tokens[b.right]) > 0;
            return false;
        }
    };
    LowerPriority lower_priority() const { return LowerPriority{&vocabulary_}; }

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
            if (count < top.count && count >= min_frequency_) {
                heap_.push_back({count, top.left, top.right});
                std::push_heap(heap_.begin(), heap_.end(), lower_priority());
            }
            // count > top.count: a newer entry with the larger count is in the heap.
        }
        return false;
    }

    void increment(std::uint32_t left, std::uint32_t right, std::size_t weight, std::uint32_t position) {
        const PairId id = pair_id(left, right);
        PairEntry& entry = pairs_[id];
        entry.count += weight;
        entry.positions.push_back(position);
        grown_.push_back(id);
    }

    void decrement(std::uint32_t left, std::uint32_t right, std::size_t weight) {
        const auto found = pairs_.find(pair_id(left, right));
        KAVRI_INVARIANT(found != pairs_.end() && found->second.count >= weight);
        found->second.count -= weight;
        if (found->second.count == 0) pairs_.erase(found);
    }

    void apply_merge(std::uint32_t a, std::uint32_t b, std::uint32_t merged) {
        const auto found = pairs_.find(pair_id(a, b));
        KAVRI_INVARIANT(found != pairs_.end());
        std::vector<std::uint32_t> positions = std::move(found->second.positions);
        found->second.positions.clear();
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());

        grown_.clear();
        for (const std::uint32_t p : positions) {
            if (symbol_[p] != a) continue;  // dead, or changed since the pair was formed
            const std::uint32_t q = next_[p];
            if (q == kNone || symbol_[q] != b) continue;
            const std::size_t weight = weight_[p];
            const std::uint32_t left = prev_[p];
            const std::uint32_t right = next_[q];
            if (left != kNone) {
                if (!ends_in_space_[a]) decrement(symbol_[left], a, weight);
                increment(symbol_[left], merged, weight, left);
            }
            if (right != kNone && !ends_in_space_[symbol_[right]]) {
                decrement(b, symbol_[right], weight);
                increment(merged, symbol_[right], weight, p);
            }
            decrement(a, b, weight);
            symbol_[p] = merged;
            next_[p] = right;
            if (right != kNone) prev_[right] = p;
            symbol_[q] = kNone;
        }
        // The greedy rewrite leaves no occurrence of the merged pair behind.
        KAVRI_INVARIANT(pairs_.find(pair_id(a, b)) == pairs_.end());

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

    Vocabulary& vocabulary_;
    const std::size_t min_frequency_;
    std::vector<char> ends_in_space_;  // per vocabulary id
    std::vector<std::uint32_t> symbol_;
    std::vector<std::uint32_t> prev_;
    std::vector<std::uint32_t> next_;
    std::vector<std::size_t> weight_;
    std::unordered_map<PairId, PairEntry> pairs_;
    std::vector<Candidate> heap_;
    std::vector<PairId> grown_;
};

}  // namespace

void learn_bpe_merges(const BPETrainingCorpus& corpus, std::size_t vocab_size, std::size_t min_frequency,
                      Vocabulary& vocabulary, std::vector<BPETokenizer::MergeRule>& merges,
                      const BPETokenizer::TrainProgress& progress) {
    KAVRI_INVARIANT(corpus.symbols.size() <= kMaxTrainingSymbols && vocabulary.size() <= kMaxTrainingSymbols);
    KAVRI_INVARIANT(corpus.sequence_ends.size() == corpus.weights.size());
    PairIndexTrainer trainer(corpus, min_frequency, vocabulary);
    trainer.run(vocab_size, merges, progress);
}

}  // namespace kavri
