// The manager over real TURN clients against coturn on loopback: lanes sharing one allocation,
// adoption after an abrupt end of the program, fences leading to new generations, a bind held by
// another socket, and the loss of the allocation at the server.
#include <gtest/gtest.h>

#include "base/task_group.h"
#include "base/udp.h"
#include "ice/udp_mux.h"
#include "relay/manager.h"
#include "relay/manager_testing.h"
#include "turn/coturn_testing.h"

namespace wd::relay {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::MemoryStore;
using turn::testing::Coturn;
using S = SharedRelayGenerationState;

SharedRelayKey Key() {
  SharedRelayKey k;
  k.ID = 1;
  k.Key.fill(0x42);
  return k;
}

// Free loopback UDP ports: bound once to learn a free port, then released.
std::vector<std::uint16_t> FreePorts(int n) {
  std::vector<std::unique_ptr<UdpSocket>> held;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < n; ++i) {
    auto s = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
    EXPECT_TRUE(s);
    ports.push_back((*s)->LocalAddr().Port());
    held.push_back(std::move(*s));
  }
  return ports;
}

std::unique_ptr<UdpSocket> Peer() {
  auto p = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
  EXPECT_TRUE(p);
  return std::move(*p);
}

std::optional<std::pair<std::string, AddrPort>> Receive(UdpSocket& s,
                                                        std::chrono::milliseconds limit = 3000ms) {
  s.SetReadDeadline(SystemClock().Now() + limit);
  std::vector<std::uint8_t> buf(1500);
  auto r = s.ReadFrom(buf);
  if (!r) return std::nullopt;
  return std::make_pair(std::string(buf.begin(), buf.begin() + r->n), r->from);
}

std::optional<std::string> ReadLane(ice::PacketConn& lane, std::chrono::milliseconds limit = 3000ms) {
  // A lane ignores deadlines; the read is bounded by closing the lane from a watchdog.
  std::vector<std::uint8_t> buf(1500);
  std::optional<std::string> got;
  TaskGroup g;
  Signal done;
  g.Spawn([&] {
    auto r = lane.ReadFrom(buf);
    if (r) got = std::string(buf.begin(), buf.begin() + r->n);
    done.Close();
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  if (!done.Wait(ctx)) (void)lane.Close();  // never fails
  (void)g.Wait();  // the reader returns nothing that could fail
  return got;
}

// A UDP relay between the TURN clients and coturn: one upstream socket per client, so coturn sees
// a stable 5-tuple per client, and the server behind it can be exchanged to make the allocations
// vanish without the clients' 5-tuples changing.
class Proxy {
 public:
  Proxy() {
    auto s = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
    EXPECT_TRUE(s);
    front_ = std::move(*s);
    tasks_.Spawn([this](const Context& ctx) { Front(ctx); });
  }
  ~Proxy() {
    tasks_.Cancel();
    (void)front_->Close();  // wakes the readers
    {
      std::lock_guard lock(mu_);
      for (auto& [from, up] : ups_) (void)up->Close();
    }
    (void)tasks_.Wait();  // the relay tasks return nothing that could fail
  }
  AddrPort Addr() const { return front_->LocalAddr(); }
  void SetServer(AddrPort a) {
    std::lock_guard lock(mu_);
    server_ = a;
  }

 private:
  void Front(const Context& ctx) {
    std::vector<std::uint8_t> buf(65536);
    while (!ctx.IsDone()) {
      auto r = front_->ReadFrom(buf);
      if (!r) return;
      std::shared_ptr<UdpSocket> up;
      AddrPort server(IPAddr::V4Loopback(), 0);
      {
        std::lock_guard lock(mu_);
        server = server_;
        auto it = ups_.find(r->from);
        if (it == ups_.end()) {
          auto s = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
          if (!s) continue;
          up = std::move(*s);
          ups_.emplace(r->from, up);
          const AddrPort client = r->from;
          tasks_.Spawn([this, up, client] { Back(*up, client); });
        } else {
          up = it->second;
        }
      }
      (void)up->WriteTo(std::span(buf.data(), r->n), server);  // lost like any datagram
    }
  }
  void Back(UdpSocket& up, AddrPort client) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto r = up.ReadFrom(buf);
      if (!r) return;
      (void)front_->WriteTo(std::span(buf.data(), r->n), client);  // lost like any datagram
    }
  }

  std::shared_ptr<UdpSocket> front_;
  std::mutex mu_;
  AddrPort server_{IPAddr::V4Loopback(), 0};
  std::map<AddrPort, std::shared_ptr<UdpSocket>> ups_;
  TaskGroup tasks_;
};

