// The tokenizer file: configuration and merge rules, with a companion vocabulary file.
#include <limits>
#include <stdexcept>

#include "text/bpe_tokenizer.h"
#include "text/text_file.h"

namespace kavri {

namespace {

bool opens(const std::string& path) { return TextFileReader(path).is_open(); }

// The recorded vocabulary path is tried as it stands first (relative to the working
// directory). A relative one that opens nothing there is then looked for beside the
// tokenizer file: a run directory's files load from any working directory. When nothing
// opens, the message names the places tried instead of leaving the user to guess.
std::string resolve_vocabulary_path(const std::string& recorded, const std::string& tokenizer_path) {
    if (recorded.empty() || recorded.front() == '/' || opens(recorded)) return recorded;
    const std::size_t slash = tokenizer_path.rfind('/');
    if (slash == std::string::npos) return recorded;  // the tokenizer's directory is the working one
    const std::string directory = tokenizer_path.substr(0, slash + 1);
    std::string tried = directory + recorded;
    if (opens(tried)) return tried;
    const std::size_t name = recorded.rfind('/');
    if (name != std::string::npos) {
        const std::string beside = directory + recorded.substr(name + 1);
        if (opens(beside)) return beside;
        tried += "' or '" + beside;
    }
    throw std::runtime_error("Vocabulary::load: cannot open file '" + recorded + "' (nor '" + tried + "')");
}

}  // namespace

void BPETokenizer::save(const std::string& path) const {
    if (!trained_) throw std::runtime_error("BPETokenizer::save: tokenizer has not been trained");
    const std::string vocabulary_path = path + ".vocab";
    // The pair must never mix two versions (merges of one beside the vocabulary of the
    // other load without error and encode wrongly). Both new files are written and synced
    // completely before either replaces its old file, so any failure up to then leaves
    // both old files; the two renames then follow each other at once. What remains is a
    // kill or a failing rename exactly between the two renames.
    AtomicFileWriter vocabulary_file(vocabulary_path);
    if (!vocabulary_file.is_open()) throw std::runtime_error("Vocabulary::save: cannot open file");
    vocabulary_.write(vocabulary_file.stream());
    if (!vocabulary_file.prepare()) throw std::runtime_error("Vocabulary::save: write failure");

    AtomicFileWriter file(path);
    if (!file.is_open()) throw std::runtime_error("BPETokenizer::save: cannot open file");
    std::ostream& out = file.stream();
    out << "KAVRI_BPE_V1\n";
    out << "VOCAB_FILE " << vocabulary_path.size() << ' ' << vocabulary_path << '\n';
    out << "VOCAB_SIZE " << config_.vocab_size << '\n';
    out << "MIN_FREQUENCY " << config_.min_frequency << '\n';
    out << "ADD_BOS " << (config_.add_bos ? 1 : 0) << '\n';
    out << "ADD_EOS " << (config_.add_eos ? 1 : 0) << '\n';
    if (config_.byte_fallback) out << "BYTE_FALLBACK 1\n";
    out << "MERGES " << merges_.size() << '\n';
    for (const MergeRule& rule : merges_) {
        out << rule.left.size() << ' ' << rule.left << ' ' << rule.right.size() << ' ' << rule.right << ' '
            << rule.token_id << '\n';
    }
    if (!file.prepare()) throw std::runtime_error("BPETokenizer::save: write failure");
    if (!vocabulary_file.publish()) throw std::runtime_error("Vocabulary::save: write failure");
    if (!file.publish()) throw std::runtime_error("BPETokenizer::save: write failure");
    vocabulary_file.sync_directory();
    file.sync_directory();
}

BPETokenizer BPETokenizer::load(const std::string& path) { return load_file(path, nullptr); }

BPETokenizer BPETokenizer::load(const std::string& path, const std::string& vocabulary_path) {
    return load_file(path, &vocabulary_path);
}

BPETokenizer BPETokenizer::load_file(const std::string& path, const std::string* vocabulary_override) {
    TextFileReader file(path);
    if (!file.is_open()) throw std::runtime_error("BPETokenizer::load: cannot open file");
    std::istream& in = file.stream();
    if (!file.read_header_line("KAVRI_BPE_V1")) throw std::runtime_error("BPETokenizer::load: invalid tokenizer format");

    std::size_t path_length = 0;
    bool tag_ok = file.extract_tag("VOCAB_FILE");
    in >> path_length;
    if (!in || !tag_ok) throw std::runtime_error("BPETokenizer::load: invalid VOCAB_FILE");
    if (in.get() != ' ') throw std::runtime_error("BPETokenizer::load: invalid vocabulary path");
    std::string vocabulary_path;
    file.read_bytes(path_length, vocabulary_path);
    int terminator = in.get();
    if (!in || terminator != '\n') throw std::runtime_error("BPETokenizer::load: invalid vocabulary path record");

    Config config;
    tag_ok = file.extract_tag("VOCAB_SIZE");
    in >> config.vocab_size;
    if (!in || !tag_ok) throw std::runtime_error("BPETokenizer::load: invalid VOCAB_SIZE");
    tag_ok = file.extract_tag("MIN_FREQUENCY");
    in >> config.min_frequency;
    if (!in || !tag_ok) throw std::runtime_error("BPETokenizer::load: invalid MIN_FREQUENCY");
    int add_bos = 0;
    tag_ok = file.extract_tag("ADD_BOS");
    in >> add_bos;
    if (!in || !tag_ok) throw std::runtime_error("BPETokenizer::load: invalid ADD_BOS");
    int add_eos = 0;
    tag_ok = file.extract_tag("ADD_EOS");
    in >> add_eos;
    if (!in || !tag_ok) throw std::runtime_error("BPETokenizer::load: invalid ADD_EOS");
    config.add_bos = add_bos != 0;
    config.add_eos = add_eos != 0;
    // An optional BYTE_FALLBACK line; without it the next word must be MERGES, as ever.
    const std::istream::pos_type before_option = in.tellg();
    if (file.extract_tag("BYTE_FALLBACK")) {
        int byte_fallback = 0;
        in >> byte_fallback;
        if (!in) throw std::runtime_error("BPETokenizer::load: invalid BYTE_FALLBACK");
        config.byte_fallback = byte_fallback != 0;
    } else {
        in.clear();
        in.seekg(before_option);
    }

    BPETokenizer tokenizer(config);
    tokenizer.vocabulary_ = Vocabulary::load(vocabulary_override ? *vocabulary_override
                                                                 : resolve_vocabulary_path(vocabulary_path, path));

    std::size_t count = 0;
    tag_ok = file.extract_tag("MERGES");
    in >> count;
    if (!in || !tag_ok) throw std::runtime_error("BPETokenizer::load: invalid MERGES section");
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');

    for (std::size_t k = 0; k < count; ++k) {
        MergeRule rule;
        std::size_t length = 0;
        in >> length;
        if (in.get() != ' ' || !in) throw std::runtime_error("BPETokenizer::load: invalid left token");
        file.read_bytes(length, rule.left);
        if (in.get() != ' ' || !in) throw std::runtime_error("BPETokenizer::load: invalid left token separator");
        in >> length;
        if (in.get() != ' ' || !in) throw std::runtime_error("BPETokenizer::load: invalid right token");
        file.read_bytes(length, rule.right);
        in >> rule.token_id;
        terminator = in.get();
        if (!in || terminator != '\n') throw std::runtime_error("BPETokenizer::load: invalid merge record");
        tokenizer.merges_.push_back(std::move(rule));
    }

    tokenizer.rebuild_merge_index();
    tokenizer.trained_ = true;
    return tokenizer;
}

}  // namespace kavri
