/*
 * Tests a byte-pair-encoding tokenizer: config checks, UTF-8 splitting, the static pair counting
 * and merging helpers, training, encoding and decoding, and its two-file save and load. Two slow
 * reference procedures, train_by_recount and apply_by_scan, are built only from the tokenizer's
 * public static helpers. They act as oracles for the incremental trainer and the encoder, on fixed
 * cases and on random corpora from random_text. tokenizer_file writes the on-disk text format by
 * hand, so load can be fed arbitrary rules, odd field values and malformed bytes. Each test builds
 * its own tokenizer, and the file tests work inside a fresh TempDir.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "text/bpe_tokenizer.h"
#include "test_support.h"

using kavri::BPETokenizer;
using kavri::Vocabulary;
using Config = BPETokenizer::Config;
using MergeRule = BPETokenizer::MergeRule;

namespace {

using namespace testsupport;

// Sets only the four fields the tests vary; any other Config field keeps its default.
Config make_config(std::size_t vocab_size, std::size_t min_frequency, bool add_bos = false, bool add_eos = false) {
    Config config;
    config.vocab_size = vocab_size;
    config.min_frequency = min_frequency;
    config.add_bos = add_bos;
    config.add_eos = add_eos;
    return config;
}

// True when the last byte is a space or one of tab, line feed, vertical tab, form feed or carriage
// return. The text must not be empty, because back() on an empty string is undefined; callers only
// pass non-empty right-hand texts.
bool ends_in_space(const std::string& text) {
    const unsigned char last = static_cast<unsigned char>(text.back());
    return last == ' ' || (last >= '\t' && last <= '\r');
}

// The plain training procedure: every pair recounted and every sequence rewritten in
// every round. The oracle for the incremental trainer.
struct RecountResult {
    // Starts as a default-constructed Vocabulary, then gets each distinct character in first-seen
    // order, then each new merged text.
    Vocabulary vocabulary;
    std::vector<MergeRule> merges;
};

// Each round recounts every adjacent pair over all sequences and keeps the pair with the highest
// count. Pairs below min_frequency, and pairs whose right side ends in whitespace, are not
// eligible. Ties go to the smaller left text, then the smaller right text. The merged text is
// added, its rule recorded, and every sequence rewritten. The loop stops at vocab_size, when no
// pairs remain, or when no pair is eligible.
RecountResult train_by_recount(const std::vector<std::string>& documents, const Config& config) {
    RecountResult result;
    std::vector<std::vector<std::string>> sequences;
    for (const std::string& document : documents) {
        sequences.push_back(BPETokenizer::split_utf8(document));
        for (const std::string& character : sequences.back()) result.vocabulary.add_token(character);
    }
    // Checked only after every character is in. An equal size passes and gives no merges, as in
    // the "base vocabulary equals vocab_size" case.
    if (config.vocab_size < result.vocabulary.size()) throw std::runtime_error("base vocabulary too large");
    while (result.vocabulary.size() < config.vocab_size) {
        const BPETokenizer::PairCounts counts = BPETokenizer::count_pairs(sequences);
        // Empty once every sequence holds fewer than two symbols.
        if (counts.empty()) break;
        const BPETokenizer::PairKey* best = nullptr;
        std::size_t best_count = 0;
        // The counts map's iteration order is not fixed, so the full tie rule below is what makes
        // the chosen pair independent of it.
        for (const auto& item : counts) {
            // For "a b", the pair ("a", " ") is skipped because its right side is a space, but ("
            // ", "b") may merge. This gives the rules " b" and then "a b" seen in WorkedExamples.
            if (item.second < config.min_frequency || ends_in_space(item.first.right)) continue;
            // For "abxy" with min_frequency 1, all three pairs count 1, so ("a","b") wins on the
            // smaller left text. Next, "ab" < "x" picks ("ab","x").
            const bool better = best == nullptr || item.second > best_count ||
                                (item.second == best_count &&
                                 (item.first.left < best->left ||
                                  (item.first.left == best->left && item.first.right < best->right)));
            if (better) {
                best = &item.first;
                best_count = item.second;
            }
        }
        if (best == nullptr) break;
        const BPETokenizer::PairKey pair = *best;
        const std::string merged = pair.left + pair.right;
        // add_token gives the id a merged text gets. When the text is already present, as a
        // special token's spelling can be, the rule takes the existing id and the vocabulary does
        // not grow.
        result.merges.push_back({pair.left, pair.right, result.vocabulary.add_token(merged)});
        BPETokenizer::merge_pair(sequences, pair, merged);
    }
    return result;
}

// The plain encoding procedure: every rule applied once, in rank order, as a full pass.
std::vector<std::string> apply_by_scan(const std::vector<MergeRule>& merges, const std::string& text) {
    // Wrapped in a one-element outer vector because merge_pair works on a list of sequences.
    std::vector<std::vector<std::string>> sequence{BPETokenizer::split_utf8(text)};
    for (const MergeRule& rule : merges) {
        // A single symbol has no pair left, so later rules cannot change it.
        if (sequence[0].size() <= 1) break;
        // Mirrors the training rule, so a loaded rule with whitespace at the end of its right side
        // is never applied. The empty check must come first because ends_in_space reads the last
        // byte.
        if (rule.right.empty() || ends_in_space(rule.right)) continue;
        // Each rule runs exactly once, left to right and without overlap: "aaa" with ("a","a")
        // becomes "aa","a". A pair that a later rule re-forms is not merged again by this rule.
        BPETokenizer::merge_pair(sequence, {rule.left, rule.right}, rule.left + rule.right);
    }
    return sequence[0];
}

// Formats rules as [left|right->id] for failure messages only.
std::string describe(const std::vector<MergeRule>& merges) {
    std::ostringstream out;
    for (const MergeRule& rule : merges) out << "[" << rule.left << "|" << rule.right << "->" << rule.token_id << "] ";
    return out.str();
}

void expect_same_merges(const std::vector<MergeRule>& actual, const std::vector<MergeRule>& expected) {
    // An ASSERT, not an EXPECT, so the loop below never indexes past the shorter list.
    ASSERT_EQ(actual.size(), expected.size()) << "fast: " << describe(actual) << "\nrecount: " << describe(expected);
    for (std::size_t k = 0; k < actual.size(); ++k) {
        EXPECT_EQ(actual[k].left, expected[k].left) << "rank " << k;
        EXPECT_EQ(actual[k].right, expected[k].right) << "rank " << k;
        EXPECT_EQ(actual[k].token_id, expected[k].token_id) << "rank " << k;
    }
}

// Random text over a small alphabet of one- to four-byte characters and whitespace,
// with runs of repeated characters and repeated fragments.
// With `specials`, pieces of text spelling two special tokens appear too.
std::string random_text(std::mt19937& rng, std::size_t max_length, bool specials = true) {
    // The space appears twice, which doubles its chance of being picked. The last two entries
    // spell special tokens; with specials off, pick's upper bound drops to index 11 and leaves
    // them out.
    static const std::vector<std::string> alphabet = {"a", "b", "c", "d", " ", " ", "\t", "\n", "\r",
                                                      "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "<UNK>", "<EOS>"};
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - (specials ? 1 : 3));
    std::uniform_int_distribution<std::size_t> length_of(0, max_length);
    std::uniform_int_distribution<int> action(0, 9);
    // The budget counts steps, not bytes. A run or a repeated fragment adds 2 however long it is,
    // and a length of 0 gives an empty text.
    const std::size_t length = length_of(rng);
    std::string text;
    std::size_t characters = 0;
    while (characters < length) {
        const int kind = action(rng);
        if (kind == 0) {  // a run of one character
            const std::string& c = alphabet[pick(rng)];
            // Repeats the picked entry 2 to 6 times.
            for (int k = 0, n = 2 + static_cast<int>(rng() % 5); k < n; ++k) text += c;
            characters += 2;
        } else if (kind == 1 && text.size() >= 4) {  // repeat a fragment of what is there
            // Moves the start back past UTF-8 continuation bytes (top bits 10), so the fragment
            // begins on a character boundary. The guard above keeps text.size() non-zero for the
            // modulo.
            std::size_t start = rng() % text.size();
            while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
            // The fragment spans 1 to 8 bytes before its end is pushed forward past continuation
            // bytes. The copy is therefore made of whole characters and the text stays valid
            // UTF-8.
            std::size_t end = std::min(text.size(), start + 1 + rng() % 8);
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
            text += text.substr(start, end - start);
            characters += 2;
        } else {
            text += alphabet[pick(rng)];
            characters += 1;
        }
    }
    return text;
}

}  // namespace

// A default tokenizer has the four special tokens in its vocabulary, so vocab_size must be at
// least 4 and min_frequency above zero. With vocab_size 3 and min_frequency 0, the vocab_size
// error is the one reported, so that check runs first.
TEST(BPETokenizer, ConfigChecks) {
    const BPETokenizer plain;
    EXPECT_EQ(plain.config().vocab_size, 30000u);
    EXPECT_EQ(plain.config().min_frequency, 2u);
    EXPECT_FALSE(plain.config().add_bos);
    EXPECT_FALSE(plain.trained());
    EXPECT_EQ(plain.vocabulary().size(), 4u);
    struct Case {
        Config config;
        const char* message;
    };
    for (const Case& c : {Case{make_config(3, 2), "BPETokenizer: vocab_size is smaller than special token count"},
                          Case{make_config(3, 0), "BPETokenizer: vocab_size is smaller than special token count"},
                          Case{make_config(4, 0), "BPETokenizer: min_frequency must be greater than zero"}}) {
        expect_throw<std::invalid_argument>([&] { BPETokenizer tokenizer(c.config); }, c.message);
    }
    EXPECT_NO_THROW(BPETokenizer(make_config(4, 1)));
}

// Characters are split by the length their lead byte announces; overlong forms and surrogates are
// not rejected. The error cases pin which check fails first. A four-byte lead followed by only
// three bytes in total is reported as truncated before its next byte is looked at as a
// continuation.
TEST(BPETokenizer, SplitUtf8) {
    EXPECT_EQ(BPETokenizer::split_utf8(""), std::vector<std::string>{});
    EXPECT_EQ(BPETokenizer::split_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 "),
              (std::vector<std::string>{"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", " "}));
    // Overlong forms, surrogates and lead bytes up to 0xF7 are taken as they are.
    EXPECT_EQ(BPETokenizer::split_utf8("\xC0\x80\xED\xA0\x80\xF7\xBF\xBF\xBF"),
              (std::vector<std::string>{"\xC0\x80", "\xED\xA0\x80", "\xF7\xBF\xBF\xBF"}));
    struct Case {
        std::string text;
        const char* message;
    };
    for (const Case& c : {Case{"\x80", "BPETokenizer: invalid UTF-8 leading byte"},
                          Case{"ab\xF8\x80\x80\x80\x80", "BPETokenizer: invalid UTF-8 leading byte"},
                          Case{"\xFF", "BPETokenizer: invalid UTF-8 leading byte"},
                          Case{"\xE2\x82", "BPETokenizer: truncated UTF-8 sequence"},
                          Case{"\xF0\x28\x8C", "BPETokenizer: truncated UTF-8 sequence"},
                          Case{"\xE2\x28\xA1", "BPETokenizer: invalid UTF-8 continuation byte"},
                          Case{"\xC3\xC3", "BPETokenizer: invalid UTF-8 continuation byte"}}) {
        SCOPED_TRACE(c.message);
        EXPECT_FALSE(BPETokenizer::valid_utf8(c.text));
        expect_throw<std::runtime_error>([&] { BPETokenizer::split_utf8(c.text); }, c.message);
    }
    // An empty text is valid and splits into no characters.
    EXPECT_TRUE(BPETokenizer::valid_utf8(""));
    EXPECT_TRUE(BPETokenizer::valid_utf8("\xC0\x80"));
}

// Pairs are counted with overlap: "a a a a" gives three ("a","a"), and a one-symbol sequence adds
// nothing. Merging replaces without overlap, left to right. The hash value is pinned to this exact
// combination of the two string hashes, so any change to PairKeyHash must be matched here.
TEST(BPETokenizer, CountAndMergeHelpers) {
    std::vector<std::vector<std::string>> sequences = {{"a", "a", "a", "a"}, {"a", "b"}, {"a"}};
    const BPETokenizer::PairCounts counts = BPETokenizer::count_pairs(sequences);
    EXPECT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts.at({"a", "a"}), 3u);
    EXPECT_EQ(counts.at({"a", "b"}), 1u);
    BPETokenizer::merge_pair(sequences, {"a", "a"}, "aa");
    EXPECT_EQ(sequences[0], (std::vector<std::string>{"aa", "aa"}));
    std::vector<std::vector<std::string>> three = {{"a", "a", "a"}};
    BPETokenizer::merge_pair(three, {"a", "a"}, "aa");
    EXPECT_EQ(three[0], (std::vector<std::string>{"aa", "a"}));
    const BPETokenizer::PairKeyHash hash;
    const std::size_t h1 = std::hash<std::string>{}("x");
    const std::size_t h2 = std::hash<std::string>{}("y");
    EXPECT_EQ(hash({"x", "y"}), h1 ^ (h2 + 0x9e3779b97f4a7c15ULL + (h1 << 6) + (h1 >> 2)));
}

TEST(BPETokenizer, FourLettersA) {
    // Vocab size 6 is the four specials, "a", and room for one merge, "aa" with id 5.
    BPETokenizer tokenizer(make_config(6, 2));
    tokenizer.train("aaaa");
    EXPECT_TRUE(tokenizer.trained());
    EXPECT_EQ(tokenizer.vocabulary().tokens(), (std::vector<std::string>{"<PAD>", "<UNK>", "<BOS>", "<EOS>", "a", "aa"}));
    ASSERT_EQ(tokenizer.merge_count(), 1u);
    EXPECT_EQ(tokenizer.merges()[0].token_id, 5u);
    EXPECT_EQ(tokenizer.encode("aaaa"), (std::vector<std::size_t>{5, 5}));
    // The leftover single "a" keeps the character's id 4.
    EXPECT_EQ(tokenizer.encode("aaa"), (std::vector<std::size_t>{5, 4}));
}

// In "vocabulary full", 4 specials plus a, b, x, y make 8, so two merges reach 10. In "stops below
// vocab_size", ("ab"," ") is barred by the trailing space and (" ","ab") occurs once, under
// min_frequency 2. In "counts across documents", "ab" occurs twice over two documents while "cd"
// occurs once.
TEST(BPETokenizer, WorkedExamples) {
    struct Case {
        const char* name;
        std::vector<std::string> documents;
        Config config;
        std::vector<std::vector<std::string>> merges;  // left, right
    };
    const std::vector<Case> cases = {
        {"smallest left first", {"abxy"}, make_config(100, 1), {{"a", "b"}, {"ab", "x"}, {"abx", "y"}}},
        {"vocabulary full", {"abxy"}, make_config(10, 1), {{"a", "b"}, {"ab", "x"}}},
        {"no merge into whitespace", {"a b"}, make_config(100, 1), {{" ", "b"}, {"a", " b"}}},
        {"stops below vocab_size", {"ab ab"}, make_config(100, 2), {{"a", "b"}}},
        {"counts across documents", {"ab", "ab", "cd"}, make_config(100, 2), {{"a", "b"}}},
        {"empty documents", {"", ""}, make_config(100, 1), {}},
        {"base vocabulary equals vocab_size", {"abab"}, make_config(6, 1), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BPETokenizer tokenizer(c.config);
        tokenizer.train(c.documents);
        ASSERT_EQ(tokenizer.merge_count(), c.merges.size()) << describe(tokenizer.merges());
        for (std::size_t k = 0; k < c.merges.size(); ++k) {
            EXPECT_EQ(tokenizer.merges()[k].left, c.merges[k][0]);
            EXPECT_EQ(tokenizer.merges()[k].right, c.merges[k][1]);
        }
        // Training counts as done even when no rule was learned.
        EXPECT_TRUE(tokenizer.trained());
    }
    // Both merges fire, so "a b" becomes one vocabulary entry and encodes to a single id.
    BPETokenizer spaced(make_config(100, 1));
    spaced.train("a b");
    EXPECT_EQ(spaced.vocabulary().tokens().back(), "a b");
    EXPECT_EQ(spaced.encode("a b"), std::vector<std::size_t>{spaced.vocabulary().token_to_id("a b")});
}

// An empty document list is refused with invalid_argument.
TEST(BPETokenizer, TrainingErrorsAndReset) {
    BPETokenizer tokenizer(make_config(100, 2));
    expect_throw<std::invalid_argument>([&] { tokenizer.train(std::vector<std::string>{}); },
                                        "BPETokenizer::train: documents cannot be empty");
    tokenizer.train("abab");
    tokenizer.vocabulary().set_special_tokens("[P]", "[U]", "[B]", "[E]");
    // Training resets the tokenizer first and then reads the documents in order, stopping at the
    // first invalid one. The custom special tokens set above are therefore gone, and only "x" and
    // "y" from the document before the bad one are kept.
    expect_throw<std::runtime_error>([&] { tokenizer.train(std::vector<std::string>{"xy", "z\x80", "w"}); },
                                     "BPETokenizer::train: document contains invalid UTF-8");
    // The reset state: fresh specials, the characters of the documents before the bad one.
    EXPECT_FALSE(tokenizer.trained());
    EXPECT_EQ(tokenizer.merge_count(), 0u);
    EXPECT_EQ(tokenizer.vocabulary().tokens(), (std::vector<std::string>{"<PAD>", "<UNK>", "<BOS>", "<EOS>", "x", "y"}));
    EXPECT_EQ(tokenizer.vocabulary().unk_token(), "<UNK>");

    // Vocab size 5 is below the 4 specials plus "a" and "b". The error comes after the characters
    // are added, which leaves the vocabulary at 6 and the tokenizer untrained.
    BPETokenizer small(make_config(5, 2));
    expect_throw<std::runtime_error>([&] { small.train("ab"); },
                                     "BPETokenizer::train: base vocabulary already exceeds vocab_size");
    EXPECT_FALSE(small.trained());
    EXPECT_EQ(small.vocabulary().size(), 6u);

    // Both encode and decode refuse to run before a successful training.
    expect_throw<std::runtime_error>([&] { small.encode("a"); },
                                     "BPETokenizer::encode: tokenizer has not been trained");
    expect_throw<std::runtime_error>([&] { small.decode({1}); },
                                     "BPETokenizer::decode: tokenizer has not been trained");
}

TEST(BPETokenizer, EncodeAndDecodeRules) {
    // BOS and EOS are on by default here, so an empty text encodes to the ids 2 and 3. Passing
    // explicit false flags overrides the config.
    BPETokenizer tokenizer(make_config(100, 2, true, true));
    tokenizer.train("hello hello");
    const Vocabulary& vocabulary = tokenizer.vocabulary();
    EXPECT_EQ(tokenizer.encode(""), (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(tokenizer.encode("", false, false), std::vector<std::size_t>{});
    EXPECT_EQ(tokenizer.encode("z", false, false), std::vector<std::size_t>{vocabulary.unk_id()});
    expect_throw<std::runtime_error>([&] { tokenizer.encode("\x80"); },
                                     "BPETokenizer::encode: text contains invalid UTF-8");
    const std::size_t h = vocabulary.token_to_id("h");
    // Decoding drops ids 0, 2 and 3 (PAD, BOS and EOS). The UNK id, an id equal to the vocabulary
    // size, and a larger id each produce the "<UNK>" text.
    EXPECT_EQ(tokenizer.decode({0, 2, h, 3, 1, vocabulary.size(), 999999, h}), "h<UNK><UNK><UNK>h");
    const std::vector<std::size_t> ids = tokenizer.encode("hello hello");
    EXPECT_EQ(ids.front(), 2u);
    EXPECT_EQ(ids.back(), 3u);
    EXPECT_EQ(tokenizer.decode(ids), "hello hello");
    // apply_merges returns texts without BOS or EOS and, like split_utf8, throws on invalid UTF-8.
    EXPECT_EQ(tokenizer.apply_merges("hello"), (std::vector<std::string>{"hello"}));
    EXPECT_EQ(tokenizer.apply_merges(""), std::vector<std::string>{});
    EXPECT_THROW(tokenizer.apply_merges("\xE2\x82"), std::runtime_error);
}

// A merged text that spells a special token gets the special's id, and decoding drops
// it like the special itself.
TEST(BPETokenizer, MergedTextSpellingASpecialToken) {
    BPETokenizer tokenizer(make_config(1000, 2));
    // Training on spelled-out "<PAD>" learns merges that end in the existing special id 0. This
    // makes encode followed by decode lose that text.
    tokenizer.train("<PAD><PAD><PAD> x <PAD>");
    const std::vector<std::size_t> ids = tokenizer.encode("<PAD>");
    EXPECT_EQ(ids, std::vector<std::size_t>{0});
    EXPECT_EQ(tokenizer.decode(ids), "");
    bool learned = false;
    for (const MergeRule& rule : tokenizer.merges()) learned |= rule.token_id == 0;
    EXPECT_TRUE(learned);
}

// The incremental trainer learns exactly what the recount procedure learns.
TEST(BPETrainer, MatchesRecountOnRandomCorpora) {
    // 400 rounds of 1 to 4 documents, some repeated so that identical documents occur. One round
    // in three caps vocab_size a few tokens above the base vocabulary to end on the size limit;
    // the rest end when no pair is frequent enough.
    std::mt19937 rng(20240611);
    std::size_t reused_texts = 0;
    std::size_t total_merges = 0;
    for (int round = 0; round < 400; ++round) {
        std::vector<std::string> documents;
        const int document_count = 1 + static_cast<int>(rng() % 4);
        for (int d = 0; d < document_count; ++d) {
            if (d > 0 && rng() % 4 == 0) documents.push_back(documents[rng() % documents.size()]);
            else documents.push_back(random_text(rng, round % 3 == 0 ? 120 : 40));
        }
        const std::size_t min_frequency = 1 + rng() % 4;
        // This start value is overwritten by the count of the actual documents' characters just
        // below.
        std::size_t base = Vocabulary().size();
        {
            Vocabulary counting;
            for (const std::string& document : documents)
                for (const std::string& c : BPETokenizer::split_utf8(document)) counting.add_token(c);
            base = counting.size();
        }
        const std::size_t vocab_size = rng() % 3 == 0 ? base + rng() % 8 : 100000;
        const Config config = make_config(vocab_size, min_frequency);
        SCOPED_TRACE("round " + std::to_string(round));

        const RecountResult expected = train_by_recount(documents, config);
        BPETokenizer tokenizer(config);
        tokenizer.train(documents);
        expect_same_merges(tokenizer.merges(), expected.merges);
        EXPECT_EQ(tokenizer.vocabulary().tokens(), expected.vocabulary.tokens());
        // Stops at the first failing round and prints its documents, instead of piling up failures
        // from every later round.
        if (::testing::Test::HasFailure()) {
            for (const std::string& document : documents) ADD_FAILURE() << "document: [" << document << "]";
            return;
        }
        // Ids under 4 are the specials', so such a rule re-formed a special token's spelling. The
        // closing checks make sure the random corpora really hit that path and produced many
        // merges.
        for (const MergeRule& rule : tokenizer.merges()) reused_texts += rule.token_id < 4 ? 1 : 0;
        total_merges += tokenizer.merge_count();
    }
    EXPECT_GT(total_merges, 2000u);
    EXPECT_GT(reused_texts, 0u) << "no corpus produced a merge whose text was already in the vocabulary";
}

// The compact slot layout's escapes: a sequence standing for 255 documents and more (its
// weight looked up among the heavy sequences, next to light ones on both sides), and a
// token covering 255 characters and more, up to 70,002 (its span kept in the side
// table), with pairs formed on both sides of it afterwards.
TEST(BPETrainer, HeavySequencesAndLongTokensMatchRecount) {
    std::vector<std::string> documents = {"ab cd ab", "xy"};
    for (int k = 0; k < 600; ++k) documents.push_back(k % 2 ? "cd ab cd" : "zz ab");  // 300 each
    documents.push_back("ab");
    for (int k = 0; k < 254; ++k) documents.push_back("xy xy");  // weight 254: the last light one
    documents.push_back("q" + std::string(70000, 'a') + "q");
    documents.push_back("q" + std::string(70000, 'a') + "b");
    // Both minimum frequencies are run, and 60 tokens leave room for the long runs of "a" to
    // double past 65536 bytes.
    for (const std::size_t min_frequency : {1u, 2u}) {
        const Config config = make_config(60, min_frequency);
        const RecountResult expected = train_by_recount(documents, config);
        BPETokenizer tokenizer(config);
        tokenizer.train(documents);
        expect_same_merges(tokenizer.merges(), expected.merges);
        EXPECT_EQ(tokenizer.vocabulary().tokens(), expected.vocabulary.tokens());
        bool long_token = false;
        // A merged text of at least 65536 bytes proves the long-token path was reached, not only
        // the short one.
        for (const MergeRule& rule : tokenizer.merges()) long_token |= rule.left.size() + rule.right.size() >= 65536;
        EXPECT_TRUE(long_token) << describe(tokenizer.merges());
    }
}

// Every other merged text has one derivation, so only the special tokens' texts can be
// formed by a merge while already in the vocabulary: the rule is recorded with the
// existing id and the vocabulary does not grow.
TEST(BPETrainer, MergeWhoseTextIsAlreadyInTheVocabulary) {
    const std::vector<std::string> documents = {"<UNK><UNK> <UNK>", "x<EOS> <EOS>y"};
    const Config config = make_config(30, 2);
    const RecountResult expected = train_by_recount(documents, config);
    BPETokenizer tokenizer(config);
    tokenizer.train(documents);
    expect_same_merges(tokenizer.merges(), expected.merges);
    EXPECT_EQ(tokenizer.vocabulary().tokens(), expected.vocabulary.tokens());
    std::vector<std::size_t> ids;
    for (const MergeRule& rule : tokenizer.merges()) ids.push_back(rule.token_id);
    // Ids 1 and 3 are "<UNK>" and "<EOS>" in the default special order <PAD>, <UNK>, <BOS>, <EOS>.
    EXPECT_NE(std::find(ids.begin(), ids.end(), 1u), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), 3u), ids.end());
    // 4 specials and 11 characters; two rules added nothing.
    EXPECT_EQ(tokenizer.merge_count(), tokenizer.vocabulary().size() - 15 + 2);
}

// Encoding gives what applying every rule once, in rank order, gives.
TEST(BPEEncode, MatchesRuleByRuleApplication) {
    // Texts 0 to 2 are the training documents themselves; the rest are fresh. The expected ids are
    // each symbol's vocabulary id, so an unknown symbol maps to whatever token_to_id gives for it.
    std::mt19937 rng(77);
    for (int round = 0; round < 60; ++round) {
        std::vector<std::string> documents;
        const bool specials = round % 2 == 0;  // a text spelling "<EOS>" does not decode to itself
        for (int d = 0; d < 3; ++d) documents.push_back(random_text(rng, 150, specials));
        BPETokenizer tokenizer(make_config(100000, 1 + rng() % 3));
        tokenizer.train(documents);
        for (int t = 0; t < 20; ++t) {
            const std::string text = t < 3 ? documents[t] : random_text(rng, 80, specials);
            const std::vector<std::string> expected = apply_by_scan(tokenizer.merges(), text);
            ASSERT_EQ(tokenizer.apply_merges(text), expected) << "text [" << text << "]";
            std::vector<std::size_t> ids;
            for (const std::string& symbol : expected) ids.push_back(tokenizer.vocabulary().token_to_id(symbol));
            ASSERT_EQ(tokenizer.encode(text), ids);
            bool seen = true;
            // The round trip only holds when every character is known; an unknown one would come
            // back as "<UNK>".
            for (const std::string& c : BPETokenizer::split_utf8(text)) seen &= tokenizer.vocabulary().contains(c);
            if (!specials && seen) {
                ASSERT_EQ(tokenizer.decode(tokenizer.encode(text)), text);
            }
        }
    }
}

// The file starts with a magic line, then the length-prefixed vocabulary path, the four config
// fields (by default the tokenizer's defaults), and MERGES with its count. Each rule follows as a
// length-prefixed left and right text and its id. The length prefixes let texts hold spaces and
// line feeds.
std::string tokenizer_file(const std::string& vocabulary_path, const std::vector<MergeRule>& merges,
                           const std::string& header_fields = "VOCAB_SIZE 30000\nMIN_FREQUENCY 2\nADD_BOS 0\nADD_EOS 0\n") {
    std::ostringstream out;
    out << "KAVRI_BPE_V1\nVOCAB_FILE " << vocabulary_path.size() << ' ' << vocabulary_path << '\n' << header_fields;
    out << "MERGES " << merges.size() << '\n';
    for (const MergeRule& rule : merges)
        out << rule.left.size() << ' ' << rule.left << ' ' << rule.right.size() << ' ' << rule.right << ' ' << rule.token_id
            << '\n';
    return out.str();
}

// Rules read from a file may be anything: repeated pairs, pairs that re-form after their
// rule ran, texts that are not whole characters, empty texts, whitespace on the right.
TEST(BPEEncode, MatchesRuleByRuleApplicationForArbitraryRules) {
    TempDir dir;
    // The vocabulary holds only the default specials, so the random rule ids need not name real
    // tokens.
    Vocabulary().save(dir.file("v"));
    std::mt19937 rng(5);
    // Two entries are lone bytes that are not whole characters, and the last is the empty text.
    const std::vector<std::string> pieces = {"a", "b", "c", " ", "\n", "\xC3\xA9", "\xC3", "\xA9", ""};
    for (int round = 0; round < 80; ++round) {
        std::vector<MergeRule> rules;
        std::vector<std::string> texts = pieces;
        const int count = 1 + static_cast<int>(rng() % 40);
        for (int k = 0; k < count; ++k) {
            MergeRule rule;
            if (!rules.empty() && rng() % 6 == 0) {
                rule = rules[rng() % rules.size()];  // the same pair again at a later rank
            } else {
                rule.left = texts[rng() % texts.size()];
                rule.right = texts[rng() % texts.size()];
                rule.token_id = rng() % 50;
            }
            // Each rule's joined text becomes available as a side for later rules, so chains of
            // merges can form.
            texts.push_back(rule.left + rule.right);
            rules.push_back(rule);
        }
        write_file(dir.file("t"), tokenizer_file(dir.file("v"), rules));
        const BPETokenizer tokenizer = BPETokenizer::load(dir.file("t"));
        ASSERT_EQ(tokenizer.merges().size(), rules.size());
        for (int t = 0; t < 20; ++t) {
            std::string text;
            const int length = static_cast<int>(rng() % 30);
            for (int k = 0; k < length; ++k) text += pieces[rng() % 6];  // whole characters only
            ASSERT_EQ(tokenizer.apply_merges(text), apply_by_scan(rules, text)) << "text [" << text << "] rules "
                                                                               << describe(rules);
        }
    }
}

// No special spellings appear, so decode after encode must give back the corpus itself.
TEST(BPEEncode, LongTextAndRoundTrip) {
    std::mt19937 rng(9);
    std::string corpus;
    while (corpus.size() < 20000) corpus += random_text(rng, 60, false) + " ";
    BPETokenizer tokenizer(make_config(600, 2));
    tokenizer.train(corpus);
    ASSERT_GT(tokenizer.merge_count(), 100u);
    EXPECT_EQ(tokenizer.apply_merges(corpus), apply_by_scan(tokenizer.merges(), corpus));
    EXPECT_EQ(tokenizer.decode(tokenizer.encode(corpus)), corpus);
    const std::string other = random_text(rng, 3000, false);
    // The round trip on new text depends on every one of its characters having been seen in the
    // long corpus.
    EXPECT_EQ(tokenizer.decode(tokenizer.encode(other)), other);
}

TEST(BPETokenizerFile, DocumentedExampleBytes) {
    TempDir dir;
    BPETokenizer tokenizer;
    tokenizer.train("aaaa");
    ASSERT_EQ(tokenizer.merge_count(), 1u);
    // If the current directory is longer than this buffer, getcwd fails and the test stops before
    // changing directory.
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof(previous)), nullptr);
    // Saving from inside the temp dir under a relative name records the relative path "tok.vocab",
    // 9 bytes long, in the tokenizer file.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    tokenizer.save("tok");
    const std::string bytes = read_file("tok");
    const BPETokenizer loaded = BPETokenizer::load("tok");  // the relative path is found from here
    // The directory is restored before the expectations, so a failing check leaves later tests in
    // the original directory.
    ASSERT_EQ(::chdir(previous), 0);
    EXPECT_EQ(bytes,
              "KAVRI_BPE_V1\nVOCAB_FILE 9 tok.vocab\nVOCAB_SIZE 30000\nMIN_FREQUENCY 2\nADD_BOS 0\nADD_EOS 0\n"
              "MERGES 1\n1 a 1 a 5\n");
    // The vocabulary file uses the same length-prefixed layout: one line per special token, then
    // every token in id order.
    EXPECT_EQ(read_file(dir.file("tok.vocab")),
              "KAVRI_VOCAB_V1\nPAD 5 <PAD>\nUNK 5 <UNK>\nBOS 5 <BOS>\nEOS 5 <EOS>\nTOKENS 6\n5 <PAD>\n5 <UNK>\n5 "
              "<BOS>\n5 <EOS>\n1 a\n2 aa\n");
    EXPECT_EQ(loaded.encode("aaa"), (std::vector<std::size_t>{5, 4}));
    // From another directory the recorded relative path names nothing there; it is then
    // found beside the tokenizer file. With the vocabulary gone, the message names both places.
    EXPECT_EQ(BPETokenizer::load(dir.file("tok")).encode("aaa"), (std::vector<std::size_t>{5, 4}));
    ASSERT_EQ(std::remove(dir.file("tok.vocab").c_str()), 0);
    // With the vocabulary file removed, the error names both the recorded path and the one beside
    // the tokenizer file.
    expect_throw<std::runtime_error>([&] { BPETokenizer::load(dir.file("tok")); },
                                     "Vocabulary::load: cannot open file 'tok.vocab' (nor '" + dir.file("tok.vocab") +
                                         "')");
}

TEST(BPETokenizerFile, RoundTripWithSpacesAndLineFeeds) {
    TempDir dir;
    BPETokenizer tokenizer(make_config(300, 2, true, false));
    tokenizer.train(std::vector<std::string>{"a b\nc a b\nc a b\nc", "x\n\ny x\n\ny", "12 34 12 34 \xC3\xA9 \xC3\xA9"});
    // The training texts make sure some merged texts hold a space and some a line feed, which
    // exercises the length-prefixed records.
    bool spaced = false;
    bool fed = false;
    for (const MergeRule& rule : tokenizer.merges()) {
        spaced |= (rule.left + rule.right).find(' ') != std::string::npos;
        fed |= (rule.left + rule.right).find('\n') != std::string::npos;
    }
    ASSERT_TRUE(spaced && fed);
    tokenizer.save(dir.file("tok"));
    const BPETokenizer loaded = BPETokenizer::load(dir.file("tok"));
    EXPECT_TRUE(loaded.trained());
    EXPECT_EQ(loaded.config().vocab_size, 300u);
    EXPECT_EQ(loaded.config().min_frequency, 2u);
    EXPECT_TRUE(loaded.config().add_bos);
    EXPECT_FALSE(loaded.config().add_eos);
    expect_same_merges(loaded.merges(), tokenizer.merges());
    EXPECT_EQ(loaded.vocabulary().tokens(), tokenizer.vocabulary().tokens());
    for (const std::string text : {"a b\nc", "x\n\ny a", "12 34 \xC3\xA9 q"}) {
        EXPECT_EQ(loaded.encode(text), tokenizer.encode(text));
        EXPECT_EQ(loaded.decode(loaded.encode(text)), tokenizer.decode(tokenizer.encode(text)));
    }
    // Saving again over the same files replaces them.
    tokenizer.save(dir.file("tok"));
    EXPECT_EQ(BPETokenizer::load(dir.file("tok")).merge_count(), tokenizer.merge_count());
}

TEST(BPETokenizerFile, SaveFailures) {
    TempDir dir;
    // An untrained tokenizer fails before either file is created.
    expect_throw<std::runtime_error>([&] { BPETokenizer().save(dir.file("tok")); },
                                     "BPETokenizer::save: tokenizer has not been trained");
    EXPECT_TRUE(read_file(dir.file("tok")).empty());
    EXPECT_NE(::access(dir.file("tok.vocab").c_str(), F_OK), 0);
    EXPECT_NE(::access(dir.file("tok").c_str(), F_OK), 0);

    BPETokenizer tokenizer;
    tokenizer.train("abab");
    // The vocabulary is written first, so a missing directory fails in Vocabulary::save. When the
    // tokenizer path is a directory, the vocabulary file beside it is written and the tokenizer
    // file then fails to open.
    expect_throw<std::runtime_error>([&] { tokenizer.save(dir.file("missing/tok")); },
                                     "Vocabulary::save: cannot open file");
    ASSERT_EQ(::mkdir(dir.file("tok").c_str(), 0755), 0);  // the tokenizer path is a directory
    expect_throw<std::runtime_error>([&] { tokenizer.save(dir.file("tok")); }, "BPETokenizer::save: cannot open file");
}

TEST(BPETokenizerFile, LenientFields) {
    TempDir dir;
    Vocabulary().save(dir.file("v"));
    // Any integer flag that is not 0 reads as true, here 7 and -2. A rule id beyond the vocabulary
    // is kept as given.
    write_file(dir.file("t"), tokenizer_file(dir.file("v"), {{"a", "b", 77}},
                                             "VOCAB_SIZE 4\nMIN_FREQUENCY 1\nADD_BOS 7\nADD_EOS -2\n"));
    const BPETokenizer loaded = BPETokenizer::load(dir.file("t"));
    EXPECT_TRUE(loaded.config().add_bos);
    EXPECT_TRUE(loaded.config().add_eos);
    EXPECT_EQ(loaded.merges()[0].token_id, 77u);
    // The merged text is not in the vocabulary: the unknown id, between the flags' ids.
    EXPECT_EQ(loaded.encode("ab"), (std::vector<std::size_t>{2, 1, 3}));

    // Bytes after the last merge record are ignored.
    write_file(dir.file("t"), tokenizer_file(dir.file("v"), {{"a", "b", 5}}) + "trailing bytes");
    EXPECT_EQ(BPETokenizer::load(dir.file("t")).merge_count(), 1u);
}

TEST(BPETokenizerFile, MalformedFilesFailWithTheirMessage) {
    TempDir dir;
    Vocabulary().save(dir.file("v"));
    const std::string v = dir.file("v");
    const std::string path_line = "VOCAB_FILE " + std::to_string(v.size()) + " " + v + "\n";
    const std::string head = "KAVRI_BPE_V1\n" + path_line + "VOCAB_SIZE 30000\nMIN_FREQUENCY 2\nADD_BOS 0\nADD_EOS 0\n";
    // Each case names the first field that fails. A carriage return before the header's line feed
    // is refused. A length or count too large for its field is reported as a broken record, not as
    // an overflow. Errors about the vocabulary file come from Vocabulary::load.
    const std::vector<MalformedFile> cases = {
        {"empty", "", "BPETokenizer::load: invalid tokenizer format"},
        {"CR LF header", "KAVRI_BPE_V1\r\n", "BPETokenizer::load: invalid tokenizer format"},
        {"vocabulary header", "KAVRI_VOCAB_V1\n", "BPETokenizer::load: invalid tokenizer format"},
        {"VOCAB_FILE tag", "KAVRI_BPE_V1\nVOCAB 3 abc\n", "BPETokenizer::load: invalid VOCAB_FILE"},
        {"VOCAB_FILE length", "KAVRI_BPE_V1\nVOCAB_FILE x\n", "BPETokenizer::load: invalid VOCAB_FILE"},
        {"path separator", "KAVRI_BPE_V1\nVOCAB_FILE 3\nabc\n", "BPETokenizer::load: invalid vocabulary path"},
        {"path ends", "KAVRI_BPE_V1\nVOCAB_FILE 3", "BPETokenizer::load: invalid vocabulary path"},
        {"path too long", "KAVRI_BPE_V1\nVOCAB_FILE 3 abcd\n", "BPETokenizer::load: invalid vocabulary path record"},
        {"huge path length", "KAVRI_BPE_V1\nVOCAB_FILE 18446744073709551615 abc\n",
         "BPETokenizer::load: invalid vocabulary path record"},
        {"VOCAB_SIZE", "KAVRI_BPE_V1\n" + path_line + "VOCAB 30000\n", "BPETokenizer::load: invalid VOCAB_SIZE"},
        {"VOCAB_SIZE overflow", "KAVRI_BPE_V1\n" + path_line + "VOCAB_SIZE 99999999999999999999999\n",
         "BPETokenizer::load: invalid VOCAB_SIZE"},
        {"MIN_FREQUENCY", "KAVRI_BPE_V1\n" + path_line + "VOCAB_SIZE 30000\nMIN_FREQ 2\n",
         "BPETokenizer::load: invalid MIN_FREQUENCY"},
        {"ADD_BOS word", "KAVRI_BPE_V1\n" + path_line + "VOCAB_SIZE 30000\nMIN_FREQUENCY 2\nADD_EOS 0\n",
         "BPETokenizer::load: invalid ADD_BOS"},
        {"ADD_BOS value", "KAVRI_BPE_V1\n" + path_line + "VOCAB_SIZE 30000\nMIN_FREQUENCY 2\nADD_BOS yes\n",
         "BPETokenizer::load: invalid ADD_BOS"},
        {"ADD_EOS", "KAVRI_BPE_V1\n" + path_line + "VOCAB_SIZE 30000\nMIN_FREQUENCY 2\nADD_BOS 0\nADD_EOS\n",
         "BPETokenizer::load: invalid ADD_EOS"},
        {"vocabulary missing", tokenizer_file(dir.file("nothing"), {}), "Vocabulary::load: cannot open file"},
        // A directory is refused before reading, like every path that is not a regular file.
        {"vocabulary is a directory", tokenizer_file(dir.path(), {}), "Vocabulary::load: cannot open file"},
        {"MERGES tag", head + "MERGE 1\n", "BPETokenizer::load: invalid MERGES section"},
        {"MERGES count", head + "MERGES many\n", "BPETokenizer::load: invalid MERGES section"},
        {"no MERGES", head, "BPETokenizer::load: invalid MERGES section"},
        {"fewer records", head + "MERGES 2\n1 a 1 b 5\n", "BPETokenizer::load: invalid left token"},
        {"huge count", head + "MERGES 18446744073709551615\n1 a 1 b 5\n", "BPETokenizer::load: invalid left token"},
        {"left length", head + "MERGES 1\nx a 1 b 5\n", "BPETokenizer::load: invalid left token"},
        {"left separator", head + "MERGES 1\n1\ta 1 b 5\n", "BPETokenizer::load: invalid left token"},
        {"left too long", head + "MERGES 1\n1 ab 1 b 5\n", "BPETokenizer::load: invalid left token separator"},
        {"huge left length", head + "MERGES 1\n18446744073709551615 a 1 b 5\n",
         "BPETokenizer::load: invalid left token separator"},
        {"right length", head + "MERGES 1\n1 a b 5\n", "BPETokenizer::load: invalid right token"},
        {"right separator", head + "MERGES 1\n1 a 1\nb 5\n", "BPETokenizer::load: invalid right token"},
        {"token id missing", head + "MERGES 1\n1 a 1 b\n", "BPETokenizer::load: invalid merge record"},
        {"final LF missing", head + "MERGES 1\n1 a 1 b 5", "BPETokenizer::load: invalid merge record"},
        {"record too long", head + "MERGES 1\n1 a 1 b 5 \n", "BPETokenizer::load: invalid merge record"},
        {"huge right length", head + "MERGES 1\n1 a 18446744073709551615 b 5\n", "BPETokenizer::load: invalid merge record"},
    };
    expect_malformed_files_fail<std::runtime_error>(dir.file("t"), cases,
                                                    [](const std::string& path) { BPETokenizer::load(path); });
    struct ConfigCase {
        const char* fields;
        const char* message;
    };
    // Values that parse but break the constructor's rules fail with the same invalid_argument
    // messages as in ConfigChecks.
    for (const ConfigCase& c :
         {ConfigCase{"VOCAB_SIZE 3\nMIN_FREQUENCY 2\nADD_BOS 0\nADD_EOS 0\n",
                     "BPETokenizer: vocab_size is smaller than special token count"},
          ConfigCase{"VOCAB_SIZE 30000\nMIN_FREQUENCY 0\nADD_BOS 0\nADD_EOS 0\n",
                     "BPETokenizer: min_frequency must be greater than zero"}}) {
        write_file(dir.file("t"), tokenizer_file(v, {}, c.fields));
        expect_throw<std::invalid_argument>([&] { BPETokenizer::load(dir.file("t")); }, c.message);
    }
    // A tokenizer file that does not exist is refused in load itself.
    expect_throw<std::runtime_error>([&] { BPETokenizer::load(dir.file("absent")); },
                                     "BPETokenizer::load: cannot open file");
}

TEST(BPETokenizerFile, EveryTruncationFailsCleanly) {
    TempDir dir;
    BPETokenizer tokenizer(make_config(60, 1));
    // The training texts contain spaces and line feeds, so many cut points land inside
    // length-prefixed texts. Each prefix of the saved file must fail with a runtime_error whose
    // message starts with the load prefix.
    tokenizer.train(std::vector<std::string>{"ab ab\nc\n ab c", "xy xy"});
    ASSERT_GT(tokenizer.merge_count(), 3u);
    tokenizer.save(dir.file("full"));
    expect_every_truncation_fails<std::runtime_error>(dir.file("cut"), read_file(dir.file("full")),
                                                      "BPETokenizer::load: ",
                                                      [](const std::string& path) { BPETokenizer::load(path); });
}
