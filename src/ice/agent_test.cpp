// The agent as its users see it: construction and options, credentials and restart, gathering
// on the shared socket, remote candidate admission, the connection object, close, and two
// agents connecting over loopback.
#include "ice/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "base/udp.h"
#include "ice/agent_testing.h"
#include "ice/fake_packet_conn.h"
#include "ice/universal_mux.h"

namespace wd::ice {
namespace {

using namespace std::chrono_literals;

// Polls `pred` every 5 ms until `limit` runs out. With the default 10 s that is roughly two
// thousand polls. It returns as soon as the predicate holds, so a fast condition costs a single
// call.
template <class F>
bool Eventually(F pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // Checked once more after the deadline, so a condition that became true during the last sleep is
  // not reported as a timeout.
  return pred();
}

// A shared socket on loopback with its universal multiplexer, as the keeper's engine has one.
struct LoopbackMux {
  // Each instance listens on its own port 0 socket, so the system picks a free port. Two muxes in
  // one test, as in the two-agent tests, never share a port.
  LoopbackMux() {
    auto sock = UdpSocket::Listen(*AddrPort::Parse("127.0.0.1:0"));
    UniversalUdpMuxParams p;
    p.mux.conn = NewUdpPacketConn(std::move(*sock));
    p.mux.logger = SilentLogger();
    mux = UniversalUdpMux::New(p);
  }
  // Closing the mux here runs after the body of any owner's destructor. In LoopbackPair the agents
  // are closed and released before their muxes go.
  ~LoopbackMux() { mux->Close(); }
  std::shared_ptr<UniversalUdpMux> mux;
};

// A udp4, host-only config. Host traffic goes through the mux's `Mux()` and server reflexive
// traffic through the universal mux itself. Tests add types or URLs on top of it.
AgentConfig MuxConfig(const LoopbackMux& m) {
  AgentConfig c;
  c.NetworkTypes = {NetworkType::kUdp4};
  c.CandidateTypes = {CandidateType::kHost};
  c.UDPMux = m.mux->Mux();
  c.UDPMuxSrflx = m.mux;
  return c;
}

// ---------------------------------------------------------------- construction

TEST(AgentConstruction, RefusedConfigurations) {
  // Every method returns an empty value or a failure. In these cases only whether a manager is set
  // matters, not what it would lease.
  struct FakeManager : SharedRelayManager {
    std::vector<std::string> TargetKeys() const override { return {}; }
    std::string TargetURL(std::string_view) const override { return ""; }
    Result<std::shared_ptr<PacketConn>> LeaseLane(const Context&, std::string_view) override {
      return Fail(Error::New("no"));
    }
    SharedRelayRemoteLimits RemoteLimits() const override { return {}; }
    TargetResultKind ClassifyLeaseError(const Context&, const Error&, bool) const override {
      return TargetResultKind::TargetResultDependencyFailure;
    }
    TargetResultKind ClassifyPublicationError(const Context&, const Error&, bool,
                                              const Error&) const override {
      return TargetResultKind::TargetResultDependencyFailure;
    }
  };
  // Shared by the cases that capture it by reference. It lives until the end of the test, so every
  // lambda in the array sees a live manager.
  auto mgr = std::make_shared<FakeManager>();
  // Each case changes one field of a default config. `want` is matched with `Is`, so a refusal
  // that wraps the expected error still passes.
  struct Case {
    const char* name;
    std::function<void(AgentConfig&)> set;
    Error want;
  } cases[] = {
      {"manager in classic mode", [&](AgentConfig& c) { c.SharedRelayManager = mgr; },
       ErrRelayGatheringModeConflict},
      {"shared mode without manager",
       [](AgentConfig& c) { c.RelayGatheringMode = RelayGatheringMode::RelayGatheringShared; },
       ErrSharedRelayManagerMissing},
      {"unknown mode", [](AgentConfig& c) { c.RelayGatheringMode = RelayGatheringMode(5); },
       ErrRelayGatheringModeConflict},
      {"shared mode on udp6 only",
       [&](AgentConfig& c) {
         // Shared mode with a manager present, but with udp6 as the only network type, is refused
         // with its own error rather than the mode conflict.
         c.RelayGatheringMode = RelayGatheringMode::RelayGatheringShared;
         c.SharedRelayManager = mgr;
         c.NetworkTypes = {NetworkType::kUdp6};
       },
       ErrSharedRelayNetworkTypesUnsupported},
      {"port range upside down",
       [](AgentConfig& c) {
         // A minimum above the maximum is refused as a port error. Equal bounds and zero values
         // are not covered here.
         c.PortMin = 5000;
         c.PortMax = 4000;
       },
       ErrPort},
      {"network type 5", [](AgentConfig& c) { c.NetworkTypes = {NetworkType(5)}; }, ErrProtoType},
      {"mDNS name with two dots", [](AgentConfig& c) { c.MulticastDNSHostName = "a.b.local"; },
       ErrInvalidMulticastDNSHostName},
      {"mDNS name not .local", [](AgentConfig& c) { c.MulticastDNSHostName = "host.lan"; },
       ErrInvalidMulticastDNSHostName},
      {"negative receive buffer", [](AgentConfig& c) { c.ReceiveBufferSize = -1; },
       ErrInvalidReceiveBufferSize},
      {"lite with srflx",
       [](AgentConfig& c) {
         // A lite agent takes host candidates only. Adding server reflexive to the types is enough
         // for refusal.
         c.Lite = true;
         c.CandidateTypes = {CandidateType::kHost, CandidateType::kServerReflexive};
       },
       ErrLiteUsingNonHostCandidates},
      {"URLs without srflx or relay",
       [](AgentConfig& c) {
         // A STUN URL with host-only types would never be queried, so the URL list is refused as
         // useless.
         c.Urls = {*ParseURL("stun:192.0.2.1")};
         c.CandidateTypes = {CandidateType::kHost};
       },
       ErrUselessUrlsProvided},
      {"ICE-TCP", [](AgentConfig& c) { c.NetworkTypes = {NetworkType::kUdp4, NetworkType::kTcp4}; },
       ErrICETCPUnsupported},
      {"TCP multiplexer", [](AgentConfig& c) { c.TCPMux = true; }, ErrICETCPUnsupported},
      {"legacy address rewrite", [](AgentConfig& c) { c.NAT1To1IPs = {"203.0.113.1"}; },
       ErrAddressRewriteUnsupported},
      {"simulated network", [](AgentConfig& c) { c.SimulatedNet = true; },
       ErrVirtualNetworkUnsupported},
      {"mDNS gathering",
       [](AgentConfig& c) { c.MulticastDNSMode = MulticastDNSMode::kQueryAndGather; },
       ErrMulticastDNSGatherUnsupported},
      {"classic relay with a TURN URL",
       [](AgentConfig& c) { c.Urls = {*ParseURL("turn:192.0.2.1")}; }, ErrClassicRelayUnsupported},
      {"short ufrag", [](AgentConfig& c) { c.LocalUfrag = "abc"; }, ErrLocalUfragInsufficientBits},
      {"short pwd", [](AgentConfig& c) { c.LocalPwd = "abcdefghijklmnopqrstu"; },
       ErrLocalPwdInsufficientBits},
  };
  // Every case starts from a fresh default config, so one case's change cannot mask another's
  // error. The message is streamed so that a mismatch shows which error came back instead.
  for (const Case& c : cases) {
    AgentConfig cfg;
    c.set(cfg);
    auto a = NewAgentWithConfigAndOptions(cfg);
    ASSERT_FALSE(a) << c.name;
    EXPECT_TRUE(Is(a.error(), c.want)) << c.name << ": " << a.error().Message();
  }
  // The option list is validated at construction as well. A negative remote candidate limit is
  // refused with its own error even when the config is the default.
  auto neg = NewAgentWithConfigAndOptions({}, {WithMaxRemoteCandidates(-1)});
  ASSERT_FALSE(neg);
  EXPECT_TRUE(Is(neg.error(), ErrInvalidMaxRemoteCandidates));
}

// Checks generated credentials: a 16-character ufrag and a 32-character password, letters only,
// different for each agent. A refused restart must leave the old credentials in place.
TEST(AgentConstruction, GeneratedCredentialsAndRestart) {
  auto a = NewAgentWithConfigAndOptions({});
  ASSERT_TRUE(a) << a.error().Message();
  auto b = NewAgentWithConfigAndOptions({});
  ASSERT_TRUE(b);
  auto ca = (*a)->GetLocalUserCredentials();
  auto cb = (*b)->GetLocalUserCredentials();
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(ca->first.size(), 16u);
  EXPECT_EQ(ca->second.size(), 32u);
  // The cast to unsigned char is needed because `std::isalpha` is undefined for negative char
  // values other than EOF.
  for (char ch : ca->first + ca->second) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(ch)));
  EXPECT_NE(ca->first, cb->first);
  EXPECT_NE(ca->second, cb->second);

