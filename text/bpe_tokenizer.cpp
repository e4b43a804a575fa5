/*
 * Trains, applies and reverses byte-pair encoding over UTF-8 characters. Both training entry
 * points hand learn a function that feeds documents to a BPECorpusBuilder. learn resets the
 * tokenizer, adds the byte tokens when asked and runs that function. It then learns the merges,
 * and only then rebuilds the merge index and marks the tokenizer trained. encode and apply_merges
 * split a text into character starts, run the shared merge index and cut the merged symbols out of
 * the text, while decode maps ids back to token text.
 */
#include "text/bpe_tokenizer.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "text/bpe_trainer.h"
#include "text/corpus_reader.h"
#include "text/merge_index.h"
#include "text/utf8.h"

namespace kavri {

namespace {

// Every path throws: ContinuationByte, like any value outside the listed cases, falls through to
// the last throw.
[[noreturn]] void throw_utf8_fault(Utf8Fault fault) {
    switch (fault) {
        case Utf8Fault::LeadingByte:
            throw std::runtime_error("BPETokenizer: invalid UTF-8 leading byte");
        case Utf8Fault::Truncated:
            throw std::runtime_error("BPETokenizer: truncated UTF-8 sequence");
        case Utf8Fault::ContinuationByte:
            break;
    }
    throw std::runtime_error("BPETokenizer: invalid UTF-8 continuation byte");
}

// utf8_char_length, throwing the split messages for a malformed character.
std::size_t checked_char_length(const std::string& text, std::size_t i) {
    Utf8Fault fault;
    const std::size_t length = utf8_char_length(text, i, fault);
    // A length of 0 marks a malformed character, with fault saying which kind.
    if (length == 0) throw_utf8_fault(fault);
    return length;
}

// Start offsets of the characters of a text known to be valid.
std::vector<std::size_t> char_starts_of(const std::string& text) {
    std::vector<std::size_t> starts;
    // Each character takes at least one byte, so text.size() bounds the count.
    starts.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); i += checked_char_length(text, i)) starts.push_back(i);
    return starts;
}

}  // namespace

// Mixes the two string hashes with shifted copies of h1, so the result depends on which string is
// left, unlike a plain h1 ^ h2.
std::size_t BPETokenizer::PairKeyHash::operator()(const PairKey& key) const {
    const std::uint64_t h1 = std::hash<std::string>{}(key.left);
    const std::uint64_t h2 = std::hash<std::string>{}(key.right);
    return static_cast<std::size_t>(h1 ^ (h2 + 0x9e3779b97f4a7c15ULL + (h1 << 6) + (h1 >> 2)));
}

// Even an untrained tokenizer holds a merge index built from no rules, so merge_index() has
// something to return before training.
BPETokenizer::BPETokenizer() { rebuild_merge_index(); }

BPETokenizer::BPETokenizer(const Config& config) : config_(config) {
    // The default vocabulary already holds the special tokens, so vocab_size cannot be below their
    // count.
    if (config_.vocab_size < vocabulary_.size())
        throw std::invalid_argument("BPETokenizer: vocab_size is smaller than special token count");
    if (config_.min_frequency == 0) throw std::invalid_argument("BPETokenizer: min_frequency must be greater than zero");
    rebuild_merge_index();
}

// Must follow every change to merges_; the index is shared by copies and never modified, so a new
// one replaces it.
void BPETokenizer::rebuild_merge_index() { merge_index_ = std::make_shared<const MergeIndex>(merges_); }

std::vector<std::string> BPETokenizer::split_utf8(const std::string& text) {
    std::vector<std::string> chars;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = checked_char_length(text, i);
        chars.emplace_back(text, i, length);
        i += length;
    }
    return chars;
}

bool BPETokenizer::valid_utf8(const std::string& text) { return utf8_valid(text); }

// For example, [a, b, a, b] counts (a, b) twice and (b, a) once.
BPETokenizer::PairCounts BPETokenizer::count_pairs(const std::vector<std::vector<std::string>>& sequences) {
    PairCounts counts;
    for (const std::vector<std::string>& sequence : sequences) {
        for (std::size_t i = 1; i < sequence.size(); ++i) ++counts[PairKey{sequence[i - 1], sequence[i]}];
    }
    return counts;
}

