// Two linked programs while one direction of their path goes dark for 5 s in the middle of a
// file: linked directly behind cone NATs, and through the relay behind symmetric NATs. The side
// that hears nothing (its ICE goes Disconnected after 3 s) drops its link and makes a new one
// once the datagrams flow again (through the relay it first restarts its ICE session in place);
// the other side kept hearing it, so its ICE never left Connected and nothing at that layer
// tells it to give its end up. Its only news of the drop is the dropping side's goodbye (SCTP
// ABORT, DTLS close_notify), which a real network may lose as well (and which is not always
// sent); here it is lost every time: the other direction is cut too from shortly before the
// dropping side can give its link up until just after it did, too short for the other side's
// ICE to notice.
// Both programs must still converge on one link: the file in flight fails on both sides in
// words, 1 MiB files move both ways within seconds of the network being back, and both sides
// report their link up at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "base/context.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "e2e/drop_lab_testing.h"

namespace wd::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr Duration kOutage = 5s;
// The other direction's cut, from the start of the outage. The dropping side's ICE goes
// Disconnected at its first check (once a second) after 3 s of silence and gives its link up at
// once (seen from 3.1 to 4.2 s), so the cut is in place before 3 s (a command in a namespace
// took up to 0.4 s on a busy machine); it is mended just after the dropping side reported its link
// down, at the latest at kGoodbyeCutTo. The other side heard the dropping side at most a second
// before the cut (its keepalives), so it hears nothing for under 3 s, which its ICE allows.
constexpr Duration kGoodbyeCutFrom = 2600ms, kGoodbyeCutTo = 4700ms;
// How soon after the network is back files move again both ways.
constexpr Duration kBackWithin = 10s;
// How long the test waits for a link record that trails what it reports (the node writes a
// link's state at its next 100 ms tick).
constexpr Duration kRecordWithin = 5s;
constexpr std::uint64_t kInFlightSize = 16 << 20;
constexpr std::uint64_t kAfterSize = 1 << 20;

struct OneWayOutage {
  const char* name;
  int from;  // whose datagrams to the other vanish: the other one hears nothing and drops its link
};

// How one direction of the path goes dark: between cone NATs, what one site sends to the other's
// NAT; through the relay, what one site sends to the relay server.
struct PathCut {
  Status (*cut)(DropLab& lab, int from, int to);
  Result<CutDatagrams> (*mend)(DropLab& lab, int from, int to);
};
constexpr PathCut kDirect{
    [](DropLab& lab, int from, int to) { return lab.CutPath(from, to); },
    [](DropLab& lab, int from, int to) { return lab.MendPath(from, to); }};
constexpr PathCut kRelayed{[](DropLab& lab, int from, int) { return lab.CutRelay(from); },
                           [](DropLab& lab, int from, int) { return lab.MendRelay(from); }};

double Since(MonoTime t, MonoTime from) { return std::chrono::duration<double>(t - from).count(); }

MonoTime Now() { return std::chrono::steady_clock::now(); }

void SleepUntil(MonoTime t) { (void)Context::Background().WaitUntil(t); }

// What is left until `deadline`, at least a moment: a wait then still takes what has come.
std::chrono::milliseconds Left(MonoTime deadline) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Now()), 1ms);
}

// A driver's "link" records at or after `since`: (time, up).
std::vector<std::pair<MonoTime, bool>> LinkRecords(const DriverProcess& d, MonoTime since) {
  std::vector<std::pair<MonoTime, bool>> out;
  std::istringstream lines(d.Transcript());
  const std::regex record(R"(^link \S+ (up|down) t=(\d+))");
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("--- end of wendrall.log")) break;
    std::smatch m;
    if (!std::regex_search(line, m, record)) continue;
    const MonoTime t{std::chrono::milliseconds(std::stoll(m[2].str()))};
    if (t >= since) out.emplace_back(t, m[1].str() == "up");
  }
  return out;
}

// Whether `d`'s link records since `since` end with "up" (or there are none) by `deadline`.
bool EndsUp(DriverProcess& d, MonoTime since, MonoTime deadline) {
  for (;;) {
    const auto records = LinkRecords(d, since);
    if (records.empty() || records.back().second) return true;
    if (!d.Await(R"(^link \S+ up t=)", Left(deadline))) return false;
  }
}

std::string ShowRecords(const std::vector<std::pair<MonoTime, bool>>& records, MonoTime from) {
  std::string out;
  for (const auto& [t, up] : records)
    out += fmt::format(" {} at {:+.2f} s", up ? "up" : "down", Since(t, from));
  return out.empty() ? " none" : out;
}

