/*
 * Tests the bundle code. Table tests cover the pure helpers dedupePaths, portableName and
 * NameClaims. Fixture tests build real trees in a scratch folder and run statSelection,
 * CollectEntries and prepareSend on them. Finished bundles are checked with unzip and with
 * Python's zipfile through the testing helpers. Each failure case also asserts that the temporary
 * root is left empty.
 */
#include "bundle/bundle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "bundle/bundle_testing.h"

namespace wd::bundle {
namespace {

using namespace wd::bundle::testing;
namespace fs = std::filesystem;

// "/c\n" trims to the earlier "/c", "" and "  " trim to nothing, and "/A/b" survives because
// comparison is case-sensitive.
TEST(DedupePaths, TrimsDropsEmptiesAndRepeatsKeepingOrder) {
  const std::vector<std::string> in = {" /a/b ", "/c", "", "  ", "/a/b", "/c\n", "/A/b", "/d"};
  EXPECT_EQ(dedupePaths(in), (std::vector<std::string>{"/a/b", "/c", "/A/b", "/d"}));
  EXPECT_TRUE(dedupePaths({}).empty());
}

TEST(PortableName, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // 176 x's plus ".zip" is accepted while 177 is not, so the stem alone fitting is not enough.
  // "..", blanks, "/" and "bad\xff" all end in the fallback.
  const std::vector<Case> cases = {
      {"Empty", "Empty.zip"},
      {"Trip: 2024?", "Trip- 2024-.zip"},
      {"a\"b*c<d>e|f", "a-b-c-d-e-f.zip"},
      {"tab\there", "tabhere.zip"},         // control characters are dropped
      {"  Photos  ", "Photos.zip"},
      {"\u65e5\u672c", "\u65e5\u672c.zip"},
      {std::string(200, 'x'), "files.zip"},
      {std::string(176, 'x'), std::string(176, 'x') + ".zip"},
      // A stem that fits alone but not with ".zip" could never be offered.
      {std::string(177, 'x'), "files.zip"},
      {"..", "files.zip"},
      {"   ", "files.zip"},
      {"/", "files.zip"},
      {"bad\xff", "files.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(portableName(c.in), c.want);
  }
}

// Every step runs against the same NameClaims, so expectations depend on earlier steps. The third
// "Trip/notes.txt" gets " (3)", and "Trip\\notes.txt" normalizes to the same name and gets " (4)".
// Refused steps add nothing to the set.
TEST(NameClaims, Table) {
  struct Step {
    std::string name;
    bool dir;
    std::optional<std::string> want;  // nullopt: refused with "couldn't prepare that transfer"
  };
  const std::vector<Step> steps = {
      {"Trip", true, "Trip/"},
      {"Trip/notes.txt", false, "Trip/notes.txt"},
      {"Trip/notes.txt", false, "Trip/notes (2).txt"},
      {"Trip/notes.txt", false, "Trip/notes (3).txt"},
      {"Trip\\notes.txt", false, "Trip/notes (4).txt"},
      {"Trip/raw", true, "Trip/raw/"},
      {"Trip/raw/", true, "Trip/raw (2)/"},
      {"Trip/raw", false, "Trip/raw"},  // a file and a folder are different entries
      {"Trip/.profile", false, "Trip/.profile"},
      {"Trip/.profile", false, "Trip/ (2).profile"},
      {"Trip/a.tar.gz", false, "Trip/a.tar.gz"},
      {"Trip/a.tar.gz", false, "Trip/a.tar (2).gz"},
      {"/lead", false, "lead"},
      {"\u00e9t\u00e9/caf\u00e9", false, "\u00e9t\u00e9/caf\u00e9"},
      {"", true, std::nullopt},
      {"/", true, std::nullopt},
      {"//x", false, std::nullopt},
      {"a//b", false, std::nullopt},
      {"a/./b", false, std::nullopt},
      {"a/../b", false, std::nullopt},
      {"..", true, std::nullopt},
      {"bad\xff", false, std::nullopt},
      {"line\nbreak", false, std::nullopt},
      {"car\rriage", false, std::nullopt},
      {std::string("nul\0x", 5), false, std::nullopt},
  };
  NameClaims claims;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto got = claims.Claim(s.name, s.dir);
    if (s.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *s.want);
    } else {
      // The streamed *got is only evaluated when the assertion fails, that is, when got
      // unexpectedly holds a name.
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(Is(got.error(), ErrCouldNotPrepare));
    }
  }
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = MakeScratch("bundle-test");
    temp_ = scratch_ + "/tmp";
    fs::create_directories(temp_);
  }
  void TearDown() override { fs::remove_all(scratch_); }

