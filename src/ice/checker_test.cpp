#include "ice/checker.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "ice/checker_testing.h"

namespace wd::ice {
namespace {

using namespace std::chrono_literals;
using testing::Addr;
using testing::Endpoint;
using testing::Host;
using testing::kT0;
using testing::Link;
using CS = ConnectionState;

bool IsNomination(const OutboundStun& o) {
  auto m = testing::Decode(o);
  return m && m->Type().cls == stun::Class::kRequest && m->Has(stun::AttrType::kUseCandidate);
}
bool IsRoleConflict(const OutboundStun& o) {
  auto m = testing::Decode(o);
  if (!m || m->Type().cls != stun::Class::kError) return false;
  auto ec = m->GetErrorCode();
  return ec && ec->code == 487 && ec->reason == "Role Conflict";
}

// Two agents with one host candidate each, addresses known to both.
struct HostLink : Link {
  explicit HostLink(uint64_t seed, CheckerConfig ca = testing::KeeperConfig(),
                    CheckerConfig cb = testing::KeeperConfig())
      : Link(std::move(ca), std::move(cb), seed) {
    aHost = Host("192.0.2.1", 1000);
    bHost = Host("192.0.2.2", 2000);
    AddLocal(a, aHost);
    AddLocal(b, bHost);
    AddRemote(a, Host("192.0.2.2", 2000));
    AddRemote(b, Host("192.0.2.1", 1000));
  }
  CandidatePtr aHost, bHost;
};

// b's program dies and its new agent starts `after` later on the same credentials, candidates
// and port, in the role given, with a tie-breaker of its own (drawn, or the one given). Meanwhile
// nothing at b's address answers.
void RestartB(HostLink& l, Duration after, bool controlling,
              std::optional<uint64_t> tieBreaker = std::nullopt) {
  l.b.nextPass.reset();
  l.b.core = std::make_unique<Checker>(testing::KeeperConfig(), l.rng);  // knows no credentials
  l.Advance(after);
  CheckerConfig cfg = testing::KeeperConfig();
  cfg.tieBreaker = tieBreaker;
  l.b.core = std::make_unique<Checker>(std::move(cfg), l.rng);
  l.b.core->SetLocalCredentials("ufragB", "passwordB-passwordB-pass");
  (void)l.b.core->AddLocalCandidate(l.bHost);
  l.b.events.clear();
  l.AddRemote(l.b, Host("192.0.2.1", 1000));
  l.StartSide(l.b, controlling);
}

// A request to a's core as b's agent would send it (from b's address unless told otherwise),
// built by someone who read the published records: valid credentials, a tie-breaker of its own.
void RequestInBsName(HostLink& l, bool controlling, uint64_t tieBreaker, bool nominates,
                     const AddrPort& from = Addr("192.0.2.2", 2000)) {
  testing::RequestSpec r;
  r.username = "ufragA:ufragB";
  r.password = "passwordA-passwordA-pass";
  r.controlling = controlling;
  r.tieBreaker = tieBreaker;
  r.priority = 0x7fffffff;
  r.useCandidate = nominates;
  l.a.core->HandleInbound(testing::BindingRequest(r, l.rng), l.aHost, from, l.now);
  l.Deliver();
}

TEST(CheckerTest, HostPairConnectsInEitherRoleAssignment) {
  for (bool aControls : {true, false}) {
    SCOPED_TRACE(aControls);
    HostLink l(7);
    l.Start(aControls, !aControls);
    auto took = l.RunUntilConnected(1s);
    ASSERT_TRUE(took);
    EXPECT_LT(*took, 500ms);
    auto pa = l.a.core->SelectedPair();
    auto pb = l.b.core->SelectedPair();
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(pa->Local(), l.aHost);
    EXPECT_EQ(pb->Local(), l.bHost);
    EXPECT_TRUE(pa->nominated && pb->nominated);
    EXPECT_EQ(l.a.States(), (std::vector<CS>{CS::kChecking, CS::kConnected}));
    EXPECT_EQ(l.b.States(), (std::vector<CS>{CS::kChecking, CS::kConnected}));
    // The selection comes before the Connected it causes, so the agent has published the pair
    // by the time a state handler hears of Connected.
    for (Endpoint* e : {&l.a, &l.b}) {
      auto selection = std::find_if(e->events.begin(), e->events.end(), [](const CheckerEvent& ev) {
        return std::holds_alternative<SelectedPairChanged>(ev);
      });
      auto connected = std::find_if(e->events.begin(), e->events.end(), [](const CheckerEvent& ev) {
        auto* s = std::get_if<ConnectionStateChanged>(&ev);
        return s && s->state == CS::kConnected;
      });
      EXPECT_LT(selection - e->events.begin(), connected - e->events.begin()) << e->name;
    }
    // Only the controlling side nominates.
    Endpoint& ctl = aControls ? l.a : l.b;
    Endpoint& ctd = aControls ? l.b : l.a;
    EXPECT_GE(ctl.Count(IsNomination), 1u);
    EXPECT_EQ(ctd.Count(IsNomination), 0u);
    EXPECT_TRUE(ctl.core->IsControlling());
    EXPECT_FALSE(ctd.core->IsControlling());
  }
}

TEST(CheckerTest, KeepaliveOncePerSecondWhileConnected) {
  HostLink l(8);
  l.Start(true, false);
  ASSERT_TRUE(l.RunUntilConnected(1s));
  const size_t before = l.a.Count(testing::IsRequest);
  l.Advance(10s);
  const size_t keepalives = l.a.Count(testing::IsRequest) - before;
  EXPECT_GE(keepalives, 9u);
  EXPECT_LE(keepalives, 11u);
  EXPECT_EQ(l.a.core->State(), CS::kConnected);
  EXPECT_EQ(l.b.core->State(), CS::kConnected);
  EXPECT_GT(l.a.core->SelectedPair()->ResponsesReceived(), 5u);
}

TEST(CheckerTest, LostChecksAreRetriedUntilTheyGetThrough) {
  HostLink l(9);
  int droppedRequests = 0;
  l.drop = [&](const OutboundStun& o, bool) {
    if (testing::IsRequest(o) && droppedRequests < 6) {
      ++droppedRequests;
      return true;
    }
    return false;
  };
  l.Start(true, false);
  auto took = l.RunUntilConnected(5s);
  ASSERT_TRUE(took);
  EXPECT_GE(*took, 200ms);  // at least one pass was lost
  EXPECT_EQ(droppedRequests, 6);
}

TEST(CheckerTest, UnansweredPairFailsAfterEightRequestsAndAgentAfterCheckingTimeout) {
  HostLink l(10);
  l.drop = [](const OutboundStun&, bool fromA) { return fromA; };  // b never hears a
  l.Start(true, false);
  l.Advance(1900ms);  // passes at 0, 200, ..., 1800 ms: nine passes
  auto pair = l.a.core->Pairs().at(0);
  EXPECT_EQ(pair->state, CandidatePairState::kFailed);
  EXPECT_EQ(pair->bindingRequestCount, 8);
  EXPECT_EQ(l.a.Count(testing::IsRequest), 8u);
  l.Advance(26s);  // 27.9 s in: still checking
  EXPECT_EQ(l.a.core->State(), CS::kChecking);
  l.Advance(200ms);  // the pass at 28 s exactly does not fail it
  EXPECT_EQ(l.a.core->State(), CS::kChecking);
  l.Advance(100ms);  // the first pass after 28 s, at 28.2 s
  EXPECT_EQ(l.a.core->State(), CS::kFailed);
  EXPECT_TRUE(l.a.core->Pairs().empty());
  EXPECT_TRUE(l.a.core->LocalCandidates().empty());
  ASSERT_FALSE(l.a.events.empty());
  auto* last = std::get_if<ConnectionStateChanged>(&l.a.events.back());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->state, CS::kFailed);
  EXPECT_EQ(last->droppedLocal.size(), 1u);
  EXPECT_EQ(last->droppedRemote.size(), 1u);
  // Failed stops the passes.
  const size_t sent = l.a.sent.size();
  l.Advance(5s);
  EXPECT_EQ(l.a.sent.size(), sent);
}

// The peer starts checking only after every pair of this side has failed (its checks went
// unanswered while the peer did not know this session yet). The peer's checks revive the failed
// pairs, whichever side controls, and the two connect at once instead of at this side's
// checking time-out (28 s).
TEST(CheckerTest, PeerStartingAfterOurPairsFailedConnectsAtOnce) {
  for (bool aControls : {true, false}) {
    SCOPED_TRACE(aControls ? "the early side controls" : "the early side is controlled");
    HostLink l(12);
    bool bStarted = false;
    l.drop = [&](const OutboundStun&, bool fromA) { return fromA && !bStarted; };
    l.StartSide(l.a, aControls);
    l.Advance(2s);
    auto pair = l.a.core->Pairs().at(0);
    ASSERT_EQ(pair->state, CandidatePairState::kFailed);
    bStarted = true;
    l.StartSide(l.b, !aControls);
    auto took = l.RunUntilConnected(1s);
    ASSERT_TRUE(took) << "a's pairs stayed failed";
    EXPECT_LT(*took, 500ms);
    EXPECT_EQ(l.a.core->SelectedPair(), pair);
  }
}

// The peer's program dies and starts again half a second later on its kept credentials and
// port: its new agent answers this side's keepalives as the old one did, so nothing here would
// leave Connected, while the new agent has none of the old one's nomination (and the DTLS and
// SCTP above the old selection are gone with it). Once the old agent has been silent on the
// selected pair for three keepalive intervals, the new one's requests there give the selection
// up, once: this side goes back to Checking, the pairs are checked and nominated again with the
// new agent, whichever side controls, and both are Connected. Copies of the old agent's last
// requests that arrive late or repeated, before the give-up or after it, change nothing: they
// neither put the give-up off nor pass for the old agent speaking again.
TEST(CheckerTest, PeerAgentReplacedOnTheSameAddressIsCheckedAgain) {
  struct Case {
    const char* name;
    std::vector<Duration> lateOldRequests;  // after the new agent starts
    Duration connectedWithin;
    // The peer's datagrams are taken to have reached another of this side's addresses (one
    // socket serves both), not the selected pair's own, from a little before the peer dies on.
    bool otherLocal = false;
  };
  const Case cases[] = {
      {"no late requests of the old agent", {}, 5s},
      {"late and repeated requests of the old agent, before and after the give-up",
       {100ms, 900ms, 6s, 6s + 10ms, 9s}, 7s},
      {"the peer's datagrams reach another address of this side's socket", {}, 5s, true},
  };
  for (bool aControls : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", aControls ? "the surviving side controls"
                                                   : "the surviving side is controlled",
                               c.name));
      HostLink l(13);
      const CandidatePtr aOther = Host("203.0.113.1", 1000);
      if (c.otherLocal) l.AddLocal(l.a, aOther);
      l.Start(aControls, !aControls);
      ASSERT_TRUE(l.RunUntilConnected(1s));
      ASSERT_EQ(l.a.core->SelectedPair()->Local(), l.aHost);
      if (c.otherLocal) {
        // From here on whatever b sends to a's address reaches a as if on the other address.
        l.publicAddr.emplace(Addr("203.0.113.1", 1000), Addr("192.0.2.1", 1000));
        std::swap(l.a.locals[0], l.a.locals[1]);
      }
      l.Advance(2s);
      std::vector<OutboundStun> oldRequests;
      for (const OutboundStun& o : l.b.sent)
        if (testing::IsRequest(o)) oldRequests.push_back(o);
      ASSERT_GE(oldRequests.size(), 2u);
      oldRequests.erase(oldRequests.begin(), oldRequests.end() - 2);
      l.a.events.clear();
      // b's passes send a keepalive each, a keepalive interval apart.
      const MonoTime lastOldRequest = *l.b.nextPass - 1s;
      // b dies; half a second later its new agent starts: same credentials, candidates and
      // role, a tie-breaker of its own.
      RestartB(l, 500ms, !aControls);
      const MonoTime started = l.now;
      ASSERT_NE(l.b.core->TieBreaker(), l.a.core->TieBreaker());

