/*
 * Tests of the TURN client and its relayed connection against a fake TURN server on loopback. Each
 * test picks a handler that decides how the server answers. Standard behaves well, and Script,
 * Challenge, Fails and Succeeds script answers request by request. MakeRig joins a server, a local
 * socket and a client, and Sync and Requests read back what the server received. Tests that drive
 * a FakeClock advance time by hand, so retransmission, refresh and permission schedules can be
 * checked to the millisecond. Table-driven cases cover challenge repair, adoption, inbound
 * sorting, permissions, and batched and callback I/O.
 */
#include "turn/client.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/condition.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "turn/fake_server_testing.h"
#include "turn/schedule.h"
#include "turn/udp_conn.h"

namespace wd::turn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeTurnServer;
using ::testing::EndsWith;
using Handler = FakeTurnServer::Handler;

// kRelayed is the relayed address every handler here grants. kPeer is the peer that writes and
// Data indications use.
const AddrPort kRelayed(IPAddr::V4(127, 0, 0, 1), 49999);
const AddrPort kPeer(IPAddr::V4(198, 51, 100, 7), 1000);

// A request counts as authenticated when it carries MESSAGE-INTEGRITY at all; the fake server's
// handlers check nothing more before answering.
bool Authenticated(const stun::Message& m) { return m.Has(stun::AttrType::kMessageIntegrity); }

// Answers as a well-behaved server: a challenge to every unauthenticated request, success to
// authenticated ones (a Refresh gets the lifetime it asked for).
void Standard(FakeTurnServer& s, const stun::Message& m, AddrPort from) {
  // Indications and responses reaching the server get no answer, so a marker sent by Sync never
  // triggers a reply.
  if (m.Type().cls != stun::Class::kRequest) return;
  // Every unauthenticated request gets a 401 with the server's realm and nonce "nonce-1", so each
  // exchange of a fresh client starts with one challenge.
  if (!Authenticated(m)) {
    s.Reply(s.Error(m, 401, "Unauthorized", s.Realm(), "nonce-1"), from);
    return;
  }
  switch (m.Type().method) {
    case stun::Method::kAllocate:
      s.Reply(s.Success(m, 600, kRelayed), from);
      break;
    case stun::Method::kRefresh:
      // A Refresh gets back the LIFETIME it asked for, 600 when absent; a deallocation asking for
      // 0 is answered with 0.
      s.Reply(s.Success(m, static_cast<int>(m.GetUint32(stun::AttrType::kLifetime).value_or(600))),
              from);
      break;
    case stun::Method::kCreatePermission:
      // A lifetime of -1 makes Success leave LIFETIME out; the noLifetime handler below relies on
      // the same convention.
      s.Reply(s.Success(m, -1), from);
      break;
    // Other methods go unanswered, so their transactions run until retransmissions are exhausted.
    default:
      break;
  }
}

// Scripts the answers to requests by their order; requests past the script get Standard's. A
// retransmitted copy gets the answer of its original.
Handler Script(std::vector<Handler> steps) {
  // Maps each transaction ID to the order in which it first arrived. It is held by a shared_ptr,
  // so every copy of the returned handler shares one map.
  auto order = std::make_shared<std::map<stun::TransactionId, std::size_t>>();
  return [steps = std::move(steps), order](FakeTurnServer& s, const stun::Message& m,
                                           AddrPort from) {
    if (m.Type().cls != stun::Class::kRequest) return;
    // emplace keeps an existing entry, so a retransmission finds its original's index. For IDs A,
    // B, A the indexes are 0, 1, 0, and the third datagram gets the same step as the first.
    const std::size_t i = order->emplace(m.Id(), order->size()).first->second;
    if (i < steps.size()) {
      // A null step leaves that request unanswered, which keeps its caller waiting until
      // retransmissions run out or the client closes.
      if (steps[i]) steps[i](s, m, from);
    } else {
      Standard(s, m, from);
    }
  };
}

// Owns one test's server, socket and client; tests hold it by unique_ptr or shared_ptr and may
// reset it early.
struct Rig {
  std::unique_ptr<FakeTurnServer> server;
  std::shared_ptr<UdpSocket> sock;
  std::shared_ptr<Client> client;

  // The client closes first, which joins its receive task, and only then is the socket it reads
  // closed.
  ~Rig() {
    if (client) client->Close();
    if (sock) (void)sock->Close();
  }
};

// The server's address and credentials overwrite whatever the caller put in cfg, so callers set
// only timing, clock and interval fields.
std::unique_ptr<Rig> MakeRig(Handler h, ClientConfig cfg = {}, bool listen = true) {
  auto rig = std::make_unique<Rig>();
  rig->server = FakeTurnServer::Start(std::move(h));
  auto sock = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
  EXPECT_TRUE(sock);
  rig->sock = std::move(*sock);
  cfg.turnServerAddr = rig->server->Addr().String();
  cfg.username = rig->server->Username();
  cfg.password = rig->server->Password();
  cfg.conn = rig->sock;
  // Only an explicitly zero rto becomes 100 ms; a cfg built without naming rto keeps
  // ClientConfig's 200 ms default.
  if (cfg.rto == Duration::zero()) cfg.rto = milliseconds(100);
  auto c = NewClient(cfg);
  EXPECT_TRUE(c) << c.error().Message();
  rig->client = *c;
  if (listen) {
    EXPECT_TRUE(rig->client->Listen());
  }
  return rig;
}

// Waits until the server has handled everything sent to it before this call.
void Sync(FakeTurnServer& s) {
  // The marker is sent from a fresh socket, and the server's received stream is read until the
  // marker shows up; everything queued ahead of it in that stream has been handled by then.
  auto sock = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
  ASSERT_TRUE(sock);
  // A Binding indication, which Standard and Script both ignore, so the marker never draws a
  // reply.
  stun::Message marker({stun::Method::kBinding, stun::Class::kIndication});
  ASSERT_TRUE((*sock)->WriteTo(marker.Bytes(), s.Addr()));
  for (;;) {
    auto r = s.Next();
    ASSERT_TRUE(r) << "marker lost";
    // Messages before the marker are consumed from Next here, but they stay visible through All,
    // which Requests and the detach test read.
    if (r->msg.Id() == marker.Id()) return;
  }
}

// The requests of a method the server received, in order; retransmitted copies count once.
std::vector<stun::Message> Requests(const FakeTurnServer& s, stun::Method method) {
  std::vector<stun::Message> out;
  std::set<stun::TransactionId> seen;
  // set::insert reports false for an ID already seen, so retransmitted copies of one transaction
  // are counted once.
  for (auto& r : s.All())
    if (r.msg.Type().method == method && r.msg.Type().cls == stun::Class::kRequest &&
        seen.insert(r.msg.Id()).second)
      out.push_back(r.msg);
  return out;
}

// ---- Transactions on the fake clock