  std::string P(const std::string& rel) const { return scratch_ + "/" + rel; }

  std::string scratch_;
  std::string temp_;  // stands in for the system's temporary folder
  // A background context is never done, so only tests that derive a cancelled or expired context
  // see context errors.
  Context ctx_ = Context::Background();
};

TEST_F(BundleTest, StatSelectionFollowsLinksAndRefusesSpecialFiles) {
  WriteFile(P("f.txt"), "x");
  fs::create_directories(P("d"));
  fs::create_symlink(P("f.txt"), P("link"));
  ASSERT_EQ(::mkfifo(P("pipe").c_str(), 0600), 0);

  auto ok = statSelection({P("f.txt"), P("d"), P("link")});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_FALSE((*ok)[0].dir);
  EXPECT_TRUE((*ok)[1].dir);
  EXPECT_FALSE((*ok)[2].dir);
  // The link reports its target's size of 1, since statSelection follows links.
  EXPECT_EQ((*ok)[2].size, 1);

  struct Case {
    std::vector<std::string> paths;
    Error err;
  };
  // /dev/null is a character device, hence ErrChooseFile; the mixed lists show whichever failing
  // path comes first decides the error.
  const std::vector<Case> cases = {
      {{P("pipe")}, ErrChooseFile},
      {{"/dev/null"}, ErrChooseFile},
      {{P("missing")}, ErrCouldNotRead},
      {{P("f.txt"), P("missing"), P("pipe")}, ErrCouldNotRead},  // the first failure wins
      {{P("f.txt"), P("pipe"), P("missing")}, ErrChooseFile},
  };
  for (const auto& c : cases) {
    auto got = statSelection(c.paths);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), c.err)) << got.error().Message();
  }
  // Only CheckSelection refuses an empty list.
  auto empty = CheckSelection({});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), ErrChooseFile));
  EXPECT_TRUE(CheckSelection({P("d")}));
}

TEST_F(BundleTest, LoneFileIsSentFromWhereItLies) {
  WriteFile(P("report.pdf"), "pdf");
  auto p = prepareSend(ctx_, P("report.pdf"), temp_);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->path, P("report.pdf"));
  EXPECT_EQ(p->name, "report.pdf");
  p->cleanup();
  EXPECT_TRUE(fs::exists(P("report.pdf")));
  // Nothing was created, so both the original file and an empty tempRoot remain after the no-op
  // cleanup.
  EXPECT_TRUE(ListDir(temp_).empty());
}

TEST_F(BundleTest, CollectsDepthFirstInByteOrderWithoutFollowingLinks) {
  WriteFile(P("Trip/b.txt"), "bb");
  WriteFile(P("Trip/a/z.txt"), "z");
  WriteFile(P("Trip/a.txt"), "a");  // byte order: "B" < "a" < "a.txt" < "b.txt"
  WriteFile(P("Trip/B"), "B");
  fs::create_directories(P("Trip/empty"));
  WriteFile(P("outside/secret.txt"), "s");
  fs::create_directory_symlink(P("outside"), P("Trip/folderlink"));
  fs::create_symlink(P("Trip/b.txt"), P("Trip/filelink"));
  ASSERT_EQ(::mkfifo(P("Trip/pipe").c_str(), 0600), 0);

  auto items = CollectEntries(ctx_, P("Trip"));
  ASSERT_TRUE(items) << items.error().Message();
  // folderlink and pipe are absent, and filelink appears as a regular file whose disk path is the
  // link and whose size is its target's 2 bytes.
  const std::vector<bundleItem> want = {
      {"", "Trip/", true, 0},
      {P("Trip/B"), "Trip/B", false, 1},
      {"", "Trip/a/", true, 0},
      {P("Trip/a/z.txt"), "Trip/a/z.txt", false, 1},
      {P("Trip/a.txt"), "Trip/a.txt", false, 1},
      {P("Trip/b.txt"), "Trip/b.txt", false, 2},
      {"", "Trip/empty/", true, 0},
      {P("Trip/filelink"), "Trip/filelink", false, 2},
  };
  EXPECT_EQ(*items, want);
}

