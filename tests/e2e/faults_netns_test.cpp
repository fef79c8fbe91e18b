// Whole programs in the namespace lab when things go wrong: the receiver killed in the middle of
// a file, a third identity that was never added, the ledger node restarted empty.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "e2e/drop_lab_testing.h"

namespace wd::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Behind symmetric NATs: the receiver (b) dies in the middle of 64 MiB from a. a's Send fails in
// bounded time and a never reports the file sent; the receiver, started again on its folders,
// presents nothing of the file and keeps no piece of it among its received bytes.
void KillTheReceiverInTheMiddle(LabRun& r) {
  DriverProcess& a = r[0];
  const std::string path = r.lab->Dir() + "/big.bin";
  ASSERT_TRUE(WriteRandomFile(path, 64 << 20, 7));
  ASSERT_TRUE(a.Command("send " + path));
  // Kill it once a tenth has arrived.
  auto progress = r[1].Await(R"(^file f\d+ in progress ([7-9]\d{6}|\d{8,})/67108864 )", 120s);
  ASSERT_TRUE(progress) << r.Show(progress.error().Message());
  ASSERT_TRUE(r[1].Kill());
  const auto killed = std::chrono::steady_clock::now();
  auto failed = a.Await("^send-failed .*/big\\.bin: ", 300s);
  ASSERT_TRUE(failed) << r.Show(failed.error().Message());
  const auto took = std::chrono::steady_clock::now() - killed;
  std::printf("Send failed %.1f s after the receiver was killed: %s\n",
              std::chrono::duration<double>(took).count(), failed->c_str());
  EXPECT_LT(took, 120s);
  EXPECT_EQ(a.Transcript().find("out ready"), std::string::npos);

  auto restarted = r.lab->StartDriver(1, "b");
  ASSERT_TRUE(restarted) << restarted.error().Message();
  r.d[1] = std::move(*restarted);
  const std::string incoming = r.lab->Dir() + "/b/cache/Wendrall Drop/incoming";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(incoming, ec))
    ADD_FAILURE() << "left in the incoming folder: " << e.path();
  EXPECT_FALSE(fs::exists(r.lab->Dir() + "/b/received/big.bin"));
  EXPECT_EQ(r[1].Transcript().find("big.bin"), std::string::npos);
}

TEST(FaultsNetnsTest, ReceiverKilledInTheMiddleOfAFile) {
  WD_NETNS_LAB_OR_SKIP(net);
  LabRun r;
  ASSERT_TRUE(r.Start(net, netns::NatKind::kSymmetric, 2)) << r.Show("start");
  ASSERT_TRUE(LinkPair(r[0], r[1])) << r.Show("link");
  KillTheReceiverInTheMiddle(r);
}

// Then both add each other again and a new file arrives; the restarted side took over its
// earlier relay allocation (coturn made no new one, so its relayed address is the same) and
// publishes the same record, so the sender's session goes on recovering in place while the
// restarted side builds a new agent. They link within seconds, not at an agent's checking
// time-out (28 s).
TEST(FaultsNetnsTest, ReceiverKilledInTheMiddleOfAFileLinksAgainOnItsRelay) {
  WD_NETNS_LAB_OR_SKIP(net);
  LabRun r;
  ASSERT_TRUE(r.Start(net, netns::NatKind::kSymmetric, 2)) << r.Show("start");
  ASSERT_TRUE(LinkPair(r[0], r[1])) << r.Show("link");
  const std::set<std::string> before = r.lab->Allocations();
  ASSERT_FALSE(before.empty()) << "coturn's log names no relayed address";
  KillTheReceiverInTheMiddle(r);
  if (HasFatalFailure()) return;
  auto again = LinkPair(r[0], r[1]);
  ASSERT_TRUE(again) << r.Show("link again: " + again.error().Message());
  std::printf("linked again %ld ms after adding each other\n", *again);
  EXPECT_LT(*again, 20000) << r.Show("slow link");
  ASSERT_TRUE(SendFile(r.lab->Dir(), r[0], r[1], "after.bin", 1 << 20)) << r.Show("after");
  EXPECT_EQ(r.lab->Allocations(), before);
}

// A third identity that knows both IDs but was added by neither gets no link and no file, while
// the two that added each other go on.
TEST(FaultsNetnsTest, AThirdIdentityGetsNothing) {
  WD_NETNS_LAB_OR_SKIP(net);
  LabRun r;
  ASSERT_TRUE(r.Start(net, netns::NatKind::kCone, 3)) << r.Show("start");
  DriverProcess &a = r[0], &b = r[1], &c = r[2];
  ASSERT_TRUE(c.Command("add " + a.ID()));
  ASSERT_TRUE(LinkPair(a, b)) << r.Show("link");
  // While a and b move a file, c tries to reach a: its link stays down and its send is refused.
  ASSERT_TRUE(SendFile(r.lab->Dir(), a, b, "ab.bin", 1 << 20)) << r.Show("a to b");
  const std::string probe = r.lab->Dir() + "/from-c.bin";
  ASSERT_TRUE(WriteRandomFile(probe, 1000, 3));
  ASSERT_TRUE(c.Command("send " + probe));
  auto refused = c.Await("^send-failed .*from-c\\.bin: the direct connection is not established$", 60s);
  EXPECT_TRUE(refused) << r.Show(refused ? "" : refused.error().Message());
  ASSERT_TRUE(SendFile(r.lab->Dir(), b, a, "ba.bin", 1 << 20)) << r.Show("b to a");
  EXPECT_EQ(c.Transcript().find(" up t="), std::string::npos) << r.Show("c linked");
  for (DriverProcess* d : {&a, &b})
    EXPECT_EQ(d->Transcript().find("from-c"), std::string::npos) << r.Show("c's file arrived");
}

// The ledger node restarted empty while both run: their records and funding are gone. The link
// they have goes on carrying files. Their next publications (each program publishes its
// advertisement again when it starts) find no funding, fund the identities again and repair
// the records, and the two find each other again.
TEST(FaultsNetnsTest, TheLedgerRestartedEmpty) {
  WD_NETNS_LAB_OR_SKIP(net);
  LabRun r;
  ASSERT_TRUE(r.Start(net, netns::NatKind::kCone, 2)) << r.Show("start");
  ASSERT_TRUE(LinkPair(r[0], r[1])) << r.Show("link");
  ASSERT_TRUE(r.lab->RestartLedgerEmpty());
  ASSERT_EQ(r.lab->Ledger().RecordPushes(), 0);
  ASSERT_TRUE(SendFile(r.lab->Dir(), r[0], r[1], "during.bin", 1 << 20)) << r.Show("during");

  for (int i : {0, 1}) {
    auto q = r[i].Quit(60s);
    ASSERT_TRUE(q) << r.Show(q.error().Message());
    auto again = r.lab->StartDriver(i, std::string(1, static_cast<char>('a' + i)));
    ASSERT_TRUE(again) << again.error().Message();
    r.d[i] = std::move(*again);
  }
  auto linked = LinkPair(r[0], r[1], 300s);
  ASSERT_TRUE(linked) << r.Show(linked.error().Message());
  std::printf("linked again %ld ms after adding each other\n", *linked);
  // Both records are on the emptied ledger again.
  EXPECT_GE(r.lab->Ledger().RecordPushes(), 2);
  ASSERT_TRUE(SendFile(r.lab->Dir(), r[1], r[0], "after.bin", 1 << 20)) << r.Show("after");
}

}  // namespace
}  // namespace wd::e2e