TEST(ClientTransactionTest, RetransmitsOnScheduleAndFailsAfterTheLastTimeout) {
  // Time only moves when the test calls Advance, so each retransmission fires exactly when its
  // timer comes due.
  FakeClock clock;
  const MonoTime start = clock.Now();
  // Retransmissions run on the thread that advances the fake clock, so the clock's time when
  // each is logged is the time it was sent.
  std::mutex mu;
  std::vector<Duration> resent;
  // Records the fake clock's offset from start each time the client logs a retransmission.
  auto logs = std::make_shared<DiagnosticLoggerFactory>(
      [&](Level, std::string_view, std::string_view line) {
        if (line.starts_with("Retransmitting transaction")) {
          std::lock_guard lock(mu);
          resent.push_back(clock.Now() - start);
        }
      });
  // The client's server address points at this socket, which never answers, so the request can
  // only end by timing out.
  auto silent = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
  ASSERT_TRUE(silent);
  auto sock = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
  ASSERT_TRUE(sock);
  auto client = NewClient({.turnServerAddr = (*silent)->LocalAddr().String(),
                           .rto = milliseconds(200),
                           .conn = std::move(*sock),
                           .clock = &clock,
                           .loggerFactory = logs});
  ASSERT_TRUE(client);

  stun::Message req({stun::Method::kRefresh, stun::Class::kRequest});
  req.AddFingerprint();
  std::optional<Result<TransactionResult>> result;
  Signal done;
  // PerformTransaction blocks, so it runs on its own thread while this thread advances the clock.
  std::jthread caller([&] {
    result = (*client)->PerformTransaction(req, (*silent)->LocalAddr(), false);
    done.Close();
  });
  // Advancing before the first timer is armed would move time past a timer that does not exist
  // yet.
  ASSERT_TRUE(clock.WaitForTimers(1));  // sent, and its timer armed
  // The last timeout is due at 7800 ms, so the caller must still be waiting at 7799 ms.
  clock.Advance(milliseconds(7799));
  EXPECT_FALSE(done.IsClosed());
  // The final millisecond fires the last timeout, which ends the transaction and lets the caller
  // return.
  clock.Advance(milliseconds(1));
  caller.join();
  {
    std::lock_guard lock(mu);
    // The waits double from the 200 ms rto and stop growing at 1600 ms: 200, +400, +800, +1600,
    // +1600, +1600. The final timeout comes 1600 ms after the sixth send, at 7800 ms.
    const std::vector<Duration> want = {milliseconds(200),  milliseconds(600),
                                        milliseconds(1400), milliseconds(3000),
                                        milliseconds(4600), milliseconds(6200)};
    EXPECT_EQ(resent, want);
  }
  ASSERT_FALSE(*result);
  EXPECT_TRUE(Is(result->error(), ErrAllRetransmissionsFailed));
  // The error text names the transaction by its key, which a caller can use to match log lines.
  EXPECT_THAT(result->error().Message(), EndsWith(" " + TransactionKey(req.Id())));
  EXPECT_EQ((*client)->PendingTransactions(), 0u);

  // Every send carried the same bytes.
  std::vector<std::uint8_t> buf(2048);
  (*silent)->SetReadDeadline(SystemClock().Now() + seconds(5));
  // Seven datagrams in all, the original and six retransmissions, each byte-identical to the
  // request.
  for (int i = 0; i < 7; ++i) {
    auto got = (*silent)->ReadFrom(buf);
    ASSERT_TRUE(got) << "send " << i;
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->n),
                           req.Bytes().begin(), req.Bytes().end()));
  }
  (*client)->Close();
}

TEST(ClientTransactionTest, LateAnswerCarriesItsRetriesAndSecondAnswerIsIgnored) {
  FakeClock clock;
  // A null handler answers nothing, yet the server still records each datagram for Next.
  std::shared_ptr<Rig> rig = MakeRig(nullptr, {.rto = milliseconds(200), .clock = &clock});
  stun::Message req({stun::Method::kRefresh, stun::Class::kRequest});
  req.AddFingerprint();
  std::optional<Result<TransactionResult>> result;
  std::jthread caller(
      [&] { result = rig->client->PerformTransaction(req, rig->server->Addr(), false); });
  ASSERT_TRUE(rig->server->Next());
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(milliseconds(1400));  // three time-outs: 0.2, 0.6, 1.4
  // The original and one retransmission per timeout: 200, 600 and 1400 ms give four datagrams in
  // all.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig->server->Next());
  auto answer = rig->server->Success(req, 600, std::nullopt, {});
  // The test answers by hand after the retries, so the result must report how many retransmissions
  // preceded it.
  rig->server->Reply(answer, rig->sock->LocalAddr());
  caller.join();
  ASSERT_TRUE(*result) << result->error().Message();
  EXPECT_EQ((*result)->retries, 3);
  EXPECT_EQ((*result)->from, rig->server->Addr());
  // The same answer again finds no transaction.
  auto again = rig->client->HandleInbound(answer.Bytes(), rig->server->Addr());
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

TEST(ClientTransactionTest, ClosedClientRefusesWaitersButStillSendsTheRest) {
  auto rig = MakeRig(nullptr);
  rig->client->Close();
  stun::Message req({stun::Method::kRefresh, stun::Class::kRequest});
  // A caller that would wait on a closed client is refused at once with ErrClientClosed.
  auto waited = rig->client->PerformTransaction(req, rig->server->Addr(), false);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), ErrClientClosed));
  stun::Message fire({stun::Method::kRefresh, stun::Class::kRequest});
  // With ignoreResult the request is still written, and the server's next datagram has its ID.
  EXPECT_TRUE(rig->client->PerformTransaction(fire, rig->server->Addr(), true));
  auto got = rig->server->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->msg.Id(), fire.Id());
}

// ---- Response acceptance

TEST(ClientTest, DiscardsResponsesThatFailAcceptanceAndTakesTheValidOne) {
  // Answers the authenticated Allocate six times with the same transaction ID. Each of the first
  // five fails one acceptance check: wrong source, bad fingerprint, wrong key, no integrity, wrong
  // method. Their lifetimes 101–105 would show which one had been wrongly taken.
  Handler answer = [](FakeTurnServer& s, const stun::Message& m, AddrPort from) {
    auto wrongKey = s.Key("other.invalid");
    // Sent from another address than the server's, so it fails the source check.
    s.SendFromStranger(s.Success(m, 101, kRelayed).Bytes(), from);
    auto badFingerprint = s.Success(m, 102, kRelayed);
    std::vector<std::uint8_t> bytes(badFingerprint.Bytes().begin(), badFingerprint.Bytes().end());
    // FINGERPRINT is the last attribute, so flipping the final byte breaks only the fingerprint.
    bytes.back() ^= 0x01;
    s.Send(bytes, from);
    // Signed with a key for another realm, so integrity does not verify against the client's key.
    s.Reply(s.Success(m, 103, kRelayed, wrongKey), from);
    stun::Message noIntegrity({m.Type().method, stun::Class::kSuccess}, m.Id());
    noIntegrity.AddXorAddress(stun::AttrType::kXorRelayedAddress, kRelayed);
    noIntegrity.AddUint32(stun::AttrType::kLifetime, 104);
    noIntegrity.AddFingerprint();
    s.Reply(noIntegrity, from);
    // Carries the right ID and a valid integrity but the Refresh method, so it cannot answer an
    // Allocate.
    stun::Message wrongMethod({stun::Method::kRefresh, stun::Class::kSuccess}, m.Id());
    wrongMethod.AddUint32(stun::AttrType::kLifetime, 105);
    wrongMethod.AddIntegrity(s.Key());
    s.Reply(wrongMethod, from);
    // Only this answer passes every check, which is why the test expects a lifetime of 600.
    s.Reply(s.Success(m, 600, kRelayed), from);
  };
  // The unauthenticated first Allocate gets Standard's challenge; the second, authenticated one
  // gets the barrage.
  auto rig = MakeRig(Script({Standard, answer}));
  auto conn = rig->client->Allocate();
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->allocation().Lifetime(), seconds(600));
  EXPECT_EQ((*conn)->LocalAddr(), kRelayed);
}