void BPETokenizer::merge_pair(std::vector<std::vector<std::string>>& sequences, const PairKey& pair,
                              const std::string& merged) {
    for (std::vector<std::string>& sequence : sequences) {
        std::vector<std::string> rewritten;
        rewritten.reserve(sequence.size());
        std::size_t i = 0;
        while (i < sequence.size()) {
            // Matching resumes after the pair, so occurrences don't overlap: [a, a, a] with pair
            // (a, a) becomes [aa, a].
            if (i + 1 < sequence.size() && sequence[i] == pair.left && sequence[i + 1] == pair.right) {
                rewritten.push_back(merged);
                i += 2;
            } else {
                // Moving out is fine because the whole sequence is replaced by rewritten below.
                rewritten.push_back(std::move(sequence[i]));
                i += 1;
            }
        }
        sequence = std::move(rewritten);
    }
}

// The whole corpus string is one document.
void BPETokenizer::train(const std::string& corpus) { train(std::vector<std::string>{corpus}); }

void BPETokenizer::train(const std::vector<std::string>& documents) { train(documents, TrainProgress()); }

void BPETokenizer::train(const std::vector<std::string>& documents, const TrainProgress& progress) {
    if (documents.empty()) throw std::invalid_argument("BPETokenizer::train: documents cannot be empty");
    learn(
        [&]() {
            BPECorpusBuilder builder(vocabulary_, false);
            std::size_t characters = 0;
            // One extra per document for its sequence end, the same allowance train_files makes
            // per line.
            for (const std::string& document : documents) characters += document.size() + 1;
            builder.reserve(characters);
            TrainProgressPacer pacer(progress, TrainPhase::Counting, documents.size());
            for (std::size_t d = 0; d < documents.size(); ++d) {
                // Calls the pacer once per 1024 documents (d a multiple of 1024) rather than for
                // each.
                if ((d & 1023) == 0) pacer.update(d);
                // add returns false for a document that is not valid UTF-8.
                if (!builder.add(documents[d]))
                    throw std::runtime_error("BPETokenizer::train: document contains invalid UTF-8");
            }
            pacer.finish(documents.size());
            return builder.finish();
        },
        progress);
}

void BPETokenizer::train_files(const std::vector<std::string>& paths, const TrainProgress& progress) {
    learn(
        [&]() {
            CorpusReader reader(paths);
            // Progress for this phase is measured in bytes against the files' total size.
            const std::uint64_t total = corpus_file_bytes(paths);
            // The text has at most as many characters as bytes; every line adds one
            // sequence end, about one in sixteen on real text (and reserve only sets room aside).
            BPECorpusBuilder builder(vocabulary_, true);
            // For example, 1,600,000 bytes reserve 1,700,001 symbols, capped at
            // kMaxTrainingSymbols.
            builder.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total + total / 16 + 1, kMaxTrainingSymbols)));
            TrainProgressPacer pacer(progress, TrainPhase::Counting, static_cast<std::size_t>(total));
            std::string text;
            std::vector<std::size_t> breaks;
            std::uint64_t done = 0;
            // Asks for blocks of 4 << 20 bytes; breaks holds the block's extra document ends,
            // which BlockDocuments combines with its LFs.
            while (reader.next(std::size_t{4} << 20, text, breaks)) {
                BlockDocuments documents(text, breaks);
                std::size_t begin, end;
                while (documents.next(begin, end)) {
                    if (!builder.add(std::string_view(text.data() + begin, end - begin)))
                        throw std::runtime_error("BPETokenizer::train: document contains invalid UTF-8");
                }
                done += text.size();
                // Normalisation can make the text's length differ from the file bytes, so done is
                // clamped to stay within total.
                pacer.update(static_cast<std::size_t>(std::min(done, total)));
            }
            pacer.finish(static_cast<std::size_t>(total));
            return builder.finish();
        },
        progress);
}

