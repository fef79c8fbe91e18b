// Bundles past the classic zip limits: a file above 4 GiB (sparse, so it costs no disk) and more
// than 65535 entries. Slow: each reads or writes gigabytes or tens of thousands of files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "bundle/bundle.h"
#include "bundle/bundle_testing.h"

namespace wd::bundle {
namespace {

using namespace wd::bundle::testing;
namespace fs = std::filesystem;

// Each test gets its own scratch folder with a tmp folder inside that serves as tempRoot; TearDown
// removes everything, including a bundle left by an assertion that stopped the test before cleanup
// ran.
class LargeBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = MakeScratch("bundle-large");
    temp_ = scratch_ + "/tmp";
    fs::create_directories(temp_);
  }
  void TearDown() override { fs::remove_all(scratch_); }
  std::string P(const std::string& rel) const { return scratch_ + "/" + rel; }

  std::string scratch_;
  std::string temp_;
};

// sha256sum prints the 64-character hex digest first, followed by the file name, which is cut off.
std::string FileSha256(const std::string& path) {
  return RunCommand("sha256sum '" + path + "'").output.substr(0, 64);
}

TEST_F(LargeBundleTest, FileAbove4GiBGetsZip64AndLaterEntriesStayReachable) {
  // 4294967296 + 1048576 + 17 = 4296015889 bytes: past any 32-bit size, and not a round number.
  const std::uint64_t size = (std::uint64_t{4} << 30) + (1 << 20) + 17;
  fs::create_directories(P("Huge/b-folder"));
  const std::string big = P("Huge/a-big.bin");
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Extending with ftruncate leaves holes, so the file reads as zeros without using disk blocks.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    // Marks at the start, across the 4 GiB line and at the very end, so a wrong offset or a
    // truncated size shows in the checksum.
    const std::string mark = "wendrall";
    // The middle mark starts at 4294967293, so its 8 bytes run across the 4294967296 boundary.
    for (std::uint64_t at : {std::uint64_t{0}, (std::uint64_t{4} << 30) - 3, size - mark.size()}) {
      ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), static_cast<off_t>(at)),
                static_cast<ssize_t>(mark.size()));
    }
    ::close(fd);
  }
  // Sorted after a-big.bin, so its header lies past 4 GiB and reaching it needs 64-bit offsets.
  WriteFile(P("Huge/c-after.txt"), "after the big one");

  auto p = prepareSend(Context::Background(), P("Huge"), temp_);
  ASSERT_TRUE(p) << p.error().Message();

  CommandResult unzip = RunCommand("unzip -t '" + p->path + "'");
  EXPECT_EQ(unzip.status, 0) << unzip.output;

  PyArchive py = InspectWithPython(p->path);
  ASSERT_TRUE(py.ok) << py.problem;
  // Root, big file, folder and small file, in byte order of names.
  ASSERT_EQ(py.entries.size(), 4u);
  EXPECT_EQ(py.entries[0].name, "Huge/");
  EXPECT_EQ(py.entries[1].name, "Huge/a-big.bin");
  EXPECT_EQ(py.entries[1].fileSize, size);
  EXPECT_EQ(py.entries[1].sha256, FileSha256(big));
  EXPECT_EQ(py.entries[2].name, "Huge/b-folder/");
  EXPECT_EQ(py.entries[3].name, "Huge/c-after.txt");
  EXPECT_EQ(py.entries[3].sha256, Sha256Hex("after the big one"));
  // Bit 0x800 of the general purpose flags marks names stored as UTF-8.
  for (const auto& e : py.entries) EXPECT_EQ(e.flags & 0x800, 0x800u) << e.name;
  p->cleanup();
}

TEST_F(LargeBundleTest, MoreThan65535EntriesGetZip64EndRecords) {
  const int kFiles = 70'000;
  for (int d = 0; d < kFiles / 1000; ++d) {
    // Numbering from 100 keeps every folder name three digits wide, so byte order matches numeric
    // order.
    const std::string dir = P("Many/d" + std::to_string(100 + d));
    fs::create_directories(dir);
    for (int f = 0; f < 1000; ++f) {
      int fd = ::open((dir + "/f" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "x", 1), 1);
      ::close(fd);
    }
  }
  auto p = prepareSend(Context::Background(), P("Many"), temp_);
  ASSERT_TRUE(p) << p.error().Message();

  CommandResult unzip = RunCommand("unzip -tq '" + p->path + "'");
  EXPECT_EQ(unzip.status, 0) << unzip.output.substr(0, 2000);
  CommandResult count = RunCommand(
      "/usr/bin/python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
      "print(len(z.infolist()), z.testzip())' '" + p->path + "'");
  // 1 root + 70 folders + 70000 files = 70071 entries; testzip prints None when every entry's CRC
  // checks out.
  EXPECT_EQ(count.output, std::to_string(1 + kFiles / 1000 + kFiles) + " None\n");
  p->cleanup();
}

}  // namespace
}  // namespace wd::bundle