  // A three-character ufrag is too short, and the refusal happens before anything is changed, as
  // the next check shows.
  Status s = (*a)->Restart("abc", "");
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrLocalUfragInsufficientBits));
  EXPECT_EQ((*a)->GetLocalUserCredentials()->first, ca->first);  // nothing changed
  // A ten-character ufrag and a 24-character password are accepted. The restart also puts
  // gathering back to `kNew`.
  ASSERT_TRUE((*a)->Restart("ufragufrag", "passwordpasswordpassword"));
  EXPECT_EQ((*a)->GetLocalUserCredentials()->first, "ufragufrag");
  EXPECT_EQ(*(*a)->GetGatheringState(), GatheringState::kNew);
}

TEST(AgentConstruction, RestartTracesEachStepWithItsDurationOnTheAgentsClock) {
  FakeClock clock;  // stands still: every step takes no time on it, whatever real time passes
  auto logs = std::make_shared<testing::CaptureLoggerFactory>();
  AgentConfig cfg;
  cfg.Clock = &clock;
  cfg.LoggerFactory = logs;
  auto a = NewAgentWithConfigAndOptions(cfg);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE((*a)->Restart("ufragufrag", "passwordpasswordpassword"));
  // The agent's pointer, formatted by `fmt::ptr`, is part of every trace line. That keeps this
  // agent's lines apart from any other agent's.
  const std::string prefix = fmt::format("operation=ice-restart owner={} ", fmt::ptr(a->get()));
  // Five lines per restart. The read-gather-state and reset steps each log a start marker and a
  // duration line, while join-gather logs only its duration.
  const std::vector<std::string> once = {
      prefix + "phase=read-gather-state-start", prefix + "phase=read-gather-state duration=0s",
      prefix + "phase=join-gather duration=0s",  prefix + "phase=reset-start",
      prefix + "phase=reset duration=0s",
  };
  std::vector<std::string> traced;
  // Filtering keeps the captured order, so the comparison below also checks the order of the
  // steps.
  for (const std::string& l : logs->logger->Lines())
    if (l.starts_with("operation=ice-restart ")) traced.push_back(l);
  std::vector<std::string> want = once;  // construction sets the first credentials by a restart
  // The expected list is two copies of `once`, ten lines in all.
  want.insert(want.end(), once.begin(), once.end());
  EXPECT_EQ(traced, want);
  EXPECT_TRUE((*a)->Close());
}

