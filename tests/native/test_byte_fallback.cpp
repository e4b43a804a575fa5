// The opt-in byte fallback: unseen characters become their UTF-8 bytes, so every text
// round-trips; files of tokenizers without it keep their bytes (see the documented example
// in test_bpe_tokenizer.cpp).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_support.h"
#include "text/batch_encoder.h"
#include "text/bpe_tokenizer.h"

using namespace kavri;
using namespace testsupport;

namespace {

// Each test trains afresh on the same short text with byte_fallback on, so the results depend only
// on vocab_size.
BPETokenizer fallback_tokenizer(const std::string& text, std::size_t vocab_size) {
    BPETokenizer::Config config;
    config.vocab_size = vocab_size;
    config.byte_fallback = true;
    BPETokenizer tokenizer(config);
    tokenizer.train(text);
    return tokenizer;
}

const std::string kTraining = "the cat sat on the mat; the cat ate the rat\n";

}  // namespace

TEST(ByteFallback, UnseenCharactersBecomeTheirBytes) {
    const BPETokenizer tokenizer = fallback_tokenizer(kTraining, 300);
    const Vocabulary& vocabulary = tokenizer.vocabulary();
    // Ids 4 through 259 hold the 256 one-byte tokens in byte order, so byte b encodes as 4 + b;
    // for example 0xC3 becomes id 199.
    for (int b = 0; b < 256; ++b) ASSERT_EQ(vocabulary.id_to_token(4 + b), std::string(1, static_cast<char>(b)));
    // The 256 byte tokens still leave room for learned merges within a vocabulary of 300.
    EXPECT_GT(tokenizer.merge_count(), 5u);
    // "é" (C3 A9) and "€" (E2 82 AC) were never seen; "Z" neither, but it is a byte token.
    EXPECT_EQ(tokenizer.encode("\xC3\xA9Z\xE2\x82\xAC"),
              (std::vector<std::size_t>{4 + 0xC3, 4 + 0xA9, 4 + 'Z', 4 + 0xE2, 4 + 0x82, 4 + 0xAC}));
    // Without the option the same characters are unknown.
    BPETokenizer::Config plain_config;
    plain_config.vocab_size = 300;
    BPETokenizer plain(plain_config);
    plain.train(kTraining);
    // Each unseen character becomes one unknown id (1), so "é" and "Z" give two ids rather than
    // the three bytes.
    EXPECT_EQ(plain.encode("\xC3\xA9Z"), (std::vector<std::size_t>{1, 1}));
}

TEST(ByteFallback, AnyTextRoundTrips) {
    const BPETokenizer tokenizer = fallback_tokenizer(kTraining, 300);
    // Seed 1 makes the 200 generated texts the same on every run.
    std::mt19937 rng(1);
    // The pieces include two-, three- and four-byte UTF-8 characters, the literal text "<UNK>",
    // tab, newline, DEL and a NUL byte.
    const std::vector<std::string> pieces = {"the ", "cat", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "<UNK>",
                                             "\t", "\n", "~", "\x7F", std::string(1, '\0')};
    std::vector<std::string> texts;
    for (int t = 0; t < 200; ++t) {
        std::string text;
        // The number of pieces runs from 0 to 19, so empty texts are among the cases.
        for (std::size_t n = rng() % 20; n > 0; --n) text += pieces[rng() % pieces.size()];
        const std::vector<std::size_t> ids = tokenizer.encode(text);
        // With the fallback on, no id in the output may be the unknown id.
        for (const std::size_t id : ids) ASSERT_NE(id, tokenizer.vocabulary().unk_id()) << text;
        ASSERT_EQ(tokenizer.decode(ids), text);
        texts.push_back(text);
    }
    std::vector<std::vector<std::size_t>> expected;
    for (const std::string& text : texts) expected.push_back(tokenizer.encode(text));
    // Batch encoding must give, in order, the same ids as encoding each text on its own.
    EXPECT_EQ(BatchEncoder(tokenizer).encode(texts), expected);
}

TEST(ByteFallback, FileRecordsTheOption) {
    TempDir dir;
    const BPETokenizer tokenizer = fallback_tokenizer(kTraining, 290);
    tokenizer.save(dir.file("tok"));
    const std::string bytes = read_file(dir.file("tok"));
    // The option is written as its own line between ADD_EOS and MERGES.
    EXPECT_NE(bytes.find("ADD_EOS 0\nBYTE_FALLBACK 1\nMERGES "), std::string::npos);
    const BPETokenizer loaded = BPETokenizer::load(dir.file("tok"));
    EXPECT_TRUE(loaded.config().byte_fallback);
    EXPECT_EQ(loaded.encode("cat \xE2\x82\xAC"), tokenizer.encode("cat \xE2\x82\xAC"));

    std::string broken = bytes;
    // 15 is the length of "BYTE_FALLBACK 1", so only the value changes.
    broken.replace(broken.find("BYTE_FALLBACK 1"), 15, "BYTE_FALLBACK x");
    write_file(dir.file("broken"), broken);
    expect_throw<std::runtime_error>([&] { BPETokenizer::load(dir.file("broken")); },
                                     "BPETokenizer::load: invalid BYTE_FALLBACK");
    broken = bytes;
    // A misspelled key is not read as the option; the load fails later, at the MERGES section.
    broken.replace(broken.find("BYTE_FALLBACK 1"), 15, "BYTE_FALLBACKS 1");
    write_file(dir.file("broken"), broken);
    expect_throw<std::runtime_error>([&] { BPETokenizer::load(dir.file("broken")); },
                                     "BPETokenizer::load: invalid MERGES section");
}