      size_t late = 0;
      std::optional<Duration> connected;
      while (l.now - started < 20s) {
        MonoTime next = l.now + 10ms;
        if (late < c.lateOldRequests.size() && started + c.lateOldRequests[late] <= next) {
          l.AdvanceTo(started + c.lateOldRequests[late]);
          const OutboundStun& o = oldRequests[late % oldRequests.size()];
          (void)l.a.core->HandleInboundDatagram(o.bytes, l.aHost, Addr("192.0.2.2", 2000), l.now);
          l.Deliver();
          ++late;
          continue;
        }
        l.AdvanceTo(next);
        if (!connected && l.a.core->State() == CS::kConnected &&
            l.b.core->State() == CS::kConnected && l.a.States().size() >= 2)
          connected = l.now - started;
      }
      ASSERT_TRUE(connected) << "the new agent was never nominated";
      EXPECT_LE(*connected, c.connectedWithin);
      EXPECT_GT(started + *connected, lastOldRequest + 3s)
          << "given up before the old agent had been silent long enough";
      EXPECT_EQ(late, c.lateOldRequests.size());
      EXPECT_EQ(l.a.States(), (std::vector<CS>{CS::kChecking, CS::kConnected}));
      EXPECT_EQ(l.b.States(), (std::vector<CS>{CS::kChecking, CS::kConnected}));
      ASSERT_TRUE(l.a.core->SelectedPair() && l.b.core->SelectedPair());
      EXPECT_TRUE(l.a.core->SelectedPair()->nominated);
    }
  }
}