struct RelaySetup {
  explicit RelaySetup(const Coturn& server, std::optional<AddrPort> via = std::nullopt)
      : binds(FreePorts(4)) {
    const AddrPort addr = via.value_or(server.Addr());
    target.URL.host = addr.Addr().String();
    target.URL.port = addr.Port();
    target.URL.username = server.Options().username;
    target.URL.password = server.Options().password;
    for (auto p : binds) target.LocalBinds.push_back(AddrPort(IPAddr::V4Loopback(), p));
    profile.RecoveryBinds = 4;
    profile.InboundQueuePackets = 256;
    profile.PermissionIdleTimeout = 300s;
    profile.AllocationRefreshInterval = 15s;
    profile.RecoveryDeadline = 10s;
    profile.MaxRemoteCandidates = 64;
    profile.MaxRemotePeerReflexiveCandidates = 16;
    profile.RTO = 200ms;
    profile.HintValidity = 600s;
    profile.DurableAckTimeout = 2s;
  }

  std::unique_ptr<SharedRelayManager> Make() {
    SharedRelayManagerConfig cfg;
    cfg.Targets = {target};
    cfg.Profile = profile;
    cfg.Recovery.ActiveKey = Key();
    cfg.Recovery.NodeLineage = {0xab, 0xcd};
    cfg.Recovery.Store = &store;
    auto m = NewSharedRelayManager(cfg);
    EXPECT_TRUE(m) << m.error().Message();
    key = (*m)->TargetKeys()[0];
    return std::move(*m);
  }
  SharedRelayTargetSnapshot Snap(SharedRelayManager& m) {
    auto s = m.TargetSnapshot(key);
    EXPECT_TRUE(s);
    return s ? *s : SharedRelayTargetSnapshot{};
  }

  std::vector<std::uint16_t> binds;
  SharedRelayTarget target;
  SharedRelayProfile profile;
  MemoryStore store;
  std::string key;
};

std::unique_ptr<Coturn> StartServer() {
  auto s = Coturn::Start();
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

std::uint64_t Generation(const std::vector<std::uint8_t>& rec, bool& tombstone) {
  auto ring = sharedRelayKeyring{Key()};
  if (auto t = parseSharedRelayTombstone(rec, ring)) {
    tombstone = true;
    return t->newGeneration;
  }
  tombstone = false;
  auto h = parseSharedRelayHint(rec, SystemClock().WallNow(), ring);
  return h ? h->generation : 0;
}

TEST(RelayCoturn, TwoLanesShareOneAllocationAndOwnTheirPeers) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  RelaySetup s(*server);
  auto m = s.Make();
  ASSERT_TRUE(m->Prepare(Context::Background()));
  auto snap = s.Snap(*m);
  ASSERT_EQ(snap.State, S::Active) << (snap.LastError ? snap.LastError->Message() : "");
  auto a = m->AcquireLease(Context::Background(), s.key);
  auto b = m->AcquireLease(Context::Background(), s.key);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->lane->LocalAddr(), *snap.RelayedAddr);
  EXPECT_EQ(b->lane->LocalAddr(), *snap.RelayedAddr);

  auto p1 = Peer();
  auto p2 = Peer();
  const std::string hello = "from a", other = "from b";
  ASSERT_TRUE(a->lane->WriteTo(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()),
                               p1->LocalAddr()));
  ASSERT_TRUE(b->lane->WriteTo(std::span(reinterpret_cast<const std::uint8_t*>(other.data()), other.size()),
                               p2->LocalAddr()));
  auto at1 = Receive(*p1);
  auto at2 = Receive(*p2);
  ASSERT_TRUE(at1 && at2);
  EXPECT_EQ(at1->first, hello);
  EXPECT_EQ(at1->second, *snap.RelayedAddr);  // one allocation for both lanes
  EXPECT_EQ(at2->second, *snap.RelayedAddr);
  auto owned = b->lane->WriteTo(std::span(reinterpret_cast<const std::uint8_t*>(other.data()), 1),
                                p1->LocalAddr());
  ASSERT_FALSE(owned);
  EXPECT_TRUE(Is(owned.error(), ice::ErrRouteOwnedByLiveConn));

  const std::string reply = "to a";
  ASSERT_TRUE(p1->WriteTo(std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()),
                          *snap.RelayedAddr));
  EXPECT_EQ(ReadLane(*a->lane), reply);
  const std::string reply2 = "to b";
  ASSERT_TRUE(p2->WriteTo(std::span(reinterpret_cast<const std::uint8_t*>(reply2.data()), reply2.size()),
                          *snap.RelayedAddr));
  EXPECT_EQ(ReadLane(*b->lane), reply2);
  ASSERT_TRUE(m->Close());
}