void BPETokenizer::learn(const std::function<BPETrainingCorpus()>& count, const TrainProgress& progress) {
    // The reset comes first, so any exception below leaves an untrained tokenizer with no rules.
    vocabulary_ = Vocabulary();
    merges_.clear();
    trained_ = false;
    rebuild_merge_index();
    try {
        if (config_.byte_fallback) {
            // Added before count() runs, so the bytes take the ids right after the special tokens
            // and the corpus's base characters follow them.
            for (int byte = 0; byte < 256; ++byte) vocabulary_.add_token(std::string(1, static_cast<char>(byte)));
        }
        // Base characters in order of first appearance; identical documents become one
        // weighted sequence (see BPETrainingCorpus).
        BPETrainingCorpus corpus = count();
        if (config_.vocab_size < vocabulary_.size())
            throw std::runtime_error("BPETokenizer::train: base vocabulary already exceeds vocab_size");
        // learn_bpe_merges fills merges_ and vocabulary_ directly, which is why the catch below
        // must undo partial rules.
        learn_bpe_merges(std::move(corpus), config_.vocab_size, config_.min_frequency, vocabulary_, merges_, progress);
    } catch (...) {
        // A failure before the merges leaves the reset state; one while merging (a progress
        // hook that threw, memory) must not leave half the rules behind either.
        if (!merges_.empty()) {
            vocabulary_ = Vocabulary();
            merges_.clear();
        }
        // trained_ stays false from the reset, and the index built then still matches the cleared
        // rules.
        throw;
    }
    rebuild_merge_index();
    trained_ = true;
}

std::vector<std::string> BPETokenizer::apply_merges(const std::string& text) const {
    // char_starts_of throws the split messages on malformed input.
    const std::vector<std::size_t> starts = merge_index_->apply(text, char_starts_of(text));
    std::vector<std::string> symbols;
    symbols.reserve(starts.size());
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
        symbols.emplace_back(text, starts[k], end - starts[k]);
    }
    return symbols;
}

std::vector<std::size_t> BPETokenizer::encode(const std::string& text, bool add_bos, bool add_eos) const {
    if (!trained_) throw std::runtime_error("BPETokenizer::encode: tokenizer has not been trained");
    // Validated up front, so the generic invalid UTF-8 message comes before char_starts_of's
    // specific ones.
    if (!valid_utf8(text)) throw std::runtime_error("BPETokenizer::encode: text contains invalid UTF-8");
    const std::vector<std::size_t> starts = merge_index_->apply(text, char_starts_of(text));
    std::vector<std::size_t> ids;
    // Room for one id per symbol plus BOS and EOS; byte fallback can push more.
    ids.reserve(starts.size() + 2);
    if (add_bos) ids.push_back(vocabulary_.bos_id());
    std::string symbol;
    std::string byte(1, '\0');
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
        symbol.assign(text, starts[k], end - starts[k]);
        // A symbol the vocabulary lacks becomes one id per byte, so a two-byte character gives two
        // single-byte token ids.
        if (config_.byte_fallback && !vocabulary_.contains(symbol)) {
            for (const char b : symbol) {
                byte[0] = b;
                ids.push_back(vocabulary_.token_to_id(byte));
            }
            continue;
        }
        ids.push_back(vocabulary_.token_to_id(symbol));
    }
    if (add_eos) ids.push_back(vocabulary_.eos_id());
    return ids;
}

std::vector<std::size_t> BPETokenizer::encode(const std::string& text) const {
    return encode(text, config_.add_bos, config_.add_eos);
}

std::string BPETokenizer::decode(const std::vector<std::size_t>& ids) const {
    if (!trained_) throw std::runtime_error("BPETokenizer::decode: tokenizer has not been trained");
    std::string text;
    for (const std::size_t id : ids) {
        // Ids outside the vocabulary decode as the unknown token's text rather than failing.
        if (!vocabulary_.contains_id(id)) {
            text += vocabulary_.unk_token();
            continue;
        }
        // Padding and sequence markers carry no text and are dropped.
        if (id == vocabulary_.pad_id() || id == vocabulary_.bos_id() || id == vocabulary_.eos_id()) continue;
        text += vocabulary_.id_to_token(id);
    }
    return text;
}

}  // namespace kavri