// b's program dies and comes back after a while (a restart, however quick). a gives the old
// agent's selection up no earlier than the old agent has been silent for three keepalive intervals,
// and no later than the evidence allows: at once when the loss of b alone has taken the link down
// by then (a was Disconnected when the new agent first spoke), otherwise once the new agent has
// answered a check (the first word of a newcomer sends one at once) and the old agent, were it
// alive, would have spoken since (a keepalive interval and a quarter). Then a links again with
// the new agent.
TEST(CheckerTest, ARestartedPeerIsGivenUpForAsSoonAsTheEvidenceAllows) {
  for (bool aControls : {true, false}) {
    for (Duration delay : std::vector<Duration>{500ms, 1s, 1500ms, 2s, 2500ms, 3s, 4s, 6s}) {
      for (Duration bPhase : {0ms, 300ms, 700ms}) {
        SCOPED_TRACE(fmt::format("{}, back after {} ms, b's passes {} ms after a's",
                                 aControls ? "a controls" : "a is controlled",
                                 delay.count() / 1000000, bPhase.count() / 1000000));
        HostLink l(35);
        l.Start(aControls, !aControls);
        ASSERT_TRUE(l.RunUntilConnected(1s));
        l.b.nextPass = *l.b.nextPass + bPhase;
        l.Advance(2s);
        const MonoTime lastOldRequest = *l.b.nextPass - 1s;
        l.a.events.clear();
        RestartB(l, delay, !aControls);
        const MonoTime back = l.now;
        const bool downAlready = l.a.core->State() == CS::kDisconnected;
        std::optional<MonoTime> gaveUp, linked;
        for (MonoTime g = back + 10ms; g <= back + 20s && !linked; g += 10ms) {
          l.AdvanceTo(g);
          for (const CheckerEvent& e : l.a.events) {
            auto* s = std::get_if<ConnectionStateChanged>(&e);
            if (!gaveUp && s && s->state == CS::kChecking) gaveUp = g;
          }
          if (gaveUp && l.a.core->State() == CS::kConnected && l.b.core->State() == CS::kConnected)
            linked = g;
        }
        ASSERT_TRUE(gaveUp) << "the old agent's selection was never given up";
        EXPECT_GT(*gaveUp, lastOldRequest + 3s);
        const MonoTime by =
            downAlready ? back : std::max(lastOldRequest + 3s, back + 1250ms);
        EXPECT_LE(*gaveUp, by + 10ms) << (downAlready ? "a was Disconnected already" : "");
        ASSERT_TRUE(linked) << "not linked again";
        EXPECT_LE(*linked - *gaveUp, 1200ms);
        EXPECT_EQ(l.b.States(), (std::vector<CS>{CS::kChecking, CS::kConnected}));
      }
    }
  }
}

// Anyone who reads the published records knows both credential parts and both passwords, so can
// build requests that pass every check of either side's core, with a tie-breaker of their own.
// None of them gives up a live selection or stops the two sides hearing each other: sent to
// both sides, once or every 20 ms, from a port of the sender's own or from the other side's
// address, claiming the other side's role, the side's own (with a tie-breaker that wins the
// conflict) or each in turn, nominating or not.
TEST(CheckerTest, ALiveSelectionKeepsItsPairWhateverRequestsOthersSend) {
  enum class Claim { kPeersRole, kOwnRole, kEachInTurn };
  struct Forgery {
    const char* name;
    bool fromPeerAddress;
    Claim claim;
    bool nominates;
    int times;  // one every 20 ms
  };
  const Forgery forgeries[] = {
      {"once, from a port of its own", false, Claim::kPeersRole, false, 1},
      {"once, from a port of its own, nominating", false, Claim::kPeersRole, true, 1},
      {"once, from a port of its own, claiming the side's role", false, Claim::kOwnRole, false, 1},
      {"over and over, from a port of its own, nominating", false, Claim::kPeersRole, true, 500},
      {"over and over, from a port of its own, each role in turn", false, Claim::kEachInTurn,
       false, 500},
      {"once, from the peer's address", true, Claim::kPeersRole, false, 1},
      {"over and over, from the peer's address, nominating", true, Claim::kPeersRole, true, 500},
      {"over and over, from the peer's address, each role in turn", true, Claim::kEachInTurn,
       true, 500},
  };
  for (bool aControls : {true, false}) {
    for (const Forgery& f : forgeries) {
      SCOPED_TRACE(fmt::format("{}, {}", aControls ? "a controls" : "a is controlled", f.name));
      HostLink l(21);
      l.Start(aControls, !aControls);
      ASSERT_TRUE(l.RunUntilConnected(1s));
      l.Advance(2s);
      const CandidatePairPtr selectedA = l.a.core->SelectedPair();
      const CandidatePairPtr selectedB = l.b.core->SelectedPair();
      auto forge = [&](Endpoint& target, int i) {
        const bool isA = &target == &l.a;
        const bool own = isA ? aControls : !aControls;
        const bool ownClaimed =
            f.claim == Claim::kOwnRole || (f.claim == Claim::kEachInTurn && i % 2 == 1);
        testing::RequestSpec r;
        r.username = isA ? "ufragA:ufragB" : "ufragB:ufragA";
        r.password = isA ? "passwordA-passwordA-pass" : "passwordB-passwordB-pass";
        r.controlling = ownClaimed ? own : !own;
        // A controlling side switches for a larger tie-breaker, a controlled one for a smaller.
        r.tieBreaker = ownClaimed ? (own ? UINT64_MAX : 0) : 0x5eed + static_cast<uint64_t>(i);
        r.priority = 0x7fffffff;
        r.useCandidate = f.nominates;
        const AddrPort from = f.fromPeerAddress
                                  ? (isA ? Addr("192.0.2.2", 2000) : Addr("192.0.2.1", 1000))
                                  : Addr("198.51.100.7", 7000);
        target.core->HandleInbound(testing::BindingRequest(r, l.rng),
                                   isA ? l.aHost : l.bHost, from, l.now);
      };
      for (int i = 0; i < f.times; ++i) {
        forge(l.a, i);
        forge(l.b, i);
        l.Deliver();
        l.Advance(20ms);
      }
      l.Advance(10s);
      EXPECT_EQ(l.a.States(), (std::vector<CS>{CS::kChecking, CS::kConnected}));
      EXPECT_EQ(l.b.States(), (std::vector<CS>{CS::kChecking, CS::kConnected}));
      EXPECT_EQ(l.a.core->SelectedPair(), selectedA);
      EXPECT_EQ(l.b.core->SelectedPair(), selectedB);
      EXPECT_EQ(l.a.core->IsControlling(), aControls);
      EXPECT_EQ(l.b.core->IsControlling(), !aControls);
    }
  }
}

