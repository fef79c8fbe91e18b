// Loading the state file at start under allocation failure: every allocation that clearing the
// peers and loading make is failed in turn, and each must return an error (out of memory) or
// succeed, never throw out or end the process, and leave the file as it was and no temporary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "dropcfg/files.h"
#include "dropcfg/forget_peers.h"
#include "session/state.h"
#include "session/test_support.h"

namespace {

// Allocations this thread may still make before one fails; negative: none fails.
thread_local long allocationsLeft = -1;

}  // namespace

// Replaced for this test program only, to fail a chosen allocation. g++ inlines the pair and
// then sees free() on memory from `operator new`; here that is the point.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (allocationsLeft >= 0 && allocationsLeft-- == 0) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace wd::session {
namespace {

// Fails the allocation after `n` successful ones on this thread, while in scope.
struct FailAllocationAfter {
  explicit FailAllocationAfter(long n) { allocationsLeft = n; }
  ~FailAllocationAfter() { allocationsLeft = -1; }
};

// A file with something in every section the reader builds: peers to clear, raw members, keeper
// records, a funding intent, a deep member.
std::string StateText() {
  auto doc = newPersistentState(testing::LocalSettings());
  EXPECT_TRUE(doc);
  doc->peers = dropcfg::JsonValue::Object({{"a", dropcfg::JsonValue::Number("1")}});
  doc->migration = dropcfg::JsonValue::Array({dropcfg::JsonValue::Array({dropcfg::JsonValue::String("x")})});
  doc->keeper["keeper/publication"] = "AAEC";
  doc->keeper["0123456789abcdef0123456789abcdef"] = "AQID";
  fundingIntent t;
  t.kind = "initial";
  t.node = "127.0.0.1:20000";
  t.outputValues = std::vector<std::uint64_t>{92233720368547};
  t.expectedOutputHashes = std::vector<std::string>{std::string(64, 'a')};
  doc->funding.transaction = t;
  return encodeState(*doc);
}

TEST(StateAllocationFailure, ClearingPeersEitherCompletesOrFailsAndKeepsTheFile) {
  const std::string text = StateText();
  testing::TempDir dir;
  const std::string path = dir.File("state.json");
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    testing::PutFile(path, text);
    Status s = Ok();
    {
      FailAllocationAfter fail(n);
      s = dropcfg::ForgetPeers(path);
    }
    for (const auto& name : dir.Names()) EXPECT_FALSE(name.starts_with(kStateTempPrefix)) << name;
    if (s) {
      EXPECT_NE(testing::GetFile(path).find("\"peers\": {}"), std::string::npos);
      break;
    }
    EXPECT_TRUE(Is(s.error(), dropcfg::ErrNoMemory)) << s.error().Message();
    EXPECT_EQ(testing::GetFile(path), text);
    ASSERT_LT(n, 100000);
  }
}

TEST(StateAllocationFailure, LoadingEitherCompletesOrFailsWithOutOfMemory) {
  const std::string text = StateText();
  testing::TempDir dir;
  const std::string path = dir.File("state.json");
  testing::PutFile(path, text);
  auto settings = [] { return Result<DeploymentSettings>(testing::LocalSettings()); };
  auto want = loadStateCandidate(path, settings);
  ASSERT_TRUE(want) << want.error().Message();
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    Result<LoadedState> r = Fail("not run");
    {
      FailAllocationAfter fail(n);
      r = loadStateCandidate(path, settings);
    }
    if (r) {
      EXPECT_EQ(r->state, want->state);
      break;
    }
    EXPECT_TRUE(Is(r.error(), dropcfg::ErrNoMemory)) << r.error().Message();
    ASSERT_LT(n, 100000);
  }
  // A new document (no file yet) is made under the same guard.
  const std::string missing = dir.File("new.json");
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    Result<LoadedState> r = Fail("not run");
    {
      FailAllocationAfter fail(n);
      r = loadStateCandidate(missing, settings);
    }
    if (r) {
      EXPECT_TRUE(r->created);
      break;
    }
    EXPECT_TRUE(Is(r.error(), dropcfg::ErrNoMemory)) << r.error().Message();
    ASSERT_LT(n, 100000);
  }
}

}  // namespace
}  // namespace wd::session