TEST(AgentConstruction, OptionsAfterConstruction) {
  // The remote candidate limits are set here at construction; afterwards UpdateOptions refuses to
  // change them.
  auto a = NewAgentWithConfigAndOptions({}, {WithMaxRemoteCandidates(64),
                                             WithMaxRemotePeerReflexiveCandidates(16)});
  ASSERT_TRUE(a);
  Status s = (*a)->UpdateOptions({WithMaxRemoteCandidates(3)});
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrAgentOptionNotUpdatable));
  // Applied in order: the types are checked against the new URL list.
  s = (*a)->UpdateOptions({WithUrls({*ParseURL("stun:192.0.2.1")}),
                           WithCandidateTypes({CandidateType::kHost})});
  // The URL option is applied first, then the host-only types are checked against it and refused.
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrUselessUrlsProvided));
  // With server reflexive in the types the URL check passes. The relay acceptance wait can be
  // changed after construction.
  EXPECT_TRUE((*a)->UpdateOptions({WithCandidateTypes({CandidateType::kHost,
                                                       CandidateType::kServerReflexive}),
                                   WithRelayAcceptanceMinWait(500ms)}));
  (void)(*a)->Close();
  // Once closed, every update is refused with `ErrClosed`, even one that would only clear the URL
  // list.
  EXPECT_TRUE(Is((*a)->UpdateOptions({WithUrls({})}).error(), ErrClosed));
}

// ---------------------------------------------------------------- start, conn, close

TEST(AgentConn, StartRulesAndWritesBeforeAnyPair) {
  auto a = NewAgentWithConfigAndOptions({});
  ASSERT_TRUE(a);
  // Empty remote credentials are refused before anything starts. The StartDial below still
  // succeeds, so these failed calls do not count as a start.
  EXPECT_TRUE(Is((*a)->StartDial("", "pwd").error(), ErrRemoteUfragEmpty));
  EXPECT_TRUE(Is((*a)->StartDial("ufrag", "").error(), ErrRemotePwdEmpty));
  auto conn = (*a)->StartDial("ufrag", "passwordpasswordpassword");
  ASSERT_TRUE(conn);
  // A second start fails whichever role it asks for.
  EXPECT_TRUE(Is((*a)->StartAccept("ufrag", "pwd").error(), ErrMultipleStart));
  // Starting moves the state to checking at once, with no candidates gathered yet.
  EXPECT_EQ(*(*a)->GetConnectionState(), ConnectionState::kChecking);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // An already-ended caller context makes AwaitConnect return at once, with the caller-cancel
  // error rather than the loop's `ErrCanceled`.
  EXPECT_TRUE(Is((*a)->AwaitConnect(ctx).error(), ErrCanceledByCaller));

  // Twenty bytes that the connection's write path takes for a STUN message. They are refused with
  // their own error before any pair is looked for.
  std::vector<uint8_t> stunLike = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42,
                                   1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_TRUE(Is((*conn)->Write(stunLike).error(), errWriteSTUNMessageToIceConn));
  stunLike[0] = 0x40;  // not STUN any more: it needs a pair
  EXPECT_TRUE(Is((*conn)->Write(stunLike).error(), ErrNoCandidatePairs));
  // With no selected pair, both addresses are empty.
  EXPECT_FALSE((*conn)->RemoteAddr());
  EXPECT_FALSE((*conn)->LocalAddr());

  // A read waiting when the agent closes ends; later reads and writes get ErrClosed.
  std::thread reader([&] {
    std::vector<uint8_t> b(100);
    // Either EOF or `ErrClosed` is accepted, since which one the read gets depends on whether it
    // was already waiting when the close landed.
    Result<size_t> r = (*conn)->Read(b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrEOF) || Is(r.error(), ErrClosed)) << r.error().Message();
  });
  // Gives the reader time to block. If it has not yet started, it gets `ErrClosed`, which is also
  // accepted.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE((*a)->GracefulClose());
  reader.join();
  std::vector<uint8_t> b(10);
  EXPECT_TRUE(Is((*conn)->Read(b).error(), ErrClosed));
  EXPECT_TRUE(Is((*conn)->Write(stunLike).error(), ErrClosed));
  EXPECT_TRUE(Is((*a)->StartDial("u", "p").error(), ErrClosed));
  EXPECT_TRUE(Is((*a)->AwaitConnect(Context::Background()).error(), ErrClosed));
  // A plain close after a graceful one still reports success: closing twice is not an error.
  EXPECT_TRUE((*a)->Close());
}

// A handler that closes its own agent gracefully must not wait for its own delivery.
TEST(AgentConn, GracefulCloseFromOwnHandlerDoesNotHang) {
  auto a = NewAgentWithConfigAndOptions({});
  ASSERT_TRUE(a);
  std::shared_ptr<Agent> agent = *a;
  Signal closedFromHandler;
  std::vector<ConnectionState> states;
  std::mutex mu;
  // Deliveries run on another thread, so the recorded states are kept under the mutex.
  agent->OnConnectionStateChange([&](ConnectionState s) {
    {
      std::lock_guard lock(mu);
      states.push_back(s);
    }
    if (s == ConnectionState::kChecking) {
      (void)agent->GracefulClose();  // never fails
      // Reached only if the graceful close inside the handler returned, that is, if it did not
      // wait for its own delivery.
      closedFromHandler.Close();
    }
  });
  ASSERT_TRUE(agent->StartAccept("ufrag", "passwordpasswordpassword"));
  ASSERT_TRUE(closedFromHandler.Wait(WithTimeout(Context::Background(), 10s).first));
  // When this second graceful close returns, Closed has already been delivered, so the list below
  // holds both states, and Closed holds them only once despite two graceful closes.
  ASSERT_TRUE(agent->GracefulClose());
  std::lock_guard lock(mu);
  EXPECT_EQ(states, (std::vector<ConnectionState>{ConnectionState::kChecking, ConnectionState::kClosed}));
}

// ---------------------------------------------------------------- gathering

