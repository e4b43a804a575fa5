// The bounded reader and the atomic file writer shared by the file formats.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/file_io.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kavri::AtomicFileWriter;
using kavri::BoundedReader;
using namespace testsupport;

// A fresh directory per test, removed afterwards.
class FileIoTest : public ::testing::Test {
protected:
    testsupport::TempDir scratch_;
    const fs::path dir_ = scratch_.path();
};

TEST(StreamRemainingTest, CountsFromTheReadPositionAndKeepsIt) {
    std::istringstream in(std::string("0123456789", 10));
    EXPECT_EQ(kavri::stream_remaining(in), 10u);
    in.seekg(7);
    EXPECT_EQ(kavri::stream_remaining(in), 3u);
    EXPECT_EQ(in.tellg(), std::streampos(7));
    char c = 0;
    in.get(c);
    EXPECT_EQ(c, '7');

    std::istringstream failed("abc");
    failed.setstate(std::ios::failbit);
    EXPECT_EQ(kavri::stream_remaining(failed), 0u);

    std::istringstream empty("");
    EXPECT_EQ(kavri::stream_remaining(empty), 0u);
}

TEST(BoundedReaderTest, ReadsExactlyWhatRemainsAndNothingPastIt) {
    std::istringstream in(std::string("\x01\x02\x03\x04\x05\x06\x07", 7));
    in.seekg(1);
    BoundedReader reader(in);
    EXPECT_EQ(reader.remaining(), 6u);

    std::uint32_t word = 0;
    ASSERT_TRUE(reader.read_pod(word));
    EXPECT_EQ(word, 0x05040302u);  // little-endian bytes 2..5
    EXPECT_EQ(reader.remaining(), 2u);

    // Asking for more than remains fails before any byte is read or written.
    unsigned char buf[8];
    std::memset(buf, 0xEE, sizeof buf);
    for (std::size_t n : {std::size_t{3}, std::size_t{8}, std::numeric_limits<std::size_t>::max()}) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(reader.read(buf, n));
        EXPECT_EQ(reader.remaining(), 2u);
        for (unsigned char b : buf) EXPECT_EQ(b, 0xEE);
    }
    EXPECT_TRUE(in.fail());  // the refusal shows in the stream too

    in.clear();
    EXPECT_TRUE(reader.read(buf, 2));
    EXPECT_EQ(buf[0], 0x06);
    EXPECT_EQ(buf[1], 0x07);
    EXPECT_EQ(reader.remaining(), 0u);
    EXPECT_TRUE(reader.read(buf, 0));
    std::uint8_t one = 0;
    EXPECT_FALSE(reader.read_pod(one));
}

TEST(BoundedReaderTest, FailedOrEmptyStreamHasNothingToRead) {
    std::istringstream failed("abcdef");
    failed.setstate(std::ios::badbit);
    BoundedReader a(failed);
    EXPECT_EQ(a.remaining(), 0u);
    char c = 0;
    EXPECT_FALSE(a.read(&c, 1));

    std::istringstream empty("");
    BoundedReader b(empty);
    EXPECT_EQ(b.remaining(), 0u);
    EXPECT_FALSE(b.read(&c, 1));
}

TEST_F(FileIoTest, UncommittedWriterLeavesTheOldFileIntact) {
    const fs::path target = dir_ / "model.bin";
    write_file(target, "old contents");
    {
        AtomicFileWriter writer(target.string());
        ASSERT_TRUE(writer.is_open());
        writer.stream() << "new contents that are never committed";
        writer.stream().flush();
        EXPECT_EQ(read_file(target), "old contents");
        EXPECT_EQ(testsupport::directory_entries(dir_).size(), 2u);  // the target and the writer's temporary file
    }
    EXPECT_EQ(read_file(target), "old contents");
    EXPECT_EQ(testsupport::directory_entries(dir_), std::vector<std::string>{"model.bin"});
}

TEST_F(FileIoTest, CommitReplacesOrCreatesTheFile) {
    const fs::path target = dir_ / "model.bin";
    write_file(target, "a much longer old content than the new one");
    {
        AtomicFileWriter writer(target.string());
        ASSERT_TRUE(writer.is_open());
        writer.stream().write("\0new\xff", 5);
        ASSERT_TRUE(writer.commit());
        EXPECT_FALSE(writer.commit());  // only once
    }
    EXPECT_EQ(read_file(target), std::string("\0new\xff", 5));
    EXPECT_EQ(testsupport::directory_entries(dir_), std::vector<std::string>{"model.bin"});

    const fs::path fresh = dir_ / "fresh.bin";
    {
        AtomicFileWriter writer(fresh.string());
        writer.stream() << "x";
        ASSERT_TRUE(writer.commit());
    }
    EXPECT_EQ(read_file(fresh), "x");
    EXPECT_EQ(testsupport::directory_entries(dir_).size(), 2u);
}