TEST(ClientTest, ErrorResponseToAuthenticatedRequestNeedsNoIntegrity) {
  // A success to the first, unauthenticated request of a fresh client (no key yet) carries an
  // integrity the client cannot check, and is taken as it is.
  Handler first = [](FakeTurnServer& s, const stun::Message& m, AddrPort from) {
    // The realm and nonce of this success feed the authenticated retry, as a challenge would; its
    // integrity is never checked.
    stun::Message ok({m.Type().method, stun::Class::kSuccess}, m.Id());
    ok.AddText(stun::AttrType::kRealm, s.Realm());
    ok.AddText(stun::AttrType::kNonce, "nonce-1");
    ok.AddIntegrity(s.Key("unknown.invalid"));
    s.Reply(ok, from);
  };
  Handler denied = [](FakeTurnServer& s, const stun::Message& m, AddrPort from) {
    // Carries no integrity, yet it ends Allocate as an ErrorResponse with code 486.
    s.Reply(s.Error(m, 486, "Allocation Quota Reached"), from);
  };
  auto rig = MakeRig(Script({first, denied}));
  auto conn = rig->client->Allocate();
  ASSERT_FALSE(conn);
  const auto* r = As<stun::ErrorResponse>(conn.error());
  ASSERT_NE(r, nullptr) << conn.error().Message();
  EXPECT_EQ(r->code, 486);
}

// ---- Allocate and adopt

Handler Challenge(std::string realm, std::string nonce) {
  // An empty realm stands for the server's own, which makes the 401 a challenge under the realm
  // the client already uses.
  return [realm, nonce](FakeTurnServer& s, const stun::Message& m, AddrPort from) {
    s.Reply(s.Error(m, 401, "Unauthorized", realm.empty() ? s.Realm() : realm, nonce), from);
  };
}
Handler Fails(int code, std::string reason, std::string realm = {}, std::string nonce = {}) {
  return [=](FakeTurnServer& s, const stun::Message& m, AddrPort from) {
    s.Reply(s.Error(m, code, reason, realm, nonce), from);
  };
}
Handler Succeeds(int lifetime, std::string realm = {}) {
  return [=](FakeTurnServer& s, const stun::Message& m, AddrPort from) {
    // Signed with the key the server derives for realm, so it verifies only when the client used
    // that realm's key.
    s.Reply(s.Success(m, lifetime, kRelayed, s.Key(realm)), from);
  };
}

// One Allocate or adoption scenario: the scripted answers, the distinct requests the server must
// see, and the outcome.
struct OperationCase {
  const char* name;
  std::vector<Handler> script;
  std::size_t requests;
  // wantCode names the ErrorResponse code of a failure; a case with neither wantCode nor
  // wantSentinel must succeed.
  int wantCode;                      // 0: success or a sentinel
  std::optional<Error> wantSentinel;
};

TEST(ClientTest, AllocateChallengeRepairsAndFailures) {
  // Eleven bytes with two trailing NULs; the check at the end of the loop requires them gone from
  // the reported reason.
  const std::string nulReason("Forbidden\0\0", 11);
  // Repairs: one challenge; one 438 with a fresh nonce; one 401 naming a new realm. A second
  // repair of either kind, a 401 under the same realm or a first answer of 403 ends Allocate with
  // that code.
  const OperationCase cases[] = {
      {"challenge then success", {Challenge("", "n1"), Succeeds(600)}, 2, 0, {}},
      {"stale nonce repaired", {Challenge("", "n1"), Fails(438, "Stale Nonce", "", "n2"),
                                Succeeds(600)}, 3, 0, {}},
      {"401 naming the same realm is final", {Challenge("", "n1"),
                                              Fails(401, "Unauthorized", "fake.invalid", "n2")},
       2, 401, {}},
      {"new realm repaired once", {Challenge("", "n1"),
                                   Fails(401, "Unauthorized", "second.invalid", "n2"),
                                   Fails(401, "Unauthorized", "third.invalid", "n3")},
       3, 401, {}},
      {"first answer 403", {Fails(403, nulReason)}, 1, 403, {}},
      {"success without nonce", {Succeeds(600)}, 1, 0, stun::ErrAttributeNotFound},
      {"stale twice", {Challenge("", "n1"), Fails(438, "Stale Nonce", "", "n2"),
                       Fails(438, "Stale Nonce", "", "n3")}, 3, 438, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = MakeRig(Script(c.script));
    auto conn = rig->client->Allocate();
    // Allocate has returned, but the server may not have handled its last datagram yet; Sync makes
    // the count exact.
    Sync(*rig->server);
    auto reqs = Requests(*rig->server, stun::Method::kAllocate);
    EXPECT_EQ(reqs.size(), c.requests);
    if (c.wantCode == 0 && !c.wantSentinel) {
      ASSERT_TRUE(conn) << conn.error().Message();
      EXPECT_EQ((*conn)->allocation().Lifetime(), seconds(600));
      // Challenge("") used the server's realm, "fake.invalid", and the client adopted it from the
      // challenge.
      EXPECT_EQ(rig->client->Realm(), "fake.invalid");
      // The last request carries the newest nonce: n2 after a stale-nonce repair (three requests),
      // otherwise n1.
      EXPECT_EQ(reqs.back().GetText(stun::AttrType::kNonce).value_or(""),
                c.requests == 3 ? "n2" : "n1");
      continue;
    }
    ASSERT_FALSE(conn);
    // Any failure leaves the client without a relayed connection, so it reports no health.
    EXPECT_FALSE(rig->client->AllocationHealth());
    if (c.wantSentinel) {
      EXPECT_TRUE(Is(conn.error(), *c.wantSentinel)) << conn.error().Message();
      continue;
    }
    const auto* r = As<stun::ErrorResponse>(conn.error());
    ASSERT_NE(r, nullptr) << conn.error().Message();
    EXPECT_EQ(r->code, c.wantCode);
    // As well as the 403 code, the NUL padding of nulReason must be stripped from the reason.
    EXPECT_EQ(r->reason.find('\0'), std::string::npos);
  }
}

TEST(ClientTest, AllocateUnderNewRealmUsesItsKey) {
  // Challenged, then told of a new realm with nonce n2, then a success signed under that realm.
  auto rig = MakeRig(Script({Challenge("", "n1"), Fails(401, "Unauthorized", "second.invalid", "n2"),
                             Succeeds(600, "second.invalid")}));
  auto conn = rig->client->Allocate();
  ASSERT_TRUE(conn) << conn.error().Message();
  auto reqs = Requests(*rig->server, stun::Method::kAllocate);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].GetText(stun::AttrType::kRealm).value_or(""), "second.invalid");
  // The third request is signed with the key derived for second.invalid, not the first realm's.
  EXPECT_TRUE(reqs[2].VerifyIntegrity(rig->server->Key("second.invalid")));
  EXPECT_EQ(rig->client->Realm(), "second.invalid");
}

