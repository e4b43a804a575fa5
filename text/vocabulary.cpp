/*
 * Maps token texts to dense ids and back: a vector gives id to text and a hash map gives text to
 * id, and add_token keeps the two in step. The constructor seeds the four special tokens, and
 * set_special_tokens re-resolves their cached ids by lookup. save writes, through an atomic file
 * writer, the text format that write produces, and load reads it back record by record before
 * resolving the special ids against the loaded tokens.
 */
#include "text/vocabulary.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "text/text_file.h"

namespace kavri {

// The four adds run in order on empty tables, so they get ids 0 to 3, matching the field defaults.
Vocabulary::Vocabulary() : pad_token_("<PAD>"), unk_token_("<UNK>"), bos_token_("<BOS>"), eos_token_("<EOS>") {
    pad_id_ = add_token(pad_token_);
    unk_id_ = add_token(unk_token_);
    bos_id_ = add_token(bos_token_);
    eos_id_ = add_token(eos_token_);
}

std::size_t Vocabulary::add_token(const std::string& token) {
    if (token.empty()) throw std::invalid_argument("Vocabulary::add_token: token cannot be empty");
    const auto found = index_.find(token);
    if (found != index_.end()) return found->second;
    // Ids stay dense: a new text takes the current size, so the first text added after the
    // specials gets 4.
    const std::size_t id = tokens_.size();
    tokens_.push_back(token);
    index_.emplace(token, id);
    return id;
}

bool Vocabulary::contains(const std::string& token) const { return index_.find(token) != index_.end(); }

std::size_t Vocabulary::token_to_id(const std::string& token) const {
    const auto found = index_.find(token);
    // An absent text maps to unk_id_, so this lookup never throws.
    return found == index_.end() ? unk_id_ : found->second;
}

const std::string& Vocabulary::id_to_token(std::size_t id) const {
    if (id >= tokens_.size()) throw std::out_of_range("Vocabulary::id_to_token: id out of range");
    return tokens_[id];
}

void Vocabulary::set_special_tokens(const std::string& pad, const std::string& unk, const std::string& bos,
                                    const std::string& eos) {
    if (pad.empty() || unk.empty() || bos.empty() || eos.empty())
        throw std::invalid_argument("Vocabulary::set_special_tokens: special tokens cannot be empty");
    // Copied first: the arguments may be this vocabulary's own special texts.
    std::string texts[4] = {pad, unk, bos, eos};
    pad_token_ = std::move(texts[0]);
    unk_token_ = std::move(texts[1]);
    bos_token_ = std::move(texts[2]);
    eos_token_ = std::move(texts[3]);
    // The lookups run in order, so an absent pad text gets the unknown id held before unk_id_ is
    // updated, while absent bos and eos texts get the new one; in load that earlier value is the
    // constructor's 1.
    pad_id_ = token_to_id(pad_token_);
    unk_id_ = token_to_id(unk_token_);
    bos_id_ = token_to_id(bos_token_);
    eos_id_ = token_to_id(eos_token_);
}

void Vocabulary::save(const std::string& path) const {
    AtomicFileWriter file(path);
    if (!file.is_open()) throw std::runtime_error("Vocabulary::save: cannot open file");
    write(file.stream());
    if (!file.commit()) throw std::runtime_error("Vocabulary::save: write failure");
}

void Vocabulary::write(std::ostream& out) const {
    // Each text is written as its byte length, a space and the raw bytes, so texts holding spaces
    // or newlines survive; "a b" becomes "3 a b\n".
    out << "KAVRI_VOCAB_V1\n";
    out << "PAD " << pad_token_.size() << ' ' << pad_token_ << '\n';
    out << "UNK " << unk_token_.size() << ' ' << unk_token_ << '\n';
    out << "BOS " << bos_token_.size() << ' ' << bos_token_ << '\n';
    out << "EOS " << eos_token_.size() << ' ' << eos_token_ << '\n';
    out << "TOKENS " << tokens_.size() << '\n';
    for (const std::string& token : tokens_) out << token.size() << ' ' << token << '\n';
}

Vocabulary Vocabulary::load(const std::string& path) {
    TextFileReader file(path);
    if (!file.is_open()) throw std::runtime_error("Vocabulary::load: cannot open file");
    std::istream& in = file.stream();
    if (!file.read_header_line("KAVRI_VOCAB_V1")) throw std::runtime_error("Vocabulary::load: invalid vocabulary format");

    Vocabulary vocabulary;
    // The constructor's tokens are dropped so that every id comes from a file record; the cached
    // special ids still hold 0 to 3 until set_special_tokens runs.
    vocabulary.tokens_.clear();
    vocabulary.index_.clear();

    const char* const tags[4] = {"PAD", "UNK", "BOS", "EOS"};
    std::string specials[4];
    for (int k = 0; k < 4; ++k) {
        std::size_t length = 0;
        const bool tag_ok = file.extract_tag(tags[k]);
        in >> length;
        if (!in || !tag_ok) throw std::runtime_error("Vocabulary::load: invalid special token section");
        // One character after the length is skipped unchecked, unlike token records, which need a
        // space.
        in.get();  // the separator, whatever it is
        file.read_bytes(length, specials[k]);
        const int terminator = in.get();
        if (!in || terminator != '\n') throw std::runtime_error("Vocabulary::load: invalid token data");
    }

    std::size_t count = 0;
    const bool tag_ok = file.extract_tag("TOKENS");
    in >> count;
    if (!in || !tag_ok) throw std::runtime_error("Vocabulary::load: missing TOKENS section");
    // Anything after the count on the TOKENS line is discarded.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');

    for (std::size_t id = 0; id < count; ++id) {
        std::size_t length = 0;
        in >> length;
        const int separator = in.get();
        if (!in || separator != ' ') throw std::runtime_error("Vocabulary::load: invalid token length");
        std::string token;
        file.read_bytes(length, token);
        const int terminator = in.get();
        if (!in || terminator != '\n') throw std::runtime_error("Vocabulary::load: invalid token record");
        // emplace keeps an existing entry, so with "a" at ids 5 and 9, token_to_id("a") gives 5
        // while id_to_token(9) still gives "a".
        vocabulary.index_.emplace(token, id);  // a repeated text keeps its first id
        vocabulary.tokens_.push_back(std::move(token));
    }

    // Special texts absent from the file are not added; they resolve to an unknown id.
    vocabulary.set_special_tokens(specials[0], specials[1], specials[2], specials[3]);
    return vocabulary;
}

}  // namespace kavri