TEST(AgentGather, HostCandidatesOnTheSharedSocketThenEndOfCandidates) {
  LoopbackMux m;
  auto a = NewAgentWithConfigAndOptions(MuxConfig(m));
  ASSERT_TRUE(a);
  // Gathering is refused while no OnCandidate handler is set.
  EXPECT_TRUE(Is((*a)->GatherCandidates().error(), ErrNoOnCandidateHandler));
  std::mutex mu;
  std::vector<CandidatePtr> got;
  Signal end;
  (*a)->OnCandidate([&](const CandidatePtr& c) {
    // A null candidate marks the end of gathering. It is not stored among the candidates.
    if (!c) {
      end.Close();
      return;
    }
    std::lock_guard lock(mu);
    got.push_back(c);
  });
  ASSERT_TRUE((*a)->GatherCandidates());
  ASSERT_TRUE(end.Wait(WithTimeout(Context::Background(), 10s).first));
  EXPECT_EQ(*(*a)->GetGatheringState(), GatheringState::kComplete);
  // A new gather needs a restart.
  Status again = (*a)->GatherCandidates();
  // Repeating the gather on the same credentials is refused. The restart is what allows another
  // attempt.
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrMultipleGatherAttempted));
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 1u);  // the loopback listen address: the universal mux offers it
  EXPECT_EQ(got[0]->Type(), CandidateType::kHost);
  // The host candidate shares the mux's socket, so its port is the mux's listen port.
  EXPECT_EQ(got[0]->Port(), m.mux->LocalAddr().Port());
  auto ufrag = (*a)->GetLocalUserCredentials()->first;
  bool hasUfrag = false;
  // The OR runs over all extensions, so one matching ufrag entry among several is enough.
  for (auto& e : got[0]->Extensions()) hasUfrag |= e.key == "ufrag" && e.value == ufrag;
  EXPECT_TRUE(hasUfrag);
  // Host-only gathering queries no targets, so the attempt is marked complete with an empty result
  // list.
  EXPECT_TRUE((*a)->CurrentGatherResults()->complete());
  EXPECT_TRUE((*a)->CurrentGatherResults()->results().empty());
}

// A STUN server on loopback that answers Binding requests with the sender's address.
struct LoopbackStunServer {
  // The reading thread runs until ReadFrom fails. Closing the socket in the destructor is what
  // makes it fail.
  LoopbackStunServer() {
    sock = std::move(*UdpSocket::Listen(*AddrPort::Parse("127.0.0.1:0")));
    t = std::thread([this] {
      std::vector<uint8_t> b(1500);
      for (;;) {
        auto p = sock->ReadFrom(b);
        if (!p) return;
        auto m = stun::Message::Decode(std::span<const uint8_t>(b.data(), p->n));
        // Undecodable datagrams are skipped, and so is every request while `silent` is set. The
        // flag is atomic because the test sets it after the thread has started.
        if (!m || silent) continue;
        // The reply reuses the request's transaction ID so the client can match it. The mapped
        // address is the sender's address as this socket saw it.
        stun::Message r(stun::MessageType{stun::Method::kBinding, stun::Class::kSuccess}, m->Id());
        r.AddXorAddress(stun::AttrType::kXorMappedAddress, p->from);
        // The fingerprint is added last, as STUN requires of that attribute.
        r.AddFingerprint();
        (void)sock->WriteTo(r.Bytes(), p->from);
      }
    });
  }
  // The socket must be closed before the join. Otherwise the thread stays blocked in ReadFrom and
  // the join never returns.
  ~LoopbackStunServer() {
    (void)sock->Close();
    t.join();
  }
  URL Url() const { return *ParseURL("stun:" + sock->LocalAddr().String()); }
  std::unique_ptr<UdpSocket> sock;
  std::atomic<bool> silent{false};
  std::thread t;
};

TEST(AgentGather, ServerReflexiveResultsAnsweredAndSilent) {
  LoopbackMux m;
  LoopbackStunServer answering, silent;
  // Set after the server thread started. The flag is read for each datagram, so every request is
  // still ignored.
  silent.silent = true;
  AgentConfig cfg = MuxConfig(m);
  cfg.CandidateTypes = {CandidateType::kHost, CandidateType::kServerReflexive};
  // Three URLs: one answering server, one silent server, and a stuns URL that is not queried.
  cfg.Urls = {answering.Url(), silent.Url(), *ParseURL("stuns:127.0.0.1:1")};
  // Short, so the silent server's timeout arrives well within the 20 s wait.
  cfg.STUNGatherTimeout = 300ms;
  auto a = NewAgentWithConfigAndOptions(cfg);
  ASSERT_TRUE(a) << a.error().Message();
  Signal end;
  (*a)->OnCandidate([&](const CandidatePtr& c) {
    if (!c) end.Close();
  });
  ASSERT_TRUE((*a)->GatherCandidates());
  ASSERT_TRUE(end.Wait(WithTimeout(Context::Background(), 20s).first));
  auto results = (*a)->CurrentGatherResults()->results();
  ASSERT_EQ(results.size(), 2u);  // the stuns URL is not queried and gets no record
  std::map<std::string, TargetResultKind> byUrl;
  // Results are keyed by URL text. `Url().String()` includes the port, so it matches the recorded
  // form.
  for (auto& r : results) byUrl[r.URL] = r.Kind;
  EXPECT_EQ(byUrl[answering.Url().String()], TargetResultKind::TargetResultSuccess);
  EXPECT_EQ(byUrl[silent.Url().String()], TargetResultKind::TargetResultTimeout);
  auto locals = *(*a)->GetLocalCandidates();
  int srflx = 0;
  // Exactly one server reflexive candidate, from the answering server; the silent one times out
  // and adds nothing.
  for (auto& c : locals) srflx += c->Type() == CandidateType::kServerReflexive;
  EXPECT_EQ(srflx, 1);
}

// ---------------------------------------------------------------- shared relay

struct LeasingManager : SharedRelayManager {
  std::vector<std::string> TargetKeys() const override { return {"k-good", "k-bad"}; }
  std::string TargetURL(std::string_view k) const override {
    return k == "k-good" ? "turn:192.0.2.7:3478?transport=udp" : "";
  }
  Result<std::shared_ptr<PacketConn>> LeaseLane(const Context&, std::string_view k) override {
    if (k != "k-good") return Fail(Error::New("lease refused"));
    // Kept so the test can check afterwards that closing the agent closed the lane.
    lane = std::make_shared<testing::FakePacketConn>(*AddrPort::Parse("192.0.2.7:50000"));
    return std::static_pointer_cast<PacketConn>(lane);
  }
  SharedRelayRemoteLimits RemoteLimits() const override { return {64, 16}; }
  // Every lease failure is classified as a resource limit, which is the kind expected for `k-bad`.
  TargetResultKind ClassifyLeaseError(const Context&, const Error&, bool) const override {
    return TargetResultKind::TargetResultResourceLimit;
  }
  TargetResultKind ClassifyPublicationError(const Context&, const Error&, bool,
                                            const Error&) const override {
    return TargetResultKind::TargetResultClosed;
  }
  std::shared_ptr<testing::FakePacketConn> lane;
};

