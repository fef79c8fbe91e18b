// A writer process killed at random moments must never cost the identity or an acknowledged
// write: after each kill the file loads, holds the same identity, and holds every change the
// writer reported as written.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/text.h"
#include "dropcfg/forget_peers.h"
#include "session/state.h"
#include "session/store.h"
#include "session/test_support.h"

namespace wd::session {
namespace {

constexpr int kSlots = 16;

std::string SeqText(std::uint64_t n) { return std::to_string(n); }
std::uint64_t SeqOf(const persistentState& d, const std::string& key) {
  auto it = d.keeper.find(key);
  if (it == d.keeper.end()) return 0;
  auto bytes = Base64Decode(it->second);
  if (!bytes) return UINT64_MAX;
  return std::stoull(std::string(bytes->begin(), bytes->end()));
}
std::string Enc(std::uint64_t n) {
  std::string s = SeqText(n);
  return Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// The writer: keeps changing the state through a store and reports each change once written.
[[noreturn]] void Writer(const std::string& path, int ackFd) {
  auto loaded = loadStateCandidate(path, [] { return Result<DeploymentSettings>(Fail("no settings")); });
  if (!loaded) _exit(3);
  sessionStore store(path, loaded->state);
  std::uint64_t n = SeqOf(loaded->state, "seq");
  const std::uint64_t ready = 0;  // loaded: the kills fall among the writes from here on
  if (::write(ackFd, &ready, sizeof ready) != static_cast<ssize_t>(sizeof ready)) _exit(5);
  for (;;) {
    ++n;
    Status s;
    switch (n % 4) {
      case 0:  // a keeper record, as the relay persists them
        s = store.Update([&](persistentState& d) {
          d.keeper["seq"] = Enc(n);
          d.keeper[fmt::format("slot{}", n % kSlots)] = Enc(n);
          return Ok();
        });
        break;
      case 1:  // a funding intent stored
        s = store.Update([&](persistentState& d) {
          d.keeper["seq"] = Enc(n);
          d.funding.transaction = fundingIntent{.kind = "charge", .value = 92233720368547,
                                                .index = static_cast<std::uint32_t>(1000 + n % 99000)};
          return Ok();
        });
        break;
      case 2:  // and cleared, with configured peers set
        s = store.Update([&](persistentState& d) {
          d.keeper["seq"] = Enc(n);
          d.funding.transaction.reset();
          d.peers = dropcfg::JsonValue::Object({{"p", dropcfg::JsonValue::Number(SeqText(n))}});
          return Ok();
        });
        break;
      case 3:  // the peers forgotten outside the store, as at a start
        s = store.Update([&](persistentState& d) {
          d.keeper["seq"] = Enc(n);
          return Ok();
        });
        if (s) s = dropcfg::ForgetPeers(path);
        break;
    }
    if (!s) _exit(4);
    if (::write(ackFd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(5);
  }
}

TEST(StateCrashSafety, AKilledWriterLeavesAWholeFileWithEveryAcknowledgedWrite) {
  // A process kill leaves the page cache intact, so what matters here is the order of the file
  // operations, not the disk: a memory file system, where there is one, lets the writer run
  // many writes between kills.
  testing::TempDir t(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  const std::string path = t.File("state.json");
  auto doc = newPersistentState(testing::LocalSettings());
  ASSERT_TRUE(doc);
  ASSERT_TRUE(writeState(path, *doc));
  const identityState identity = doc->identity;

  std::mt19937 rng(20261214);
  std::uint64_t acked = 0;
  int killedMidWrite = 0;
  for (int round = 0; round < WD_CRASH_ROUNDS; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      Writer(path, fds[1]);
    }
    ::close(fds[1]);
    std::uint64_t first = 1;
    ASSERT_EQ(::read(fds[0], &first, sizeof first), static_cast<ssize_t>(sizeof first));
    ASSERT_EQ(first, 0u);
    // Let a random number of writes complete, then kill at a random moment of the next ones.
    std::uint64_t n = 0;
    for (int k = std::uniform_int_distribution<int>(0, 3)(rng); k > 0; --k) {
      ASSERT_EQ(::read(fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
      acked = std::max(acked, n);
    }
    ::usleep(std::uniform_int_distribution<int>(0, 2000)(rng));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with status " << WEXITSTATUS(status);
    while (::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) acked = std::max(acked, n);
    ::close(fds[0]);

    auto loaded = loadStateCandidate(path, [] { return Result<DeploymentSettings>(Fail("no settings")); });
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().Message();
    ASSERT_FALSE(loaded->created);
    ASSERT_EQ(loaded->state.identity, identity) << "round " << round;
    const std::uint64_t seq = SeqOf(loaded->state, "seq");
    ASSERT_GE(seq, acked) << "round " << round << ": an acknowledged write is missing";
    // The latest keeper record written at or after the acknowledged point is there too.
    if (acked >= 4) {
      std::uint64_t lastRecord = acked - acked % 4;
      std::uint64_t slot = SeqOf(loaded->state, fmt::format("slot{}", lastRecord % kSlots));
      ASSERT_GE(slot, lastRecord) << "round " << round;
    }
    acked = seq;
    // A kill between creating and renaming the temporary file leaves it behind; clear it so the
    // folder stays small.
    for (const auto& name : t.Names()) {
      if (name.starts_with(kStateTempPrefix)) {
        ++killedMidWrite;
        ::unlink(t.File(name).c_str());
      }
    }
  }
  EXPECT_GT(acked, static_cast<std::uint64_t>(WD_CRASH_ROUNDS)) << "the writer hardly ran; the kills tested little";
  RecordProperty("killed_mid_write", killedMidWrite);
}

}  // namespace
}  // namespace wd::session
