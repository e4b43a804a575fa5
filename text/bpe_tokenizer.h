#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "text/vocabulary.h"

namespace kavri {

class MergeIndex;
struct BPETrainingCorpus;

// Byte-pair encoding over UTF-8 characters. Each document (and each text to encode) is
// one character sequence, spaces included; the one whitespace rule is that no merge
// produces a token ending in whitespace.
class BPETokenizer {
public:
    struct Config {
        std::size_t vocab_size = 30000;
        std::size_t min_frequency = 2;
        bool add_bos = false;
        bool add_eos = false;
        // Opt-in: the 256 single bytes join the vocabulary right after the special tokens
        // (byte b has id 4 + b), and a symbol the vocabulary lacks encodes as the ids of its
        // UTF-8 bytes instead of the unknown id, so any text decodes back to itself. The
        // tokenizer file records it with a BYTE_FALLBACK line, written only when set.
        bool byte_fallback = false;
    };

    struct MergeRule {
        std::string left;
        std::string right;
        // Vocabulary id of left + right when the rule was learned; stored in the file,
        // never consulted by encoding.
        std::size_t token_id = 0;
    };

    struct PairKey {
        std::string left;
        std::string right;
        bool operator==(const PairKey& other) const { return left == other.left && right == other.right; }
    };

    struct PairKeyHash {
        std::size_t operator()(const PairKey& key) const;
    };

    using PairCounts = std::unordered_map<PairKey, std::size_t, PairKeyHash>;

    // What a training run is doing when it reports progress.
    enum class TrainPhase {
        Counting,  // reading the documents: done and total count documents (or bytes of files)
        Merging,   // learning rules: done counts merges, total the merges that fill the vocabulary
    };
    // Told where a training run stands: once as each phase starts, then at most about four
    // times a second, and once as it ends (for merging, with the merges made). It may throw:
    // training then stops, the exception propagates and the tokenizer is left untrained.
    using TrainProgress = std::function<void(TrainPhase phase, std::size_t done, std::size_t total)>;

    BPETokenizer();
    explicit BPETokenizer(const Config& config);

    void train(const std::vector<std::string>& documents);
    void train(const std::string& corpus);
    // The same, telling `progress` (when set) how far it got.
    void train(const std::vector<std::string>& documents, const TrainProgress& progress);
    // Trains on the documents of text files as CorpusReader streams them (every line with
    // its LF; CR LF and a byte-order mark normalised), the same as train() on that list,
    // without ever holding the text: only the distinct documents are kept, as ids. The
    // counting phase counts bytes of text against the files' sizes. CorpusReader's errors
    // (std::invalid_argument for no files, std::runtime_error for unreadable or
    // non-UTF-8 files) propagate and leave the tokenizer untrained.
    void train_files(const std::vector<std::string>& paths, const TrainProgress& progress = {});

    std::vector<std::size_t> encode(const std::string& text, bool add_bos, bool add_eos) const;
    std::vector<std::size_t> encode(const std::string& text) const;
    std::string decode(const std::vector<std::size_t>& ids) const;

    void save(const std::string& path) const;
    static BPETokenizer load(const std::string& path);
    // Reads the tokenizer file at `path` with its vocabulary taken from `vocabulary_path`
    // instead of the recorded path, whose relative lookup starts in the working directory:
    // a caller that knows where the pair lives (a run directory) cannot pick up a file of
    // the same name there. The same checks and messages as load(path).
    static BPETokenizer load(const std::string& path, const std::string& vocabulary_path);

    const Config& config() const { return config_; }
    const Vocabulary& vocabulary() const { return vocabulary_; }
    Vocabulary& vocabulary() { return vocabulary_; }
    bool trained() const { return trained_; }
    std::size_t merge_count() const { return merges_.size(); }
    // The rules in rank order.
    const std::vector<MergeRule>& merges() const { return merges_; }

    // Characters of a UTF-8 text, each the byte string of one encoded code point.
    static std::vector<std::string> split_utf8(const std::string& text);
    static bool valid_utf8(const std::string& text);
    // Adjacent-pair counts of the working sequences, overlapping occurrences counted
    // separately; pairs never span two sequences.
    static PairCounts count_pairs(const std::vector<std::vector<std::string>>& sequences);
    // Rewrites every sequence left to right, replacing each (left, right) by `merged`.
    static void merge_pair(std::vector<std::vector<std::string>>& sequences, const PairKey& pair,
                           const std::string& merged);
    // The symbols that encode maps to ids: every rule applied once, in rank order.
    std::vector<std::string> apply_merges(const std::string& text) const;
    // The compiled form of merges() that encode runs, for encoders that run it themselves.
    const MergeIndex& merge_index() const { return *merge_index_; }

private:
    // load(path) with the recorded vocabulary path, or with *vocabulary_override when given.
    static BPETokenizer load_file(const std::string& path, const std::string* vocabulary_override);
    void rebuild_merge_index();
    // A training run: the reset, the byte tokens when asked for, then `count` turns the
    // documents into the training corpus (adding the base characters), then the rules.
    void learn(const std::function<BPETrainingCorpus()>& count, const TrainProgress& progress);

    Config config_;
    Vocabulary vocabulary_;
    std::vector<MergeRule> merges_;
    bool trained_ = false;
    // Derived from merges_ alone (never from the vocabulary, which callers may change);
    // immutable, so copies of the tokenizer share it.
    std::shared_ptr<const MergeIndex> merge_index_;
};

}  // namespace kavri
