// The token cache file and the dataset cut from it. Oracles: the per-document encode of the
// plainly split files, the in-memory dataset filled with the same pieces, and a table of
// hand-made corruptions.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "test_support.h"
#include "text/bpe_tokenizer.h"
#include "train/causal_lm_dataset.h"
#include "train/token_cache.h"

using namespace kavri;
using namespace testsupport;

namespace {

// Trains a BPE tokenizer on the given text with the frequency floor at 1 and the vocabulary capped
// at vocab_size. The tests use caps of 200 and 150, small enough that ids fit in 16 bits.
BPETokenizer tokenizer_of_size(const std::string& text, std::size_t vocab_size) {
    BPETokenizer::Config config;
    config.vocab_size = vocab_size;
    config.min_frequency = 1;
    BPETokenizer tokenizer(config);
    tokenizer.train(text);
    return tokenizer;
}

// Two files of code-like lines; the second ends without LF.
struct Corpus {
    // Holds the two text files and, in the tests, the cache file. The first test expects exactly
    // three entries in it: the two texts and the cache.
    TempDir dir;
    std::vector<std::string> paths;
    std::vector<std::string> documents;  // every line with its LF, the way the files are cut

    Corpus() {
        // A fixed seed makes the corpus the same on every run, so expected ids and file bytes are
        // repeatable.
        std::mt19937 rng(11);
        const std::vector<std::string> words = {"import ", "os", "def ", "f", "(x)", ":", "    ", "return ", "x + 1",
                                                "\xC3\xA9t\xC3\xA9", "#", " "};
        for (int f = 0; f < 2; ++f) {
            std::string text;
            for (int line = 0; line < 1500; ++line) {
                std::string l;
                // n runs from 0 to 8 words, so some lines are a bare LF and become one-character
                // documents.
                for (std::size_t n = rng() % 9; n > 0; --n) l += words[rng() % words.size()];
                text += l + "\n";
                documents.push_back(l + "\n");
            }
            // Only the second file ends in the unterminated "last", so a document cut at end of
            // file without an LF is covered.
            if (f == 1) {
                text += "last";
                documents.push_back("last");
            }
            paths.push_back(dir.file("text" + std::to_string(f)));
            write_file(paths.back(), text);
        }
    }

    // The oracle encodes each document on its own and concatenates the results. The cache must
    // match this id for id, so its splitting must never merge tokens across a line boundary. Ids
    // come back as size_t and are narrowed to uint32.
    std::vector<std::uint32_t> expected_ids(const BPETokenizer& tokenizer) const {
        std::vector<std::uint32_t> ids;
        for (const std::string& d : documents)
            for (const std::size_t id : tokenizer.encode(d)) ids.push_back(static_cast<std::uint32_t>(id));
        return ids;
    }
};

// Reads the cache one id at a time through at(), keeping the check apart from the bulk copy()
// path.
std::vector<std::uint32_t> ids_of(const TokenCache& cache) {
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < cache.size(); ++i) ids.push_back(cache.at(i));
    return ids;
}

// Overwrites sizeof(T) bytes at offset with the host's representation of value, to forge header
// fields. memcpy avoids alignment concerns. The caller keeps offset + sizeof(T) within the string.
template <typename T>
void put(std::string& bytes, std::size_t offset, T value) {
    std::memcpy(&bytes[offset], &value, sizeof(T));
}

}  // namespace