// Someone who read the published records sends a request in b's name, from b's own address (a
// spoofed source) with a tie-breaker of its own, and b's datagrams to a are then lost for a while
// (or were being lost already). Whenever it comes, the request costs a no more than the same loss
// costs without it: a loss that alone changes nothing (a keeps its link) changes nothing with the
// request either; one that alone takes the link down does so at the same instant with it (the
// request neither advances nor hides the loss), a is linked again no later than after the loss
// alone (nor later than b's first request after the give-up, which takes it back), and stays so.
// One sent long before the loss (b's keepalives have outlived it since), or requests from an
// address of their own, do not even give the selection up. Given up, the selection comes back on
// the pair given up as soon as b answers a check of a's there: b's agent kept its selection and
// never nominates again, so a controlled a selects the pair itself and a controlling one
// nominates it at once. Each loss runs on an idle link and on one that carries b's data to a
// every 10 ms until the loss, with b's passes at several offsets from a's; the same run without
// the request is the measure.
TEST(CheckerTest, ARequestInThePeersNameCostsNoMoreThanTheLossAlone) {
  struct Request {
    const char* name;
    Duration at;  // from the loss's start
    bool nominates = false;
    bool fromOwnAddress = false;  // from a port of its own, every 20 ms all through the loss
  };
  struct Run {
    bool aControls;
    bool data;
    Duration bPhase;  // b's passes this much after a's
    Duration loss;
  };
  struct Outcome {
    std::vector<std::pair<Duration, CS>> aStates;  // a's changes, from the loss's start
    std::optional<Duration> back;  // both connected again after a change, from the loss's end
    // b's first request that reached a while a had given its selection up, from the loss's end
    std::optional<Duration> bHeardGivenUp;
    std::vector<CS> bStates;
    bool bKeptItsSelection = false;
    bool aKeptItsSelection = false;
    bool aSelectsB = false;
    bool aKeptItsRole = false;
  };
  auto run = [](const Run& r, const Request* q) {
    Outcome out;
    HostLink l(31);
    l.Start(r.aControls, !r.aControls);
    EXPECT_TRUE(l.RunUntilConnected(1s));
    if (r.bPhase > 0s) l.b.nextPass = *l.b.nextPass + r.bPhase;
    const CandidatePairPtr selectedA = l.a.core->SelectedPair();
    const CandidatePairPtr selectedB = l.b.core->SelectedPair();
    bool lost = false;
    // A whole number of seconds ahead, so the passes on both sides keep their offsets to the
    // loss whatever the lead.
    const MonoTime start = l.now + (q && q->at < 0s ? 2s - q->at : 4s);
    if (q && q->at < 0s) {
      l.AdvanceTo(start + q->at);
      RequestInBsName(l, !r.aControls, 0x5eed, q->nominates);
    }
    l.AdvanceTo(start - 2s);
    size_t seen = l.a.events.size();
    // One grid from 2 s before the loss to 10 s after it, the same with or without the request,
    // whenever it comes: the instants read are comparable between the two. 10 ms apart from just
    // before the loss until 3 s after it, where the instants are compared; 100 ms elsewhere.
    const MonoTime end = start + r.loss;
    l.drop = [&](const OutboundStun& o, bool fromA) {
      if (fromA) return false;
      if (lost) return true;
      if (!out.bHeardGivenUp && l.a.core->State() == CS::kChecking && testing::IsRequest(o))
        out.bHeardGivenUp = l.now - end;
      return false;
    };
    const bool spoofs = q && !q->fromOwnAddress && q->at >= 0s;
    const MonoTime at = start + (spoofs ? q->at : 0s);
    for (MonoTime g = start - 2s + 100ms; g <= end + 10s;
         g += g >= start - 100ms && g < end + 3s ? 10ms : 100ms) {
      const MonoTime prev = l.now;
      lost = prev >= start && prev < end;
      if (q && q->fromOwnAddress && lost && (prev - start) % 20ms == 0s)
        RequestInBsName(l, !r.aControls, 0x5eed + (prev - start).count(), q->nominates,
                        Addr("198.51.100.7", 7000));
      if (spoofs && prev <= at && at < g) {
        l.AdvanceTo(at);
        RequestInBsName(l, !r.aControls, 0x5eed, q->nominates);
      }
      l.AdvanceTo(g);
      if (r.data && !lost)
        (void)l.a.core->ValidateNonStunTraffic(l.aHost, Addr("192.0.2.2", 2000), l.now);
      for (; seen < l.a.events.size(); ++seen)
        if (auto* s = std::get_if<ConnectionStateChanged>(&l.a.events[seen]); s && g > start)
          out.aStates.emplace_back(g - start, s->state);
      if (g > end && !out.back && !out.aStates.empty() && l.a.core->State() == CS::kConnected &&
          l.b.core->State() == CS::kConnected)
        out.back = g - end;
    }
    lost = false;
    out.bStates = l.b.States();
    out.bKeptItsSelection = l.b.core->SelectedPair() == selectedB;
    out.aKeptItsSelection = l.a.core->SelectedPair() == selectedA;
    out.aSelectsB = l.a.core->SelectedPair() &&
                    *l.a.core->SelectedPair()->Remote()->Resolved() == Addr("192.0.2.2", 2000);
    out.aKeptItsRole = l.a.core->IsControlling() == r.aControls;
    return out;
  };
  auto text = [](const std::vector<std::pair<Duration, CS>>& states) {
    std::string t;
    for (const auto& [at, s] : states)
      t += fmt::format("{} at {} ms; ", ConnectionStateString(s),
                       std::chrono::duration_cast<std::chrono::milliseconds>(at).count());
    return t.empty() ? std::string("none") : t;
  };
  const std::vector<Duration> losses = {1s, 2s, 2250ms, 2500ms, 2750ms, 3s, 3250ms, 3500ms, 4s, 5s};
  for (bool aControls : {true, false}) {
    for (bool data : {false, true}) {
      for (Duration bPhase : {0ms, 300ms, 700ms}) {
        for (Duration loss : losses) {
          const Run r{aControls, data, bPhase, loss};
          const Request requests[] = {
              {"a minute before the loss", -60s},
              {"as the loss begins", 0s},
              {"early in the loss", 100ms},
              {"half a second into the loss", 500ms},
              {"in the loss, nominating", loss / 2, true},
              {"at the loss's end", loss - 100ms},
              {"just after the loss", loss + 200ms},
              {"from a port of its own, nominating", 0s, true, true},
          };
          const Outcome alone = run(r, nullptr);
          for (const Request& q : requests) {
            SCOPED_TRACE(fmt::format(
                "{}, {}, b's passes {} ms after a's, a loss of {} ms, a request {}; the loss "
                "alone: {}",
                aControls ? "a controls" : "a is controlled", data ? "b sends data" : "idle",
                bPhase.count() / 1000000, loss.count() / 1000000, q.name, text(alone.aStates)));
            const Outcome o = run(r, &q);
            EXPECT_EQ(o.bStates, (std::vector<CS>{CS::kChecking, CS::kConnected}));
            EXPECT_TRUE(o.bKeptItsSelection);
            EXPECT_TRUE(o.aKeptItsRole);
            EXPECT_TRUE(o.aSelectsB);
            for (const auto& [at, s] : o.aStates) EXPECT_NE(s, CS::kFailed);
            if (!o.aStates.empty()) {
              EXPECT_EQ(o.aStates.back().second, CS::kConnected);
            }
            const bool givesUp =
                std::any_of(o.aStates.begin(), o.aStates.end(),
                            [](const auto& st) { return st.second == CS::kChecking; });
            if (q.at < 0s || q.fromOwnAddress) {
              EXPECT_FALSE(givesUp) << text(o.aStates);
            }
            // A request from an address of its own teaches a a peer-reflexive candidate, which
            // asks for a pass at once: a's passes, and with them the instants at which its
            // silence is judged, move. Only the give-up is measured here.
            if (q.fromOwnAddress) continue;
            if (alone.aStates.empty()) {
              EXPECT_EQ(text(o.aStates), "none") << "a link the loss alone keeps was changed";
              EXPECT_TRUE(o.aKeptItsSelection);
              continue;
            }
            ASSERT_TRUE(alone.back);
            // Nor does it hide the loss: the link goes down when the loss alone takes it down.
            ASSERT_FALSE(o.aStates.empty()) << "the request kept a lost link up";
            EXPECT_EQ(o.aStates.front().first, alone.aStates.front().first)
                << "the link went down at another time than with the loss alone: "
                << text(o.aStates);
            ASSERT_TRUE(o.back) << "a was not linked again: " << text(o.aStates);
            // After the loss alone a is Connected at its first pass that finds b heard again.
            // After a give-up it is linked again no later: the first of its checks that b
            // answers links it, and so does b's first request (a keepalive, which takes the
            // give-up back), whichever comes first. (One grid step of room: the instants are
            // read on the grid.)
            EXPECT_LE(*o.back, *alone.back + 10ms)
                << "linked again later than after the loss alone: " << text(o.aStates);
            if (o.bHeardGivenUp) {
              EXPECT_LE(*o.back, *o.bHeardGivenUp + 10ms)
                  << "linked again later than b's first request after the give-up, at "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(*o.bHeardGivenUp)
                         .count()
                  << " ms: " << text(o.aStates);
            }
          }
        }
      }
    }
  }
}