TEST_F(BundleTest, RootLinkIsWalkedUnderTheLinksName) {
  WriteFile(P("real/x.txt"), "x");
  fs::create_directory_symlink(P("real"), P("Shortcut"));
  auto items = CollectEntries(ctx_, P("Shortcut"));
  ASSERT_TRUE(items) << items.error().Message();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].name, "Shortcut/");
  EXPECT_EQ((*items)[1].name, "Shortcut/x.txt");
  // Names keep the link's name, while data is read from the canonical path of the folder it points
  // to.
  EXPECT_EQ((*items)[1].disk, fs::canonical(P("real")).string() + "/x.txt");
}

TEST_F(BundleTest, FailuresLeaveNothingBehind) {
  WriteFile(P("Dangling/ok.txt"), "ok");
  fs::create_symlink(P("nowhere"), P("Dangling/broken"));
  fs::create_directories(P("Fine"));
  WriteFile(P("Fine/x"), "x");
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  auto [expired, release] = WithTimeout(ctx_, Duration::zero());

  struct Case {
    std::string what;
    Context ctx;
    std::string path;
    Error err;
  };
  // The first four cases fail before a temporary folder exists: the broken link's stat fails
  // during the walk, and "/" is refused by NameClaims. The cancelled and zero-timeout contexts are
  // already done at the first item visited.
  const std::vector<Case> cases = {
      {"unresolvable link", ctx_, P("Dangling"), ErrCouldNotRead},
      {"missing path", ctx_, P("absent"), ErrCouldNotRead},
      {"special file", ctx_, "/dev/null", ErrChooseFile},
      {"root of the file system", ctx_, "/", ErrCouldNotPrepare},
      {"cancelled", cancelled, P("Fine"), ErrCanceled},
      {"deadline passed", expired, P("Fine"), ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = prepareSend(c.ctx, c.path, temp_);
    ASSERT_FALSE(p);
    EXPECT_TRUE(Is(p.error(), c.err)) << p.error().Message();
    EXPECT_TRUE(ListDir(temp_).empty());
  }
  // The timeout context's resources are released only after every case has used it.
  release();
}

TEST_F(BundleTest, UnwritableTempFolderIsAPreparationFailure) {
  WriteFile(P("Fine/x"), "x");
  // A tempRoot whose parents do not exist makes mkdtemp fail, reported as a preparation error.
  auto p = prepareSend(ctx_, P("Fine"), P("no/such/folder"));
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), ErrCouldNotPrepare));
}

// The file system refusing to grow the bundle (a full disk, a quota) is a preparation
// failure, and the half-written bundle goes with its folder.
TEST_F(BundleTest, WriteFailureRemovesTheTemporaryFolder) {
  // 1 MiB of shift-and-xor bytes that deflate cannot shrink, so the archive must outgrow the 64
  // KiB limit below.
  std::string data(1 << 20, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;  // incompressible
    c = static_cast<char>(x);
  }
  WriteFile(P("Full/data.bin"), data);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // With SIGXFSZ ignored, writing past the limit returns an error instead of killing the test
  // process.
  auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 64 * 1024;
  // The limit applies to the whole process, so it is restored right after prepareSend, before any
  // assertion can return early.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto p = prepareSend(ctx_, P("Full"), temp_);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldSignal);
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), ErrCouldNotPrepare)) << p.error().Message();
  EXPECT_TRUE(ListDir(temp_).empty());
}

