/*
 * Turns many documents into the ids BPETokenizer::encode would give, without one call per
 * document. The constructor looks up the vocabulary ids of every merge symbol, ASCII character and
 * single byte once. encode and encode_text both reduce their input to byte spans over one buffer.
 * encode_spans cuts those spans into byte-balanced parts, runs encode_part on each in parallel and
 * joins the results in order. encode_part reuses the ids of repeated documents, and
 * encode_document runs the merge index and maps its symbols through the cached tables.
 */
#include "text/batch_encoder.h"

#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "core/parallel.h"
#include "text/corpus_reader.h"
#include "text/utf8.h"

namespace kavri {

BatchEncoder::BatchEncoder(const BPETokenizer& tokenizer)
    : BatchEncoder(tokenizer, tokenizer.config().add_bos, tokenizer.config().add_eos) {}

namespace {

// Marker stored in the id tables for a text that must be spelled out as byte ids; the constructor
// rejects vocabularies large enough for a real id to equal it.
constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;

}  // namespace

BatchEncoder::BatchEncoder(const BPETokenizer& tokenizer, bool add_bos, bool add_eos)
    : tokenizer_(tokenizer), add_bos_(add_bos), add_eos_(add_eos) {
    if (!tokenizer.trained()) throw std::runtime_error("BPETokenizer::encode: tokenizer has not been trained");
    const Vocabulary& vocabulary = tokenizer.vocabulary();
    // Ids are kept as 32-bit values and kAbsent is reserved, so every id below the vocabulary size
    // must fit below it.
    if (vocabulary.size() >= kAbsent) throw std::runtime_error("BatchEncoder: vocabulary too large for 32-bit ids");
    const bool fallback = tokenizer.config().byte_fallback;
    // What encode gives for one symbol text: token_to_id, unless the fallback replaces an
    // absent text by its bytes.
    const auto id_of = [&](const std::string& text) {
        if (fallback && !vocabulary.contains(text)) return kAbsent;
        return static_cast<std::uint32_t>(vocabulary.token_to_id(text));
    };
    // symbol_ids_[n] is the id of the merge index's symbol number n, the number encode_document
    // gets back from apply.
    for (const std::string& text : tokenizer.merge_index().texts()) symbol_ids_.push_back(id_of(text));
    // A character no rule mentions comes back as kNoSymbol, and a leading byte below 128 is a
    // whole character, so this table lets ASCII skip the string lookup.
    for (int c = 0; c < 128; ++c) ascii_ids_[c] = id_of(std::string(1, static_cast<char>(c)));
    for (int b = 0; b < 256; ++b)
        byte_ids_[b] = static_cast<std::uint32_t>(vocabulary.token_to_id(std::string(1, static_cast<char>(b))));
}

void BatchEncoder::push_absent(const char* text, std::size_t size, std::vector<std::uint32_t>& ids) const {
    // One id per byte, as encode's fallback loop does: a two-byte character missing from the
    // vocabulary yields two byte ids.
    for (std::size_t i = 0; i < size; ++i) ids.push_back(byte_ids_[static_cast<unsigned char>(text[i])]);
}

void BatchEncoder::encode_document(const char* text, std::size_t size, std::vector<std::uint32_t>& ids,
                                   std::vector<std::size_t>& chars, std::vector<std::size_t>& starts,
                                   std::vector<std::uint32_t>& symbols, MergeIndex::Scratch& scratch) const {
    chars.clear();
    const std::string_view view(text, size);
    for (std::size_t i = 0; i < size;) {
        const std::size_t length = utf8_char_length(view, i);
        // utf8_char_length returns 0 for a malformed character; the message matches encode's for
        // invalid UTF-8.
        if (length == 0) throw std::runtime_error("BPETokenizer::encode: text contains invalid UTF-8");
        chars.push_back(i);
        i += length;
    }
    // Merges the characters; starts receives each merged symbol's first byte, and symbols its
    // symbol number or kNoSymbol for a character no rule mentions.
    tokenizer_.merge_index().apply(text, size, chars.data(), chars.size(), starts, &symbols, scratch);
    if (add_bos_) ids.push_back(static_cast<std::uint32_t>(tokenizer_.vocabulary().bos_id()));
    const Vocabulary& vocabulary = tokenizer_.vocabulary();
    const bool fallback = tokenizer_.config().byte_fallback;
    std::string character;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t begin = starts[k];
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : size;
        std::uint32_t id;
        // Three sources for the id: the cached id of a merge symbol, the ASCII table when the
        // first byte is below 0x80, otherwise a lookup of the character's own bytes.
        if (symbols[k] != MergeIndex::kNoSymbol) {
            id = symbol_ids_[symbols[k]];
        } else if (static_cast<unsigned char>(text[begin]) < 0x80) {
            id = ascii_ids_[static_cast<unsigned char>(text[begin])];
        } else {  // a character no rule mentions: looked up by its text
            character.assign(text + begin, end - begin);
            id = fallback && !vocabulary.contains(character) ? kAbsent
                                                              : static_cast<std::uint32_t>(vocabulary.token_to_id(character));
        }
        // kAbsent only arises with byte fallback on and the text missing from the vocabulary.
        if (id == kAbsent) {
            push_absent(text + begin, end - begin, ids);
        } else {
            ids.push_back(id);
        }
    }
    if (add_eos_) ids.push_back(static_cast<std::uint32_t>(tokenizer_.vocabulary().eos_id()));
}