TEST_F(FileIoTest, FailedWriteIsNotCommitted) {
    const fs::path target = dir_ / "model.bin";
    write_file(target, "old contents");
    {
        AtomicFileWriter writer(target.string());
        writer.stream() << "partial";
        writer.stream().setstate(std::ios::badbit);  // as after a failed write
        EXPECT_FALSE(writer.commit());
        EXPECT_EQ(testsupport::directory_entries(dir_), std::vector<std::string>{"model.bin"});
    }
    EXPECT_EQ(read_file(target), "old contents");
    EXPECT_EQ(testsupport::directory_entries(dir_), std::vector<std::string>{"model.bin"});
}

TEST_F(FileIoTest, MissingDirectoryFailsCleanly) {
    const fs::path target = dir_ / "missing" / "model.bin";
    {
        AtomicFileWriter writer(target.string());
        EXPECT_FALSE(writer.is_open());
        writer.stream() << "ignored";
        EXPECT_FALSE(writer.commit());
    }
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    EXPECT_TRUE(testsupport::directory_entries(dir_).empty());
}

TEST_F(FileIoTest, DirectoryInTheWayIsNotReplaced) {
    const fs::path target = dir_ / "taken";
    fs::create_directory(target);
    write_file(target / "inside", "kept");
    {
        AtomicFileWriter writer(target.string());
        writer.stream() << "data";
        EXPECT_FALSE(writer.commit());
    }
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(read_file(target / "inside"), "kept");
    EXPECT_EQ(testsupport::directory_entries(dir_), std::vector<std::string>{"taken"});
}

TEST_F(FileIoTest, KeepsWhatAPlainWriteKept) {
    // A symbolic link is written through to its target and stays a link.
    const fs::path real = dir_ / "real.bin";
    const fs::path link = dir_ / "link.bin";
    write_file(real, "old");
    fs::create_symlink(real, link);
    {
        AtomicFileWriter writer(link.string());
        writer.stream() << "through the link";
        ASSERT_TRUE(writer.commit());
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(real), "through the link");

    // A replaced file keeps its permission bits.
    const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    fs::permissions(real, mode);
    {
        AtomicFileWriter writer(real.string());
        writer.stream() << "again";
        ASSERT_TRUE(writer.commit());
    }
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::mask, mode);

    // A target that is not a regular file is written directly, never replaced.
    {
        AtomicFileWriter writer("/dev/null");
        ASSERT_TRUE(writer.is_open());
        writer.stream() << "discarded";
        EXPECT_TRUE(writer.commit());
    }
    EXPECT_TRUE(fs::is_character_file("/dev/null"));

    // A path holding a NUL byte is refused rather than cut short at the NUL.
    const std::string with_nul = (dir_ / "cut").string() + std::string("\0tail", 5);
    {
        AtomicFileWriter writer(with_nul);
        EXPECT_FALSE(writer.is_open());
        EXPECT_FALSE(writer.commit());
    }
    EXPECT_FALSE(fs::exists(dir_ / "cut"));
}

}  // namespace

