// The state file on a full disk and on a read-only file system: clear errors, the old file whole,
// no temporary left, the document in memory unchanged. Runs in a private mount namespace with
// small tmpfs mounts; skipped where mounting is not allowed. And a folder that cannot be synced
// once the new file is in place: the new document stands, on disk and in memory.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/log_capture_testing.h"
#include "dropcfg/files.h"
#include "dropcfg/files_testing.h"
#include "dropcfg/forget_peers.h"
#include "session/state.h"
#include "session/store.h"
#include "session/test_support.h"

namespace wd::session {
namespace {

class StateFileSystem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::unshare(CLONE_NEWNS) != 0) {
      skip_ = fmt::format("no private mount namespace here: {}", std::strerror(errno));
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      skip_ = fmt::format("cannot make mounts private: {}", std::strerror(errno));
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }

  static persistentState Doc() {
    auto d = newPersistentState(testing::LocalSettings());
    EXPECT_TRUE(d);
    d->peers = dropcfg::JsonValue::Object({{"a", dropcfg::JsonValue::Number("1")}});
    return *d;
  }
  void ExpectNoTemporary() {
    for (const auto& n : dir_.Names()) EXPECT_FALSE(n.starts_with(kStateTempPrefix)) << n;
  }

  static inline std::string skip_;
  testing::TempDir dir_;
  bool mounted_ = false;
};

TEST_F(StateFileSystem, AFullDiskFailsClearlyAndKeepsTheOldFile) {
  const std::string path = dir_.File("state.json");
  sessionStore store(path, Doc());
  ASSERT_TRUE(store.WriteCurrent());
  const std::string before = testing::GetFile(path);
  const persistentState memBefore = store.Snapshot();

  // Fill the file system.
  {
    std::ofstream fill(dir_.File("fill"), std::ios::binary);
    std::string block(4096, 'x');
    while (fill.write(block.data(), block.size())) {
    }
  }
  std::vector<std::uint8_t> record(8192, 7);
  Status s = store.PersistTargetState(Context::Background(), "keeper/publication", record);
  ASSERT_FALSE(s);
  const auto* fe = As<dropcfg::FileError>(s.error());
  ASSERT_NE(fe, nullptr) << s.error().Message();
  EXPECT_EQ(fe->code, ENOSPC) << s.error().Message();
  EXPECT_NE(s.error().Message().find("no space left on device"), std::string::npos);
  EXPECT_EQ(testing::GetFile(path), before);
  EXPECT_EQ(store.Snapshot(), memBefore);
  ExpectNoTemporary();
  EXPECT_FALSE(dropcfg::ForgetPeers(path));
  EXPECT_EQ(testing::GetFile(path), before);
  ExpectNoTemporary();

  // Room again: the same write goes through.
  ::unlink(dir_.File("fill").c_str());
  ASSERT_TRUE(store.PersistTargetState(Context::Background(), "keeper/publication", record));
}

TEST_F(StateFileSystem, AReadOnlyFolderFailsClearlyAndKeepsTheOldFile) {
  const std::string path = dir_.File("state.json");
  sessionStore store(path, Doc());
  ASSERT_TRUE(store.WriteCurrent());
  const std::string before = testing::GetFile(path);
  ASSERT_EQ(::mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);

  Status s = store.Update([](persistentState& d) {
    d.funding.initialFundingComplete = true;
    return Ok();
  });
  ASSERT_FALSE(s);
  const auto* fe = As<dropcfg::FileError>(s.error());
  ASSERT_NE(fe, nullptr) << s.error().Message();
  EXPECT_EQ(fe->code, EROFS);
  EXPECT_NE(s.error().Message().find("read-only file system"), std::string::npos);
  EXPECT_FALSE(store.Snapshot().funding.initialFundingComplete);
  Status f = dropcfg::ForgetPeers(path);
  ASSERT_FALSE(f);
  EXPECT_EQ(testing::GetFile(path), before);
  auto loaded = loadStateCandidate(path, [] { return Result<DeploymentSettings>(Fail("unused")); });
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->state.identity, store.Snapshot().identity);
}

// The rename has put the new file in place when the folder's sync fails: the new document is the
// state, so the write succeeds, the store adopts it (memory and disk agree) and the failed sync
// is logged.
TEST(StateFolderSync, AFailureAfterTheRenameAdoptsTheNewDocumentAndLogsIt) {
  testing::TempDir dir;
  const std::string path = dir.File("state.json");
  auto doc = newPersistentState(testing::LocalSettings());
  ASSERT_TRUE(doc);
  sessionStore store(path, *doc);
  ASSERT_TRUE(store.WriteCurrent());
  const std::vector<std::uint8_t> record = {1, 2, 3};

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto report = [&](const std::string& line) {
      (void)!::write(fds[1], line.data(), line.size());
      ::_exit(0);
    };
    auto capture = std::make_shared<CaptureHandler>();
    ScopedDefaultLogger logs{Logger(capture)};
    if (!dropcfg::testing::FailFolderOpens()) report(fmt::format("skip: no seccomp filter: {}", std::strerror(errno)));
    if (::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY) >= 0 || errno != EIO) report("skip: folders still open");
    Status s = store.PersistTargetState(Context::Background(), "keeper/publication", record);
    std::string logged;
    for (const Record& r : capture->Records())
      if (r.level == Level::kWarn) logged += r.message + ";";
    report(fmt::format("{}|{}|{}", s ? "written" : s.error().Message(),
                       store.Snapshot().keeper.contains("keeper/publication") ? "adopted" : "not adopted", logged));
  }
  ::close(fds[1]);
  std::string out;
  char buf[1024];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  if (out.starts_with("skip: ")) GTEST_SKIP() << out;
  EXPECT_EQ(out, "written|adopted|file: folder not synced after the rename; the new file stands;");

  // The file on disk holds the new document.
  auto loaded = loadStateCandidate(path, [] { return Result<DeploymentSettings>(Fail("unused")); });
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_TRUE(loaded->state.keeper.contains("keeper/publication"));
  for (const auto& n : dir.Names()) EXPECT_FALSE(n.starts_with(kStateTempPrefix)) << n;
}

}  // namespace
}  // namespace wd::session