void BatchEncoder::encode_part(const char* base, const std::vector<Span>& documents, std::size_t first,
                               std::size_t last, std::vector<std::uint32_t>& ids,
                               std::vector<std::size_t>* ends) const {
    // Where the ids of each distinct document already are in `ids`.
    std::unordered_map<std::string_view, Span> seen;
    // Room for about half the documents as distinct keys: a part of 100 documents reserves 51.
    seen.reserve((last - first) / 2 + 1);
    std::vector<std::size_t> chars;
    std::vector<std::size_t> starts;
    std::vector<std::uint32_t> symbols;
    MergeIndex::Scratch scratch;
    for (std::size_t d = first; d < last; ++d) {
        const std::string_view text(base + documents[d].first, documents[d].second - documents[d].first);
        const auto found = seen.find(text);
        if (found != seen.end()) {
            const Span at = found->second;
            // A repeated document copies its earlier ids instead of being encoded again; ids
            // depend only on the text, so the result is unchanged.
            ids.insert(ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(at.first),
                       ids.begin() + static_cast<std::ptrdiff_t>(at.second));
        } else {
            const std::size_t start = ids.size();
            encode_document(text.data(), text.size(), ids, chars, starts, symbols, scratch);
            // Offsets rather than iterators, because ids keeps growing and may reallocate.
            seen.emplace(text, Span(start, ids.size()));
        }
        if (ends != nullptr) ends->push_back(ids.size());
    }
}

void BatchEncoder::encode_spans(const char* base, const std::vector<Span>& documents,
                                std::vector<std::uint32_t>& ids, std::vector<std::size_t>* ends) const {
    const std::size_t count = documents.size();
    if (count == 0) return;
    // One part per thread, cut at documents so that the parts hold about equal bytes; the
    // cut depends on the thread count, the ids do not.
    const std::size_t total = documents.back().second - documents.front().first;
    // At most one part per thread, per document and per 4096 bytes: 10,000 bytes in 50 documents
    // on 8 threads gives min(8, 50, 3) = 3 parts.
    const std::size_t parts = std::max<std::size_t>(1, std::min({num_threads(), count, total / 4096 + 1}));
    std::vector<std::size_t> cuts{0};
    // Each cut is the first document ending past byte offset k * total / parts; cuts never
    // decrease, and a document spanning several targets leaves an empty part.
    for (std::size_t k = 1; k < parts; ++k) {
        const std::size_t target = documents.front().first + total / parts * k;
        std::size_t d = cuts.back();
        while (d < count && documents[d].second <= target) ++d;
        cuts.push_back(d);
    }
    cuts.push_back(count);
    if (parts == 1) {
        encode_part(base, documents, 0, count, ids, ends);
        return;
    }
    std::vector<std::vector<std::uint32_t>> part_ids(parts);
    std::vector<std::vector<std::size_t>> part_ends(parts);
    // Each part writes only its own part_ids and part_ends entries, so the threads share no
    // output.
    parallel::for_ranges(parts, 1, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k)
            encode_part(base, documents, cuts[k], cuts[k + 1], part_ids[k], ends ? &part_ends[k] : nullptr);
    });
    for (std::size_t k = 0; k < parts; ++k) {
        // Part ends are relative to the part's own ids; adding where the part lands makes them
        // indices into ids.
        const std::size_t offset = ids.size();
        ids.insert(ids.end(), part_ids[k].begin(), part_ids[k].end());
        if (ends != nullptr)
            for (const std::size_t e : part_ends[k]) ends->push_back(offset + e);
        std::vector<std::uint32_t>().swap(part_ids[k]);
    }
}

std::vector<std::vector<std::size_t>> BatchEncoder::encode(const std::vector<std::string>& documents) const {
    // Joined into one text so that both entry points share one path.
    std::string joined;
    std::size_t total = 0;
    for (const std::string& document : documents) total += document.size();
    joined.reserve(total);
    std::vector<Span> spans;
    spans.reserve(documents.size());
    for (const std::string& document : documents) {
        spans.emplace_back(joined.size(), joined.size() + document.size());
        joined += document;
    }
    std::vector<std::uint32_t> ids;
    std::vector<std::size_t> ends;
    // The shared path yields flat 32-bit ids plus each document's end, from which the per-document
    // lists are cut.
    encode_spans(joined.data(), spans, ids, &ends);
    std::vector<std::vector<std::size_t>> result(documents.size());
    std::size_t start = 0;
    for (std::size_t d = 0; d < documents.size(); ++d) {
        // Document d's ids run from the previous document's end to ends[d]; an empty document
        // without BOS or EOS gives an empty list.
        result[d].assign(ids.begin() + static_cast<std::ptrdiff_t>(start),
                         ids.begin() + static_cast<std::ptrdiff_t>(ends[d]));
        start = ends[d];
    }
    return result;
}

void BatchEncoder::encode_text(const std::string& text, const std::vector<std::size_t>& breaks,
                               std::vector<std::uint32_t>& ids) const {
    std::vector<Span> spans;
    // BlockDocuments yields the document ranges of text in order; their ids are appended after any
    // ids already held.
    BlockDocuments documents(text, breaks);
    std::size_t begin, end;
    while (documents.next(begin, end)) spans.emplace_back(begin, end);
    encode_spans(text.data(), spans, ids, nullptr);
}

}  // namespace kavri
