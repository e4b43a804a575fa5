// The bounded reader and the atomic file writer shared by the file formats.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kavri::AtomicFileWriter;
using kavri::BoundedReader;
using testsupport::read_file;
using testsupport::write_file;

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