TEST(ClientTest, AdoptionOutcomes) {
  // Adoption sends Refresh requests. A success to the unauthenticated first one fails with
  // ErrAdoptionNeedsAuth. A 437 after authentication means no such allocation. A 437 that carries
  // realm and nonce serves as the challenge, and the success after it adopts with its lifetime.
  const OperationCase cases[] = {
      {"unauthenticated refresh succeeds", {Succeeds(600)}, 1, 0, ErrAdoptionNeedsAuth},
      {"mismatch", {Challenge("", "n1"), Fails(437, "Allocation Mismatch")}, 2, 0,
       ErrAllocationMismatch},
      {"mismatch after repair", {Challenge("", "n1"), Fails(438, "Stale Nonce", "", "n2"),
                                 Fails(437, "Allocation Mismatch")}, 3, 0, ErrAllocationMismatch},
      {"first 437 without nonce", {Fails(437, "Allocation Mismatch")}, 1, 0,
       stun::ErrAttributeNotFound},
      {"adopted", {Fails(437, "Allocation Mismatch", "fake.invalid", "n1"), Succeeds(321)}, 2, 0,
       {}},
  };
  // The relayed address passed to AdoptAllocation; the adopted connection must report it as its
  // local address.
  const AddrPort relayed(IPAddr::V4(127, 0, 0, 1), 40404);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = MakeRig(Script(c.script));
    auto conn = rig->client->AdoptAllocation(relayed);
    Sync(*rig->server);
    // Adoption uses Refresh requests only, so only those are counted.
    EXPECT_EQ(Requests(*rig->server, stun::Method::kRefresh).size(), c.requests);
    if (c.wantSentinel) {
      ASSERT_FALSE(conn);
      EXPECT_TRUE(Is(conn.error(), *c.wantSentinel)) << conn.error().Message();
      EXPECT_FALSE(rig->client->AllocationHealth());
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ((*conn)->LocalAddr(), relayed);
    EXPECT_EQ((*conn)->allocation().Lifetime(), seconds(321));
  }
  auto rig = MakeRig(Standard);
  // Adoption needs an address to take over; without one it fails before anything is sent.
  auto none = rig->client->AdoptAllocation(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNilRelayedAddr));
}

TEST(ClientTest, OneAllocationAtATimeAndCloseEndsAWaitingAllocate) {
  Signal answered;
  auto rig = MakeRig(Script({Challenge("", "n1"), nullptr}));  // the second is never answered
  std::optional<Result<std::shared_ptr<UDPConn>>> first;
  std::jthread t([&] { first = rig->client->Allocate(); });
  // Once the authenticated request is out, the first Allocate holds the try-lock.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(rig->server->Next());
  // The first Allocate is blocked on its unanswered authenticated request and still holds the
  // try-lock.
  auto second = rig->client->Allocate();
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrOneAllocateOnly));
  // The refusal wraps both sentinels, so callers can test for either.
  EXPECT_TRUE(Is(second.error(), ErrDoubleLock));
  // Closing ends the first Allocate's wait instead of letting it run through its retransmissions.
  rig->client->Close();
  t.join();
  ASSERT_FALSE(*first);
  // The waiting transaction fails with ErrTransactionClosed, and no allocation is recorded.
  EXPECT_TRUE(Is(first->error(), ErrTransactionClosed)) << first->error().Message();
  EXPECT_FALSE(rig->client->AllocationHealth());
}

TEST(ClientTest, SecondAllocateAfterSuccessIsRefused) {
  auto rig = MakeRig(Standard);
  ASSERT_TRUE(rig->client->Allocate());
  // Unlike the concurrent case, this refusal comes from the allocation that already exists.
  auto again = rig->client->Allocate();
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrAlreadyAllocated));
}

// ---- Refresh, probe and health

TEST(ClientTest, ProbeOutcomesAndHealth) {
  Handler stale = [](FakeTurnServer& s, const stun::Message& m, AddrPort from) {
    // The counter is static, so every answer carries a different nonce ("stale-1", "stale-2", …)
    // for the next attempt to pick up.
    static int n = 0;
    s.Reply(s.Error(m, 438, "Stale Nonce", "", "stale-" + std::to_string(++n)), from);
  };
  Handler mismatch = Fails(437, "Allocation Mismatch");
  Handler noLifetime = [](FakeTurnServer& s, const stun::Message& m, AddrPort from) {
    // A success with no LIFETIME, by the -1 convention of Standard.
    s.Reply(s.Success(m, -1), from);
  };
  {
    SCOPED_TRACE("three stale nonces");
    // The first two requests are the Allocate exchange; each of the three refresh attempts gets a
    // stale nonce.
    auto rig = MakeRig(Script({Standard, Standard, stale, stale, stale}));
    ASSERT_TRUE(rig->client->Allocate());
    auto st = rig->client->ProbeAllocation();
    ASSERT_FALSE(st);
    // Three stale answers in a row stop the probe with ErrTryAgain rather than a 438
    // ErrorResponse.
    EXPECT_TRUE(Is(st.error(), ErrTryAgain));
    auto refreshes = Requests(*rig->server, stun::Method::kRefresh);
    // One first attempt and two repairs.
    ASSERT_EQ(refreshes.size(), 3u);
    EXPECT_EQ(refreshes[0].GetText(stun::AttrType::kNonce).value_or(""), "nonce-1");
    // Each attempt carries the nonce of the answer before it.
    EXPECT_EQ(refreshes[1].GetText(stun::AttrType::kNonce).value_or("").substr(0, 6), "stale-");
    EXPECT_NE(refreshes[1].GetText(stun::AttrType::kNonce).value(),
              refreshes[2].GetText(stun::AttrType::kNonce).value());
    auto h = rig->client->AllocationHealth();
    ASSERT_TRUE(h);
    // A transient failure marks refreshing as failing without declaring the allocation lost.
    EXPECT_TRUE(h->refreshFailing);
    EXPECT_FALSE(h->confirmedLost);
    ASSERT_TRUE(h->lastRefreshErr);
    EXPECT_TRUE(Is(*h->lastRefreshErr, ErrTryAgain));
  }
  {
    SCOPED_TRACE("437 marks the allocation lost for good");
    // The first probe meets 437; the second, past the script, gets Standard's success.
    auto rig = MakeRig(Script({Standard, Standard, mismatch}));
    ASSERT_TRUE(rig->client->Allocate());
    EXPECT_FALSE(rig->client->ProbeAllocation());
    EXPECT_TRUE(rig->client->ProbeAllocation());  // a later success changes nothing
    auto h = rig->client->AllocationHealth();
    ASSERT_TRUE(h);
    // confirmedLost and the 437 error stay after the later success.
    EXPECT_TRUE(h->confirmedLost);
    EXPECT_TRUE(h->refreshFailing);
    ASSERT_TRUE(h->lastRefreshErr);
    const auto* r = As<stun::ErrorResponse>(*h->lastRefreshErr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->code, 437);
  }
  {
    SCOPED_TRACE("success without lifetime");
    auto rig = MakeRig(Script({Standard, Standard, noLifetime}));
    auto conn = rig->client->Allocate();
    ASSERT_TRUE(conn);
    auto st = rig->client->ProbeAllocation();
    ASSERT_FALSE(st);
    // The refresh failure is reported without losing the sentinel, and the message begins with its
    // text.
    EXPECT_TRUE(Is(st.error(), ErrFailedToGetLifetime));
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith(ErrFailedToGetLifetime.Message()));
    // A refresh without a lifetime leaves the allocation's recorded lifetime unchanged.
    EXPECT_EQ((*conn)->allocation().Lifetime(), seconds(600));
  }
}

TEST(ClientTest, StableCopyKeepsTextSentinelsAndErrorResponse) {
  // inner carries ErrAllRetransmissionsFailed; outer wraps it under ErrFailedToRefreshAllocation
  // with its own text.
  Error inner = Error::Wrap(fmt::format("{} abc", ErrAllRetransmissionsFailed.Message()),
                            ErrAllRetransmissionsFailed);
  Error outer = Error::Wrap("failed to refresh allocation: " + inner.Message(),
                            ErrFailedToRefreshAllocation, inner);
  // The copy keeps the message text and both sentinels, yet finds no ErrorResponse where none was
  // wrapped.
  Error copy = StableCopy(outer);
  EXPECT_EQ(copy.Message(), outer.Message());
  EXPECT_TRUE(Is(copy, ErrFailedToRefreshAllocation));
  EXPECT_TRUE(Is(copy, ErrAllRetransmissionsFailed));
  EXPECT_EQ(As<stun::ErrorResponse>(copy), nullptr);

  stun::Message res({stun::Method::kRefresh, stun::Class::kError});
  res.AddErrorCode(437, "Allocation Mismatch");
  // A 437 ErrorResponse built from a real error message must survive StableCopy and still be found
  // by As.
  Error turnErr = Error::Wrap("wrapped: x", stun::ResponseError(res));
  Error copy2 = StableCopy(turnErr);
  const auto* r = As<stun::ErrorResponse>(copy2);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->code, 437);
}

