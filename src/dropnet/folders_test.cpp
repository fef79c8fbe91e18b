#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/task_group.h"
#include "dropnet/folders.h"
#include "session/test_support.h"

namespace wd::dropnet {
namespace {

using session::testing::PutFile;
using session::testing::TempDir;

std::set<std::string> Names(const TempDir& d) {
  std::vector<std::string> names = d.Names();
  return {names.begin(), names.end()};
}

TEST(Folders, Incoming) {
  struct Case {
    FolderEnv env;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{.tmpDir = "/scratch/me", .cacheHome = "/c", .home = "/home/me"}, "/scratch/me"},
           {{.cacheHome = "/c", .home = "/home/me"}, "/c/Wendrall Drop/incoming"},
           // A relative cache folder is not a cache folder.
           {{.cacheHome = "rel", .home = "/home/me"}, "/home/me/.cache/Wendrall Drop/incoming"},
           {{.home = "/home/me/"}, "/home/me/.cache/Wendrall Drop/incoming"},
       }) {
    EXPECT_EQ(incomingDir(c.env), c.want);
  }
}

TEST(Folders, SingleInstanceSocket) {
  const std::string shortDir = "/home/me/.local/share/Wendrall Drop";
  // "/drop.sock" is 10 bytes: a folder of 90 bytes gives a path of exactly 100.
  const std::string at100 = "/" + std::string(89, 'a');
  const std::string at101 = "/" + std::string(90, 'a');
  struct Case {
    std::string appDir;
    FolderEnv env;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {shortDir, {.runtimeDir = "/run/user/1000", .uid = 1000}, shortDir + "/drop.sock"},
           {at100, {.runtimeDir = "/run/user/1000", .uid = 1000}, at100 + "/drop.sock"},
           {at101, {.runtimeDir = "/run/user/1000", .uid = 1000},
            "/run/user/1000/wendrall-drop.sock"},
           // Without a runtime folder the shared temporary folder holds one name per user.
           {at101, {.tmpDir = "/var/tmp", .uid = 1000}, "/var/tmp/wendrall-drop.1000.sock"},
           {at101, {.uid = 1000}, "/tmp/wendrall-drop.1000.sock"},
       }) {
    EXPECT_EQ(singleInstancePath(c.appDir, c.env), c.want);
  }
}

TEST(Folders, RemoveLeftovers) {
  TempDir d, outside;
  PutFile(d.File("wendrall-drop-a1b2c3"), "old");
  PutFile(d.File("keep.txt"), "mine");
  PutFile(d.File("xwendrall-drop-1"), "mine");
  ASSERT_EQ(::mkdir(d.File("wendrall-drop-dir").c_str(), 0700), 0);
  PutFile(outside.File("target"), "not a leftover");
  ASSERT_EQ(::symlink(outside.File("target").c_str(), d.File("wendrall-drop-link").c_str()), 0);
  std::set<std::string> want = {"keep.txt", "xwendrall-drop-1", "wendrall-drop-dir",
                                "wendrall-drop-link"};
  if (::getuid() == 0) {
    // Another user's file in a shared folder is not ours to delete.
    PutFile(d.File("wendrall-drop-theirs"), "theirs");
    ASSERT_EQ(::chown(d.File("wendrall-drop-theirs").c_str(), 65534, 65534), 0);
    want.insert("wendrall-drop-theirs");
  }
  removeLeftovers(d.path(), kIncomingPrefix);
  EXPECT_EQ(Names(d), want);
  EXPECT_EQ(Names(outside), std::set<std::string>{"target"});
}

TEST(InstanceGuardTest, SecondRefusedStaleRemoved) {
  TempDir d;
  const std::string path = d.File("drop.sock");
  {
    // A killed run leaves its socket file behind with nobody listening.
    auto stale = LocalListener::Listen(path);
    ASSERT_TRUE(stale);
    ASSERT_TRUE((*stale)->Close());
  }
  ASSERT_TRUE(Names(d).contains("drop.sock"));
  auto first = InstanceGuard::Acquire(path);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = InstanceGuard::Acquire(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrAlreadyRunning));
  EXPECT_EQ(second.error().Message(), "Wendrall Drop is already running");
  (*first)->Close();
  EXPECT_FALSE(Names(d).contains("drop.sock"));
  auto third = InstanceGuard::Acquire(path);
  EXPECT_TRUE(third);
}

// Every connection is answered and let go: copies started again and again while one runs do
// not fill the listener's backlog until a later copy finds nobody answering and runs too.
TEST(InstanceGuardTest, ManyAttemptsStillRefused) {
  TempDir d;
  const std::string path = d.File("drop.sock");
  auto guard = InstanceGuard::Acquire(path);
  ASSERT_TRUE(guard);
  TaskGroup tasks;
  tasks.Spawn([&](const Context& c) { (*guard)->Serve(c); });
  for (int i = 0; i < 40; i++) {
    auto again = InstanceGuard::Acquire(path);
    ASSERT_FALSE(again) << "attempt " << i;
    ASSERT_TRUE(Is(again.error(), ErrAlreadyRunning));
  }
  tasks.Cancel();
  EXPECT_TRUE(tasks.Wait());
}

TEST(InstanceGuardTest, ForeignSocketNeitherRemovedNorTrusted) {
  if (::getuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  TempDir d;
  ASSERT_EQ(::chmod(d.path().c_str(), 01777), 0);
  const std::string path = d.File("wendrall-drop.0.sock");
  // Another user listens on the path this user would use.
  auto theirs = LocalListener::Listen(path);
  ASSERT_TRUE(theirs);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto got = InstanceGuard::Acquire(path);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrForeignSocket));
  EXPECT_FALSE(Is(got.error(), ErrAlreadyRunning));
  EXPECT_NE(got.error().Message().find(path), std::string::npos) << got.error().Message();
  // Nobody listening there any more: still not removed.
  ASSERT_TRUE((*theirs)->Close());
  got = InstanceGuard::Acquire(path);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrForeignSocket));
  EXPECT_TRUE(Names(d).contains("wendrall-drop.0.sock"));
}

}  // namespace
}  // namespace wd::dropnet