// 1 MiB files from `from` to `to`, one at a time and a second apart while they fail, until one
// arrives intact: when it arrived. Fails once `deadline` passes.
Result<MonoTime> SendUntilArrives(LabRun& r, DriverProcess& from, DriverProcess& to,
                                  const std::string& tag, MonoTime deadline) {
  std::string failures;
  for (int attempt = 1;; ++attempt) {
    const std::string stem = fmt::format("{}-{}", tag, attempt);
    const std::string path = r.lab->Dir() + "/" + stem + ".bin";
    auto sum = WriteRandomFile(path, kAfterSize, attempt);
    if (!sum) return Fail(sum.error());
    if (auto st = from.Command("send " + path); !st) return Fail(st.error());
    const std::string outcome =
        fmt::format("^(sent \\d+ .*/{0}\\.bin|send-failed .*/{0}\\.bin: .*)$", stem);
    auto out = from.Await(outcome, Left(deadline));
    if (!out)
      return Fail(Error::Wrap(fmt::format("attempt {} ({})", attempt, failures), out.error()));
    if (out->starts_with("send-failed")) {
      if (!failures.empty()) failures += "; ";
      failures += out->substr(out->rfind(": ") + 2);
      if (Now() + 1s >= deadline)
        return Fail(fmt::format("no file arrived in {} attempts: {}", attempt, failures));
      SleepUntil(Now() + 1s);
      continue;
    }
    const std::string savedLine =
        fmt::format("^saved f\\d+ {} [0-9a-f]{{64}} .*/{}\\.bin$", kAfterSize, stem);
    auto saved = to.Await(savedLine, Left(deadline));
    if (!saved) return Fail(saved.error());
    if (saved->find(" " + *sum + " ") == std::string::npos)
      return Fail(fmt::format("the saved file differs from the sent one ({}): {}", *sum, *saved));
    return Now();
  }
}