// The refresh period follows the lifetime the server granted, and a zero setting gets the
// default: the first refresh comes at the shorter of the two.
TEST(ClientTest, RefreshPeriodFollowsTheGrantedLifetime) {
  struct Case {
    Duration configured;
    int granted;
    Duration firstRefresh;
  };
  // 60 s configured against a grant of 10 s: half the lifetime, 5 s, wins. Zero configured against
  // 600 s: the 15 s default is below 300 s, so it wins.
  const Case cases[] = {
      {seconds(60), 10, seconds(5)},
      {Duration::zero(), 600, kDefaultAllocationRefreshInterval},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    // The authenticated Allocate gets the case's granted lifetime.
    Handler grant = [&](FakeTurnServer& s, const stun::Message& m, AddrPort from) {
      s.Reply(s.Success(m, c.granted, kRelayed), from);
    };
    // Script's first step, Standard, answers the unauthenticated Allocate with the challenge.
    auto rig = MakeRig(Script({Standard, grant}),
                       {.clock = &clock, .allocationRefreshInterval = c.configured});
    auto conn = rig->client->Allocate();
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_TRUE(clock.WaitForTimers(2));  // the allocation's two periodic timers
    // Time moves to 1 ms short of the due time, then the last millisecond brings it exactly due.
    clock.Advance(c.firstRefresh - milliseconds(1));
    clock.Advance(milliseconds(1));
    std::optional<testing::Received> got;
    // Skips whatever else the server received until the first Refresh.
    while ((got = rig->server->Next()) && got->msg.Type().method != stun::Method::kRefresh) {
    }
    ASSERT_TRUE(got) << "no refresh";
    EXPECT_EQ(got->msg.GetUint32(stun::AttrType::kLifetime).value_or(0),
              static_cast<std::uint32_t>(c.granted));
    // Teardown runs while the fake clock still lives: client closed, connection detached locally
    // and released, then the rig destroyed.
    rig->client->Close();
    (*conn)->DetachLocal();
    conn->reset();
    rig.reset();
  }
}

// ---- Inbound sorting

TEST(ClientTest, InboundSorting) {
  // Each case is fed straight to HandleInbound, so the receive task plays no part in what gets
  // sorted.
  auto rig = MakeRig(Standard);
  auto conn = rig->client->Allocate();
  ASSERT_TRUE(conn);
  const AddrPort server = rig->server->Addr();
  // Same IP as the server but the next port, so only the port differs.
  const AddrPort stranger(IPAddr::V4Loopback(), static_cast<std::uint16_t>(server.Port() + 1));

  auto data = [](bool withData) {
    stun::Message m({stun::Method::kData, stun::Class::kIndication});
    m.AddXorAddress(stun::AttrType::kXorPeerAddress, kPeer);
    if (withData) m.Add(stun::AttrType::kData, std::vector<std::uint8_t>{1, 2, 3});
    m.AddFingerprint();
    return std::vector<std::uint8_t>(m.Bytes().begin(), m.Bytes().end());
  };
  // A 20-byte STUN header announcing 76 bytes of attributes, so 96 in all, inside a 100-byte
  // datagram. The length mismatch is reported instead of being parsed.
  std::vector<std::uint8_t> inexact(100, 0);
  inexact[1] = 0x01;
  inexact[3] = 76;
  inexact[4] = 0x21, inexact[5] = 0x12, inexact[6] = 0xA4, inexact[7] = 0x42;
  stun::Message request({stun::Method::kBinding, stun::Class::kRequest});
  stun::Message unknownAnswer({stun::Method::kBinding, stun::Class::kSuccess});
  // Channel number 0x4000 (16384) with length 2 and two payload bytes. No channel is ever bound,
  // so it fails with that number.
  const std::vector<std::uint8_t> channel = {0x40, 0x00, 0x00, 0x02, 9, 9};
  // A first byte of 0x80 is neither STUN nor a channel number, so the datagram is ignored (false).
  const std::vector<std::uint8_t> notChannel = {0x80, 0x00, 0x00, 0x00};

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    AddrPort from;
    bool handled;
    std::optional<Error> err;
    std::string textEnd;
  };
  // Only two cases end quietly: an answer to no transaction (handled) and datagrams that are
  // neither STUN nor ChannelData (not handled).
  const Case cases[] = {
      {"inexact length", inexact, server, true, ErrInexactStunMessage, "100 bytes for length 76"},
      {"request", {request.Bytes().begin(), request.Bytes().end()}, server, true,
       ErrUnexpectedStunRequest, ""},
      {"answer without transaction", {unknownAnswer.Bytes().begin(), unknownAnswer.Bytes().end()},
       server, true, {}, ""},
      {"three bytes", {0x40, 0, 0}, server, false, {}, ""},
      {"not a channel number", notChannel, server, false, {}, ""},
      {"channel data", channel, server, true, ErrChannelBindNotFound, ": 16384"},
      {"channel data from a stranger", channel, stranger, true, ErrInboundWrongSource, ""},
      {"data indication without data", data(false), server, true, stun::ErrAttributeNotFound, ""},
      {"data indication from a stranger", data(true), stranger, true, ErrInboundWrongSource, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is checked for its sentinel and the end of its message, or for the handled flag
    // when no error is expected.
    auto r = rig->client->HandleInbound(c.bytes, c.from);
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), *c.err)) << r.error().Message();
      EXPECT_THAT(r.error().Message(), EndsWith(c.textEnd));
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.handled);
    }
  }
  // Nothing of the above reached the reader; a Data indication from the server does.
  ASSERT_TRUE(rig->client->HandleInbound(data(true), server));
  std::vector<std::uint8_t> buf(100);
  // The only datagram queued: three DATA bytes from kPeer.
  auto got = (*conn)->ReadFrom(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->n, 3u);
  EXPECT_EQ(got->from, kPeer);
  // Nothing was dropped for a full queue; the failing cases above never reached it.
  EXPECT_EQ((*conn)->Dropped(), 0u);
}

TEST(ClientTest, RelayedDataFromAStrangerNeverReachesTheReader) {
  auto rig = MakeRig(Standard);
  auto conn = rig->client->Allocate();
  ASSERT_TRUE(conn);
  // Each indication carries one marker byte so the reader can tell which one got through.
  auto indication = [](std::uint8_t marker) {
    stun::Message m({stun::Method::kData, stun::Class::kIndication});
    m.AddXorAddress(stun::AttrType::kXorPeerAddress, kPeer);
    m.Add(stun::AttrType::kData, std::vector<std::uint8_t>{marker});
    m.AddFingerprint();
    return m;
  };
  // Sent first, from an address other than the server's, so a correct client drops it before the
  // reader sees it.
  rig->server->SendFromStranger(indication(1).Bytes(), rig->sock->LocalAddr());
  rig->server->Send(indication(2).Bytes(), rig->sock->LocalAddr());
  std::vector<std::uint8_t> buf(16);
  auto got = (*conn)->ReadFrom(buf);
  ASSERT_TRUE(got);
  // Had the stranger's datagram been delivered, it would have been read first with marker 1.
  ASSERT_EQ(got->n, 1u);
  EXPECT_EQ(buf[0], 2);
}