TEST(AgentGather, SharedRelayOneResultPerTargetAndTheLaneIsTheCandidatesConnection) {
  auto mgr = std::make_shared<LeasingManager>();
  auto logs = std::make_shared<testing::CaptureLoggerFactory>();
  AgentConfig cfg;
  // Relay only, with no URLs: the targets come from the manager's keys.
  cfg.CandidateTypes = {CandidateType::kRelay};
  cfg.RelayGatheringMode = RelayGatheringMode::RelayGatheringShared;
  cfg.SharedRelayManager = mgr;
  cfg.LoggerFactory = logs;
  auto a = NewAgentWithConfigAndOptions(cfg);
  ASSERT_TRUE(a) << a.error().Message();
  Signal end;
  (*a)->OnCandidate([&](const CandidatePtr& c) {
    if (!c) end.Close();
  });
  ASSERT_TRUE((*a)->GatherCandidates());
  ASSERT_TRUE(end.Wait(WithTimeout(Context::Background(), 10s).first));
  auto results = (*a)->CurrentGatherResults()->results();
  // One result per target key, the failed one included.
  ASSERT_EQ(results.size(), 2u);
  std::map<std::string, TargetResult> byKey;
  for (auto& r : results) byKey[r.TargetKey] = r;
  EXPECT_EQ(byKey["k-good"].Kind, TargetResultKind::TargetResultSuccess);
  EXPECT_EQ(byKey["k-good"].URL, "turn:192.0.2.7:3478?transport=udp");
  EXPECT_EQ(byKey["k-bad"].Kind, TargetResultKind::TargetResultResourceLimit);
  // Empty because the manager gives `k-bad` no URL.
  EXPECT_EQ(byKey["k-bad"].URL, "");
  // The failed lease is logged as well as recorded.
  EXPECT_TRUE(logs->logger->Has("Failed to gather shared relay candidate for "));
  auto locals = *(*a)->GetLocalCandidates();
  ASSERT_EQ(locals.size(), 1u);
  EXPECT_EQ(locals[0]->Type(), CandidateType::kRelay);
  // The relay candidate's address and port are those of the lane's local address.
  EXPECT_EQ(locals[0]->Address(), "192.0.2.7");
  EXPECT_EQ(locals[0]->Port(), 50000);
  // Closing the agent closes the candidate and with it the lane.
  ASSERT_TRUE((*a)->Close());
  // Writing on the lane after the agent's close fails, which shows the lane closed along with the
  // candidate.
  EXPECT_TRUE(Is(mgr->lane->WriteTo(std::vector<uint8_t>(4), *AddrPort::Parse("192.0.2.1:1")).error(),
                 ErrConnClosed));
}

// ---------------------------------------------------------------- remote candidates