// b's program dies and comes back half a second later; a gives the old agent's selection up and
// links with the new one. Then a request of the old agent that a has not heard before (a new
// transaction, held in a queue on the way) reaches a, once or twice. The old agent is dead: its
// request must not cost the live link with the new one. Whichever side controls, a stays linked
// (or links again at once), and the new agent keeps its link throughout.
TEST(CheckerTest, ADeadAgentsLateRequestLeavesTheNewLinkAlone) {
  struct Case {
    const char* name;
    std::vector<Duration> late;  // from the kill
    bool relinkAllowed;           // a may give the new link up if it links again at once
  };
  const Case cases[] = {
      {"one late request, 3.5 s after the kill", {3500ms}, false},
      {"one late request, 5 s after the kill", {5s}, false},
      {"one late request, 8 s after the kill", {8s}, false},
      {"two late requests, 5 and 5.5 s after the kill", {5s, 5500ms}, true},
  };
  for (bool aControls : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", aControls ? "a controls" : "a is controlled", c.name));
      HostLink l(34);
      l.Start(aControls, !aControls);
      ASSERT_TRUE(l.RunUntilConnected(1s));
      l.Advance(2s);
      const uint64_t oldAgent = l.b.core->TieBreaker();
      const MonoTime kill = l.now;
      RestartB(l, 500ms, !aControls);
      l.a.events.clear();
      std::vector<std::pair<Duration, CS>> states;  // a's, from the kill
      size_t seen = 0;
      auto step = [&](MonoTime to) {
        l.AdvanceTo(to);
        for (; seen < l.a.events.size(); ++seen)
          if (auto* s = std::get_if<ConnectionStateChanged>(&l.a.events[seen]))
            states.emplace_back(l.now - kill, s->state);
      };
      for (Duration late : c.late) {
        while (l.now + 10ms < kill + late) step(l.now + 10ms);
        step(kill + late);
        ASSERT_EQ(l.a.core->State(), CS::kConnected) << "not linked with the new agent yet";
        ASSERT_EQ(l.b.core->State(), CS::kConnected) << "not linked with the new agent yet";
        RequestInBsName(l, !aControls, oldAgent, false);
      }
      const size_t before = states.size();
      const MonoTime from = l.now;
      while (l.now - from < 40s) step(l.now + 10ms);
      std::string after;
      for (size_t i = before; i < states.size(); ++i)
        after += fmt::format("{} at {} ms; ", ConnectionStateString(states[i].second),
                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                 states[i].first).count());
      if (!c.relinkAllowed) {
        EXPECT_EQ(states.size(), before) << "the new link was given up: " << after;
      }
      for (size_t i = before; i < states.size(); ++i) {
        EXPECT_NE(states[i].second, CS::kFailed) << after;
        if (states[i].second == CS::kChecking) {
          ASSERT_LT(i + 1, states.size()) << after;
          EXPECT_EQ(states[i + 1].second, CS::kConnected) << after;
          EXPECT_LE(states[i + 1].first - states[i].first, 500ms) << after;
        }
      }
      EXPECT_EQ(l.a.core->State(), CS::kConnected) << after;
      EXPECT_EQ(l.b.States(), (std::vector<CS>{CS::kChecking, CS::kConnected}));
      EXPECT_EQ(l.a.core->IsControlling(), aControls);
    }
  }
}

// A give-up found at a check pass starts the checks afresh with their whole time. b dies and its
// new agent speaks once, half a second later, and is then heard no more (it went quiet waiting
// for a nomination, or its path's round trip is longer than a pass); the pass that finds the old
// agent silent for three seconds gives the selection up, and a then checks for the whole checking
// time before it fails, rather than failing at the next pass on the time it had checked for
// before its first selection.
TEST(CheckerTest, AGiveUpAtAPassChecksAgainForTheWholeCheckingTime) {
  for (bool aControls : {true, false}) {
    SCOPED_TRACE(aControls ? "a controls" : "a is controlled");
    HostLink l(32);
    l.Start(aControls, !aControls);
    ASSERT_TRUE(l.RunUntilConnected(1s));
    l.Advance(2s);
    l.b.nextPass.reset();  // b dies
    l.drop = [](const OutboundStun&, bool) { return true; };
    l.Advance(500ms);
    RequestInBsName(l, !aControls, 0x5eed, false);
    l.a.events.clear();
    std::optional<MonoTime> gaveUp;
    const MonoTime spoke = l.now;
    while (!gaveUp && l.now - spoke < 10s) {
      l.Advance(10ms);
      if (l.a.core->State() == CS::kChecking) gaveUp = l.now;
    }
    ASSERT_TRUE(gaveUp) << "the selection was not given up";
    l.AdvanceTo(*gaveUp + 27s);
    EXPECT_EQ(l.a.core->State(), CS::kChecking);
    l.AdvanceTo(*gaveUp + 29s);
    EXPECT_EQ(l.a.core->State(), CS::kFailed);
  }
}

// b's program dies and comes back half a second later in the role a holds, its tie-breaker such
// that it wins a role conflict once a has no selection (above a's when both control, below when
// both are controlled). Under its selection a keeps its role and answers the new agent's checks
// 487; the new agent takes the other role on that answer and checks again. Once the old agent
// has been silent long enough a gives its selection up, and a check of a's that meets the new
// agent still in a's role is answered 487 and a takes the other role. They link again.
TEST(CheckerTest, APeerBackInTheSurvivorsRoleLinksAgain) {
  constexpr uint64_t kA = uint64_t{1} << 40;
  for (bool aControls : {true, false}) {
    SCOPED_TRACE(aControls ? "both control" : "both are controlled");
    CheckerConfig ca = testing::KeeperConfig();
    ca.tieBreaker = kA;
    HostLink l(33, ca);
    l.Start(aControls, !aControls);
    ASSERT_TRUE(l.RunUntilConnected(1s));
    l.Advance(2s);
    l.a.events.clear();
    RestartB(l, 500ms, aControls, aControls ? kA << 1 : kA >> 1);
    const MonoTime started = l.now;
    std::optional<Duration> linked;
    while (!linked && l.now - started < 30s) {
      l.Advance(10ms);
      if (l.a.core->State() == CS::kConnected && l.b.core->State() == CS::kConnected &&
          !l.a.States().empty())
        linked = l.now - started;
    }
    ASSERT_TRUE(linked) << "not linked again";
    EXPECT_LE(*linked, 6s);
    l.Advance(10s);
    EXPECT_EQ(l.a.States(), (std::vector<CS>{CS::kChecking, CS::kConnected}));
    EXPECT_EQ(l.b.States(), (std::vector<CS>{CS::kChecking, CS::kConnected}));
    EXPECT_NE(l.a.core->IsControlling(), l.b.core->IsControlling());
  }
}