// The file holds the per-document ids in order, byte for byte the same for every thread
// count and block size; 16-bit ids for a small vocabulary, 32-bit beyond 65536 entries.
TEST(TokenCache, HoldsThePerDocumentIdsForEveryThreadCount) {
    Corpus corpus;
    const BPETokenizer tokenizer = tokenizer_of_size(read_file(corpus.paths[0]), 200);
    const std::vector<std::uint32_t> expected = corpus.expected_ids(tokenizer);
    const std::string path = corpus.dir.file("cache");
    std::string first_bytes;
    // Eight builds, four thread counts times two block sizes far apart. All must produce the same
    // ids and the same file bytes.
    for (const std::size_t threads : {1, 2, 3, 4}) {
        for (const std::size_t block : {std::size_t{100}, std::size_t{1} << 20}) {
            ThreadCount count(threads);
            const auto cache = build_token_cache(tokenizer, corpus.paths, path, block);
            ASSERT_EQ(ids_of(*cache), expected) << threads << " threads, blocks of " << block;
            EXPECT_EQ(cache->id_width(), 2u);
            EXPECT_EQ(cache->vocab_size(), tokenizer.vocabulary().size());
            EXPECT_EQ(cache->tokenizer_fingerprint(), tokenizer_fingerprint(tokenizer));
            const std::string bytes = read_file(path);
            // The first build's bytes become the reference, and every later build is compared
            // against them.
            if (first_bytes.empty()) first_bytes = bytes;
            EXPECT_EQ(bytes, first_bytes);
        }
    }
    // A fixed-size header followed by 2 bytes per id, with nothing after the payload.
    EXPECT_EQ(first_bytes.size(), kTokenCacheHeaderBytes + 2 * expected.size());
    // Only the two texts and the cache remain, so any scratch file the build used is gone.
    EXPECT_EQ(corpus.dir.entries().size(), 3u) << "no temporary file is left";

    // A vocabulary beyond 16 bits: 32-bit ids, same values.
    BPETokenizer wide = tokenizer;
    // Appends filler tokens until the vocabulary holds at least 65537 entries, forcing 4-byte ids.
    // The test expects the original ids to be unchanged, so the old expected vector is reused.
    for (int k = 0; wide.vocabulary().size() <= 65536; ++k) wide.vocabulary().add_token("filler" + std::to_string(k));
    const auto cache = build_token_cache(wide, corpus.paths, path);
    EXPECT_EQ(cache->id_width(), 4u);
    EXPECT_EQ(ids_of(*cache), expected);
    std::vector<std::int64_t> widened(5);
    // Copies five ids starting at index 3 into int64 slots, so the result must equal expected[3,
    // 8).
    cache->copy(3, 5, widened.data());
    EXPECT_EQ(widened, std::vector<std::int64_t>(expected.begin() + 3, expected.begin() + 8));
}