// A program that ends without closing (as under kill -9) leaves its allocation alive and its
// fresh hint stored; the next run adopts the same allocation. A clean Close of an adoptable
// generation detaches it, and the run after that adopts it again.
TEST(RelayCoturn, RestartAdoptsTheLiveAllocation) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  RelaySetup s(*server);
  AddrPort relayed(IPAddr::V4Unspecified(), 0);
  {
    auto m = s.Make();
    ASSERT_TRUE(m->Prepare(Context::Background()));
    auto snap = s.Snap(*m);
    ASSERT_EQ(snap.State, S::Active);
    relayed = *snap.RelayedAddr;
  }  // dropped without Close
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "after an abrupt end" : "after a clean close");
    auto m = s.Make();
    ASSERT_TRUE(m->Prepare(Context::Background()));
    auto snap = s.Snap(*m);
    ASSERT_EQ(snap.State, S::Active) << (snap.LastError ? snap.LastError->Message() : "");
    EXPECT_EQ(snap.Generation, 1u);
    EXPECT_EQ(*snap.RelayedAddr, relayed);
    EXPECT_EQ(snap.Revision, 0u);
    // The adopted allocation carries data.
    auto lease = m->AcquireLease(Context::Background(), s.key);
    ASSERT_TRUE(lease);
    auto peer = Peer();
    const std::string x = "x";
    ASSERT_TRUE(lease->lane->WriteTo(std::span(reinterpret_cast<const std::uint8_t*>(x.data()), 1),
                                     peer->LocalAddr()));
    auto got = Receive(*peer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, relayed);
    const std::size_t writes = s.store.History().size();
    ASSERT_TRUE(m->Close());
    EXPECT_EQ(s.store.History().size(), writes);  // an adoptable generation writes nothing
  }
}

// A stored tombstone leads to the generation it names; ReleaseTarget writes the tombstone g ->
// g + 1 and the next lease allocates anew. coturn answers 437 for about a second after our own
// deallocation on the same 5-tuple, so the recovery lands either on the same bind (generation
// g + 1) or, rotated by that 437, on the next one (generation g + 2): both are accepted.
TEST(RelayCoturn, TombstonesAndReleaseLeadToNewGenerations) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  RelaySetup s(*server);
  auto m = s.Make();
  s.store.Put(s.key, *emitSharedRelayTombstone(sharedRelayTombstoneRecord{s.key, {0xab, 0xcd}, 6, 7}, Key()));
  ASSERT_TRUE(m->Prepare(Context::Background()));
  auto snap = s.Snap(*m);
  ASSERT_EQ(snap.State, S::Active);
  EXPECT_EQ(snap.Generation, 7u);
  const AddrPort first = *snap.RelayedAddr;

  ASSERT_TRUE(m->ReleaseTarget(s.key));
  bool tomb = false;
  EXPECT_EQ(Generation(s.store.Get(s.key), tomb), 8u);
  EXPECT_TRUE(tomb);
  EXPECT_EQ(s.Snap(*m).State, S::Lost);

  auto lease = m->AcquireLease(Context::Background(), s.key);
  ASSERT_TRUE(lease) << lease.error().Message();
  snap = s.Snap(*m);
  EXPECT_TRUE(snap.Generation == 8u || snap.Generation == 9u) << snap.Generation;
  EXPECT_NE(*snap.RelayedAddr, first);
  EXPECT_EQ(Generation(s.store.Get(s.key), tomb), snap.Generation);
  EXPECT_FALSE(tomb);
  ASSERT_TRUE(m->Close());
}