TEST(CheckerTest, SilentPeerDisconnectsThenFailsAndComesBack) {
  HostLink l(11);
  l.Start(true, false);
  ASSERT_TRUE(l.RunUntilConnected(1s));
  bool silent = true;
  l.drop = [&](const OutboundStun&, bool fromA) { return silent && !fromA; };
  const MonoTime quiet = l.now;
  l.Advance(3s);
  EXPECT_EQ(l.a.core->State(), CS::kConnected);
  l.Advance(1s);
  EXPECT_EQ(l.a.core->State(), CS::kDisconnected);
  // Heard again: connected in the next pass.
  silent = false;
  l.Advance(2s);
  EXPECT_EQ(l.a.core->State(), CS::kConnected);
  silent = true;
  l.AdvanceTo(quiet + 33s);
  EXPECT_EQ(l.a.core->State(), CS::kDisconnected);
  l.AdvanceTo(quiet + 6s + 29s + 1s);
  EXPECT_EQ(l.a.core->State(), CS::kFailed);
  EXPECT_EQ(l.a.States(), (std::vector<CS>{CS::kChecking, CS::kConnected, CS::kDisconnected,
                                           CS::kConnected, CS::kDisconnected, CS::kFailed}));
}

TEST(CheckerTest, BothControllingResolvedBy487) {
  for (bool aLarger : {true, false}) {
    SCOPED_TRACE(aLarger);
    auto ca = testing::KeeperConfig();
    auto cb = testing::KeeperConfig();
    ca.tieBreaker = aLarger ? 200 : 100;
    cb.tieBreaker = aLarger ? 100 : 200;
    HostLink l(12, ca, cb);
    l.Start(true, true);
    ASSERT_TRUE(l.RunUntilConnected(2s));
    Endpoint& larger = aLarger ? l.a : l.b;
    Endpoint& smaller = aLarger ? l.b : l.a;
    EXPECT_TRUE(larger.core->IsControlling());
    EXPECT_FALSE(smaller.core->IsControlling());
    bool switched = false;
    for (auto& e : smaller.events)
      if (auto* r = std::get_if<RoleChanged>(&e)) switched = !r->controlling;
    EXPECT_TRUE(switched);
    // Whoever received a check while both claimed controlling and kept its role answered 487.
    EXPECT_EQ(smaller.Count(IsRoleConflict), 0u);
    // a's first check reaches b first: a larger b answers it with 487, on which a switches.
    if (!aLarger) {
      EXPECT_GE(larger.Count(IsRoleConflict), 1u);
    }
    EXPECT_EQ(smaller.Count(IsNomination), 0u) << "the switched side never nominates";
  }
}

TEST(CheckerTest, BothControlledResolvedBySwitchingTheLarger) {
  auto ca = testing::KeeperConfig();
  auto cb = testing::KeeperConfig();
  ca.tieBreaker = 5;
  cb.tieBreaker = 5;  // equal: a controlled agent switches
  HostLink l(13, ca, cb);
  l.Start(false, false);
  ASSERT_TRUE(l.RunUntilConnected(2s));
  EXPECT_NE(l.a.core->IsControlling(), l.b.core->IsControlling());
}

// a sits behind a NAT: b knows only a's private host address, which it cannot reach, and
// learns a's mapped address from a's checks.
TEST(CheckerTest, PeerReflexiveLearntAndReplacedBySignalledCandidate) {
  for (bool aControls : {true, false}) {
    SCOPED_TRACE(aControls);
    Link l(testing::KeeperConfig(), testing::KeeperConfig(), 14);
    auto aHost = Host("10.0.0.1", 1000);
    auto bHost = Host("192.0.2.2", 2000);
    l.publicAddr.insert_or_assign(Addr("10.0.0.1", 1000), Addr("198.51.100.1", 40000));
    l.AddLocal(l.a, aHost);
    l.AddLocal(l.b, bHost);
    l.AddRemote(l.a, Host("192.0.2.2", 2000));
    l.AddRemote(l.b, Host("10.0.0.1", 1000));
    l.Start(aControls, !aControls);
    ASSERT_TRUE(l.RunUntilConnected(3s));

    const PeerReflexiveLearnt* learnt = nullptr;
    for (auto& e : l.b.events)
      if (auto* p = std::get_if<PeerReflexiveLearnt>(&e)) learnt = p;
    ASSERT_NE(learnt, nullptr);
    EXPECT_EQ(learnt->remote->Type(), CandidateType::kPeerReflexive);
    EXPECT_EQ(*learnt->remote->Resolved(), Addr("198.51.100.1", 40000));
    EXPECT_EQ(learnt->remote->Priority(), aHost->Priority()) << "PRIORITY of the request";
    auto sel = l.b.core->SelectedPair();
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->Remote(), learnt->remote);

    // The mapped address arrives signalled: it takes the peer-reflexive candidate's place.
    const uint64_t id = sel->Id();
    const uint64_t prio = sel->Priority();
    const uint64_t sentBefore = sel->RequestsSent();
    auto srflx = testing::Srflx("198.51.100.1", 40000, "10.0.0.1", 1000);
    l.AddRemote(l.b, srflx);
    auto now = l.b.core->SelectedPair();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->Id(), id);
    EXPECT_EQ(now->Remote(), srflx);
    EXPECT_EQ(now->Priority(), prio);
    EXPECT_EQ(now->RequestsSent(), sentBefore);
    EXPECT_EQ(l.b.core->PairById(id), now);
    for (const auto& r : l.b.core->RemoteCandidates())
      EXPECT_NE(r->Type(), CandidateType::kPeerReflexive);
    EXPECT_TRUE(std::holds_alternative<RemoteCandidateReplaced>(l.b.events.back()) ||
                std::holds_alternative<SelectedPairChanged>(l.b.events.back()));
    l.Advance(5s);
    EXPECT_EQ(l.a.core->State(), CS::kConnected);
    EXPECT_EQ(l.b.core->State(), CS::kConnected);
  }
}

// a's only pair is host with b's relay: nominatable once the relay wait has passed since the
// start of the checks, whenever that wait is set.
TEST(CheckerTest, RelayAcceptanceWaitChangedWhileCheckingTakesEffect) {
  struct Case {
    std::optional<Duration> changedTo;  // set 100 ms after the start
    Duration notBefore, by;
  };
  for (const Case& c : {Case{std::nullopt, 1900ms, 2300ms}, Case{500ms, 400ms, 700ms},
                        Case{0ms, 0ms, 300ms}}) {
    SCOPED_TRACE(c.changedTo ? c.changedTo->count() : -1);
    Link l(testing::KeeperConfig(), testing::KeeperConfig(), 15);
    l.AddLocal(l.a, Host("192.0.2.1", 1000));
    l.AddLocal(l.b, testing::Relay("192.0.2.2", 2000, "10.0.0.2", 5000));
    l.AddRemote(l.a, testing::Relay("192.0.2.2", 2000, "10.0.0.2", 5000));
    l.AddRemote(l.b, Host("192.0.2.1", 1000));
    l.Start(true, false);
    const MonoTime start = l.now;
    l.Advance(100ms);
    if (c.changedTo) {
      AcceptanceWaits w = testing::KeeperConfig().acceptanceWaits;
      w.relay = *c.changedTo;
      l.a.core->SetAcceptanceWaits(w);
    }
    l.AdvanceTo(start + c.notBefore - 1ms);
    if (c.notBefore > 100ms) {
      EXPECT_EQ(l.a.Count(IsNomination), 0u);
    }
    l.AdvanceTo(start + c.by);
    EXPECT_GE(l.a.Count(IsNomination), 1u);
    EXPECT_EQ(l.a.core->State(), CS::kConnected);
  }
}