TEST(AgentRemote, AdmissionLimitAndPolicies) {
  auto logs = std::make_shared<testing::CaptureLoggerFactory>();
  AgentConfig cfg;
  cfg.LoggerFactory = logs;
  cfg.RemoteIPFilter = [](const IPAddr& ip) { return !ip.IsLoopback(); };
  // Turns mDNS off, so `.local` names are dropped instead of resolved.
  cfg.MulticastDNSMode = MulticastDNSMode::kDisabled;
  // A limit of one: while the loop is held, a second pending admission finds no free slot.
  auto a = NewAgentWithConfigAndOptions(cfg, {WithMaxRemoteCandidates(1)});
  ASSERT_TRUE(a);
  auto remote = [](const char* line) { return *UnmarshalCandidate(line); };
  // Hold the loop so that admissions stay pending.
  Signal inOption, release;
  std::thread holder([&] {
    // The option function runs on the agent's loop and blocks it until `release` closes. That
    // keeps admissions pending.
    ASSERT_TRUE((*a)->UpdateOptions({[&](Agent&) -> Status {
      inOption.Close();
      release.Wait();
      return Ok();
    }}));
  });
  // Waits until the loop is actually blocked. Otherwise the first admission could finish and free
  // its slot before the second call.
  inOption.Wait();
  // Accepted while the loop is held. The next call is refused at once with the queue-full error
  // instead of waiting.
  ASSERT_TRUE((*a)->AddRemoteCandidate(remote("1 1 udp 2130706431 192.0.2.50 4000 typ host")));
  Status full = (*a)->AddRemoteCandidate(remote("2 1 udp 2130706431 192.0.2.51 4000 typ host"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(Is(full.error(), ErrRemoteCandidateQueueFull));
  release.Close();
  holder.join();
  // Polled because the admission completes asynchronously once the loop is free.
  ASSERT_TRUE(Eventually([&] { return (*a)->GetRemoteCandidates()->size() == 1; }));

  // A null candidate is accepted without error.
  ASSERT_TRUE((*a)->AddRemoteCandidate(nullptr));
  // The first admission's slot frees when its worker returns, just after the candidate shows.
  ASSERT_TRUE(Eventually([&] {
    return bool((*a)->AddRemoteCandidate(remote("3 1 udp 2130706431 127.0.0.1 4000 typ host")));
  }));
  // The loopback candidate passes admission but is dropped by the IP filter. Only the log shows
  // it.
  ASSERT_TRUE(Eventually(
      [&] { return logs->logger->Has("Ignoring remote candidate filtered by remote IP policy: "); }));
  // An active TCP candidate is ignored. The log line is expected as soon as the call returns,
  // without polling.
  ASSERT_TRUE((*a)->AddRemoteCandidate(
      remote("4 1 tcp 2130706431 192.0.2.52 9 typ host tcptype active")));
  EXPECT_TRUE(logs->logger->Has("Ignoring remote candidate with tcpType active: "));
  // With multicast DNS off, a ".local" name is dropped with a warning.
  ASSERT_TRUE((*a)->AddRemoteCandidate(remote("5 1 udp 2130706431 peer.local 4000 typ host")));
  EXPECT_TRUE(logs->logger->Has("Remote mDNS candidate added, but mDNS is disabled: (peer.local)"));
  // Only the first candidate is held: the filtered, active TCP and `.local` ones are all dropped.
  EXPECT_EQ((*a)->GetRemoteCandidates()->size(), 1u);
}

TEST(AgentRemote, LocalNamesResolvedThroughTheQuerier) {
  struct Querier : MulticastDNSQuerier {
    Result<IPAddr> Query(const Context&, const std::string& name) override {
      if (name == "peer.local") return *IPAddr::Parse("192.0.2.60");
      return Fail(Error::New("no answer"));
    }
    Status Close() override { return Ok(); }
  };
  auto logs = std::make_shared<testing::CaptureLoggerFactory>();
  AgentConfig cfg;
  cfg.LoggerFactory = logs;
  // A querier is set and mDNS is left at its default, so `.local` names are resolved through it.
  cfg.MulticastDNSQuerier = std::make_shared<Querier>();
  auto a = NewAgentWithConfigAndOptions(cfg);
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->AddRemoteCandidate(*UnmarshalCandidate("1 1 udp 2130706431 peer.local 4000 typ host")));
  ASSERT_TRUE(Eventually([&] { return (*a)->GetRemoteCandidates()->size() == 1; }));
  auto c = (*a)->GetRemoteCandidates()->at(0);
  ASSERT_TRUE(c->Resolved());
  // The resolved address joins the querier's IP with the candidate's port 4000.
  EXPECT_EQ(c->Resolved()->String(), "192.0.2.60:4000");
  // A name the querier cannot answer is dropped with a warning.
  ASSERT_TRUE((*a)->AddRemoteCandidate(*UnmarshalCandidate("2 1 udp 2130706431 other.local 4000 typ host")));
  // A name the querier cannot answer shows only in the log; the remote list keeps its one entry.
  ASSERT_TRUE(Eventually([&] { return logs->logger->Has("Failed to discover mDNS candidate other.local: "); }));
  EXPECT_EQ((*a)->GetRemoteCandidates()->size(), 1u);
}

// ---------------------------------------------------------------- own sockets

TEST(AgentGather, OwnHostSocketsInThePortRangeAndTheirMappedAddress) {
  LoopbackStunServer stunServer;
  AgentConfig cfg;
  cfg.NetworkTypes = {NetworkType::kUdp4};
  cfg.CandidateTypes = {CandidateType::kHost, CandidateType::kServerReflexive};
  cfg.Urls = {stunServer.Url()};
  // Needed because the only interface offered is loopback. Without it loopback addresses are
  // skipped and nothing would be gathered.
  cfg.IncludeLoopback = true;
  // Host sockets must bind within 41000 to 41999.
  cfg.PortMin = 41000;
  cfg.PortMax = 41999;
  cfg.Interfaces = [] {
    NetInterface lo{"lo", 1, true, true, false, false, {IPPrefix{IPAddr::V4Loopback(), 8}}};
    return Result<std::vector<NetInterface>>(std::vector<NetInterface>{lo});
  };
  auto a = NewAgentWithConfigAndOptions(cfg);
  ASSERT_TRUE(a) << a.error().Message();
  Signal end;
  (*a)->OnCandidate([&](const CandidatePtr& c) {
    if (!c) end.Close();
  });
  ASSERT_TRUE((*a)->GatherCandidates());
  ASSERT_TRUE(end.Wait(WithTimeout(Context::Background(), 20s).first));
  auto locals = *(*a)->GetLocalCandidates();
  // A host and a server reflexive candidate. On loopback the server sees the socket's own address,
  // so the mapped port is also inside the range.
  ASSERT_EQ(locals.size(), 2u);
  for (auto& c : locals) {
    EXPECT_GE(c->Port(), 41000);
    EXPECT_LE(c->Port(), 41999);
  }
  auto results = (*a)->CurrentGatherResults()->results();
  // One result, for the single STUN URL.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Kind, TargetResultKind::TargetResultSuccess);
}

// ---------------------------------------------------------------- two agents

TEST(AgentConnect, TwoAgentsOverLoopbackHostCandidatesExchangeData) {
  LoopbackMux ma, mb;
  auto a = *NewAgentWithConfigAndOptions(MuxConfig(ma));
  auto b = *NewAgentWithConfigAndOptions(MuxConfig(mb));
  // Candidates go to the other side as they are gathered (plain pointers: no ownership cycle).
  Agent* pa = a.get();
  Agent* pb = b.get();
  a->OnCandidate([pb](const CandidatePtr& c) {
    // The marshal and unmarshal round trip hands the other side a fresh candidate object, as a
    // signaling exchange would, instead of this agent's own.
    if (c) (void)pb->AddRemoteCandidate(*UnmarshalCandidate(c->Marshal()));
  });
  b->OnCandidate([pa](const CandidatePtr& c) {
    if (c) (void)pa->AddRemoteCandidate(*UnmarshalCandidate(c->Marshal()));
  });
  Signal aPair;
  // Closed on the first selected-pair change. Later changes close an already-closed signal.
  a->OnSelectedCandidatePairChange([&](const CandidatePtr&, const CandidatePtr&) { aPair.Close(); });
  auto credA = *a->GetLocalUserCredentials();
  auto credB = *b->GetLocalUserCredentials();
  // Each side starts with the other's credentials: a dials, b accepts. Both start before
  // gathering, so candidates arrive at agents that are already started.
  auto ca = a->StartDial(credB.first, credB.second);
  auto cb = b->StartAccept(credA.first, credA.second);
  ASSERT_TRUE(ca && cb);
  ASSERT_TRUE(a->GatherCandidates());
  ASSERT_TRUE(b->GatherCandidates());
  // One 20 s deadline shared by all the waits below, not 20 s for each.
  auto limit = WithTimeout(Context::Background(), 20s).first;
  ASSERT_TRUE(a->AwaitConnect(limit));
  ASSERT_TRUE(b->AwaitConnect(limit));
  ASSERT_TRUE(aPair.Wait(limit));
  EXPECT_EQ(*a->GetConnectionState(), ConnectionState::kConnected);
  ASSERT_TRUE((*ca)->RemoteAddr());
  // b's only candidate is its mux address, so the selected remote port is b's mux port.
  EXPECT_EQ((*ca)->RemoteAddr()->Port(), mb.mux->LocalAddr().Port());

  // 1200 bytes fits in the 1500-byte read buffer, so the datagram arrives whole.
  std::vector<uint8_t> ping(1200, 0xAB), got(1500);
  ASSERT_TRUE((*ca)->Write(ping));
  (*cb)->SetReadDeadline(SystemClock().Now() + 10s);
  // The 10 s read deadline set above makes a lost packet fail this read instead of hanging.
  auto n = (*cb)->Read(got);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1200u);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 1200), ping);
  // A four-byte reply in the other direction. The read returns exactly its length, and only those
  // bytes are compared.
  std::vector<uint8_t> pong = {0x80, 1, 2, 3};
  ASSERT_TRUE((*cb)->Write(pong));
  (*ca)->SetReadDeadline(SystemClock().Now() + 10s);
  n = (*ca)->Read(got);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + *n), pong);

  // A restart clears the selection: the connection has no remote address until the next one.
  ASSERT_TRUE(a->Restart("", ""));
  // Empty credentials are accepted here, unlike the short ufrag refused earlier. The selection is
  // gone as soon as the restart returns.
  EXPECT_FALSE((*ca)->RemoteAddr());
  // After a restart the state is back to checking, not connected.
  EXPECT_EQ(*a->GetConnectionState(), ConnectionState::kChecking);
  ASSERT_TRUE(a->GracefulClose());
  ASSERT_TRUE(b->GracefulClose());
}