namespace {

// Leftovers of interrupted saves: the fixed temporary name of each target.
TEST_F(FileIoTest, LeftoverTemporaryFileIsReusedAndRemovedByTheNextSave) {
    const fs::path target = dir_ / "model.bin";
    const std::string temp = AtomicFileWriter::temporary_path(target.string());
    EXPECT_EQ(temp, target.string() + ".tmp-save");
    write_file(target, "old");
    // What a save killed part-way leaves: its temporary file, unlocked, half written.
    write_file(temp, std::string(100000, 'x'));
    for (int round = 0; round < 3; ++round) {
        AtomicFileWriter writer(target.string());
        ASSERT_TRUE(writer.is_open());
        // Still at most one temporary file while saving: the leftover was replaced.
        EXPECT_EQ(testsupport::directory_entries(dir_).size(), 2u);
        writer.stream() << "new " << round;
        ASSERT_TRUE(writer.commit());
        EXPECT_EQ(read_file(target), "new " + std::to_string(round));
        EXPECT_EQ(testsupport::directory_entries(dir_), std::vector<std::string>{"model.bin"});
        write_file(temp, "another leftover");
    }
    // A failed save removes its temporary file as well, leftover included.
    {
        AtomicFileWriter writer(target.string());
        writer.stream() << "never committed";
    }
    EXPECT_EQ(testsupport::directory_entries(dir_), std::vector<std::string>{"model.bin"});
    EXPECT_EQ(read_file(target), "new 2");
}

TEST_F(FileIoTest, TemporaryNameHoldingSomethingElseIsLeftAlone) {
    const fs::path target = dir_ / "model.bin";
    const fs::path temp = AtomicFileWriter::temporary_path(target.string());
    fs::create_directory(temp);
    write_file(temp / "inside", "kept");
    AtomicFileWriter writer(target.string());
    EXPECT_FALSE(writer.is_open());
    EXPECT_EQ(read_file(temp / "inside"), "kept");
}

// Saves running at the same time: different targets never touch each other's files, and
// saves of one target follow each other (each waits for the lock of the one before), so
// the target always holds one complete version.
TEST_F(FileIoTest, ConcurrentSavesKeepEveryTargetWhole) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    const auto content = [](int thread, int round) {
        return std::string(20000 + 97 * thread, static_cast<char>('a' + thread)) + std::to_string(round);
    };
    for (const bool same_target : {false, true}) {
        SCOPED_TRACE(same_target ? "one target" : "one target per thread");
        std::vector<std::thread> threads;
        std::vector<int> failures(kThreads, 0);
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const fs::path target = dir_ / (same_target ? std::string("shared.bin") : "own-" + std::to_string(t));
                for (int round = 0; round < kRounds; ++round) {
                    AtomicFileWriter writer(target.string());
                    writer.stream() << content(t, round);
                    if (!writer.commit()) failures[t] += 1;
                    if (!same_target && read_file(target) != content(t, round)) failures[t] += 1;
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
        if (same_target) {
            const std::string last = read_file(dir_ / "shared.bin");
            bool whole = false;
            for (int t = 0; t < kThreads; ++t) whole = whole || last == content(t, kRounds - 1);
            EXPECT_TRUE(whole) << "the target holds no complete version (" << last.size() << " bytes)";
        }
        for (const std::string& name : testsupport::directory_entries(dir_)) {
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        }
    }
}

// Only regular files are opened for reading; everything else fails at once, without
// blocking (a FIFO without writer would block a plain open forever).
TEST_F(FileIoTest, InputFileOpensRegularFilesOnly) {
    write_file(dir_ / "plain", "abc");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir_ / "dir");
    ASSERT_TRUE(fs::exists("/dev/null"));
    ::symlink((dir_ / "plain").c_str(), (dir_ / "link").c_str());
    struct Case {
        std::string path;
        bool opens;
    };
    const std::vector<Case> cases = {
        {(dir_ / "plain").string(), true},  {(dir_ / "link").string(), true},
        {(dir_ / "fifo").string(), false},  {(dir_ / "dir").string(), false},
        {"/dev/null", false},               {"/dev/zero", false},
        {(dir_ / "missing").string(), false}, {(dir_ / "plain").string() + std::string(1, '\0') + "x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        kavri::InputFile file(c.path);
        EXPECT_EQ(file.is_open(), c.opens);
        if (c.opens) {
            std::string text;
            file.stream() >> text;
            EXPECT_EQ(text, "abc");
        } else {
            EXPECT_FALSE(file.stream().good());
        }
    }
}

// Bytes quoted in messages: readable, unambiguous and always valid UTF-8.
TEST(EscapeBytesTest, EscapesWhatIsNotPrintableText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Adam", "Adam"},
        {"", ""},
        {"a b~", "a b~"},
        {std::string("\xff", 1), "\\xff"},
        {std::string("\0A", 2), "\\x00A"},
        {"tab\there\n", "tab\\x09here\\x0a"},
        {"\x7f", "\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},                      // well-formed UTF-8 kept
        {"\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"\xc3", "\\xc3"},                                  // truncated sequence
        {"\xc0\xaf", "\\xc0\\xaf"},                         // overlong form
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                // surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},       // above U+10FFFF
        {"\xe2\x82" "A", "\\xe2\\x82A"},                    // sequence cut by ASCII
    };
    for (const auto& c : cases) EXPECT_EQ(kavri::escape_bytes(c.first), c.second) << c.second;
}

}  // namespace