// ---- Detach and close

TEST(ClientTest, DetachLeavesTheAllocationAndSendsNothing) {
  auto rig = MakeRig(Standard);
  auto conn = rig->client->Allocate();
  ASSERT_TRUE(conn);
  // The baseline is taken only after the Allocate exchange has been fully handled.
  Sync(*rig->server);
  const std::size_t before = rig->server->All().size();
  // Detaching returns what a later run needs to adopt: the relayed address, the server, and the
  // granted lifetime.
  auto d = rig->client->DetachAllocation();
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->relayedAddr, kRelayed);
  EXPECT_EQ(d->serverAddr, rig->server->Addr());
  EXPECT_EQ(d->lifetime, seconds(600));
  // Both closes of a detached connection succeed and send nothing, unlike a live one whose second
  // Close fails.
  EXPECT_TRUE((*conn)->Close());
  EXPECT_TRUE((*conn)->Close());
  // Detaching closed the client, so every later operation fails with ErrClientClosed.
  auto again = rig->client->DetachAllocation();
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrClientClosed));
  EXPECT_FALSE(rig->client->AllocationHealth());
  auto probe = rig->client->ProbeAllocation();
  EXPECT_TRUE(!probe && Is(probe.error(), ErrClientClosed));
  Sync(*rig->server);
  // Only Sync's marker arrived after the baseline: no deallocation or refresh was sent.
  EXPECT_EQ(rig->server->All().size(), before + 1);  // the marker only
}

TEST(ClientTest, DetachOrProbeWithoutAllocation) {
  auto rig = MakeRig(Standard);
  // Failing to detach leaves the client open, as the later Allocate shows.
  auto d = rig->client->DetachAllocation();
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrNoDetachableAllocation));
  auto p = rig->client->ProbeAllocation();
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), ErrNoProbeableAllocation));
  EXPECT_TRUE(rig->client->Allocate());  // still usable
}

int DeallocationsSeen(const FakeTurnServer& s) {
  int n = 0;
  // Counts Refresh requests asking for lifetime 0. value_or(1) keeps a Refresh without LIFETIME
  // from counting.
  for (const auto& m : Requests(s, stun::Method::kRefresh))
    if (m.GetUint32(stun::AttrType::kLifetime).value_or(1) == 0) ++n;
  return n;
}

TEST(ClientTest, ClosingTheRelayedConnection) {
  {
    SCOPED_TRACE("open connection");
    auto rig = MakeRig(Standard);
    auto conn = rig->client->Allocate();
    ASSERT_TRUE(conn);
    // Closing a live connection deallocates and tells the client to forget it.
    EXPECT_TRUE((*conn)->Close());
    auto second = (*conn)->Close();
    EXPECT_TRUE(!second && Is(second.error(), ErrAlreadyClosed));
    EXPECT_FALSE(rig->client->AllocationHealth());  // the client forgot it
    // Writes after close fail as an OpError naming the "write" operation that wraps ErrConnClosed.
    auto w = (*conn)->WriteTo(std::vector<std::uint8_t>{1}, kPeer);
    ASSERT_FALSE(w);
    EXPECT_TRUE(Is(w.error(), ErrConnClosed));
    ASSERT_NE(As<OpError>(w.error()), nullptr);
    EXPECT_EQ(As<OpError>(w.error())->op, "write");
    Sync(*rig->server);
    EXPECT_EQ(DeallocationsSeen(*rig->server), 1);
  }
  {
    SCOPED_TRACE("closed client quiesces");
    auto rig = MakeRig(Standard);
    auto conn = rig->client->Allocate();
    ASSERT_TRUE(conn);
    std::optional<Result<UdpPacket>> read;
    // The reader blocks in ReadFrom until the client closes.
    std::jthread reader([&] {
      std::vector<std::uint8_t> buf(64);
      read = (*conn)->ReadFrom(buf);
    });
    // Quiescing wakes the blocked reader with an OpError naming "read".
    rig->client->Close();
    reader.join();
    ASSERT_FALSE(*read);
    ASSERT_NE(As<OpError>(read->error()), nullptr);
    EXPECT_EQ(As<OpError>(read->error())->op, "read");
    Sync(*rig->server);
    EXPECT_EQ(DeallocationsSeen(*rig->server), 0);  // closing the client sends nothing
    // The closed client still sends this one request, as PerformTransaction does when it ignores
    // the result.
    EXPECT_TRUE((*conn)->Close());  // the deallocation, sent by a closed client
    auto second = (*conn)->Close();
    EXPECT_TRUE(!second && Is(second.error(), ErrAlreadyClosed));
    Sync(*rig->server);
    EXPECT_EQ(DeallocationsSeen(*rig->server), 1);
  }
}

// ---- Writes and permissions

TEST(UDPConnTest, PermissionOnFirstWritePerPeerIP) {
  Handler forbidFor8 = nullptr;
  std::atomic<int> createCount{0};
  Handler h = [&](FakeTurnServer& s, const stun::Message& m, AddrPort from) {
    if (m.Type().method == stun::Method::kCreatePermission && Authenticated(m)) {
      auto peer = m.GetXorAddress(stun::AttrType::kXorPeerAddress);
      if (peer && peer->Addr() == IPAddr::V4(198, 51, 100, 8) && createCount++ == 0) {
        s.Reply(s.Error(m, 403, "Forbidden"), from);
        return;
      }
    }
    Standard(s, m, from);
  };
  auto rig = MakeRig(h);
  auto conn = rig->client->Allocate();
  ASSERT_TRUE(conn);
  const std::vector<std::uint8_t> payload = {7, 7, 7};
  // The first write to a peer IP first creates a permission, then sends.
  EXPECT_EQ((*conn)->WriteTo(payload, kPeer).value_or(0), 3u);
  // Same IP on another port: permissions go by IP, so no second CreatePermission is sent.
  EXPECT_EQ((*conn)->WriteTo(payload, AddrPort(kPeer.Addr(), 2000)).value_or(0), 3u);
  Sync(*rig->server);
  EXPECT_EQ(Requests(*rig->server, stun::Method::kCreatePermission).size(), 1u);
  std::vector<stun::Message> sends;
  for (auto& r : rig->server->All())
    if (r.msg.Type().method == stun::Method::kSend) sends.push_back(r.msg);
  // One Send indication per write.
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[1].GetXorAddress(stun::AttrType::kXorPeerAddress).value(),
            AddrPort(kPeer.Addr(), 2000));
  EXPECT_EQ(sends[1].Get(stun::AttrType::kData).value().size(), 3u);
  // Send indications go out without MESSAGE-INTEGRITY.
  EXPECT_FALSE(sends[1].Has(stun::AttrType::kMessageIntegrity));
  EXPECT_EQ(rig->client->AllocationHealth()->permissionCount, 1);

  // A refused permission sends no data and leaves no entry; the next write asks again.
  const AddrPort other(IPAddr::V4(198, 51, 100, 8), 5);
  // The refused permission fails the write with the server's 403 and sends no data.
  auto refused = (*conn)->WriteTo(payload, other);
  ASSERT_FALSE(refused);
  ASSERT_NE(As<stun::ErrorResponse>(refused.error()), nullptr);
  EXPECT_EQ(As<stun::ErrorResponse>(refused.error())->code, 403);
  EXPECT_EQ(rig->client->AllocationHealth()->permissionCount, 1);
  // The next write asks again; the handler now lets it through.
  EXPECT_EQ((*conn)->WriteTo(payload, other).value_or(0), 3u);
  Sync(*rig->server);
  // One for kPeer's IP, the refused one, and the retry.
  EXPECT_EQ(Requests(*rig->server, stun::Method::kCreatePermission).size(), 3u);
  EXPECT_EQ(rig->client->AllocationHealth()->permissionCount, 2);
}