// Two agents on loopback sockets of their own, each gathered candidate handed to the other
// (to a through `forA`, which may change how a sees b's candidates). a dials, b accepts.
struct LoopbackPair {
  // With `nullopt` a keeps its default relay acceptance wait. Without `forA`, b's candidates reach
  // a unchanged.
  explicit LoopbackPair(std::optional<Duration> aRelayAcceptanceMinWait = std::nullopt,
                        std::function<CandidatePtr(const CandidatePtr&)> forA = {}) {
    AgentConfig ca = MuxConfig(ma);
    ca.RelayAcceptanceMinWait = aRelayAcceptanceMinWait;
    a = *NewAgentWithConfigAndOptions(ca);
    b = *NewAgentWithConfigAndOptions(MuxConfig(mb));
    Agent* pa = a.get();  // plain pointers: no ownership cycle through the handlers
    Agent* pb = b.get();
    a->OnCandidate([pb](const CandidatePtr& c) {
      if (c) (void)pb->AddRemoteCandidate(*UnmarshalCandidate(c->Marshal()));  // never fails
    });
    // `forA` is applied only to b's candidates going to a. a's candidates reach b unchanged.
    b->OnCandidate([pa, forA](const CandidatePtr& c) {
      if (!c) return;
      CandidatePtr copy = *UnmarshalCandidate(c->Marshal());
      (void)pa->AddRemoteCandidate(forA ? forA(copy) : copy);  // never fails
    });
  }
  // The destructor body closes both agents first. Then the members go in reverse order (cb, ca, b,
  // a, mb, ma), so the agents are released before their muxes close.
  ~LoopbackPair() {
    (void)a->GracefulClose();  // never fails
    (void)b->GracefulClose();  // never fails
  }
  // Dial and accept come before gathering, so each candidate handed over finds its agent already
  // started.
  void Start() {
    auto credA = *a->GetLocalUserCredentials();
    auto credB = *b->GetLocalUserCredentials();
    ca = *a->StartDial(credB.first, credB.second);
    cb = *b->StartAccept(credA.first, credA.second);
    ASSERT_TRUE(a->GatherCandidates());
    ASSERT_TRUE(b->GatherCandidates());
  }

  // Declared first, so the muxes are destroyed last.
  LoopbackMux ma, mb;
  std::shared_ptr<Agent> a, b;
  std::shared_ptr<Conn> ca, cb;
};

// A relay acceptance wait changed after construction reaches the running checks: a sees b's
// only candidate as relayed, so with the wait it was built with (an hour) it never nominates.
TEST(AgentConnect, RelayAcceptanceWaitUpdatedWhileCheckingIsUsed) {
  // Waiting an hour before accepting a relay pair would keep a from nominating. The rewrap gives
  // b's candidate the same address, port and component but the relay type.
  LoopbackPair p(std::chrono::hours(1), [](const CandidatePtr& c) {
    CandidateRelayConfig rc;
    rc.network = "udp";
    rc.address = c->Address();
    rc.port = c->Port();
    rc.component = c->Component();
    rc.relAddr = "0.0.0.0";
    rc.relPort = 0;
    rc.relayProtocol = "udp";
    return *NewCandidateRelay(std::move(rc));
  });
  p.Start();
  // The zero wait must reach the running checks. With the hour still in force, AwaitConnect would
  // hit the 20 s limit.
  ASSERT_TRUE(p.a->UpdateOptions({WithRelayAcceptanceMinWait(0ms)}));
  auto limit = WithTimeout(Context::Background(), 20s).first;
  ASSERT_TRUE(p.a->AwaitConnect(limit));
  ASSERT_TRUE(p.b->AwaitConnect(limit));
  // The pair a selects is the rewrapped one, so its remote side is a relay.
  EXPECT_EQ(p.a->GetSelectedCandidatePair()->Remote()->Type(), CandidateType::kRelay);
}

