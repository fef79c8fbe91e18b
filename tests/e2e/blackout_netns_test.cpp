// Two linked programs, a file in flight from one to the other, and the sender's datagrams to the
// receiver gone for 2 or 2.75 s: a Wi-Fi hiccup, shorter than the 3 s of silence after which ICE
// lets a path go, so the link stays up. (A cut of 3 s leaves the receiver a few tens of
// milliseconds more than that on a busy machine, past the limit whenever one of ICE's passes, a
// second apart, falls in them: that is the outage, tested on its own.) Once the network is back files move again within seconds, both ways: the
// file in flight goes on and arrives whole, and a file each side sends then arrives soon after.
// No file fails and neither side reports a link change. Directly behind cone NATs and through the
// relay behind symmetric ones, one lab and one pair of identities each; in each, each side is the
// sender once (so the receiver is once the DTLS client and once the server), once for 2 s and
// once for 2.75 s, the other way round on the other path.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/task_group.h"
#include "e2e/drop_lab_testing.h"

namespace wd::e2e {
namespace {

using namespace std::chrono_literals;

// How soon after the network is back a file sent then arrives, each way. The T3 timer of the
// sender's association, backed off through the blackout to 1, 2 and 4 s, may fire up to 4 s after
// the network is back; the rest is room for a busy machine.
constexpr Duration kBackWithin = 8s;
constexpr std::uint64_t kInFlightSize = 16 << 20;
constexpr std::uint64_t kAfterSize = 256 << 10;

struct Blackout {
  int sender;  // whose datagrams to the other vanish, in the middle of its file
  Duration length;
};

MonoTime Now() { return std::chrono::steady_clock::now(); }
double Since(MonoTime t, MonoTime from) { return std::chrono::duration<double>(t - from).count(); }
void SleepUntil(MonoTime t) { (void)Context::Background().WaitUntil(t); }
std::chrono::milliseconds Left(MonoTime deadline) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Now()), 1ms);
}

// The "link ... down" records a driver printed at or after `since`.
int LinksDown(const DriverProcess& d, MonoTime since) {
  int n = 0;
  std::istringstream lines(d.Transcript());
  const std::regex down(R"(^link \S+ down t=(\d+))");
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("--- end of wendrall.log")) break;
    std::smatch m;
    if (std::regex_search(line, m, down) &&
        MonoTime(std::chrono::milliseconds(std::stoll(m[1].str()))) >= since)
      ++n;
  }
  return n;
}

// Waits on `d` for each pattern in turn: when each matched (a line that came before one awaited
// earlier is seen as late as that one; the last time is exact).
Result<std::vector<MonoTime>> AwaitEach(DriverProcess& d, const std::vector<std::string>& patterns,
                                        MonoTime deadline) {
  std::vector<MonoTime> at;
  for (const std::string& p : patterns) {
    auto got = d.Await(p, Left(deadline));
    if (!got) return Fail(got.error());
    at.push_back(Now());
  }
  return at;
}

std::string SavedLine(std::uint64_t size, const std::string& sum, const std::string& stem) {
  return fmt::format("^saved f\\d+ {} {} .*/{}\\.bin$", size, sum, stem);
}