// Every damaged header or payload fails with its own message before anything is trusted.
TEST(TokenCache, DamagedFilesAreRefused) {
    Corpus corpus;
    const BPETokenizer tokenizer = tokenizer_of_size(read_file(corpus.paths[0]), 200);
    const std::string path = corpus.dir.file("cache");
    // The default block size is used. The intact file becomes the template that each row damages.
    build_token_cache(tokenizer, corpus.paths, path);
    const std::string good = read_file(path);
    // Leaves room for the payload byte that the "id changed" row flips.
    ASSERT_GT(good.size(), kTokenCacheHeaderBytes + 100);

    // Each row pairs a label for the failure report, a damage function applied to a copy, and the
    // message suffix that open must give.
    struct Row {
        const char* label;
        void (*damage)(std::string&);
        const char* message;
    };
    // The offsets written follow the row labels: 8 version, 12 id width, 16 id count, 24
    // vocabulary size, 96 checksum, with a nonzero byte 127 flagged as an invalid header.
    const Row rows[] = {
        {"magic", [](std::string& b) { b[7] = '2'; }, "not a token cache file"},
        {"version", [](std::string& b) { put<std::uint32_t>(b, 8, 2); }, "unsupported version"},
        {"width", [](std::string& b) { put<std::uint32_t>(b, 12, 3); }, "invalid id width"},
        {"vocabulary 0", [](std::string& b) { put<std::uint64_t>(b, 24, 0); }, "invalid vocabulary size"},
        {"vocabulary beyond 16 bits", [](std::string& b) { put<std::uint64_t>(b, 24, 65537); },
         "invalid vocabulary size"},
        {"reserved", [](std::string& b) { b[127] = 1; }, "invalid header"},
        {"count too large", [](std::string& b) { put<std::uint64_t>(b, 16, ~std::uint64_t{0}); },
         "size does not match the id count"},
        {"count too small", [](std::string& b) { put<std::uint64_t>(b, 16, 1); }, "size does not match the id count"},
        {"odd payload", [](std::string& b) { b.push_back('\0'); }, "size does not match the id count"},
        {"id changed", [](std::string& b) { b[kTokenCacheHeaderBytes + 11] ^= 1; }, "checksum mismatch"},
        {"checksum changed", [](std::string& b) { b[96] ^= 0x40; }, "checksum mismatch"},
        {"id beyond the vocabulary",
         [](std::string& b) {
             // 60000 fits the 2-byte width but lies beyond the 200-entry vocabulary.
             put<std::uint16_t>(b, kTokenCacheHeaderBytes, 60000);
             // Recomputing and storing the payload checksum makes that check pass, so only the
             // range check can reject the file.
             const std::uint64_t sum = token_cache_checksum(&b[kTokenCacheHeaderBytes], b.size() - kTokenCacheHeaderBytes);
             put<std::uint64_t>(b, 96, sum);
         },
         "id out of range"},
    };
    for (const Row& row : rows) {
        // Each row starts from a fresh copy, so damages never add up.
        std::string bytes = good;
        row.damage(bytes);
        write_file(path, bytes);
        expect_throw<std::runtime_error>([&] { TokenCache::open(path); }, std::string("TokenCache::open: ") + row.message,
                                         row.label);
    }
    // A small cache cut at every offset: a clean error each time.
    write_file(corpus.paths[0], "import os\nimport sys\n");
    build_token_cache(tokenizer, {corpus.paths[0]}, path);
    const std::string small = read_file(path);
    ASSERT_GT(small.size(), kTokenCacheHeaderBytes + 8);
    // Every prefix from empty up to one byte short is tried, covering cuts inside the header and
    // partial ids.
    for (std::size_t size = 0; size < small.size(); ++size) {
        write_file(path, small.substr(0, size));
        EXPECT_THROW(TokenCache::open(path), std::runtime_error) << "cut at " << size;
    }
    // A missing path and a directory both fail at the open step with the same message.
    expect_throw<std::runtime_error>([&] { TokenCache::open(corpus.dir.file("absent")); },
                                     "TokenCache::open: cannot open file");
    expect_throw<std::runtime_error>([&] { TokenCache::open(corpus.dir.path()); }, "TokenCache::open: cannot open file");
}

// An intact cache of this tokenizer and text is used; a stale or damaged one is rebuilt.
TEST(TokenCache, StaleOrDamagedCachesAreRebuilt) {
    Corpus corpus;
    const BPETokenizer tokenizer = tokenizer_of_size(read_file(corpus.paths[0]), 200);
    // A second tokenizer trained on the same text with a smaller cap. The test expects its cache
    // to differ from the first tokenizer's.
    const BPETokenizer other = tokenizer_of_size(read_file(corpus.paths[0]), 150);
    const std::string path = corpus.dir.file("cache");
    bool rebuilt = false;
    // The out-parameter reports whether this call built the file rather than opening it.
    open_or_build_token_cache(tokenizer, corpus.paths, path, &rebuilt);
    EXPECT_TRUE(rebuilt) << "no cache yet";
    open_or_build_token_cache(tokenizer, corpus.paths, path, &rebuilt);
    EXPECT_FALSE(rebuilt) << "intact and current";

    // The file on disk is current for tokenizer but not for other, so it is rebuilt with other's
    // ids.
    auto cache = open_or_build_token_cache(other, corpus.paths, path, &rebuilt);
    EXPECT_TRUE(rebuilt) << "another tokenizer";
    EXPECT_EQ(ids_of(*cache), corpus.expected_ids(other));

    // Appending "\nmore text\n" turns the second file's "last" into "last\n" and adds a new
    // document, "more text\n". The oracle is updated the same way.
    write_file(corpus.paths[1], read_file(corpus.paths[1]) + "\nmore text\n");
    cache = open_or_build_token_cache(other, corpus.paths, path, &rebuilt);
    EXPECT_TRUE(rebuilt) << "the text changed";
    corpus.documents.back() += "\n";
    corpus.documents.push_back("more text\n");
    EXPECT_EQ(ids_of(*cache), corpus.expected_ids(other));

    std::string bytes = read_file(path);
    // Flips the low bit of the first id. The header stays intact, and the checksum mismatch forces
    // a rebuild.
    bytes[kTokenCacheHeaderBytes] ^= 1;
    write_file(path, bytes);
    cache = open_or_build_token_cache(other, corpus.paths, path, &rebuilt);
    EXPECT_TRUE(rebuilt) << "damaged";
    EXPECT_EQ(ids_of(*cache), corpus.expected_ids(other));
}