// A state handler that hears of Connected finds the selected pair through the agent and the
// connection, without waiting for it.
TEST(AgentConnect, SelectedPairReadableWhenConnectedIsDelivered) {
  struct Seen {
    std::mutex mu;
    bool pair = false, remoteAddr = false, localAddr = false;
    Signal connected;
  };
  // On Connected, the handler builds a Conn from the agent and reads the pair and both addresses
  // under the mutex. Any other state is ignored.
  auto watch = [](Agent* agent, Seen& seen) {
    agent->OnConnectionStateChange([agent, &seen](ConnectionState s) {
      if (s != ConnectionState::kConnected) return;
      // `shared_from_this` works because the agent is owned by a shared pointer held in
      // LoopbackPair.
      Conn conn(agent->shared_from_this());
      {
        std::lock_guard lock(seen.mu);
        seen.pair = agent->GetSelectedCandidatePair() != nullptr;
        seen.remoteAddr = conn.RemoteAddr().has_value();
        seen.localAddr = conn.LocalAddr().has_value();
      }
      seen.connected.Close();
    });
  };
  Seen seenA, seenB;  // outlive the agents, whose handlers use them
  LoopbackPair p;
  watch(p.a.get(), seenA);
  watch(p.b.get(), seenB);
  p.Start();
  auto limit = WithTimeout(Context::Background(), 20s).first;
  // Both sides wait on the same deadline. Their flags are read under each side's own mutex.
  for (Seen* seen : {&seenA, &seenB}) {
    ASSERT_TRUE(seen->connected.Wait(limit));
    std::lock_guard lock(seen->mu);
    EXPECT_TRUE(seen->pair);
    EXPECT_TRUE(seen->remoteAddr);
    EXPECT_TRUE(seen->localAddr);
  }
}

// Closes of a connected pair from many threads at once, through the agent, its connection and
// the graceful close mixed: every call succeeds once its agent is closed (its state refused
// by the loop, its connection closed; after a graceful one, Closed handed to the handler), and
// Closed is handed over once. Repeated, since which call comes first varies.
TEST(AgentConn, ConcurrentClosesOfAConnectedPair) {
  constexpr int kRounds = 5;
  // `i % 3` gives two calls of each kind per agent: Close, Conn close and GracefulClose.
  constexpr int kCallsPerAgent = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> closedA{0}, closedB{0};  // outlive the agents, whose handlers use them
    LoopbackPair p;
    p.a->OnConnectionStateChange([&](ConnectionState s) {
      if (s == ConnectionState::kClosed) ++closedA;
    });
    p.b->OnConnectionStateChange([&](ConnectionState s) {
      if (s == ConnectionState::kClosed) ++closedB;
    });
    p.Start();
    auto limit = WithTimeout(Context::Background(), 20s).first;
    ASSERT_TRUE(p.a->AwaitConnect(limit));
    ASSERT_TRUE(p.b->AwaitConnect(limit));

    Signal go;
    // jthreads join in their destructors, which is what the clear below relies on.
    std::vector<std::jthread> callers;
    struct Side {
      Agent* agent;
      Conn* conn;
      std::atomic<int>* closed;
    };
    // Each lambda takes its own copy of `side` and holds only plain pointers. p owns the agents
    // and outlives the callers.
    for (Side side : {Side{p.a.get(), p.ca.get(), &closedA}, Side{p.b.get(), p.cb.get(), &closedB}}) {
      for (int i = 0; i < kCallsPerAgent; ++i) {
        callers.emplace_back([side, i, &go] {
          // All twelve callers are released together, so their closes overlap as much as possible.
          go.Wait();
          switch (i % 3) {
            case 0:
              EXPECT_TRUE(side.agent->Close());
              break;
            case 1:
              EXPECT_TRUE(side.conn->Close());
              break;
            default:
              EXPECT_TRUE(side.agent->GracefulClose());
              // Once a graceful close returns, Closed has been delivered exactly once, whichever
              // close ran first.
              EXPECT_EQ(side.closed->load(), 1);
              break;
          }
          // Every kind of close leaves the state refused with `ErrClosed`, and reads refused too.
          EXPECT_TRUE(Is(side.agent->GetConnectionState().error(), ErrClosed));
          std::vector<uint8_t> b(10);
          EXPECT_TRUE(Is(side.conn->Read(b).error(), ErrClosed));
        });
      }
    }
    go.Close();
    callers.clear();  // joins them
    // Graceful closes after all the callers still succeed and deliver no second Closed.
    ASSERT_TRUE(p.a->GracefulClose());
    ASSERT_TRUE(p.b->GracefulClose());
    EXPECT_EQ(closedA.load(), 1);
    EXPECT_EQ(closedB.load(), 1);
  }
}

// An agent whose last owner lets go inside one of its handlers is destroyed on that handler's
// delivery task; the task returns into state of its own and hands nothing more to a handler
// (the queued Closed goes nowhere). The sanitizers catch a touch of the freed agent.
TEST(AgentConn, DestroyedFromItsOwnHandler) {
  auto a = NewAgentWithConfigAndOptions({});
  ASSERT_TRUE(a);
  std::shared_ptr<Agent> agent = *a;
  // Empties the Result's pointer, so `agent` becomes the only owner.
  a->reset();
  // Observes the destruction without keeping the agent alive.
  std::weak_ptr<Agent> watcher = agent;
  Signal gate, destroyed;
  std::atomic<int> calls{0};
  agent->OnConnectionStateChange([&](ConnectionState) {
    // Only the first delivery, Checking, does the work. A later call returns before touching
    // `agent`, which is already reset.
    if (++calls > 1) return;
    gate.Wait();
    agent.reset();  // the last owner: the agent goes here
    destroyed.Close();
  });
  // Starting delivers Checking, and the handler blocks on `gate` until the test releases it.
  ASSERT_TRUE(agent->StartAccept("ufrag", "passwordpasswordpassword"));  // its Conn is dropped
  gate.Close();
  ASSERT_TRUE(destroyed.Wait(WithTimeout(Context::Background(), 10s).first));
  // The reset inside the handler dropped the last owner, so the agent is gone.
  EXPECT_TRUE(watcher.expired());
  // Only Checking was delivered. The Closed queued by the destruction reached no handler.
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace wd::ice
