#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavri {

// Bidirectional table between token texts (byte strings) and dense ids, with the four
// special tokens used for padding, unknown symbols, begin and end of sequence.
class Vocabulary {
public:
    // Holds exactly "<PAD>", "<UNK>", "<BOS>", "<EOS>" with ids 0 to 3.
    Vocabulary();

    // Appends a new text and returns its id; a text already present keeps its id.
    std::size_t add_token(const std::string& token);

    bool contains(const std::string& token) const;
    bool contains_id(std::size_t id) const { return id < tokens_.size(); }
    // The id of the text, or the current unknown id when it is absent.
    std::size_t token_to_id(const std::string& token) const;
    const std::string& id_to_token(std::size_t id) const;

    std::size_t size() const { return tokens_.size(); }
    bool empty() const { return tokens_.empty(); }
    const std::vector<std::string>& tokens() const { return tokens_; }

    std::size_t pad_id() const { return pad_id_; }
    std::size_t unk_id() const { return unk_id_; }
    std::size_t bos_id() const { return bos_id_; }
    std::size_t eos_id() const { return eos_id_; }
    const std::string& pad_token() const { return pad_token_; }
    const std::string& unk_token() const { return unk_token_; }
    const std::string& bos_token() const { return bos_token_; }
    const std::string& eos_token() const { return eos_token_; }

    // Stores the four texts and looks their ids up once, in the order pad, unk, bos,
    // eos; the texts are not added, so an absent one gets the unknown id in force at its
    // lookup.
    void set_special_tokens(const std::string& pad, const std::string& unk, const std::string& bos,
                            const std::string& eos);

    void save(const std::string& path) const;
    // The bytes of the vocabulary file, as save() writes them.
    void write(std::ostream& out) const;
    static Vocabulary load(const std::string& path);

private:
    std::vector<std::string> tokens_;
    std::unordered_map<std::string, std::size_t> index_;
    std::string pad_token_;
    std::string unk_token_;
    std::string bos_token_;
    std::string eos_token_;
    std::size_t pad_id_ = 0;
    std::size_t unk_id_ = 1;
    std::size_t bos_id_ = 2;
    std::size_t eos_id_ = 3;
};

}  // namespace kavri