void RunBlackout(LabRun& r, bool relayed, const Blackout& c, int round) {
  const int receiver = 1 - c.sender;
  DriverProcess& s = r[c.sender];
  DriverProcess& v = r[receiver];
  auto side = [](int i) { return static_cast<char>('a' + i); };
  std::printf("--- %c's datagrams to %c gone for %.2f s in the middle of a file (%c the DTLS %s)\n",
              side(c.sender), side(receiver), std::chrono::duration<double>(c.length).count(),
              side(receiver), v.ID() < s.ID() ? "client" : "server");
  s.Skip();
  v.Skip();
  const std::string dir = r.lab->Dir();
  const std::string inFlight = fmt::format("in-flight-{}", round);
  auto inFlightSum = WriteRandomFile(dir + "/" + inFlight + ".bin", kInFlightSize, round);
  ASSERT_TRUE(inFlightSum) << inFlightSum.error().Message();
  ASSERT_TRUE(s.Command("send " + dir + "/" + inFlight + ".bin"));
  auto progress = v.Await(
      fmt::format(R"(^file f\d+ in progress [1-9]\d*/{} {}\.bin$)", kInFlightSize, inFlight), 120s);
  ASSERT_TRUE(progress) << r.Show(progress.error().Message());

  const MonoTime start = Now();
  ASSERT_TRUE(relayed ? r.lab->CutRelay(c.sender) : r.lab->CutPath(c.sender, receiver));
  SleepUntil(start + c.length);
  auto cut = relayed ? r.lab->MendRelay(c.sender) : r.lab->MendPath(c.sender, receiver);
  ASSERT_TRUE(cut) << cut.error().Message();
  const MonoTime back = Now();
  // Through the relay a datagram counts by what its Send indication carries.
  std::printf("the cut dropped %lu DTLS data, %lu STUN, %lu other datagrams, %lu to the relay "
              "server itself; back at %+.2f s\n",
              cut->dtlsData, cut->stun, cut->other, cut->toServer, Since(back, start));
  EXPECT_GT(cut->dtlsData, 0u) << "nothing was in flight";

  // A file each way, sent as the network is back.
  std::string after[2], afterSum[2];
  for (int i : {0, 1}) {
    after[i] = fmt::format("after-{}-{}", round, side(i));
    auto sum = WriteRandomFile(dir + "/" + after[i] + ".bin", kAfterSize, 100 * round + i);
    ASSERT_TRUE(sum) << sum.error().Message();
    afterSum[i] = *sum;
    ASSERT_TRUE(r[i].Command("send " + dir + "/" + after[i] + ".bin"));
  }
  // Each side: its own file sent, the other's saved, and the file in flight ended on both.
  const MonoTime deadline = back + 120s;
  std::vector<std::string> want[2];
  for (int i : {0, 1}) {
    want[i] = {fmt::format("^sent {} .*/{}\\.bin$", kAfterSize, after[i]),
               SavedLine(kAfterSize, afterSum[1 - i], after[1 - i])};
  }
  want[c.sender].push_back(fmt::format("^sent {} .*/{}\\.bin$", kInFlightSize, inFlight));
  want[receiver].push_back(SavedLine(kInFlightSize, *inFlightSum, inFlight));
  std::optional<Result<std::vector<MonoTime>>> at[2];
  {
    TaskGroup waits;
    for (int i : {0, 1}) waits.Spawn([&, i] { at[i] = AwaitEach(r[i], want[i], deadline); });
    (void)waits.Wait();
  }
  for (int i : {0, 1}) {
    ASSERT_TRUE(*at[i]) << r.Show(fmt::format("{}: {}", side(i), at[i]->error().Message()));
  }
  const auto& atS = **at[c.sender];
  const auto& atV = **at[receiver];
  const MonoTime senderFileSent = atS[0], receiverFileSent = atV[0];
  std::printf("after the network was back: %c -> %c %.2f s, %c -> %c %.2f s; the file in flight "
              "arrived at %.2f s\n",
              side(c.sender), side(receiver), Since(std::max(senderFileSent, atV[1]), back),
              side(receiver), side(c.sender), Since(std::max(receiverFileSent, atS[1]), back),
              Since(atV[2], back));
  EXPECT_LT(std::max(senderFileSent, atV[1]) - back, kBackWithin);
  EXPECT_LT(std::max(receiverFileSent, atS[1]) - back, kBackWithin);
  for (int i : {0, 1}) {
    EXPECT_EQ(LinksDown(r[i], start), 0) << r.Show(fmt::format("{}'s link went down", side(i)));
  }
}

void RunAll(netns::NetnsLab& net, bool relayed, const std::vector<Blackout>& cases) {
  LabRun r;
  ASSERT_TRUE(r.Start(net, relayed ? netns::NatKind::kSymmetric : netns::NatKind::kCone, 2))
      << r.Show("start");
  ASSERT_TRUE(LinkPair(r[0], r[1])) << r.Show("link");
  int round = 0;
  for (const Blackout& c : cases) {
    SCOPED_TRACE(fmt::format("{}'s datagrams, {} s", static_cast<char>('a' + c.sender),
                             std::chrono::duration<double>(c.length).count()));
    RunBlackout(r, relayed, c, ++round);
    if (::testing::Test::HasFatalFailure()) return;
  }
  if (relayed) {
    // The path went through coturn: the programs sent it the files, and nothing to each other.
    for (int i : {0, 1}) {
      auto sent = r.lab->Sent(i);
      ASSERT_TRUE(sent) << sent.error().Message();
      EXPECT_GT(sent->toRelay, kInFlightSize);
      EXPECT_LT(sent->toPeers, kAfterSize);
    }
  }
}

TEST(BlackoutNetnsTest, FilesMoveSoonAfterAShortLossOnTheDirectPath) {
  WD_NETNS_LAB_OR_SKIP(net);
  RunAll(net, false, {{0, 2s}, {1, 2750ms}});
}

TEST(BlackoutNetnsTest, FilesMoveSoonAfterAShortLossThroughTheRelay) {
  WD_NETNS_LAB_OR_SKIP(net);
  RunAll(net, true, {{0, 2750ms}, {1, 2s}});
}

}  // namespace
}  // namespace wd::e2e
