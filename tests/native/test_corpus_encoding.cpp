// The batch encoder, the corpus reader and SHA-256. Oracles: the per-document encode, a
// plain in-memory normalisation of each file, and published SHA-256 digests.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "test_support.h"
#include "text/batch_encoder.h"
#include "text/bpe_tokenizer.h"
#include "text/corpus_reader.h"
#include "text/sha256.h"

using namespace kavri;
using namespace testsupport;

namespace {

// Hashes a whole string in one update and returns the hex digest, the reference that the
// split-input checks compare against.
std::string sha_hex(const std::string& bytes) {
    Sha256 hash;
    hash.update(bytes);
    return Sha256::hex(hash.finish());
}

// Lines of text over a small alphabet with repeats, some non-ASCII, some empty.
std::vector<std::string> random_lines(std::mt19937& rng, std::size_t count) {
    // Pieces of one to four bytes mixing code-like ASCII words, multibyte UTF-8 sequences, spaces
    // and a tab.
    static const std::vector<std::string> words = {"def ", "return ", "x", "self", "(", ")", ":", "    ", "\xC3\xA9",
                                                   "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "=", "1", "_", "\t"};
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i) {
        // From the second line on, about one line in four copies an earlier line, so identical
        // documents appear in the batch.
        if (i > 0 && rng() % 4 == 0) {
            lines.push_back(lines[rng() % lines.size()]);  // a repeated document
            continue;
        }
        std::string line;
        // Zero to eleven pieces, and about one line in eight lacks the LF, so a line can be the
        // empty string.
        for (std::size_t n = rng() % 12; n > 0; --n) line += words[rng() % words.size()];
        lines.push_back(line + (rng() % 8 == 0 ? "" : "\n"));
    }
    return lines;
}

// Trains a fresh tokenizer to the given vocabulary size on the documents and returns it by value.
BPETokenizer trained_tokenizer(const std::vector<std::string>& documents, std::size_t vocab_size) {
    BPETokenizer::Config config;
    config.vocab_size = vocab_size;
    BPETokenizer tokenizer(config);
    tokenizer.train(documents);
    return tokenizer;
}

// The normalisation the command line applies, written plainly over the whole file.
std::string normalise(std::string raw) {
    // A byte-order mark is dropped only at the very start of the whole file.
    if (raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A CR becomes LF and swallows an LF right after it, so "a\r\nb\rc" gives "a\nb\nc"; a CR
        // as the last byte still becomes LF.
        if (raw[i] == '\r') {
            text += '\n';
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        } else {
            text += raw[i];
        }
    }
    return text;
}

// Splits after each LF, keeping the LF with its line; a tail without LF is its own line and empty
// text gives no lines, so "\n\nx" gives "\n", "\n", "x".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(begin, end - begin));
        begin = end;
    }
    return lines;
}

// Eight bytes, least significant first: 300 gives 0x2C, 0x01 and six zero bytes.
std::string le64(std::uint64_t v) {
    std::string bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
    return bytes;
}

}  // namespace

