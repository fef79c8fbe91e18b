/*
 * Tests the dropcfg file helpers against a real file system: where AppDir points under various
 * XDG_DATA_HOME and HOME settings, the folders CreateDirAll makes, the atomic replacement done by
 * WriteFileAtomic and ReplaceFile, ReadWholeFile on a missing file, and how ForgetPeers rewrites a
 * state file. Each file test works in a fresh TempDir and ends by listing it with Names, which
 * shows whether a temporary file was left behind.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dropcfg/files.h"
#include "dropcfg/files_testing.h"
#include "dropcfg/forget_peers.h"

namespace wd::dropcfg {
namespace {

// A unique folder under /tmp for one test, removed with everything in it when the object is
// destroyed.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/wd-dropcfg-XXXXXX";
    // mkdtemp fills in the XXXXXX of the local array; assigning to path_ copies the result before
    // the array goes out of scope.
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Entries come in readdir order; the tests compare the result only with lists of zero or one
  // name, so the order never matters.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(path_.c_str());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
  }

 private:
  std::string path_;
};

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next line reads it.
void Put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
// A read error turns into "<message>", so a failed expectation shows its cause instead of stopping
// the test.
std::string Get(const std::string& path) {
  auto r = ReadWholeFile(path);
  return r ? *r : "<" + r.error().Message() + ">";
}

using testing::ScopedEnv;

// "/data/" gives no double slash because JoinPath adds none after a trailing '/'. An empty, unset
// or relative XDG_DATA_HOME all fall back to HOME.
TEST(AppDir, FollowsTheDataHomeThenTheHomeFolder) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;
  } cases[] = {
      {"/data", "/home/u", "/data/Wendrall Drop"},
      {"/data/", "/home/u", "/data/Wendrall Drop"},
      {"", "/home/u", "/home/u/.local/share/Wendrall Drop"},
      {nullptr, "/home/u", "/home/u/.local/share/Wendrall Drop"},
      {"relative/dir", "/home/u", "/home/u/.local/share/Wendrall Drop"},
  };
  for (const auto& c : cases) {
    ScopedEnv x("XDG_DATA_HOME", c.xdg);
    ScopedEnv h("HOME", c.home);
    auto got = AppDir();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << (c.xdg ? c.xdg : "(unset)");
  }
}

// Only the suffix is checked, since the home folder comes from the password entry of whichever
// user runs the test.
TEST(AppDir, WithoutHomeFallsBackToThePasswordDatabase) {
  ScopedEnv x("XDG_DATA_HOME", nullptr);
  ScopedEnv h("HOME", nullptr);
  auto got = AppDir();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->ends_with("/.local/share/Wendrall Drop")) << *got;
}

TEST(CreateDirAll, MakesOwnerOnlyFolders) {
  TempDir t;
  std::string dir = t.File("a/b/Wendrall Drop");
  ASSERT_TRUE(CreateDirAll(dir));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(CreateDirAll(dir));  // existing: fine
  Put(t.File("plain"), "x");
  // stat fails on "plain/sub", then succeeds on "plain" but finds no directory, so the call fails
  // with ENOTDIR before anything is created.
  auto s = CreateDirAll(t.File("plain/sub"));
  ASSERT_FALSE(s);
}

TEST(WriteFileAtomic, ReplacesTheFileOwnerOnlyAndLeavesNoTemporary) {
  TempDir t;
  std::string p = t.File("sub/state.json");
  ASSERT_TRUE(WriteFileAtomic(p, "one\n", ".drop-state-"));
  ASSERT_TRUE(WriteFileAtomic(p, "two\n", ".drop-state-"));
  EXPECT_EQ(Get(p), "two\n");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  DIR* d = ::opendir(t.File("sub").c_str());
  std::vector<std::string> names;
  // Keeps every name except "." and "..", so a hidden ".drop-state-..." temporary would still show
  // up here.
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.' || (std::string(e->d_name) != "." && std::string(e->d_name) != ".."))
      names.push_back(e->d_name);
  ::closedir(d);
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
  struct stat dst{};
  ASSERT_EQ(::stat(t.File("sub").c_str(), &dst), 0);
  // The missing "sub" folder was created by CreateDirAll, hence 0700.
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
}

TEST(WriteFileAtomic, AFailedRenameKeepsTheOldTargetAndRemovesTheTemporary) {
  TempDir t;
  // A non-empty folder cannot be replaced by a file.
  std::string p = t.File("target");
  ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
  Put(p + "/inside", "old");
  auto s = WriteFileAtomic(p, "new", ".drop-state-");
  ASSERT_FALSE(s);
  const FileError* fe = As<FileError>(s.error());
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->op, "rename");
  // The failed lambda in ReplaceFile reports `path`, never the temporary name.
  EXPECT_EQ(fe->path, p) << "the error names the file asked for, not the temporary one";
  EXPECT_EQ(Get(p + "/inside"), "old");
  EXPECT_EQ(t.Names(), std::vector<std::string>{"target"});
}

TEST(ReplaceFile, PermissionsAndFailuresOfTheFill) {
  const Error fillErr = Error::New("the source failed");
  const Error thrown = Error::New("thrown");
  auto writeNew = [](int fd) -> Status {
    if (::write(fd, "new", 3) != 3) return Fail("write");
    return Ok();
  };
  struct Case {
    std::string name;
    std::optional<unsigned> mode;
    FillFunc fill;
    unsigned wantMode = 0;        // of the new file
    std::optional<Error> wantErr;  // set: fails, and the old file stays
  };
  const std::vector<Case> cases = {
      {"fixed permissions", 0640, writeNew, 0640},
      // Under the umask of 027 set below, as any new file of the user.
      {"the user's own permissions", std::nullopt, writeNew, 0640},
      {"fill fails", 0600, [&](int) -> Status { return Fail(fillErr); }, 0, fillErr},
      {"fill throws", 0600, [](int) -> Status { throw std::bad_alloc(); }, 0, thrown},
  };
  // With umask 027, a file opened with 0666 ends up as 0666 & ~027 = 0640. A fixed mode is applied
  // by fchmod, which the umask does not touch.
  const mode_t umaskBefore = ::umask(027);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string p = t.File("f");
    Put(p, "old");
    Status s = Ok();
    // A throwing fill leaves ReplaceFile by exception; the temporary's destructor unlinks the file
    // during unwinding, and the catch turns the exception into a status that can be compared.
    try {
      s = ReplaceFile(p, ".tmp-", c.mode, c.fill);
    } catch (const std::bad_alloc&) {
      s = Fail(thrown);
    }
    EXPECT_EQ(t.Names(), std::vector<std::string>{"f"});
    if (c.wantErr) {
      ASSERT_FALSE(s);
      // The error from fill comes back unchanged, so it must match the very error the fill
      // returned.
      EXPECT_TRUE(Is(s.error(), *c.wantErr)) << s.error().Message();
      EXPECT_EQ(Get(p), "old");
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(Get(p), "new");
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.wantMode);
  }
  ::umask(umaskBefore);
}

TEST(ReadWholeFile, MissingFileIsErrNotExist) {
  TempDir t;
  auto r = ReadWholeFile(t.File("nope"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
}

// `after` unset means the file must stay byte for byte as it was. A rewrite sorts members, indents
// by two spaces, ends with a newline and keeps the long integer's digits exactly.
TEST(ForgetPeers, ClearsOnlyANonEmptyPeersObject) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::optional<std::string> after;   // nullopt: untouched
    bool fails = false;
  } cases[] = {
      {"missing file", std::nullopt, std::nullopt},
      {"no peers", R"({"version":5})", std::nullopt},
      {"null peers", R"({"peers":null,"version":5})", std::nullopt},
      {"empty peers", R"({"peers":{},"z":1})", std::nullopt},
      {"peers cleared, members sorted, content kept",
       R"({"version":5,"peers":{"a":1},"migration":{"n":123456789012345678901234567890},"Zed":[1,"x"]})",
       "{\n  \"Zed\": [\n    1,\n    \"x\"\n  ],\n  \"migration\": {\n    \"n\": "
       "123456789012345678901234567890\n  },\n  \"peers\": {},\n  \"version\": 5\n}\n"},
      {"last duplicate decides", R"({"peers":{},"peers":{"b":2}})", "{\n  \"peers\": {}\n}\n"},
      {"peers list", R"({"peers":[]})", std::nullopt, true},
      {"peers text", R"({"peers":"x"})", std::nullopt, true},
      {"not JSON", R"({"peers":)", std::nullopt, true},
      {"not an object", R"([1])", std::nullopt, true},
  };
  for (const auto& c : cases) {
    TempDir t;
    std::string p = t.File("state.json");
    if (c.before) Put(p, *c.before);
    auto s = ForgetPeers(p);
    EXPECT_EQ(!s, c.fails) << c.name << ": " << (s ? "" : s.error().Message());
    if (!c.before) {
      // A missing file stays missing: ForgetPeers creates nothing.
      EXPECT_TRUE(t.Names().empty()) << c.name;
      continue;
    }
    EXPECT_EQ(Get(p), c.after ? *c.after : *c.before) << c.name;
    // Exactly one entry, so no temporary file is left, even on failure.
    EXPECT_EQ(t.Names().size(), 1u) << c.name;
    if (c.after) {
      struct stat st{};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    }
  }
}

// The node shows start-up errors in the window: a state file cut inside its private key fails
// with the place and the fault, not with the key.
TEST(ForgetPeers, ADamagedFileFailsWithoutShowingItsContent) {
  const std::string key(128, 'c');
  TempDir t;
  const std::string p = t.File("state.json");
  const std::string damaged = "{\n  \"identity\": {\n    \"publisherPrivateKey\": \"" + key.substr(0, 90);
  Put(p, damaged);
  auto s = ForgetPeers(p);
  ASSERT_FALSE(s);
  // The whole message is compared, which proves that no part of the key appears in it.
  EXPECT_EQ(s.error().Message(),
            "json: line 3, column 119: syntax error while parsing value - invalid string: missing closing quote");
  EXPECT_EQ(Get(p), damaged);
}

}  // namespace
}  // namespace wd::dropcfg