// Permission cycles renew every permitted peer in one request, and drop a peer not written to
// for longer than the idle time-out (nothing is sent for it; it lapses at the server).
TEST(UDPConnTest, PermissionCyclesRenewPeersAndDropIdleOnes) {
  FakeClock clock;
  Handler longLived = [](FakeTurnServer& s, const stun::Message& m, AddrPort from) {
    if (m.Type().method == stun::Method::kAllocate && Authenticated(m)) {
      // With 3600 s granted, the allocation refresh comes no sooner than half, 1800 s, past the
      // 360 s this test reaches. Only permission cycles get the server's attention.
      s.Reply(s.Success(m, 3600, kRelayed), from);
      return;
    }
    Standard(s, m, from);
  };
  auto rig = MakeRig(longLived, {.clock = &clock,
                                 .permissionRefreshInterval = seconds(120),
                                 .allocationRefreshInterval = seconds(3000),
                                 .permissionIdleTimeout = seconds(300)});
  auto conn = rig->client->Allocate();
  ASSERT_TRUE(conn) << conn.error().Message();
  // The allocation refresh timer and the permission cycle timer.
  ASSERT_TRUE(clock.WaitForTimers(2));
  const AddrPort early(IPAddr::V4(198, 51, 100, 1), 1);
  const AddrPort late(IPAddr::V4(198, 51, 100, 2), 2);
  const std::vector<std::uint8_t> payload = {1};
  // The write to early creates its permission at 0 s; late's comes at 61 s, giving the two
  // different idle ages the later cycles test.
  ASSERT_TRUE((*conn)->WriteTo(payload, early));  // at 0 s
  clock.Advance(seconds(61));
  ASSERT_TRUE((*conn)->WriteTo(payload, late));   // at 61 s

  // The peers each cycle asks for, at 120, 240 and 360 s (idle cut-offs -180, -60 and 60 s).
  auto cycle = [&](Duration step) {
    // Each call moves the clock and collects the peers in the next CreatePermission the server
    // receives.
    clock.Advance(step);
    std::set<IPAddr> peers;
    for (;;) {
      auto r = rig->server->Next();
      if (!r) {
        ADD_FAILURE() << "no permission cycle";
        return peers;
      }
      if (r->msg.Type().method != stun::Method::kCreatePermission) continue;
      // Every peer address of the request, not only the first.
      const auto bytes = r->msg.Bytes();
      // Walks the attributes by hand, so a request that names several peers yields them all.
      std::size_t off = stun::kHeaderSize;
      while (off + 4 <= bytes.size()) {
        // Each attribute starts with a 16-bit type and a 16-bit value length, big-endian.
        const std::uint16_t type = static_cast<std::uint16_t>((bytes[off] << 8) | bytes[off + 1]);
        const std::size_t len = static_cast<std::size_t>((bytes[off + 2] << 8) | bytes[off + 3]);
        if (type == static_cast<std::uint16_t>(stun::AttrType::kXorPeerAddress) && len == 8) {
          std::array<std::uint8_t, 4> ip;
          // An IPv4 XOR-PEER-ADDRESS value is 8 bytes; its address is the last 4, XORed with the
          // magic cookie in header bytes 4 to 7.
          for (int i = 0; i < 4; ++i) ip[i] = bytes[off + 8 + i] ^ bytes[4 + i];
          peers.insert(IPAddr::V4(ip));
        }
        // Values are padded to a multiple of 4; a value of length 8 advances 12 bytes, and one of
        // length 5 would advance 4 + 8 = 12.
        off += 4 + ((len + 3) & ~std::size_t{3});
      }
      // The cycle is over (its request answered, so its retransmission timer is gone) and its
      // timer armed again.
      const auto limit = SystemClock().Now() + seconds(5);
      // Polled in real time, because the answer is handled on the receive task, not on the clock's
      // thread.
      while (rig->client->PendingTransactions() != 0 || clock.PendingTimers() != 2) {
        if (SystemClock().Now() > limit) {
          ADD_FAILURE() << "the cycle did not end";
          break;
        }
        std::this_thread::sleep_for(milliseconds(1));
      }
      return peers;
    }
  };
  // Skip the first writes' own CreatePermission requests.
  for (int i = 0; i < 2; ++i) {
    // One CreatePermission for each of the two writes, both before the first cycle.
    auto r = rig->server->Next();
    while (r && r->msg.Type().method != stun::Method::kCreatePermission) r = rig->server->Next();
  }
  // Both permission requests have been answered before any cycle starts.
  ASSERT_EQ(rig->client->PendingTransactions(), 0u);
  const std::set<IPAddr> both = {early.Addr(), late.Addr()};
  // 59 s after the write at 61 s brings the clock to 120 s, the first cycle.
  EXPECT_EQ(cycle(seconds(59)), both);
  EXPECT_EQ(cycle(seconds(120)), both);
  // At 360 s the cut-off is 60 s: early, last written at 0 s, is dropped; late, at 61 s, is
  // renewed.
  EXPECT_EQ(cycle(seconds(120)), std::set<IPAddr>{late.Addr()});
  EXPECT_EQ(rig->client->AllocationHealth()->permissionCount, 1);
  EXPECT_FALSE(rig->client->AllocationHealth()->permissionRefreshFailing);
  rig->client->Close();
  (*conn)->DetachLocal();
}

// A batch goes out as one Send indication per payload, in order, after one permission.
TEST(UDPConnTest, BatchWriteSendsEachPayloadInItsOwnIndication) {
  // A single permission must cover the whole batch, however many payloads it holds.
  auto rig = MakeRig(Standard);
  auto conn = rig->client->Allocate();
  ASSERT_TRUE(conn);
  // Runs of one size (sent segmented where the kernel can) and sizes that break them.
  const std::vector<std::vector<std::uint8_t>> payloads = {
      std::vector<std::uint8_t>(1200, 1), std::vector<std::uint8_t>(1200, 2),
      std::vector<std::uint8_t>(1200, 3), std::vector<std::uint8_t>(7, 4),
      std::vector<std::uint8_t>(1200, 5)};
  // Spans over the payloads; the vectors stay alive for the whole test.
  std::vector<std::span<const std::uint8_t>> spans(payloads.begin(), payloads.end());
  std::size_t written = 0;
  ASSERT_TRUE((*conn)->WriteBatchTo(spans, kPeer, written));
  EXPECT_EQ(written, payloads.size());
  Sync(*rig->server);
  // One CreatePermission covers the whole batch.
  EXPECT_EQ(Requests(*rig->server, stun::Method::kCreatePermission).size(), 1u);
  std::vector<stun::Message> sends;
  for (auto& r : rig->server->All())
    if (r.msg.Type().method == stun::Method::kSend) sends.push_back(r.msg);
  ASSERT_EQ(sends.size(), payloads.size());
  // Each Send indication has its own transaction ID, even when several go out in one batch.
  std::set<stun::TransactionId> ids;  // each indication a fresh transaction ID
  for (const auto& s : sends) ids.insert(s.Id());
  EXPECT_EQ(ids.size(), sends.size());
  for (std::size_t i = 0; i < sends.size(); ++i) {
    EXPECT_EQ(sends[i].GetXorAddress(stun::AttrType::kXorPeerAddress).value(), kPeer);
    auto data = sends[i].Get(stun::AttrType::kData);
    ASSERT_TRUE(data);
    EXPECT_TRUE(std::ranges::equal(*data, payloads[i])) << "indication " << i;
  }

  // Nothing goes out on a closed connection.
  (*conn)->DetachLocal();
  // A closed connection refuses the batch and reports none written.
  auto closed = (*conn)->WriteBatchTo(spans, kPeer, written);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrConnClosed));
  EXPECT_EQ(written, 0u);
}