// Cancelling while a large entry is being packed stops the copy between reads and removes the
// temporary folder with the half-written bundle.
TEST_F(BundleTest, CancelDuringPackingRemovesTheTemporaryFolder) {
  fs::create_directories(P("Big"));
  {
    std::ofstream f(P("Big/zeros.bin"));
  }
  // 8 GiB in 32 KiB reads gives the canceller ample time to act mid-copy.
  fs::resize_file(P("Big/zeros.bin"), std::uintmax_t{8} << 30);  // sparse: nothing on disk
  auto [ctx, cancel] = WithCancel(ctx_);
  std::atomic<bool> stop = false;
  // Waits until tempRoot gains an entry, meaning mkdtemp has run and packing has begun, then
  // cancels 50 ms later. The stop flag ends the polling if prepareSend returns first.
  std::thread canceller([&, cancel = cancel] {
    while (!stop) {
      if (!ListDir(temp_).empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto p = prepareSend(ctx, P("Big"), temp_);
  stop = true;
  canceller.join();
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), ErrCanceled)) << p.error().Message();
  EXPECT_TRUE(ListDir(temp_).empty());
}

TEST_F(BundleTest, BundleIsReadableByUnzipAndPythonWithNamesModesAndLinks) {
  const std::string big(300'000, 'q');
  WriteFile(P("Trip: 2024/notes.txt"), "first notes");
  // A file literally named "x\notes.txt". The folder "x" sorts before it, so "x/notes.txt" is
  // claimed first, and the backslash name, turned to slashes, becomes "x/notes (2).txt".
  WriteFile(P("Trip: 2024/x\\notes.txt"), "collides with x/notes.txt");
  WriteFile(P("Trip: 2024/x/notes.txt"), "inner notes");
  WriteFile(P("Trip: 2024/run.sh"), "#!/bin/sh\n", 0755);
  WriteFile(P("Trip: 2024/readonly.txt"), "ro", 0444);
  WriteFile(P("Trip: 2024/caf\u00e9/\u65e5\u672c\u8a9e.txt"), big);
  fs::create_directories(P("Trip: 2024/nested/deeper/deepest"));
  fs::create_directories(P("Trip: 2024/empty"));
  WriteFile(P("elsewhere/secret.txt"), "not in the bundle");
  fs::create_directory_symlink(P("elsewhere"), P("Trip: 2024/dirlink"));
  fs::create_symlink(P("Trip: 2024/notes.txt"), P("Trip: 2024/notes-link.txt"));

  auto p = prepareSend(ctx_, P("Trip: 2024"), temp_);
  ASSERT_TRUE(p) << p.error().Message();
  // The ':' in the folder name becomes '-' in the bundle's name, while entry names keep it.
  EXPECT_EQ(p->name, "Trip- 2024.zip");
  const fs::path bundle = p->path;
  EXPECT_EQ(bundle.filename(), "Trip- 2024.zip");
  const std::string tempDir = bundle.parent_path().string();
  EXPECT_EQ(bundle.parent_path().parent_path(), fs::path(temp_));
  EXPECT_TRUE(bundle.parent_path().filename().string().starts_with("wendrall-drop-"));
  struct stat st {};
  ASSERT_EQ(::stat(bundle.c_str(), &st), 0);
  // The bundle keeps the 0600 mode it was created with.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  CommandResult unzip = RunCommand("unzip -t '" + bundle.string() + "'");
  EXPECT_EQ(unzip.status, 0) << unzip.output;
  EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;

  PyArchive py = InspectWithPython(bundle);
  ASSERT_TRUE(py.ok) << py.problem;
  struct Want {
    std::string name;
    unsigned long mode;  // Unix mode in the upper half of the external attributes
    unsigned dosAttr;
    unsigned method;
    std::string content;
  };
  // Expected entries in walk order. Folders carry mode 040755 with the directory attribute 0x10
  // and method 0 (stored). Files use method 8 (deflate), and the 0444 file carries read-only 0x01.
  // dirlink is absent, and notes-link.txt holds its target's content.
  const std::vector<Want> want = {
      {"Trip: 2024/", 040755, 0x10, 0, ""},
      {"Trip: 2024/caf\u00e9/", 040755, 0x10, 0, ""},
      {"Trip: 2024/caf\u00e9/\u65e5\u672c\u8a9e.txt", 0100644, 0, 8, big},
      {"Trip: 2024/empty/", 040755, 0x10, 0, ""},
      {"Trip: 2024/nested/", 040755, 0x10, 0, ""},
      {"Trip: 2024/nested/deeper/", 040755, 0x10, 0, ""},
      {"Trip: 2024/nested/deeper/deepest/", 040755, 0x10, 0, ""},
      {"Trip: 2024/notes-link.txt", 0100644, 0, 8, "first notes"},
      {"Trip: 2024/notes.txt", 0100644, 0, 8, "first notes"},
      {"Trip: 2024/readonly.txt", 0100444, 0x01, 8, "ro"},
      {"Trip: 2024/run.sh", 0100755, 0, 8, "#!/bin/sh\n"},
      {"Trip: 2024/x/", 040755, 0x10, 0, ""},
      {"Trip: 2024/x/notes.txt", 0100644, 0, 8, "inner notes"},
      {"Trip: 2024/x/notes (2).txt", 0100644, 0, 8, "collides with x/notes.txt"},
  };
  ASSERT_EQ(py.entries.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const PyEntry& e = py.entries[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(e.name, want[i].name);
    EXPECT_EQ(e.flags & 0x800, 0x800u);
    // 3 is the zip "made by" value for Unix, which tells readers the upper half of the attributes
    // holds a Unix mode.
    EXPECT_EQ(e.createSystem, 3u);
    EXPECT_EQ(e.externalAttr >> 16, want[i].mode);
    EXPECT_EQ(e.externalAttr & 0xFF, want[i].dosAttr);
    EXPECT_EQ(e.compressType, want[i].method);
    EXPECT_EQ(e.fileSize, want[i].content.size());
    EXPECT_EQ(e.sha256, Sha256Hex(want[i].content));
  }

  p->cleanup();
  // Cleanup removes the whole temporary folder, not just the bundle.
  EXPECT_FALSE(fs::exists(tempDir));
  EXPECT_TRUE(ListDir(temp_).empty());
}

TEST_F(BundleTest, EmptyFolderBundlesToItsOneEntry) {
  fs::create_directories(P("Empty"));
  // The trailing slash is ignored by LastElement, so the bundle is still named after "Empty".
  auto p = prepareSend(ctx_, P("Empty") + "/", temp_);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->name, "Empty.zip");
  PyArchive py = InspectWithPython(p->path);
  ASSERT_TRUE(py.ok) << py.problem;
  ASSERT_EQ(py.entries.size(), 1u);
  EXPECT_EQ(py.entries[0].name, "Empty/");
  CommandResult unzip = RunCommand("unzip -t '" + p->path + "'");
  EXPECT_EQ(unzip.status, 0) << unzip.output;
  p->cleanup();
}

// The 200-character name fails the bundle-name check and falls back to files.zip, but Claim sets
// no length limit, so entries keep it whole.
TEST_F(BundleTest, LongFolderNameGivesFilesZipWhileEntriesKeepTheFullName) {
  const std::string longName(200, 'L');
  WriteFile(P(longName + "/a.txt"), "a");
  auto p = prepareSend(ctx_, P(longName), temp_);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->name, "files.zip");
  PyArchive py = InspectWithPython(p->path);
  ASSERT_TRUE(py.ok) << py.problem;
  ASSERT_EQ(py.entries.size(), 2u);
  EXPECT_EQ(py.entries[0].name, longName + "/");
  EXPECT_EQ(py.entries[1].name, longName + "/a.txt");
  p->cleanup();
}

}  // namespace
}  // namespace wd::bundle
