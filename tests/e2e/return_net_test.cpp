// Whole programs on loopback, with the local network (the ledger node, coturn as STUN and TURN
// server) on free ports: a program killed and started again within a second on its folders, and
// requests forged from the published records while a file moves.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "driver/driver.h"
#include "e2e/drop_lab_testing.h"
#include "e2e/forged_request_testing.h"

namespace wd::e2e {
namespace {

using namespace std::chrono_literals;

long long Millis(const std::string& line) {
  return std::stoll(line.substr(line.rfind(" t=") + 3));
}

// Removes the test's folder last, after the programs and servers in it have stopped.
struct Folder {
  std::string path;
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A folder of the test's own, the local network on free ports in it, and the program installed
// beside settings that name that network.
struct Setting {
  Folder folder;
  std::unique_ptr<LoopbackNetwork> network;
  std::string program;
  const std::string& dir() const { return folder.path; }
};
void SetUpIn(Setting& s, const char* name) {
  std::string tmpl = fmt::format("/tmp/wd-{}-XXXXXX", name);
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  s.folder.path = tmpl;
  auto network = LoopbackNetwork::Start(s.dir() + "/network");
  ASSERT_TRUE(network) << network.error().Message();
  s.network = std::move(*network);
  auto program = Install(s.dir() + "/program", s.network->Settings());
  ASSERT_TRUE(program) << program.error().Message();
  s.program = *program;
}

// The receiver (b) is killed, idle or in the middle of a file from a, and started again half a
// second later on its folders: it comes back with its identity, its ICE credentials and its
// port, so its new agent answers a's keepalives as the old one did. a's link to it goes down
// and up again, as after a longer absence, and a file then moves each way. a used to keep its
// link up for good on a DTLS and SCTP association whose other end had died, the restarted side
// reported its own link up, and every file failed "the data channel did not open".
TEST(ReturnNetTest, AProgramKilledAndStartedAgainWithinASecondLinksAgainAndFilesMoveBothWays) {
  Setting set;
  ASSERT_NO_FATAL_FAILURE(SetUpIn(set, "return-net"));
  const std::string& dir = set.dir();
  auto start = [&](const std::string& home) -> Result<std::unique_ptr<DriverProcess>> {
    auto d = DriverProcess::Start(set.program, dir + "/" + home);
    if (!d) return Fail(d.error());
    if (Status s = (*d)->AwaitReady(300s); !s) return Fail(s.error());
    return d;
  };
  auto a = start("a");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = start("b");
  ASSERT_TRUE(b) << b.error().Message();
  auto show = [&](const std::string& what) {
    return fmt::format("{}\n--- a\n{}\n--- b\n{}", what, (*a)->Transcript(), (*b)->Transcript());
  };
  auto linked = LinkPair(**a, **b);
  ASSERT_TRUE(linked) << show(linked.error().Message());
  const std::string big = dir + "/big.bin";
  ASSERT_TRUE(WriteRandomFile(big, 32 << 20, 5));

  struct Case {
    const char* name;
    bool midFile;  // b dies while a's file is arriving
  } cases[] = {{"idle", false}, {"in the middle of a file", true}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverProcess& sender = **a;
    sender.Skip();
    if (c.midFile) {
      ASSERT_TRUE(sender.Command("send " + big));
      auto progress = (*b)->Await(R"(^file f\d+ in progress [1-9]\d{6,}/)", 120s);
      ASSERT_TRUE(progress) << show(progress.error().Message());
    }
    ASSERT_TRUE((*b)->Kill());
    const long long killed = driver::MonoMillis(SystemClock().Now());
    std::this_thread::sleep_for(500ms);
    b = start("b");
    ASSERT_TRUE(b) << b.error().Message();
    ASSERT_TRUE((*b)->Command("add " + sender.ID()));
    auto bUp = (*b)->Await(
        fmt::format("^(added {0} .* link=up|link {0} up )", sender.ID()), 60s);
    ASSERT_TRUE(bUp) << show(bUp.error().Message());
    if (c.midFile) {
      auto ended = sender.Await("^(sent|send-failed) .*/big\\.bin", 60s);
      ASSERT_TRUE(ended) << show(ended.error().Message());
    }
    // a saw its link go and come back: the old one, whose other end died, is not kept. When it
    // went and came back within one tick of the node's link records, they say "up" once more.
    auto aLink = sender.Await(fmt::format("^link {} (down|up) ", (*b)->ID()), 60s);
    ASSERT_TRUE(aLink) << show(aLink.error().Message());
    EXPECT_GT(Millis(*aLink), killed);
    if (aLink->find(" down ") != std::string::npos) {
      aLink = sender.Await(fmt::format("^link {} up ", (*b)->ID()), 60s);
      ASSERT_TRUE(aLink) << show(aLink.error().Message());
    }
    for (auto [from, to, side] :
         {std::tuple{&sender, b->get(), "a"}, std::tuple{b->get(), &sender, "b"}}) {
      const Status moved =
          SendFile(dir, *from, *to, fmt::format("from-{}-{}.bin", side, round), 1 << 20, 60s);
      ASSERT_TRUE(moved) << show(fmt::format("{} to the other: {}", side, moved.error().Message()));
    }
    std::printf("%s: a's link back %lld ms after the kill\n", c.name, Millis(*aLink) - killed);
    ++round;
  }
}

// Both published records are public: anyone who reads them can build Binding requests that pass
// every check of either program's ICE agent. Sent from a port of their own while a file moves,
// once and then over and over, claiming either role, nominating or not, with a tie-breaker of
// their own, they are answered and change nothing: no link goes down and the file arrives whole.
TEST(ReturnNetTest, RequestsForgedFromThePublishedRecordsDropNoLink) {
  Setting set;
  ASSERT_NO_FATAL_FAILURE(SetUpIn(set, "forged-net"));
  const std::string& dir = set.dir();
  std::unique_ptr<DriverProcess> a, b;
  for (auto [d, home] : {std::pair{&a, "a"}, std::pair{&b, "b"}}) {
    auto started = DriverProcess::Start(set.program, dir + "/" + home);
    ASSERT_TRUE(started) << started.error().Message();
    ASSERT_TRUE((*started)->AwaitReady(300s));
    *d = std::move(*started);
  }
  auto show = [&](const std::string& what) {
    return fmt::format("{}\n--- a\n{}\n--- b\n{}", what, a->Transcript(), b->Transcript());
  };
  auto linked = LinkPair(*a, *b);
  ASSERT_TRUE(linked) << show(linked.error().Message());
  const AddrPort from(IPAddr::V4(127, 0, 0, 1), 0);
  auto atA = RequestForger::Read(set.network->Ledger(), a->ID(), b->ID(), from);
  ASSERT_TRUE(atA) << atA.error().Message();
  auto atB = RequestForger::Read(set.network->Ledger(), b->ID(), a->ID(), from);
  ASSERT_TRUE(atB) << atB.error().Message();

  const std::string big = dir + "/big.bin";
  auto sum = WriteRandomFile(big, 64 << 20, 9);
  ASSERT_TRUE(sum);
  ASSERT_TRUE(a->Command("send " + big));
  auto moving = b->Await(R"(^file f\d+ in progress [1-9]\d{6,}/)", 120s);
  ASSERT_TRUE(moving) << show(moving.error().Message());
  // Once each way, then every 20 ms for four seconds: both roles, nominating or not, the same
  // tie-breaker and new ones.
  for (auto& f : {atA->get(), atB->get()}) {
    ASSERT_TRUE(f->Send(true, 0x5eed, false));
    ASSERT_TRUE(f->Send(false, 0x5eed, false));
  }
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 200; ++i) {
    for (auto& f : {atA->get(), atB->get()})
      ASSERT_TRUE(f->Send(i % 2 == 0, i % 3 == 0 ? 0x5eed : 0x1000 + i, i % 4 == 0));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT((*atA)->Answers(), 0) << "the forged requests did not pass a's checks";
  EXPECT_GT((*atB)->Answers(), 0) << "the forged requests did not pass b's checks";

  auto sent = a->Await("^sent .*/big\\.bin$", 300s);
  ASSERT_TRUE(sent) << show(sent.error().Message());
  auto saved = b->Await(R"(^saved f\d+ \d+ [0-9a-f]{64} .*/big\.bin$)", 60s);
  ASSERT_TRUE(saved) << show(saved.error().Message());
  EXPECT_NE(saved->find(" " + *sum + " "), std::string::npos) << *saved;
  // No link record since the file started (a link that went and came back within one tick of
  // the node's records shows as "up" once more), nor in a few seconds of keepalives after it.
  std::this_thread::sleep_for(5s);
  for (auto [d, peer] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
    const std::string transcript = d->Transcript();
    const std::size_t since = transcript.find("file f1 ");
    ASSERT_NE(since, std::string::npos) << show("no record of the file");
    EXPECT_EQ(transcript.find(fmt::format("\nlink {} ", peer->ID()), since), std::string::npos)
        << show("a link went down");
  }
}

}  // namespace
}  // namespace wd::e2e
