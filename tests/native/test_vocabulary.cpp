/*
 * Tests a token vocabulary: its default of four specials with ids 0 to 3, adding and looking up
 * tokens, replacing the specials, and saving and loading a text file. The file is a header line,
 * then PAD, UNK, BOS and EOS lines, each giving a byte length, one separator byte and the token
 * bytes, then a TOKENS count followed by one length-prefixed record per token. The load tests pin
 * which malformed inputs fail and with which message, and which odd inputs still load. The save
 * tests check the exact bytes, that no temporary file is left behind, that a symlink is written
 * through with the target's mode kept, and that a save stopped part-way leaves the old file
 * unchanged.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "text/vocabulary.h"
#include "test_support.h"

using kavri::Vocabulary;

namespace {

using namespace testsupport;

// The exact bytes a default vocabulary saves: each special and each token is written as its byte
// length, a space, the bytes and a line feed, so "5 <PAD>" carries the five bytes of "<PAD>".
const char* const kDefaultFile =
    "KAVRI_VOCAB_V1\nPAD 5 <PAD>\nUNK 5 <UNK>\nBOS 5 <BOS>\nEOS 5 <EOS>\nTOKENS 4\n5 <PAD>\n5 <UNK>\n5 <BOS>\n5 <EOS>\n";

// The header and the four special lines with no TOKENS section, so tests can append their own
// count and records.
const char* const kSpecials = "KAVRI_VOCAB_V1\nPAD 5 <PAD>\nUNK 5 <UNK>\nBOS 5 <BOS>\nEOS 5 <EOS>\n";

}  // namespace

TEST(Vocabulary, DefaultHoldsTheFourSpecials) {
    const Vocabulary vocabulary;
    EXPECT_EQ(vocabulary.tokens(), (std::vector<std::string>{"<PAD>", "<UNK>", "<BOS>", "<EOS>"}));
    EXPECT_EQ(vocabulary.pad_id(), 0u);
    EXPECT_EQ(vocabulary.unk_id(), 1u);
    EXPECT_EQ(vocabulary.bos_id(), 2u);
    EXPECT_EQ(vocabulary.eos_id(), 3u);
    EXPECT_EQ(vocabulary.unk_token(), "<UNK>");
    EXPECT_FALSE(vocabulary.empty());
}

// A repeated add returns the existing id without growing the vocabulary. Looking up an absent text
// falls back to the unknown id instead of throwing, while id_to_token with an id equal to the size
// throws. The rejected empty add leaves the size at 5.
TEST(Vocabulary, AddLookUpAndRangeErrors) {
    Vocabulary vocabulary;
    EXPECT_EQ(vocabulary.add_token("a"), 4u);
    EXPECT_EQ(vocabulary.add_token("a"), 4u);
    EXPECT_EQ(vocabulary.size(), 5u);
    EXPECT_TRUE(vocabulary.contains("a"));
    EXPECT_TRUE(vocabulary.contains_id(4));
    EXPECT_FALSE(vocabulary.contains_id(5));
    EXPECT_EQ(vocabulary.token_to_id("zzz"), vocabulary.unk_id());
    EXPECT_EQ(vocabulary.id_to_token(4), "a");
    expect_throw<std::out_of_range>([&] { vocabulary.id_to_token(5); }, "Vocabulary::id_to_token: id out of range");
    expect_throw<std::invalid_argument>([&] { vocabulary.add_token(""); },
                                        "Vocabulary::add_token: token cannot be empty");
    EXPECT_EQ(vocabulary.size(), 5u);
}

// None of the four texts is present, so each id is found through token_to_id and falls back to the
// unknown id then in force, 1. The size stays 4, which shows that no token is added.
TEST(Vocabulary, SetSpecialTokensLooksIdsUpInOrder) {
    Vocabulary vocabulary;
    vocabulary.set_special_tokens("p", "u", "b", "e");  // none present: all get the old unknown id
    EXPECT_EQ(vocabulary.pad_id(), 1u);
    EXPECT_EQ(vocabulary.unk_id(), 1u);
    EXPECT_EQ(vocabulary.bos_id(), 1u);
    EXPECT_EQ(vocabulary.eos_id(), 1u);
    EXPECT_EQ(vocabulary.size(), 4u);
    EXPECT_EQ(vocabulary.pad_token(), "p");

    Vocabulary other;
    // "[U]" gets id 4. pad "[P]" is resolved while unk is still 1, giving 1. unk then becomes 4.
    // bos "[B]" is resolved after that change, giving 4. eos "<EOS>" already exists at 3.
    const std::size_t u = other.add_token("[U]");
    other.set_special_tokens("[P]", "[U]", "[B]", "<EOS>");
    EXPECT_EQ(other.pad_id(), 1u);  // looked up before unk changed
    EXPECT_EQ(other.unk_id(), u);
    EXPECT_EQ(other.bos_id(), u);   // looked up after
    EXPECT_EQ(other.eos_id(), 3u);
    EXPECT_EQ(other.token_to_id("absent"), u);

    // An empty argument throws and leaves every special as it was, as the following pad_token and
    // unk_id checks confirm.
    expect_throw<std::invalid_argument>([&] { other.set_special_tokens("x", "", "y", "z"); },
                                        "Vocabulary::set_special_tokens: special tokens cannot be empty");
    EXPECT_EQ(other.pad_token(), "[P]");
    EXPECT_EQ(other.unk_id(), u);
}

TEST(Vocabulary, SetSpecialTokensFromItsOwnTexts) {
    // Swapping specials by passing the vocabulary's own texts: each argument is read
    // before any special is replaced.
    Vocabulary vocabulary;
    // Arguments are evaluated into the call before it runs, so pad becomes "<UNK>" at id 1, unk
    // becomes "<PAD>" at 0, bos becomes "<EOS>" at 3, and eos becomes "<BOS>" at 2.
    vocabulary.set_special_tokens(vocabulary.unk_token(), vocabulary.pad_token(), vocabulary.eos_token(),
                                  vocabulary.bos_token());
    EXPECT_EQ(vocabulary.pad_token(), "<UNK>");
    EXPECT_EQ(vocabulary.unk_token(), "<PAD>");
    EXPECT_EQ(vocabulary.bos_token(), "<EOS>");
    EXPECT_EQ(vocabulary.eos_token(), "<BOS>");
    EXPECT_EQ(vocabulary.pad_id(), 1u);
    EXPECT_EQ(vocabulary.unk_id(), 0u);
    EXPECT_EQ(vocabulary.bos_id(), 3u);
    EXPECT_EQ(vocabulary.eos_id(), 2u);
}

TEST(VocabularyFile, DefaultVocabularyBytes) {
    TempDir dir;
    Vocabulary().save(dir.file("v"));
    EXPECT_EQ(read_file(dir.file("v")), kDefaultFile);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"v"});  // no temporary file left behind
}

TEST(VocabularyFile, RoundTripKeepsBytesAndIds) {
    TempDir dir;
    Vocabulary vocabulary;
    // Length prefixes let tokens carry line feeds, CR LF, spaces, tabs, an embedded NUL and
    // multibyte UTF-8. The unknown token "my unk\n" lands at id 14, after the four specials and
    // ten texts. bos " " and eos "\n" reuse texts already added.
    const std::vector<std::string> texts = {"a b", "line\nfeed", "\n", " ", "\r\n", "tab\t", "caf\xC3\xA9",
                                            std::string("nul\0byte", 8), "12 34", "\xF0\x9F\x98\x80"};
    for (const std::string& text : texts) vocabulary.add_token(text);
    const std::size_t unk = vocabulary.add_token("my unk\n");
    vocabulary.set_special_tokens("<PAD>", "my unk\n", " ", "\n");
    vocabulary.save(dir.file("v"));
    const Vocabulary loaded = Vocabulary::load(dir.file("v"));
    EXPECT_EQ(loaded.tokens(), vocabulary.tokens());
    for (std::size_t id = 0; id < vocabulary.size(); ++id) EXPECT_EQ(loaded.token_to_id(vocabulary.tokens()[id]), id);
    EXPECT_EQ(loaded.unk_id(), unk);
    EXPECT_EQ(loaded.unk_token(), "my unk\n");
    EXPECT_EQ(loaded.bos_id(), vocabulary.bos_id());
    EXPECT_EQ(loaded.eos_id(), vocabulary.eos_id());
    EXPECT_EQ(loaded.pad_id(), 0u);
}

TEST(VocabularyFile, LenientCasesLoad) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> tokens;
    };
    // Parsing skips whatever single byte follows a special's length, accepts zero-length records,
    // ignores bytes after the counted records and the rest of the TOKENS line, and skips
    // whitespace before record lengths.
    const std::vector<Case> cases = {
        {"special separator is any byte", "KAVRI_VOCAB_V1\nPAD 5X<PAD>\nUNK 5\n<UNK>\nBOS 5 <BOS>\nEOS 5 <EOS>\nTOKENS 1\n1 a\n",
         {"a"}},
        {"empty record", std::string(kSpecials) + "TOKENS 2\n0 \n1 a\n", {"", "a"}},
        {"trailing bytes", std::string(kSpecials) + "TOKENS 1\n1 a\ngarbage without end", {"a"}},
        {"rest of TOKENS line", std::string(kSpecials) + "TOKENS 1 ignored words\n1 a\n", {"a"}},
        {"whitespace before lengths", std::string(kSpecials) + "TOKENS 2\n\n  1 a\n \t1 b\n", {"a", "b"}},
        {"header without LF at the end", "KAVRI_VOCAB_V1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("v"), c.bytes);
        // An empty expected list marks a case that must still throw. Only the header-only input
        // uses it.
        if (c.tokens.empty()) {
            EXPECT_THROW(Vocabulary::load(dir.file("v")), std::runtime_error);
            continue;
        }
        const Vocabulary loaded = Vocabulary::load(dir.file("v"));
        EXPECT_EQ(loaded.tokens(), c.tokens);
    }
}

TEST(VocabularyFile, RepeatedRecordKeepsFirstIdInIndex) {
    TempDir dir;
    // "a" appears as both record 1 and record 2. The index keeps id 1, but the size is still 4, so
    // the duplicate stays in the token list.
    write_file(dir.file("v"), std::string(kSpecials) + "TOKENS 4\n5 <PAD>\n1 a\n1 a\n5 <UNK>\n");
    const Vocabulary loaded = Vocabulary::load(dir.file("v"));
    EXPECT_EQ(loaded.size(), 4u);
    EXPECT_EQ(loaded.token_to_id("a"), 1u);
    EXPECT_EQ(loaded.unk_id(), 3u);
    EXPECT_EQ(loaded.pad_id(), 0u);
    // "<BOS>" is not among the records, so it falls back to the unknown id, which is 3 because
    // "<UNK>" is record 3.
    EXPECT_EQ(loaded.bos_id(), 3u);  // absent: the unknown id in force
}

TEST(VocabularyFile, MalformedFilesFailWithTheirMessage) {
    TempDir dir;
    const std::string specials = kSpecials;
    // The messages follow the parse stages: the header, the special section (tag, order, length
    // syntax), the special's data, the TOKENS line, each record's length, and each record's bytes.
    // A length too large for the remaining data fails at the data stage, not at parsing.
    const std::vector<MalformedFile> cases = {
        {"empty file", "", "Vocabulary::load: invalid vocabulary format"},
        {"header with CR LF", "KAVRI_VOCAB_V1\r\nPAD 5 <PAD>\n", "Vocabulary::load: invalid vocabulary format"},
        {"other header", "KAVRI_VOCAB_V2\n", "Vocabulary::load: invalid vocabulary format"},
        {"long header line", "KAVRI_VOCAB_V1 and more\n", "Vocabulary::load: invalid vocabulary format"},
        {"wrong tag", "KAVRI_VOCAB_V1\nPAX 5 <PAD>\n", "Vocabulary::load: invalid special token section"},
        {"longer tag", "KAVRI_VOCAB_V1\nPADDING 5 <PAD>\n", "Vocabulary::load: invalid special token section"},
        {"specials out of order", "KAVRI_VOCAB_V1\nUNK 5 <UNK>\n", "Vocabulary::load: invalid special token section"},
        {"length not a number", "KAVRI_VOCAB_V1\nPAD x <PAD>\n", "Vocabulary::load: invalid special token section"},
        {"length overflows", "KAVRI_VOCAB_V1\nPAD 99999999999999999999999 <PAD>\n",
         "Vocabulary::load: invalid special token section"},
        {"special ends early", "KAVRI_VOCAB_V1\nPAD 5 <PA", "Vocabulary::load: invalid token data"},
        {"special without LF", "KAVRI_VOCAB_V1\nPAD 5 <PAD> \n", "Vocabulary::load: invalid token data"},
        {"huge special length", "KAVRI_VOCAB_V1\nPAD 18446744073709551615 <PAD>\n", "Vocabulary::load: invalid token data"},
        {"negative special length", "KAVRI_VOCAB_V1\nPAD -1 <PAD>\n", "Vocabulary::load: invalid token data"},
        {"no TOKENS line", specials, "Vocabulary::load: missing TOKENS section"},
        {"other word", specials + "TOKEN 1\n1 a\n", "Vocabulary::load: missing TOKENS section"},
        {"count missing", specials + "TOKENS\nab\n", "Vocabulary::load: missing TOKENS section"},
        {"record separator", specials + "TOKENS 1\n1-a\n", "Vocabulary::load: invalid token length"},
        {"record length missing", specials + "TOKENS 1\nab\n", "Vocabulary::load: invalid token length"},
        {"fewer records than counted", specials + "TOKENS 2\n1 a\n", "Vocabulary::load: invalid token length"},
        {"huge count", specials + "TOKENS 18446744073709551615\n1 a\n", "Vocabulary::load: invalid token length"},
        {"record ends early", specials + "TOKENS 1\n3 ab", "Vocabulary::load: invalid token record"},
        {"record without LF", specials + "TOKENS 1\n1 ab\n", "Vocabulary::load: invalid token record"},
        {"huge record length", specials + "TOKENS 1\n18446744073709551615 a\n", "Vocabulary::load: invalid token record"},
        {"record length past the end", specials + "TOKENS 1\n4000000000 a\n", "Vocabulary::load: invalid token record"},
    };
    expect_malformed_files_fail<std::runtime_error>(dir.file("v"), cases,
                                                    [](const std::string& path) { Vocabulary::load(path); });
    // The parse accepts a zero-length UNK, but the message shows the empty-token check in
    // set_special_tokens rejects it, so this error is invalid_argument rather than runtime_error.
    write_file(dir.file("v"), "KAVRI_VOCAB_V1\nPAD 5 <PAD>\nUNK 0 \nBOS 5 <BOS>\nEOS 5 <EOS>\nTOKENS 0\n");
    expect_throw<std::invalid_argument>([&] { Vocabulary::load(dir.file("v")); },
                                        "Vocabulary::set_special_tokens: special tokens cannot be empty");
    expect_throw<std::runtime_error>([&] { Vocabulary::load(dir.file("missing")); },
                                     "Vocabulary::load: cannot open file");
    // The name would open "v" if it were cut at the NUL.
    expect_throw<std::runtime_error>([&] { Vocabulary::load(dir.file("v") + std::string("\0suffix", 7)); },
                                     "Vocabulary::load: cannot open file");
}

TEST(VocabularyFile, EveryTruncationFailsCleanly) {
    TempDir dir;
    Vocabulary vocabulary;
    for (const char* text : {"a b", "x\ny", "\n", "long token with 12 34 digits"}) vocabulary.add_token(text);
    vocabulary.save(dir.file("full"));
    // The saved file, with line feeds inside tokens, goes to the truncation helper with the common
    // message prefix "Vocabulary::load: ".
    expect_every_truncation_fails<std::runtime_error>(dir.file("cut"), read_file(dir.file("full")),
                                                      "Vocabulary::load: ",
                                                      [](const std::string& path) { Vocabulary::load(path); });
}

TEST(VocabularyFile, SaveOpenFailures) {
    TempDir dir;
    ::mkdir(dir.file("sub").c_str(), 0755);
    // The three paths cannot be opened for writing: a missing parent directory, an existing
    // directory, and a name with a NUL that would otherwise shorten to "v".
    for (const std::string& path : {dir.file("missing/v"), dir.file("sub"), dir.file("v") + std::string("\0x", 2)}) {
        expect_throw<std::runtime_error>([&] { Vocabulary().save(path); }, "Vocabulary::save: cannot open file", path);
    }
    // Only the directory made above remains, so no failed save leaves a file or a temporary
    // behind.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"sub"});
}

TEST(VocabularyFile, SaveReplacesThroughLinksAndKeepsPermissions) {
    TempDir dir;
    write_file(dir.file("target"), "old contents");
    ::chmod(dir.file("target").c_str(), 0640);
    ASSERT_EQ(::symlink("target", dir.file("link").c_str()), 0);
    Vocabulary().save(dir.file("link"));
    struct stat info;
    ASSERT_EQ(::lstat(dir.file("link").c_str(), &info), 0);
    // The link must still be a link, so the new bytes went to its target rather than replacing the
    // link itself.
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(::stat(dir.file("target").c_str(), &info), 0);
    // The target keeps mode 0640 after being rewritten.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(dir.file("target")), kDefaultFile);
    // Only the link and the target remain.
    EXPECT_EQ(dir.entries().size(), 2u);
}

// A save that fails part-way (here: the file size limit) keeps the previous file whole.
TEST(VocabularyFile, FailedSaveKeepsThePreviousFile) {
    TempDir dir;
    Vocabulary().save(dir.file("v"));
    Vocabulary big;
    for (int k = 0; k < 2000; ++k) big.add_token("token number " + std::to_string(k));

    struct rlimit old_limit;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // SIGXFSZ is ignored, so a write past the limit fails with an error instead of ending the test
    // process.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit;
    // 4096 bytes fits the default file but not the 2000 tokens of "token number k", each more than
    // a dozen bytes.
    limit.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    // The result is stored rather than asserted at once, so the size limit and the signal handler
    // are restored before any check can end the test early.
    const ::testing::AssertionResult failed = testsupport::throws_exactly<std::runtime_error>(
        [&] { big.save(dir.file("v")); }, "Vocabulary::save: write failure");
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_TRUE(failed);
    EXPECT_EQ(read_file(dir.file("v")), kDefaultFile);
    // Only "v" is left, so the partly written output was removed.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"v"});
}