// How one checker takes a 487 (Role Conflict) answer to a check of its own. The checker is
// "ufragA", controlling, with one host candidate; its peer "ufragB" is at 192.0.2.2:2000, the
// address checked, and at 192.0.2.3:3000.
TEST(CheckerTest, RoleConflictAnswers) {
  const std::string kPwd = "passwordA-passwordA-pass";
  const std::string kPeerPwd = "passwordB-passwordB-pass";
  const AddrPort peer = Addr("192.0.2.2", 2000);
  struct Case {
    const char* name;
    bool selected;           // the check is a keepalive of the selected pair
    bool switchedMeanwhile;  // a conflicting request switched the role before the answer came
    std::string password;    // the answer's integrity key
    AddrPort from;
    bool answersTheCheck;    // the answer's transaction is the check's
    bool controllingAfter;
    bool checkedAgain;       // a check of the pair goes out at once
  };
  const Case cases[] = {
      {"to the role the check claimed: the other role, the pair checked again", false, false,
       kPeerPwd, peer, true, false, true},
      {"the role changed since the check: it stays, the pair checked again", false, true,
       kPeerPwd, peer, true, false, true},
      {"under a selection: nothing changes", true, false, kPeerPwd, peer, true, true, false},
      {"keyed with another password: ignored", false, false, kPwd, peer, true, true, false},
      {"from an address nobody spoke of: ignored", false, false, kPeerPwd,
       Addr("198.51.100.9", 9000), true, true, false},
      {"from the peer's other address, not the one checked: ignored", false, false, kPeerPwd,
       Addr("192.0.2.3", 3000), true, true, false},
      {"for no check of this agent's: ignored", false, false, kPeerPwd, peer, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeededRandom rng(18);
    CheckerConfig cfg = testing::KeeperConfig();
    cfg.tieBreaker = 10;
    Checker core(cfg, rng);
    core.SetLocalCredentials("ufragA", kPwd);
    core.SetRemoteCredentials("ufragB", kPeerPwd);
    auto local = Host("192.0.2.1", 1000);
    ASSERT_TRUE(core.AddLocalCandidate(local));
    ASSERT_TRUE(core.AddRemoteCandidate(Host("192.0.2.2", 2000), kT0));
    ASSERT_TRUE(core.AddRemoteCandidate(Host("192.0.2.3", 3000), kT0));
    ASSERT_TRUE(core.Start(true, kT0));
    MonoTime t = kT0;
    // The pass's one message to the peer's first address (a check of the other is left
    // unanswered).
    auto pass = [&]() -> stun::Message {
      (void)core.RunPass(t);
      auto out = core.TakeOutbound();
      std::erase_if(out, [&](const OutboundStun& o) { return o.destination != peer; });
      EXPECT_EQ(out.size(), 1u);
      return *testing::Decode(out.at(0));
    };
    stun::Message check = pass();
    if (c.selected) {
      core.HandleInbound(testing::BindingSuccess(check, Addr("192.0.2.1", 1000), kPeerPwd), local,
                         peer, t += 10ms);
      const stun::Message nomination = pass();
      ASSERT_TRUE(nomination.Has(stun::AttrType::kUseCandidate));
      core.HandleInbound(testing::BindingSuccess(nomination, Addr("192.0.2.1", 1000), kPeerPwd),
                         local, peer, t += 10ms);
      ASSERT_NE(core.SelectedPair(), nullptr);
      t += 1s;
      check = pass();  // a keepalive
    }
    if (c.switchedMeanwhile) {
      testing::RequestSpec r;
      r.username = "ufragA:ufragB";
      r.password = kPwd;
      r.tieBreaker = 20;  // controlling too, and larger
      core.HandleInbound(testing::BindingRequest(r, rng), local, peer, t += 10ms);
      ASSERT_FALSE(core.IsControlling());
    }
    (void)core.TakeOutbound();
    const stun::Message other({stun::Method::kBinding, stun::Class::kRequest},
                              stun::NewTransactionId());
    core.HandleInbound(testing::RoleConflict(c.answersTheCheck ? check : other, c.password),
                       local, c.from, t += 10ms);
    EXPECT_EQ(core.IsControlling(), c.controllingAfter);
    const auto out = core.TakeOutbound();
    ASSERT_EQ(out.size(), c.checkedAgain ? 1u : 0u);
    if (c.checkedAgain) {
      auto again = testing::Decode(out[0]);
      ASSERT_TRUE(again);
      EXPECT_TRUE(again->Has(c.controllingAfter ? stun::AttrType::kIceControlling
                                                : stun::AttrType::kIceControlled));
      EXPECT_EQ(out[0].destination, peer);
    }
    EXPECT_EQ(core.SelectedPair() != nullptr, c.selected);
  }
}

// How one checker answers a hand-made Binding request. The checker is "ufragA" with one host
// candidate; its peer "ufragB" has one host candidate at 192.0.2.2:2000.
TEST(CheckerTest, InboundBindingRequests) {
  const std::string kUser = "ufragA:ufragB";
  const std::string kPwd = "passwordA-passwordA-pass";
  const std::string kPeerPwd = "passwordB-passwordB-pass";
  enum class Answer { kNone, kSuccess, kRoleConflict };
  struct Case {
    const char* name;
    bool controlling;
    uint64_t tieBreaker;
    bool pairSucceeded;   // an own check on the pair was answered before the request
    testing::RequestSpec request;
    AddrPort source;
    int maxRemoteCandidates;
    Answer answer;
    bool triggeredCheck;  // a request of its own goes back at once
    bool selected;        // after the request
    bool selectedOnceTriggeredAnswered;
    bool controllingAfter;
  };
  const AddrPort peer = Addr("192.0.2.2", 2000);
  const AddrPort stranger = Addr("198.51.100.9", 9000);
  auto req = [&](std::string user, std::string pwd, std::optional<bool> controlling,
                 uint64_t tieBreaker, bool useCandidate) {
    testing::RequestSpec r;
    r.username = std::move(user);
    r.password = std::move(pwd);
    r.controlling = controlling;
    r.tieBreaker = tieBreaker;
    r.useCandidate = useCandidate;
    return r;
  };
  const Case cases[] = {
      {"fragments in the wrong order", false, 10, false,
       req("ufragB:ufragA", kPwd, true, 20, false), peer, 0, Answer::kNone, false, false, false,
       false},
      {"integrity keyed with another password", false, 10, false,
       req(kUser, kPeerPwd, true, 20, false), peer, 0, Answer::kNone, false, false, false, false},
      {"unknown source beyond the remote candidate limit", false, 10, false,
       req(kUser, kPwd, true, 20, false), stranger, 1, Answer::kNone, false, false, false, false},
      {"check on a waiting pair", false, 10, false, req(kUser, kPwd, true, 20, false), peer, 0,
       Answer::kSuccess, true, false, false, false},
      {"no role attribute", false, 10, false, req(kUser, kPwd, std::nullopt, 0, false), peer, 0,
       Answer::kSuccess, true, false, false, false},
      {"USE-CANDIDATE on a waiting pair", false, 10, false, req(kUser, kPwd, true, 20, true),
       peer, 0, Answer::kSuccess, true, false, true, false},
      {"USE-CANDIDATE on a succeeded pair", false, 10, true, req(kUser, kPwd, true, 20, true),
       peer, 0, Answer::kSuccess, false, true, true, false},
      {"both controlling, own tie-breaker equal", true, 10, false,
       req(kUser, kPwd, true, 10, false), peer, 0, Answer::kRoleConflict, false, false, false,
       true},
      {"both controlling, own tie-breaker smaller", true, 10, false,
       req(kUser, kPwd, true, 11, false), peer, 0, Answer::kNone, false, false, false, false},
      {"both controlled, own tie-breaker smaller", false, 10, false,
       req(kUser, kPwd, false, 11, false), peer, 0, Answer::kRoleConflict, false, false, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeededRandom rng(16);
    CheckerConfig cfg = testing::KeeperConfig();
    cfg.tieBreaker = c.tieBreaker;
    cfg.maxRemoteCandidates = c.maxRemoteCandidates;
    Checker core(cfg, rng);
    core.SetLocalCredentials("ufragA", kPwd);
    core.SetRemoteCredentials("ufragB", kPeerPwd);
    auto local = Host("192.0.2.1", 1000);
    auto remote = Host("192.0.2.2", 2000);
    ASSERT_TRUE(core.AddLocalCandidate(local));
    ASSERT_TRUE(core.AddRemoteCandidate(remote, kT0));
    ASSERT_TRUE(core.Start(c.controlling, kT0));
    // Answers a request of the checker's own as the peer would.
    auto answer = [&](const OutboundStun& o, MonoTime at) {
      auto sent = testing::Decode(o);
      ASSERT_TRUE(sent);
      core.HandleInbound(testing::BindingSuccess(*sent, Addr("192.0.2.1", 1000), kPeerPwd),
                         local, peer, at);
    };
    if (c.pairSucceeded) {
      (void)core.RunPass(kT0);  // the next pass is not run here
      auto out = core.TakeOutbound();
      ASSERT_EQ(out.size(), 1u);
      answer(out[0], kT0 + 10ms);
      ASSERT_EQ(core.Pairs().at(0)->state, CandidatePairState::kSucceeded);
    }
    (void)core.TakeOutbound();
    (void)core.TakeEvents();

    const MonoTime at = kT0 + 1s;
    const stun::Message m = testing::BindingRequest(c.request, rng);
    core.HandleInbound(m, local, c.source, at);
    std::vector<OutboundStun> out = core.TakeOutbound();

    size_t answers = 0, checks = 0;
    std::optional<OutboundStun> triggered;
    for (const OutboundStun& o : out) {
      auto d = testing::Decode(o);
      ASSERT_TRUE(d);
      EXPECT_EQ(o.destination, c.source);
      if (d->Type().cls == stun::Class::kRequest) {
        ++checks;
        triggered = o;
        continue;
      }
      ++answers;
      EXPECT_EQ(d->Id(), m.Id());
      EXPECT_TRUE(d->VerifyIntegrity(std::span(reinterpret_cast<const uint8_t*>(kPwd.data()),
                                               kPwd.size())))
          << "answers are keyed with the own password";
      const bool conflict = d->Type().cls == stun::Class::kError;
      EXPECT_EQ(conflict, c.answer == Answer::kRoleConflict);
      if (conflict) {
        auto ec = d->GetErrorCode();
        ASSERT_TRUE(ec);
        EXPECT_EQ(ec->code, 487);
        EXPECT_EQ(ec->reason, "Role Conflict");
      } else {
        EXPECT_EQ(d->Type().cls, stun::Class::kSuccess);
      }
    }
    EXPECT_EQ(answers, c.answer == Answer::kNone ? 0u : 1u);
    EXPECT_EQ(checks, c.triggeredCheck ? 1u : 0u);
    EXPECT_EQ(core.SelectedPair() != nullptr, c.selected);
    EXPECT_EQ(core.IsControlling(), c.controllingAfter);
    // Only a request the selector handled counts as hearing from the peer.
    EXPECT_EQ(remote->LastReceived() == at, c.answer == Answer::kSuccess);
    if (c.source != peer) {
      EXPECT_EQ(core.RemoteCandidates().size(), 1u) << "nothing learnt";
    }
    if (triggered && c.selectedOnceTriggeredAnswered && !c.selected) {
      answer(*triggered, at + 10ms);
      EXPECT_NE(core.SelectedPair(), nullptr) << "the remembered nomination selects the pair";
    }
    EXPECT_EQ(core.SelectedPair() != nullptr, c.selectedOnceTriggeredAnswered);
  }
}

// The controlled side takes nomination values only upwards: a lower one is answered and
// otherwise ignored, without a triggered check.
TEST(CheckerTest, NominationValuesOnlyMoveForward) {
  SeededRandom rng(17);
  Checker core(testing::KeeperConfig(), rng);
  core.SetLocalCredentials("ufragA", "passwordA-passwordA-pass");
  core.SetRemoteCredentials("ufragB", "passwordB-passwordB-pass");
  auto local = Host("192.0.2.1", 1000);
  ASSERT_TRUE(core.AddLocalCandidate(local));
  ASSERT_TRUE(core.AddRemoteCandidate(Host("192.0.2.2", 2000), kT0));
  ASSERT_TRUE(core.AddRemoteCandidate(Host("192.0.2.3", 3000), kT0));
  ASSERT_TRUE(core.Start(false, kT0));
  (void)core.RunPass(kT0);
  for (const OutboundStun& o : core.TakeOutbound())  // both pairs succeed
    core.HandleInbound(testing::BindingSuccess(*testing::Decode(o), Addr("192.0.2.1", 1000),
                                               "passwordB-passwordB-pass"),
                       local, o.destination, kT0 + 10ms);
  auto nominate = [&](const AddrPort& from, uint32_t value) {
    testing::RequestSpec r;
    r.username = "ufragA:ufragB";
    r.password = "passwordA-passwordA-pass";
    r.tieBreaker = 20;
    r.nominationValue = value;
    core.HandleInbound(testing::BindingRequest(r, rng), local, from, kT0 + 1s);
    return core.TakeOutbound();
  };
  const AddrPort first = Addr("192.0.2.2", 2000), second = Addr("192.0.2.3", 3000);
  (void)nominate(first, 5);
  ASSERT_NE(core.SelectedPair(), nullptr);
  EXPECT_EQ(*core.SelectedPair()->Remote()->Resolved(), first);

  auto out = nominate(second, 3);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(testing::Decode(out[0])->Type().cls, stun::Class::kSuccess);
  EXPECT_EQ(*core.SelectedPair()->Remote()->Resolved(), first);

  (void)nominate(second, 7);
  EXPECT_EQ(*core.SelectedPair()->Remote()->Resolved(), second);
}

TEST(CheckerTest, RunsRepeatWithTheSameSeed) {
  auto run = [] {
    HostLink l(99);
    l.Start(true, false);
    (void)l.RunUntilConnected(1s);  // the bytes are compared, not the outcome
    std::vector<std::vector<uint8_t>> out;
    for (auto& o : l.a.sent) out.push_back(o.bytes);
    return out;
  };
  EXPECT_EQ(run(), run());
}

}  // namespace
}  // namespace wd::ice