// The hint's bind is held by another socket (another program): the old generation is fenced and
// the next bind takes the new one.
TEST(RelayCoturn, BindHeldElsewhereIsRotatedPast) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  RelaySetup s(*server);
  {
    auto m = s.Make();
    ASSERT_TRUE(m->Prepare(Context::Background()));
    ASSERT_EQ(s.Snap(*m).State, S::Active);
  }  // dropped without Close: the hint names bind 0
  auto holder = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), s.binds[0]));
  ASSERT_TRUE(holder);
  auto m = s.Make();
  ASSERT_TRUE(m->Prepare(Context::Background()));
  auto snap = s.Snap(*m);
  ASSERT_EQ(snap.State, S::Active) << (snap.LastError ? snap.LastError->Message() : "");
  EXPECT_EQ(snap.Generation, 2u);
  auto hist = s.store.History();
  ASSERT_GE(hist.size(), 3u);
  bool tomb = false;
  EXPECT_EQ(Generation(hist[hist.size() - 2], tomb), 2u);
  EXPECT_TRUE(tomb);
  auto hint = parseSharedRelayHint(hist.back(), SystemClock().WallNow(), sharedRelayKeyring{Key()});
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->bindOrdinal, 1);
  ASSERT_TRUE(m->Close());
}

// The allocation vanishes at the server (its coturn is replaced by a fresh one behind the same
// address). The next refresh is answered 437: the generation is lost and, since an agent holds a
// lease, recovered within the recovery deadline. Events come in order without repeats.
TEST(RelayCoturn, LostAllocationIsRecoveredWithLeasesHeld) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  Proxy proxy;
  proxy.SetServer(server->Addr());
  RelaySetup s(*server, proxy.Addr());
  s.profile.AllocationRefreshInterval = 1s;
  auto m = s.Make();
  std::mutex mu;
  std::vector<SharedRelayTargetEvent> events;
  ASSERT_TRUE(m->OnTargetEvent([&](const SharedRelayTargetEvent& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  }));
  ASSERT_TRUE(m->Prepare(Context::Background()));
  ASSERT_EQ(s.Snap(*m).State, S::Active);
  auto lease = m->AcquireLease(Context::Background(), s.key);
  ASSERT_TRUE(lease);

  auto fresh = StartServer();
  ASSERT_TRUE(fresh);
  proxy.SetServer(fresh->Addr());
  server->Stop();
  ASSERT_TRUE(Eventually(
      [&] {
        auto snap = s.Snap(*m);
        return snap.State == S::Active && snap.Generation == 2;
      },
      20000ms));
  auto snap = s.Snap(*m);
  EXPECT_EQ(snap.RecoveryCycles, 1u);
  EXPECT_EQ(snap.Leases, 0);

  ASSERT_TRUE(m->Close());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !events.empty() && events.back().State == S::Closed;
  }));
  std::lock_guard lock(mu);
  std::vector<S> states;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].TransitionSeq, i + 1);
    if (i > 0) {
      EXPECT_EQ(events[i].Previous, events[i - 1].State);
      const bool same = events[i].State == events[i - 1].State &&
                        events[i].Adoptable == events[i - 1].Adoptable &&
                        events[i].Generation == events[i - 1].Generation &&
                        events[i].RelayedAddr == events[i - 1].RelayedAddr &&
                        events[i].Revision == events[i - 1].Revision;
      EXPECT_FALSE(same) << "event " << i << " repeats the previous one";
    }
    if (states.empty() || states.back() != events[i].State) states.push_back(events[i].State);
  }
  // A refresh may fail while the servers change hands, showing suspect before the loss.
  std::vector<S> want{S::None, S::Active, S::Lost, S::Replacing, S::Active, S::Closed};
  std::vector<S> wantSuspect{S::None, S::Active, S::Suspect, S::Lost, S::Replacing, S::Active,
                             S::Closed};
  EXPECT_TRUE(states == want || states == wantSuspect);
}

}  // namespace
}  // namespace wd::relay