// One outage in the middle of a file from a to b, and what follows it.
void RunOutage(LabRun& r, const PathCut& cut, const OneWayOutage& c, int round) {
  DriverProcess& a = r[0];
  DriverProcess& b = r[1];
  const int dropping = 1 - c.from;
  auto side = [](int i) { return static_cast<char>('a' + i); };
  // The side with the lower public key is the DTLS client (and the SCTP one).
  const bool droppingIsClient = r[dropping].ID() < r[c.from].ID();
  std::printf("--- %s dark for %.0f s: %c drops its link as the DTLS %s\n", c.name,
              std::chrono::duration<double>(kOutage).count(), side(dropping),
              droppingIsClient ? "client" : "server");
  a.Skip();
  b.Skip();
  const MonoTime began = Now();
  MonoTime start = began;  // of the outage, once it starts
  // Every link record of the case, timed from the start of the outage.
  auto links = [&] {
    std::string out;
    for (int i : {0, 1})
      out += fmt::format("{}'s link:{}\n", side(i), ShowRecords(LinkRecords(r[i], began), start));
    return out;
  };

  // The same bytes each round, under a name of the round's own.
  const std::string stem = fmt::format("in-flight-{}", round);
  const std::string path = r.lab->Dir() + "/" + stem + ".bin";
  if (round == 1) {
    ASSERT_TRUE(WriteRandomFile(path, kInFlightSize, 11));
  } else {
    std::error_code ec;
    fs::create_hard_link(r.lab->Dir() + "/in-flight-1.bin", path, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  ASSERT_TRUE(a.Command("send " + path));
  auto progress = b.Await(
      fmt::format(R"(^file f\d+ in progress [1-9]\d*/{} {}\.bin$)", kInFlightSize, stem), 120s);
  ASSERT_TRUE(progress) << r.Show(progress.error().Message());

  // The outage. Both ends of the file in flight are watched from its start on, so their ends
  // are timed as they come, and so is the dropping side's link going down.
  start = Now();
  struct Ending {
    std::optional<Result<std::string>> line;
    MonoTime at;
  };
  Ending ends[2];
  const std::string endLines[2] = {
      fmt::format("^(send-failed .*/{0}\\.bin: .*|sent .*/{0}\\.bin)$", stem),
      fmt::format(R"(^(file f\d+ in failed \d+/{0} {1}\.bin: .*|received f\d+ {0} .* {1}\.bin)$)",
                  kInFlightSize, stem)};
  Signal gaveUp;  // the dropping side reported its link down
  TaskGroup watch;
  const MonoTime watchUntil = start + kOutage + kBackWithin;
  for (int i : {0, 1}) {
    watch.Spawn([&, i] {
      // On the dropping side the file ends as its link closes, just before the link record.
      const std::string down = R"(^link \S+ down t=)";
      const std::string either = down + "|" + endLines[i];
      bool awaitDown = i == dropping;
      while (!ends[i].line || awaitDown) {
        const std::string& want = ends[i].line ? down : awaitDown ? either : endLines[i];
        auto got = r[i].Await(want, Left(ends[i].line ? start + kGoodbyeCutTo : watchUntil));
        if (got && got->starts_with("link ")) {
          gaveUp.Close();
          awaitDown = false;
        } else if (!ends[i].line) {
          ends[i] = {std::move(got), Now()};
        } else {
          awaitDown = false;  // not down in time
        }
      }
      if (i == dropping) gaveUp.Close();
    });
  }
  auto& [sent, received] = ends;
  ASSERT_TRUE(cut.cut(*r.lab, c.from, dropping));
  SleepUntil(start + kGoodbyeCutFrom);
  ASSERT_TRUE(cut.cut(*r.lab, dropping, c.from));
  const MonoTime goodbyeCut = Now();
  // The goodbye went out before the dropping side reported its link down: a moment after that,
  // the other direction is mended (at the latest at kGoodbyeCutTo), so the other side hears the
  // dropping side again as early as can be.
  {
    auto [until, cancel] = WithDeadline(Context::Background(), start + kGoodbyeCutTo);
    (void)gaveUp.Wait(until);
    cancel();
  }
  SleepUntil(std::min(Now() + 100ms, start + kGoodbyeCutTo));
  const MonoTime goodbyeMend = Now();
  auto goodbye = cut.mend(*r.lab, dropping, c.from);
  ASSERT_TRUE(goodbye) << goodbye.error().Message();
  SleepUntil(start + kOutage);
  auto outage = cut.mend(*r.lab, c.from, dropping);
  ASSERT_TRUE(outage) << outage.error().Message();
  const MonoTime back = Now();
  auto show = [](const CutDatagrams& d) {
    return fmt::format("{} STUN, DTLS {} data, {} alert, {} handshake; {} other; {} to the server",
                       d.stun, d.dtlsData, d.dtlsAlert, d.dtlsHandshake, d.other, d.toServer);
  };
  std::printf("%c -> %c cut from +0.00 s to %+.2f s dropped %s\n", side(c.from), side(dropping),
              Since(back, start), show(*outage).c_str());
  std::printf("%c -> %c cut from %+.2f s to %+.2f s dropped %s\n", side(dropping), side(c.from),
              Since(goodbyeCut, start), Since(goodbyeMend, start), show(*goodbye).c_str());

  (void)watch.Wait();
  std::printf("the file in flight: a's send %s at %+.2f s, b's reception %s at %+.2f s\n",
              *sent.line ? (*sent.line)->c_str() : "went on", Since(sent.at, start),
              *received.line ? (*received.line)->c_str() : "went on", Since(received.at, start));
  std::printf("%s", links().c_str());

  // The outage went as planned: the dropping side gave its link up while the other direction
  // was cut too (so its goodbye was lost), and the other side did not notice the cut.
  const auto droppingRecords = LinkRecords(r[dropping], start);
  ASSERT_FALSE(droppingRecords.empty()) << links();
  EXPECT_FALSE(droppingRecords.front().second) << links();
  EXPECT_GT(droppingRecords.front().first, goodbyeCut) << links();
  EXPECT_LT(droppingRecords.front().first, goodbyeMend) << links();
  for (const auto& [t, up] : LinkRecords(r[c.from], start)) {
    EXPECT_TRUE(up || t >= back) << links();
  }

  // The file in flight fails on both sides, in words, soon.
  ASSERT_TRUE(*sent.line) << r.Show("a's send of the file in flight: " +
                                    sent.line->error().Message());
  ASSERT_TRUE(*received.line) << r.Show("b's reception of the file in flight: " +
                                        received.line->error().Message());
  // One that got through before the path went dark shows nothing: too small for the lab.
  ASSERT_TRUE((*sent.line)->starts_with("send-failed")) << "not in flight: " << **sent.line;
  ASSERT_TRUE((*received.line)->starts_with("file")) << "not in flight: " << **received.line;
  const std::regex words(": .*[a-z]{2,}");
  EXPECT_TRUE(std::regex_search(**sent.line, words)) << **sent.line;
  EXPECT_TRUE(std::regex_search(**received.line, words)) << **received.line;

  // Files move again both ways within seconds.
  const MonoTime deadline = back + kBackWithin;
  auto ba = SendUntilArrives(r, b, a, fmt::format("ba-{}", round), deadline);
  ASSERT_TRUE(ba) << links() << r.Show("b to a: " + ba.error().Message());
  auto ab = SendUntilArrives(r, a, b, fmt::format("ab-{}", round), deadline);
  ASSERT_TRUE(ab) << links() << r.Show("a to b: " + ab.error().Message());
  std::printf("1 MiB arrived b -> a at %+.2f s, a -> b at %+.2f s (the network back at %+.2f s)\n",
              Since(*ba, start), Since(*ab, start), Since(back, start));

  // At the end both report their link up, and files still move both ways. A side's record
  // follows its link by up to one tick of the node's, and when the side that dropped its link is
  // ready last, files move at once: its "up" may still be on its way.
  for (int i : {0, 1}) EXPECT_TRUE(EndsUp(r[i], began, Now() + kRecordWithin)) << side(i);
  std::printf("%s", links().c_str());
  ASSERT_TRUE(SendFile(r.lab->Dir(), a, b, fmt::format("ab-end-{}.bin", round), kAfterSize, 60s))
      << r.Show("a to b at the end");
  ASSERT_TRUE(SendFile(r.lab->Dir(), b, a, fmt::format("ba-end-{}.bin", round), kAfterSize, 60s))
      << r.Show("b to a at the end");
}

// Both outages with one pair of identities, so the side that drops its link is once the DTLS
// client and once the DTLS server (which is which depends on the two random keys: the output
// says). A case that failed leaves its link broken; the programs are then started again on
// their folders (the same identities) for the next case.
void RunBothWays(LabRun& r, const PathCut& path) {
  const OneWayOutage cases[] = {
      {"a's datagrams to b", 0},  // b drops its link; a, the sender, keeps its own
      {"b's datagrams to a", 1},  // a drops its link; b, the receiver, keeps its own
  };
  int round = 0;
  for (const OneWayOutage& c : cases) {
    SCOPED_TRACE(c.name);
    if (::testing::Test::HasFailure()) {
      const MonoTime restart = Now();
      for (int i : {0, 1}) {
        const std::string id = r[i].ID();
        ASSERT_TRUE(r[i].Kill());
        auto again = r.lab->StartDriver(i, std::string(1, static_cast<char>('a' + i)));
        ASSERT_TRUE(again) << again.error().Message();
        r.d[i] = std::move(*again);
        ASSERT_EQ(r[i].ID(), id);
      }
      ASSERT_TRUE(LinkPair(r[0], r[1])) << r.Show("link again");
      std::printf("started both again and linked in %.1f s\n", Since(Now(), restart));
    }
    RunOutage(r, path, c, ++round);
  }
}

TEST(OutageNetnsTest, AOneWayOutageInTheMiddleOfAFileEndsItAndBothSidesLinkAgain) {
  WD_NETNS_LAB_OR_SKIP(net);
  LabRun r;
  ASSERT_TRUE(r.Start(net, netns::NatKind::kCone, 2)) << r.Show("start");
  ASSERT_TRUE(LinkPair(r[0], r[1])) << r.Show("link");
  RunBothWays(r, kDirect);
}

// The same through the relay: behind symmetric NATs the path goes through the relay server, so
// the outage drops what one site sends to it. The side that hears nothing restarts its ICE
// session in place once its relay is found alive, rather than building a new one.
TEST(OutageNetnsTest, ThroughTheRelayTooBothSidesLinkAgain) {
  WD_NETNS_LAB_OR_SKIP(net);
  LabRun r;
  ASSERT_TRUE(r.Start(net, netns::NatKind::kSymmetric, 2)) << r.Show("start");
  ASSERT_TRUE(LinkPair(r[0], r[1])) << r.Show("link");
  // The path goes through the relay: a warm-up file's bytes go there, none to the peer's NAT.
  auto before = r.lab->Sent(0);
  ASSERT_TRUE(before) << before.error().Message();
  ASSERT_TRUE(SendFile(r.lab->Dir(), r[0], r[1], "warm-up.bin", kAfterSize, 60s))
      << r.Show("warm-up");
  auto after = r.lab->Sent(0);
  ASSERT_TRUE(after) << after.error().Message();
  std::printf("the warm-up sent %llu bytes to the relay, %llu to the peer's NAT\n",
              static_cast<unsigned long long>(after->toRelay - before->toRelay),
              static_cast<unsigned long long>(after->toPeers - before->toPeers));
  ASSERT_GT(after->toRelay - before->toRelay, kAfterSize);
  ASSERT_EQ(after->toPeers, before->toPeers);
  RunBothWays(r, kRelayed);
}

}  // namespace
}  // namespace wd::e2e