// Covers the empty input, three bytes, 56 bytes, where padding plus the 8-byte length spills into
// a second 64-byte block, and a million bytes in one update.
TEST(Sha256, KnownDigestsAndAnySplit) {
    EXPECT_EQ(sha_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(sha_hex(two_blocks), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    const std::string million(1000000, 'a');
    EXPECT_EQ(sha_hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // Fed in pieces at every split point of a text longer than two blocks.
    const std::string text = two_blocks + two_blocks + "xyz";
    // The 115-byte text is cut at each of its 116 points, both empty halves included, so a cut
    // falls at every position relative to the 64-byte block boundary.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        Sha256 hash;
        hash.update(text.substr(0, cut));
        hash.update(text.substr(cut));
        ASSERT_EQ(Sha256::hex(hash.finish()), sha_hex(text)) << "cut at " << cut;
    }
}

// Each document's ids equal the per-document encode, for every thread count.
TEST(BatchEncoder, MatchesPerDocumentEncodeForEveryThreadCount) {
    // A fixed seed makes the corpus, and any failure, repeat exactly.
    std::mt19937 rng(3);
    std::vector<std::string> documents = random_lines(rng, 3000);
    // The empty document must give exactly what encode gives it, with only the BOS or EOS id that
    // the flags ask for.
    documents.push_back("");
    documents.push_back("\xE2\x82\xAC unseen \xE2\x82\xAC\n");  // characters the tokenizer never saw
    // The tokenizer trains on a separate 500 lines from the same generator, so the encoded corpus
    // holds text it never trained on.
    const BPETokenizer tokenizer = trained_tokenizer(random_lines(rng, 500), 300);
    for (const bool bos : {false, true}) {
        // BOS and EOS run opposite, so both one-sided flag combinations are compared.
        const bool eos = !bos;
        std::vector<std::vector<std::size_t>> expected;
        // Expected ids come from one call per document in order, so the batch must keep document
        // order, not merely produce the same lists.
        for (const std::string& d : documents) expected.push_back(tokenizer.encode(d, bos, eos));
        for (const std::size_t threads : {1, 2, 3, 4}) {
            // The count object stays alive across the encode, and for 1 to 4 threads the result
            // must not depend on how the 3,002 documents are shared out.
            ThreadCount count(threads);
            EXPECT_EQ(BatchEncoder(tokenizer, bos, eos).encode(documents), expected) << threads << " threads";
        }
    }
    // An empty batch yields no id lists.
    EXPECT_TRUE(BatchEncoder(tokenizer).encode({}).empty());
}

TEST(BatchEncoder, RefusesWhatEncodeRefuses) {
    const BPETokenizer untrained;
    // The untrained tokenizer is refused by the constructor already, with encode's own message.
    expect_throw<std::runtime_error>([&] { BatchEncoder{untrained}; },
                                     "BPETokenizer::encode: tokenizer has not been trained");
    const BPETokenizer tokenizer = trained_tokenizer({"abcabc"}, 10);
    // 5000 valid documents with one invalid byte in document 4321, so the error must come out of
    // the batch with encode's message, for one thread and for three.
    std::vector<std::string> documents(5000, "abc\n");
    documents[4321] = "ab\x80";
    for (const std::size_t threads : {1, 3}) {
        ThreadCount count(threads);
        expect_throw<std::runtime_error>([&] { BatchEncoder(tokenizer).encode(documents); },
                                         "BPETokenizer::encode: text contains invalid UTF-8");
    }
}

// Documents, text and fingerprint of files against the plain normalisation, for block
// targets from one byte (a block per document) to more than the whole corpus.
TEST(CorpusReader, DocumentsAndFingerprintMatchPlainNormalisation) {
    TempDir dir;
    // Each raw file covers one normalisation edge; the fourth holds a 3 MiB run, far larger than
    // every block target but the last.
    const std::vector<std::string> raws = {
        "\xEF\xBB\xBFline one\r\nline two\rline three\n",  // byte-order mark, CR LF, lone CR
        "no final line feed \xC3\xA9",                     // ends without LF
        "\r\n\r\nx\r",                                     // CR as the last byte
        std::string(70000, 'a') + "\r" + std::string(3 << 20, 'b') + "\r\n" + "tail",  // CR LF across chunks
        "\xE4\xB8\xAD\xE6\x96\x87\n\n  \xF0\x9F\x98\x80\n",
    };
    std::vector<std::string> paths;
    std::vector<std::string> expected_documents;
    std::string fingerprinted;
    for (std::size_t i = 0; i < raws.size(); ++i) {
        paths.push_back(dir.file("f" + std::to_string(i)));
        write_file(paths.back(), raws[i]);
        const std::string text = normalise(raws[i]);
        // Expected documents are the lines of each file taken alone, so a file without a final LF
        // still ends its last document at the file's end instead of running into the next file.
        for (const std::string& line : lines_of(text)) expected_documents.push_back(line);
        // The fingerprint input is each file's normalised length as eight little-endian bytes
        // followed by its text, in file order, so file boundaries are part of the hash.
        fingerprinted += le64(text.size()) + text;
    }
    // Targets of 1 byte, 7 bytes, 4096 bytes and 64 MiB, the last above the corpus's roughly 3.2
    // million bytes.
    for (const std::size_t target : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{64} << 20}) {
        // A fresh reader per target, so each pass starts again from the first file.
        CorpusReader reader(paths);
        std::vector<std::string> documents;
        std::string text;
        std::vector<std::size_t> breaks;
        // Each call fills one block of text and its break offsets, and returns false once the
        // files are done.
        while (reader.next(target, text, breaks)) {
            ASSERT_FALSE(text.empty());
            // A document ends after each LF, at each break and at the block's end.
            std::set<std::size_t> ends(breaks.begin(), breaks.end());
            for (std::size_t i = 0; i < text.size(); ++i)
                if (text[i] == '\n') ends.insert(i + 1);
            ends.insert(text.size());
            std::vector<std::string> block;
            std::size_t begin = 0;
            for (const std::size_t end : ends) {
                // Fails if a break sits at offset 0, which would make an empty document; the set
                // already merges a break that coincides with an LF end.
                ASSERT_GT(end, begin);
                block.push_back(text.substr(begin, end - begin));
                begin = end;
            }
            // The splitter the tokenizer, the sampler and the encoder use finds the same ends.
            std::vector<std::string> split;
            // The walker yields each document as the range from first up to last within the block.
            BlockDocuments walk(text, breaks);
            std::size_t first = 0, last = 0;
            while (walk.next(first, last)) split.push_back(text.substr(first, last - first));
            EXPECT_EQ(split, block) << "target " << target;
            // Blocks are joined back into one list, so for any target no document may be split
            // across two blocks.
            documents.insert(documents.end(), block.begin(), block.end());
        }
        EXPECT_EQ(documents, expected_documents) << "target " << target;
        // After a full pass the reader's digest equals the hash of the length-prefixed texts,
        // whatever the block size.
        EXPECT_EQ(Sha256::hex(reader.fingerprint()), sha_hex(fingerprinted));
    }
    // The one-call helper returns the same digest, already as hex.
    EXPECT_EQ(corpus_fingerprint(paths), sha_hex(fingerprinted));
}

TEST(CorpusReader, RefusedFiles) {
    TempDir dir;
    struct Row {
        std::string bytes;
        std::string message;  // after "CorpusReader: <path> "
    };
    const std::vector<Row> rows = {
        {"ok\nbad \xFF here\n", "is not UTF-8 text (byte 0xff on line 2, offset 7)"},
        {"\xC0\x80", "is not UTF-8 text (byte 0xc0 on line 1, offset 0)"},                 // overlong
        {"a\xED\xA0\x80", "is not UTF-8 text (byte 0xed on line 1, offset 1)"},            // surrogate
        {"\n\n\xF4\x90\x80\x80", "is not UTF-8 text (byte 0xf4 on line 3, offset 2)"},     // above U+10FFFF
        {"abc\xE2\x82", "is not UTF-8 text (byte 0xe2 on line 1, offset 3)"},              // cut at the end
        {"\xEF\xBB", "is not UTF-8 text (byte 0xef on line 1, offset 0)"},                 // half a mark
        {"", "is empty"},
        {"\xEF\xBB\xBF \r\n\t\xC2\xA0\xE3\x80\x80", "is empty"},  // whitespace only, wide spaces included
    };
    for (const Row& row : rows) {
        // Every row overwrites the same file, so each check sees only that row's bytes.
        const std::string path = dir.file("bad");
        write_file(path, row.bytes);
        expect_throw<std::runtime_error>([&] { corpus_fingerprint({path}); }, "CorpusReader: " + path + " " + row.message,
                                         row.message);
    }
    expect_throw<std::runtime_error>([&] { corpus_fingerprint({dir.file("missing")}); },
                                     "CorpusReader: " + dir.file("missing") + " does not exist");
    expect_throw<std::runtime_error>([&] { corpus_fingerprint({dir.path()}); },
                                     "CorpusReader: " + dir.path() + " is a directory, not a text file");
    // An empty file list is an argument error rather than a file error, hence
    // std::invalid_argument.
    expect_throw<std::invalid_argument>([&] { corpus_fingerprint({}); }, "CorpusReader: no files given");
}