// Batches of the dataset cut from a cache equal those of the in-memory dataset filled with
// the same pieces: windows of seq_len + 1 ids every seq_len ids, the last one shorter.
TEST(TokenCache, DatasetPiecesMatchTheInMemoryDataset) {
    Corpus corpus;
    const BPETokenizer tokenizer = tokenizer_of_size(read_file(corpus.paths[0]), 200);
    const auto cache = build_token_cache(tokenizer, corpus.paths, corpus.dir.file("cache"));
    const std::vector<std::uint32_t> stream = ids_of(*cache);
    for (const std::size_t seq_len : {1, 7, 64}) {
        const std::size_t count = CausalLMDataset::piece_count(stream.size(), seq_len);
        std::vector<std::vector<std::int64_t>> pieces;
        // Pieces start every seq_len ids and take up to seq_len + 1 ids, clipped at the end. A
        // start with one id left is skipped because it has no target. Example: with seq_len 1 and
        // 3 ids, the pieces are [0, 2) and [1, 3).
        for (std::size_t start = 0; start + 1 < stream.size(); start += seq_len)
            pieces.emplace_back(stream.begin() + start, stream.begin() + std::min(stream.size(), start + seq_len + 1));
        ASSERT_EQ(count, pieces.size());
        // A shuffled choice, the last (short) piece included.
        std::vector<std::uint64_t> chosen;
        // Seeding with seq_len varies the choice per length while keeping it repeatable.
        std::mt19937 rng(static_cast<unsigned>(seq_len));
        for (std::size_t i = 0; i < count; ++i)
            if (rng() % 3 != 0 || i + 1 == count) chosen.push_back(i);
        std::shuffle(chosen.begin(), chosen.end(), rng);
        // The last two arguments match plain's constructor, so padding and ignored targets agree
        // between the two datasets.
        CausalLMDataset mapped = CausalLMDataset::from_token_cache(cache, seq_len, chosen, 0, -100);
        mapped.add_sequence({5, 6, 7});  // added sequences follow the pieces
        CausalLMDataset plain(0, -100);
        // Plain copies the chosen pieces in the same shuffled order, so index i in both datasets
        // is the same piece.
        for (const std::uint64_t i : chosen) plain.add_sequence(pieces[i]);
        plain.add_sequence({5, 6, 7});
        ASSERT_EQ(mapped.size(), plain.size());
        EXPECT_EQ(mapped.max_sequence_length(), plain.max_sequence_length());
        for (const std::size_t batch_size : {1, 5}) {
            ASSERT_EQ(mapped.num_batches(batch_size, false), plain.num_batches(batch_size, false));
            for (std::size_t b = 0; b < plain.num_batches(batch_size, false); ++b) {
                const CausalLMBatch x = mapped.batch(b, batch_size, false);
                const CausalLMBatch y = plain.batch(b, batch_size, false);
                ASSERT_EQ(values_of<std::int64_t>(x.input), values_of<std::int64_t>(y.input)) << "batch " << b;
                ASSERT_EQ(values_of<std::int64_t>(x.targets), values_of<std::int64_t>(y.targets)) << "batch " << b;
                ASSERT_EQ(x.input.shape(), y.input.shape());
                ASSERT_EQ(x.valid_tokens, y.valid_tokens);
            }
        }
        // Reordering (the trainer's shuffle): pieces only, which stays a view of the cache,
        // and an order that takes the added sequence too, which copies.
        std::vector<std::size_t> pieces_only(chosen.size());
        // Reverses the pieces: with n chosen, the order is n - 1 down to 0.
        for (std::size_t i = 0; i < pieces_only.size(); ++i) pieces_only[i] = pieces_only.size() - 1 - i;
        std::vector<std::size_t> with_added = pieces_only;
        // Index chosen.size() names the added {5, 6, 7} sequence, placed in the middle of the
        // order.
        with_added.insert(with_added.begin() + static_cast<std::ptrdiff_t>(with_added.size() / 2), chosen.size());
        for (const auto& order : {pieces_only, with_added}) {
            const CausalLMDataset a = mapped.reordered(order);
            const CausalLMDataset b = plain.reordered(order);
            ASSERT_EQ(a.size(), order.size());
            for (std::size_t i = 0; i < order.size(); ++i) {
                const CausalLMBatch x = a.batch(i, 1, false);
                const CausalLMBatch y = b.batch(i, 1, false);
                // z is taken from plain at the original index, so both reorderings are checked
                // against one oracle.
                const CausalLMBatch z = plain.batch(order[i], 1, false);
                ASSERT_EQ(values_of<std::int64_t>(x.input), values_of<std::int64_t>(z.input)) << "sequence " << i;
                ASSERT_EQ(values_of<std::int64_t>(x.targets), values_of<std::int64_t>(z.targets)) << "sequence " << i;
                ASSERT_EQ(values_of<std::int64_t>(y.input), values_of<std::int64_t>(z.input)) << "sequence " << i;
            }
        }
        // mapped.size() is one past the last valid index.
        expect_throw<std::out_of_range>([&] { mapped.reordered({mapped.size()}); },
                                        "CausalLMDataset::reordered: index out of range");
    }
    // Zero or one id gives no piece, since a piece needs at least one target after its first
    // input.
    EXPECT_EQ(CausalLMDataset::piece_count(0, 4), 0u);
    EXPECT_EQ(CausalLMDataset::piece_count(1, 4), 0u);
    EXPECT_EQ(CausalLMDataset::piece_count(2, 4), 1u);
    EXPECT_EQ(CausalLMDataset::piece_count(6, 4), 2u);  // [0, 5) and [4, 6)
    // An index equal to piece_count is one past the last piece.
    expect_throw<std::out_of_range>(
        [&] { CausalLMDataset::from_token_cache(cache, 4, {CausalLMDataset::piece_count(cache->size(), 4)}, 0, -100); },
        "CausalLMDataset::from_token_cache: piece index out of range");
    // A seq_len of zero would give pieces with no targets, and it is refused before any piece is
    // read.
    expect_throw<std::invalid_argument>([&] { CausalLMDataset::from_token_cache(cache, 0, {}, 0, -100); },
                                        "CausalLMDataset::from_token_cache: seq_len must be greater than zero");
    // Passing 3 for both pad_token_id and ignore_index is rejected by the dataset's own check.
    expect_throw<std::invalid_argument>([&] { CausalLMDataset::from_token_cache(cache, 4, {}, 3, 3); },
                                        "CausalLMDataset: pad_token_id and ignore_index must be different");
}