// A batched read takes what waits, in order, one datagram per buffer; a datagram longer than
// its buffer is consumed and counted, also when it is the first.
TEST(UDPConnTest, BatchReadTakesWhatWaitsAndCountsOversize) {
  auto rig = MakeRig(Standard);
  auto conn = rig->client->Allocate();
  ASSERT_TRUE(conn);
  // Three 100-byte buffers in one allocation; each datagram read must land at the start of its
  // own.
  std::vector<std::uint8_t> storage(3 * 100);
  const std::vector<std::span<std::uint8_t>> bufs = {std::span(storage).subspan(0, 100),
                                                     std::span(storage).subspan(100, 100),
                                                     std::span(storage).subspan(200, 100)};
  struct Case {
    std::vector<std::size_t> queued;    // sizes, each filled with its own index
    std::vector<std::size_t> expected;  // sizes read, in order
    std::size_t oversize;
  };
  // Each datagram is filled with its size as its byte value. In {10, 101, 20, 30, 40}, 101 is over
  // the buffer size and only counted. 10, 20 and 30 fill the three buffers, and 40 is left for the
  // next read.
  const Case cases[] = {
      {{10, 20}, {10, 20}, 0},
      {{10, 101, 20, 30, 40}, {10, 20, 30}, 1},  // 40 waits for the next read
      {{101}, {}, 1},
      {{101, 5}, {5}, 1},
  };
  // A context that is already cancelled: ReadFrom still takes what waits and returns as soon as
  // the queue is empty.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < c.queued.size(); ++i)
      (*conn)->HandleInbound(std::vector<std::uint8_t>(c.queued[i], static_cast<std::uint8_t>(c.queued[i])), kPeer);
    std::vector<UdpDatagram> out;
    std::size_t oversize = 0;
    // Returns how many buffers were filled, and counts oversize datagrams consumed on the way.
    auto n = (*conn)->ReadBatch(bufs, out, oversize);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, out.size());
    EXPECT_EQ(oversize, c.oversize);
    ASSERT_EQ(out.size(), c.expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].data.size(), c.expected[i]);
      // Each result points into its buffer instead of copying, in buffer order.
      EXPECT_EQ(out[i].data.data(), bufs[i].data());
      EXPECT_EQ(out[i].data.back(), static_cast<std::uint8_t>(c.expected[i]));
      EXPECT_EQ(out[i].from, kPeer);
    }
    // What this read left waits for the next (a read that has ended still takes what waits).
    std::vector<std::uint8_t> buf(100);
    std::size_t left = 0;
    while ((*conn)->ReadFrom(buf, ended)) ++left;
    // Leftover equals queued minus read minus oversize: for the second case 5 − 3 − 1 = 1.
    EXPECT_EQ(left, c.queued.size() - c.expected.size() - c.oversize);
  }
  (*conn)->DetachLocal();
  std::vector<UdpDatagram> out;
  std::size_t oversize = 0;
  // Once the connection is closed, a batched read fails with ErrConnClosed.
  auto closed = (*conn)->ReadBatch(bufs, out, oversize);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrConnClosed));
}

// A receiver gets what waited first, then every datagram as it comes, in order, until the
// connection closes; after that datagrams wait for a reader again.
TEST(UDPConnTest, ReceiverTakesEveryDatagramUntilTheConnectionCloses) {
  auto rig = MakeRig(Standard);
  auto conn = rig->client->Allocate();
  ASSERT_TRUE(conn);
  // Datagrams 1 and 2 wait in the queue before any receiver exists.
  auto one = [](std::uint8_t b) { return std::vector<std::uint8_t>{b}; };
  (*conn)->HandleInbound(one(1), kPeer);
  (*conn)->HandleInbound(one(2), kPeer);

  std::mutex mu;
  Condition changed;
  std::vector<std::uint8_t> got;
  Signal returned;
  TaskGroup tasks;
  // Receive blocks until the connection closes, so it runs on a task; returned records that it has
  // come back.
  tasks.Spawn([&] {
    (*conn)->Receive([&](std::span<const std::uint8_t> payload, AddrPort from) {
      EXPECT_EQ(from, kPeer);
      {
        std::lock_guard lock(mu);
        got.insert(got.end(), payload.begin(), payload.end());
      }
      changed.NotifyAll();
    });
    returned.Close();
  });
  (*conn)->HandleInbound(one(3), kPeer);  // queued before the receiver is set, or handed to it
  {
    std::unique_lock lock(mu);
    auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(10));
    // Waits up to 10 s for the queued pair and the third, however the third was routed.
    ASSERT_TRUE(changed.Wait(lock, ctx, [&] { return got.size() == 3; }));
  }
  // Once the first three are in, the receiver is set: the next is handed over on this thread.
  (*conn)->HandleInbound(one(4), kPeer);
  // Read without the lock: the fourth was handed over on this thread before HandleInbound
  // returned.
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  // Receive keeps running while the connection is open.
  EXPECT_FALSE(returned.IsClosed());

  (*conn)->DetachLocal();
  // Detaching closes the connection, which ends Receive and lets the task finish.
  ASSERT_TRUE(tasks.Wait());
  (*conn)->HandleInbound(one(5), kPeer);
  std::vector<std::uint8_t> buf(10);
  // With no receiver, the fifth waited in the queue for this read.
  auto read = (*conn)->ReadFrom(buf);
  ASSERT_TRUE(read);
  EXPECT_EQ(buf[0], 5);
  EXPECT_EQ(got.size(), 4u);

  // On a closed connection it returns at once.
  bool called = false;
  (*conn)->Receive([&](std::span<const std::uint8_t>, AddrPort) { called = true; });
  // The callback is never called, since Receive returns right away on a closed connection.
  EXPECT_FALSE(called);
}

TEST(UDPConnTest, ReadQueueDropsTheNewestWhenFullAndRefusesShortBuffers) {
  auto rig = MakeRig(Standard);
  auto conn = rig->client->Allocate();
  ASSERT_TRUE(conn);
  // One datagram more than the queue holds, each carrying its index as two little-endian bytes.
  for (std::size_t i = 0; i <= UDPConn::kReadQueueSize; ++i) {
    std::vector<std::uint8_t> d = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
    (*conn)->HandleInbound(d, kPeer);
  }
  // The last, newest datagram is the one dropped; the earlier ones keep their places.
  EXPECT_EQ((*conn)->Dropped(), 1u);
  std::vector<std::uint8_t> buf(8192);
  for (std::size_t i = 0; i < UDPConn::kReadQueueSize; ++i) {
    auto got = (*conn)->ReadFrom(buf);
    ASSERT_TRUE(got);
    // The queued datagrams come back in arrival order, 0 through kReadQueueSize − 1.
    ASSERT_EQ(buf[0] | (buf[1] << 8), static_cast<int>(i));
  }
  (*conn)->HandleInbound(std::vector<std::uint8_t>(9000, 1), kPeer);
  (*conn)->HandleInbound(std::vector<std::uint8_t>(10, 2), kPeer);
  // 9000 bytes do not fit the 8192-byte buffer, so the read fails with ErrShortBuffer.
  auto big = (*conn)->ReadFrom(buf);
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), ErrShortBuffer));
  // The oversize datagram was consumed by the failed read, so the 10-byte one comes next.
  auto next = (*conn)->ReadFrom(buf);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->n, 10u);
}

}  // namespace
}  // namespace wd::turn
