// The shared relay manager over the session's own store (files in a temporary folder): the same
// contract as over the relay's in-memory store, and an entry that does not decode heals.
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay/manager.h"
#include "relay/manager_testing.h"
#include "relay/manager_world_testing.h"
#include "relay/record.h"
#include "session/store.h"
#include "session/test_support.h"

namespace wd::session {
namespace {

using relay::SharedRelayStore;
using relay::parseSharedRelayHint;
using relay::testing::MemoryStore;
using relay::testing::Ring;
using relay::testing::World;
using S = relay::SharedRelayGenerationState;

// A state document the session's store accepts (it checks the identity on every write).
persistentState SessionDoc() {
  auto d = newPersistentState(testing::LocalSettings());
  EXPECT_TRUE(d);
  return *d;
}

// A store over files in a temporary folder (the session's own store) and the in-memory one keep
// the same contract: a fresh target becomes generation 1 on bind 0 with a durable hint, and a
// second run over the same store adopts it.
TEST(RelayStore, FreshThenAdoptedOverThisStoreAndTheInMemoryOne) {
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("relay-store-{}", ::getpid());
  std::filesystem::create_directories(dir);
  sessionStore fileStore((dir / "state.json").string(), SessionDoc());
  MemoryStore memStore;
  for (SharedRelayStore* store : {static_cast<SharedRelayStore*>(&fileStore),
                                       static_cast<SharedRelayStore*>(&memStore)}) {
    World w(store);
    AddrPort relayed(IPAddr::V4Unspecified(), 0);
    {
      auto m = w.Make();
      w.Watch(*m);
      ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));
      auto s = w.Snap(*m);
      EXPECT_EQ(s.State, S::Active);
      EXPECT_EQ(s.Generation, 1u);
      EXPECT_EQ(s.Revision, 1u);  // the first generation of a process is a new address
      EXPECT_TRUE(s.Adoptable);
      relayed = *s.RelayedAddr;
      ASSERT_TRUE(w.WaitEvents(2));
      EXPECT_EQ(w.States(), (std::vector<S>{S::None, S::Active}));
      auto stored = store->LoadTargetState(Context::Background(), w.key);
      ASSERT_TRUE(stored && *stored);
      auto hint = parseSharedRelayHint(**stored, w.clock.WallNow(), Ring());
      ASSERT_TRUE(hint);
      EXPECT_EQ(hint->generation, 1u);
      EXPECT_EQ(hint->bindOrdinal, 0);
      EXPECT_EQ(hint->relayedAddr, relayed);
      // Dropped without Close, as a killed process: nothing deallocated, nothing written.
    }
    auto m2 = w.Make();
    ASSERT_TRUE(m2->Prepare(Context::Background(w.clock)));
    auto s = w.Snap(*m2);
    EXPECT_EQ(s.State, S::Active);
    EXPECT_EQ(s.Generation, 1u);
    EXPECT_EQ(s.RelayedAddr, relayed);
    EXPECT_EQ(s.Revision, 0u);  // adopted: peers still know this address
    EXPECT_EQ(w.turn.allocations, 1);
    ASSERT_TRUE(m2->Close());
  }
  std::filesystem::remove_all(dir);
}

// The session's store returns the Base64 error of an entry that does not decode. It is an
// unreadable record, so the target heals with a new generation instead of failing every time.
TEST(RelayStore, UndecodableEntryIsAnUnreadableRecord) {
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("relay-b64-{}", ::getpid());
  std::filesystem::create_directories(dir);
  persistentState doc = SessionDoc();
  World probe(nullptr);
  {
    MemoryStore tmp;
    World w0(&tmp);
    auto m = w0.Make();
    probe.key = w0.key;
  }
  doc.keeper[probe.key] = "%%% not base64 %%%";
  sessionStore store((dir / "state.json").string(), doc);
  World w(&store);
  auto m = w.Make();
  ASSERT_TRUE(m->Prepare(Context::Background(w.clock)));
  auto s = w.Snap(*m);
  EXPECT_EQ(s.State, S::Active);
  EXPECT_EQ(s.Generation, 1u);
  auto stored = store.LoadTargetState(Context::Background(), w.key);
  ASSERT_TRUE(stored && *stored);  // the garbage was replaced by the new hint
  ASSERT_TRUE(m->Close());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wd::session
