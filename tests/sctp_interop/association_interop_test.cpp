// Our association against usrsctp over the in-memory pipe. usrsctp negotiates neither I-DATA nor
// I-FORWARD-TSN, so these runs are DATA + FORWARD-TSN. Our side always sits on pipe end A.
#include <gtest/gtest.h>
#include <usrsctp.h>

#include <cstring>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/log_leveled.h"
#include "interop_util.h"
#include "sctp/association.h"
#include "sctp_trace.h"
#include "usrsctp_peer.h"

namespace wd::interop {
namespace {

using Kind = UsrsctpEvent::Kind;
using namespace std::chrono_literals;
constexpr sctp::PayloadProtocolIdentifier kBinary = 53;

MonoTime In(Duration d) { return SystemClock().Now() + d; }

// A context that ends after d (dropping its cancel function leaves it to the deadline).
Context Within(Duration d) { return WithTimeout(Context::Background(), d).first; }

std::vector<sctp::AssociationOption> OurOptions(std::shared_ptr<DatagramConn> conn) {
  return {sctp::WithNetConn(std::move(conn)), sctp::WithBlockWrite(true), sctp::WithMTU(1150),
          sctp::WithMaxMessageSize(65536), sctp::WithLoggerFactory(SilentLoggerFactory())};
}

enum class OurRole { Client, Server };

// Our association on end A and usrsctp on end B, with every packet recorded.
struct Mixed {
  Recorder rec;
  std::shared_ptr<sctp::Association> ours;
  std::unique_ptr<UsrsctpPeer> peer;
  std::shared_ptr<DatagramConn> ourConn;

  // The impairment starts once the association is up: a lost handshake packet costs a whole
  // second of T1 timer, and both stacks' handshake retransmission is tested elsewhere.
  explicit Mixed(OurRole role, Impairment imp = {}) {
    PipeOptions o;
    o.tap = rec.Tap();
    Pipe p = NewPipe(o);
    PipeEnd* a = p.a.get();
    PipeEnd* b = p.b.get();
    ourConn = std::shared_ptr<DatagramConn>(std::move(p.a));
    if (role == OurRole::Client) {
      auto s = UsrsctpPeer::Server(std::move(p.b));
      if (!s) {
        ADD_FAILURE() << s.error().Message();
        return;
      }
      peer = std::move(*s);
      auto c = sctp::ClientContext(Within(5s), OurOptions(ourConn));
      if (!c) {
        ADD_FAILURE() << "our client: " << c.error().Message() << "\n" << rec.Trace();
        return;
      }
      ours = *c;
    } else {
      auto server = std::async(std::launch::async,
                               [conn = ourConn] { return sctp::ServerWithOptions(OurOptions(conn)); });
      auto c = UsrsctpPeer::Client(std::move(p.b));
      if (!c) {
        ADD_FAILURE() << c.error().Message();
        (void)ourConn->Close();
        return;
      }
      peer = std::move(*c);
      if (server.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "our server: no handshake\n" << rec.Trace();
        (void)ourConn->Close();
      }
      auto s = server.get();
      if (!s) {
        ADD_FAILURE() << "our server: " << s.error().Message() << "\n" << rec.Trace();
        return;
      }
      ours = *s;
    }
    if (auto st = peer->WaitUp(Within(5s)); !st) {
      ADD_FAILURE() << "usrsctp: " << st.error().Message() << "\n" << rec.Trace();
      ours.reset();
    }
    a->SetImpairment(imp);
    Impairment back = imp;
    back.seed = imp.seed + 1;
    b->SetImpairment(back);
  }
  ~Mixed() {
    if (ours) ours->Abort("close");
  }
  bool Ok() const { return ours && peer; }
};

// Collects failures from worker threads, where gtest's fatal assertions cannot stop the test.
struct Failures {
  std::mutex mu;
  std::vector<std::string> items;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    items.push_back(std::move(s));
  }
  std::string Joined() {
    std::string out;
    for (auto& s : items) out += s + "\n";
    return out;
  }
};

// Our streams write `count` messages of `size` each; usrsctp must get every one whole and in
// order per stream.
void OursToPeer(Mixed& m, const std::vector<std::uint16_t>& sids, std::size_t size,
                std::uint32_t count) {
  Failures fails;
  std::vector<std::shared_ptr<sctp::Stream>> streams;
  for (auto sid : sids) {
    auto s = m.ours->OpenStream(sid, kBinary);
    ASSERT_TRUE(s) << s.error().Message();
    streams.push_back(*s);
  }
  std::jthread writer([&] {
    for (std::uint32_t i = 0; i < count; ++i) {
      for (auto& s : streams) {
        (void)s->SetWriteDeadline(In(10s));
        auto msg = PatternMessage(s->StreamIdentifier(), i, size);
        auto n = s->WriteSCTP(msg, kBinary);
        if (!n) return fails.Add("write: " + n.error().Message());
      }
    }
  });
  std::map<std::uint16_t, std::uint32_t> next;
  for (std::size_t k = 0; k < count * sids.size(); ++k) {
    auto msg = m.peer->Recv(Within(10s));
    ASSERT_TRUE(msg) << msg.error().Message() << "\n" << fails.Joined() << m.rec.Trace();
    ASSERT_EQ(msg->ppid, kBinary);
    std::uint32_t& idx = next[msg->stream];
    ASSERT_EQ(msg->data, PatternMessage(msg->stream, idx, size))
        << "stream " << msg->stream << " message " << idx << "\n" << m.rec.Trace();
    ++idx;
  }
  writer.join();
  EXPECT_TRUE(fails.items.empty()) << fails.Joined();
}

// usrsctp writes `count` messages of `size` on each stream; our association accepts each stream
// and must read every message whole and in order.
void PeerToOurs(Mixed& m, const std::vector<std::uint16_t>& sids, std::size_t size,
                std::uint32_t count) {
  Failures fails;
  std::jthread writer([&] {
    for (std::uint32_t i = 0; i < count; ++i) {
      for (auto sid : sids) {
        auto msg = PatternMessage(sid, i, size);
        if (auto st = m.peer->Send(Within(10s), sid, kBinary, msg); !st) {
          return fails.Add("usrsctp send: " + st.error().Message());
        }
      }
    }
  });
  std::vector<std::jthread> readers;
  for (std::size_t k = 0; k < sids.size(); ++k) {
    auto s = m.ours->AcceptStream(Within(10s));
    ASSERT_TRUE(s) << s.error().Message() << "\n" << m.rec.Trace();
    readers.emplace_back([&fails, s = *s, size, count] {
      std::vector<std::uint8_t> buf(65536);
      for (std::uint32_t i = 0; i < count; ++i) {
        (void)s->SetReadDeadline(In(10s));
        auto r = s->ReadSCTP(buf);
        if (!r) return fails.Add("read: " + r.error().Message());
        const auto sid = s->StreamIdentifier();
        if (r->ppi != kBinary ||
            std::vector<std::uint8_t>(buf.begin(), buf.begin() + r->n) !=
                PatternMessage(sid, i, size)) {
          return fails.Add("stream " + std::to_string(sid) + " message " + std::to_string(i) +
                           " differs");
        }
      }
    });
  }
  writer.join();
  readers.clear();
  EXPECT_TRUE(fails.items.empty()) << fails.Joined() << m.rec.Trace();
}

// What our side put on the wire: valid checksums, no packet over the MTU, no I-DATA.
void CheckOurPackets(const Mixed& m) {
  std::size_t largest = 0;
  for (const auto& e : m.rec.Entries()) {
    if (e.dir != Direction::AToB) continue;
    largest = std::max(largest, e.bytes.size());
    ASSERT_TRUE(ChecksumValid(e.bytes)) << DescribePacket(e.bytes);
  }
  EXPECT_LE(largest, 1150u);
  EXPECT_EQ(m.rec.CountChunks(Direction::AToB, kChunkIData), 0u);
}

TEST(AssociationInterop, HandshakeAndDataBothWaysInBothRoles) {
  struct Case {
    const char* name;
    OurRole role;
    Impairment imp;
  };
  const Impairment lossy{.loss = 0.01, .duplicate = 0.01, .reorder = 0.02, .seed = 11};
  for (const Case& c : {Case{"ours client", OurRole::Client, {}},
                        Case{"ours server", OurRole::Server, {}},
                        Case{"ours client, impaired", OurRole::Client, lossy},
                        Case{"ours server, impaired", OurRole::Server, lossy}}) {
    SCOPED_TRACE(c.name);
    const auto before = ReadUsrsctpCounters();
    Mixed m(c.role, c.imp);
    ASSERT_TRUE(m.Ok());
    EXPECT_EQ(m.ours->State(), sctp::AssociationState::kEstablished);
    OursToPeer(m, {1, 2, 9}, 16384, 6);
    PeerToOurs(m, {3, 4, 10}, 16384, 6);
    OursToPeer(m, {5, 6}, 65536, 6);
    PeerToOurs(m, {7, 8}, 65536, 6);
    CheckOurPackets(m);
    EXPECT_EQ(ReadUsrsctpCounters().checksumErrors, before.checksumErrors)
        << "usrsctp rejected a checksum of ours";
  }
}

TEST(AssociationInterop, OutgoingStreamResetBothWays) {
  Mixed m(OurRole::Client);
  ASSERT_TRUE(m.Ok());
  // Ours resets its outgoing stream after its data: usrsctp sees the data, then the reset.
  auto s = *m.ours->OpenStream(4, kBinary);
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(s->WriteSCTP(PatternMessage(4, i, 2000), kBinary));
  ASSERT_TRUE(s->Close());
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto msg = m.peer->Recv(Within(3s));
    ASSERT_TRUE(msg) << m.rec.Trace();
    EXPECT_EQ(msg->data, PatternMessage(4, i, 2000));
  }
  auto e = m.peer->WaitEvent(Within(3s), Kind::StreamReset);
  ASSERT_TRUE(e) << m.rec.Trace();
  EXPECT_TRUE(e->flags & SCTP_STREAM_RESET_INCOMING_SSN);
  EXPECT_EQ(e->streams, std::vector<std::uint16_t>{4});

  // usrsctp resets its outgoing stream: our reader gets the data, then the end of the stream.
  ASSERT_TRUE(m.peer->Send(Within(3s), 6, kBinary, PatternMessage(6, 0, 3000)));
  auto in = m.ours->AcceptStream(Within(3s));
  ASSERT_TRUE(in) << m.rec.Trace();
  std::vector<std::uint8_t> buf(65536);
  (void)(*in)->SetReadDeadline(In(3s));
  auto r = (*in)->ReadSCTP(buf);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->n, 3000u);
  const std::uint16_t sids[] = {6};
  ASSERT_TRUE(m.peer->ResetOutgoing(sids));
  auto eof = (*in)->ReadSCTP(buf);
  ASSERT_FALSE(eof) << m.rec.Trace();
  EXPECT_TRUE(Is(eof.error(), ErrEOF)) << eof.error().Message();
  auto done = m.peer->WaitEvent(Within(3s), Kind::StreamReset);
  ASSERT_TRUE(done) << m.rec.Trace();
  EXPECT_TRUE(done->flags & SCTP_STREAM_RESET_OUTGOING_SSN) << "usrsctp's request was answered";
  EXPECT_FALSE(done->flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED));
  // Both streams carry on from sequence number 0 after the reset.
  ASSERT_TRUE(m.peer->Send(Within(3s), 6, kBinary, PatternMessage(6, 1, 100)));
  auto again = m.ours->AcceptStream(Within(3s));
  ASSERT_TRUE(again) << m.rec.Trace();
  (void)(*again)->SetReadDeadline(In(3s));
  auto r2 = (*again)->ReadSCTP(buf);
  ASSERT_TRUE(r2) << r2.error().Message() << "\n" << m.rec.Trace();
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + r2->n), PatternMessage(6, 1, 100));
}

// Hundreds of streams closed at once (as the files of a big drop end) are all reset on usrsctp's
// side: it reports every one of them to its application as an incoming stream reset. usrsctp
// denies a request that names more streams than it takes at once, and a denied request leaves
// its streams open there for good.
TEST(AssociationInterop, ManyStreamsClosedAtOnceAreAllResetOnThePeer) {
  struct Case {
    const char* name;
    OurRole role;
    Impairment imp;
  };
  const Impairment lossy{.loss = 0.03, .duplicate = 0.01, .reorder = 0.02, .seed = 23};
  constexpr std::uint16_t kStreams = 800;
  for (const Case& c : {Case{"ours client", OurRole::Client, {}},
                        Case{"ours server", OurRole::Server, {}},
                        Case{"ours client, lossy", OurRole::Client, lossy},
                        Case{"ours server, lossy", OurRole::Server, lossy}}) {
    SCOPED_TRACE(c.name);
    Mixed m(c.role, c.imp);
    ASSERT_TRUE(m.Ok());
    // One message on each stream, all of them received, so that every stream is known on
    // usrsctp's side and nothing of ours is left to send before the resets.
    std::vector<std::shared_ptr<sctp::Stream>> streams;
    for (std::uint16_t sid = 1; sid <= kStreams; ++sid) {
      auto s = m.ours->OpenStream(sid, kBinary);
      ASSERT_TRUE(s) << s.error().Message();
      (void)(*s)->SetWriteDeadline(In(10s));
      ASSERT_TRUE((*s)->WriteSCTP(PatternMessage(sid, 0, 100), kBinary));
      streams.push_back(*s);
    }
    for (std::uint16_t k = 0; k < kStreams; ++k) {
      auto msg = m.peer->Recv(Within(10s));
      ASSERT_TRUE(msg) << msg.error().Message() << "\n" << m.rec.Trace();
      ASSERT_EQ(msg->data, PatternMessage(msg->stream, 0, 100)) << "stream " << msg->stream;
    }
    for (auto& s : streams) ASSERT_TRUE(s->Close());
    // usrsctp says nothing of a request it denies: its streams are simply never reported.
    std::set<std::uint16_t> reset;
    const Context ctx = Within(10s);
    while (reset.size() < kStreams) {
      auto e = m.peer->WaitEvent(ctx, Kind::StreamReset);
      if (!e) break;
      EXPECT_TRUE(e->flags & SCTP_STREAM_RESET_INCOMING_SSN) << fmt::format("{:#x}", e->flags);
      reset.insert(e->streams.begin(), e->streams.end());
    }
    EXPECT_EQ(reset.size(), kStreams) << "streams reset on usrsctp's side; the requests:\n"
                                      << m.rec.TraceOf(kChunkReconfig);
    if (!reset.empty()) {
      EXPECT_EQ(*reset.begin(), 1);
      EXPECT_EQ(*reset.rbegin(), kStreams);
    }
    if (std::getenv("WD_SCTP_TRACE")) std::cerr << m.rec.TraceOf(kChunkReconfig, 1000);
    CheckOurPackets(m);
  }
}

TEST(AssociationInterop, AbortBothWays) {
  {
    SCOPED_TRACE("ours aborts");
    Mixed m(OurRole::Server);
    ASSERT_TRUE(m.Ok());
    m.ours->Abort("close");
    auto e = m.peer->WaitEvent(Within(3s), Kind::CommLost);
    ASSERT_TRUE(e) << m.rec.Trace();
    EXPECT_NE(e->reason.find("close"), std::string::npos) << m.rec.Trace();
    EXPECT_EQ(m.ours->State(), sctp::AssociationState::kClosed);
    m.ours.reset();
  }
  {
    SCOPED_TRACE("usrsctp aborts");
    Mixed m(OurRole::Client);
    ASSERT_TRUE(m.Ok());
    ASSERT_TRUE(m.peer->Send(Within(3s), 1, kBinary, PatternMessage(1, 0, 10)));
    auto s = m.ours->AcceptStream(Within(3s));
    ASSERT_TRUE(s);
    std::vector<std::uint8_t> buf(100);
    ASSERT_TRUE((*s)->ReadSCTP(buf));
    auto blocked = std::async(std::launch::async, [&] { return (*s)->ReadSCTP(buf); });
    ASSERT_TRUE(m.peer->Abort("canceled"));
    ASSERT_EQ(blocked.wait_for(3s), std::future_status::ready) << m.rec.Trace();
    auto r = blocked.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), sctp::ErrUserInitiatedAbort)) << r.error().Message();
    EXPECT_NE(r.error().Message().find("canceled"), std::string::npos) << r.error().Message();
    EXPECT_TRUE(Is(m.ours->AcceptStream().error(), ErrEOF));
    EXPECT_EQ(m.rec.CountChunks(Direction::AToB, kChunkAbort), 0u) << "no ABORT answers an ABORT";
  }
}

// Partially reliable messages with no retransmission over a lossy pipe: the sender abandons
// what it loses and moves the receiver on with FORWARD-TSN; a reliable message after them must
// still arrive, after every surviving message, each intact.
TEST(AssociationInterop, ForwardTsnFromPartiallyReliableSends) {
  struct Case {
    const char* name;
    bool oursSends;
    bool unordered;
  };
  for (const Case& c : {Case{"usrsctp sends, ordered", false, false},
                        Case{"usrsctp sends, unordered", false, true},
                        Case{"ours sends, ordered", true, false}}) {
    SCOPED_TRACE(c.name);
    Mixed m(OurRole::Client, {.loss = 0.05, .seed = 5});
    ASSERT_TRUE(m.Ok());
    const std::uint32_t count = 60;
    const std::size_t size = 2500;  // three DATA chunks each
    const std::uint16_t sid = 2;
    // The index in the first four bytes tells the reader which message it got.
    auto message = [&](std::uint32_t i) {
      auto v = PatternMessage(sid, i, size);
      std::memcpy(v.data(), &i, 4);
      return v;
    };
    std::vector<std::uint8_t> last(16, 0xEE);
    if (c.oursSends) {
      auto s = *m.ours->OpenStream(sid, kBinary);
      s->SetReliabilityParams(c.unordered, sctp::kReliabilityTypeRexmit, 0);
      for (std::uint32_t i = 0; i < count; ++i) ASSERT_TRUE(s->WriteSCTP(message(i), kBinary));
      s->SetReliabilityParams(false, sctp::kReliabilityTypeReliable, 0);
      ASSERT_TRUE(s->WriteSCTP(last, kBinary));
    } else {
      UsrsctpSendOptions so{.unordered = c.unordered, .prPolicy = SCTP_PR_SCTP_RTX, .prValue = 0};
      for (std::uint32_t i = 0; i < count; ++i) {
        ASSERT_TRUE(m.peer->Send(Within(3s), sid, kBinary, message(i), so));
      }
      ASSERT_TRUE(m.peer->Send(Within(3s), sid, kBinary, last));
    }
    std::shared_ptr<sctp::Stream> in;
    if (!c.oursSends) {
      auto a = m.ours->AcceptStream(Within(5s));
      ASSERT_TRUE(a) << m.rec.Trace();
      in = *a;
    }
    std::uint32_t got = 0;
    std::int64_t prev = -1;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      std::vector<std::uint8_t> data;
      if (c.oursSends) {
        auto msg = m.peer->Recv(Within(5s));
        ASSERT_TRUE(msg) << m.rec.Trace();
        data = std::move(msg->data);
      } else {
        (void)in->SetReadDeadline(In(5s));
        auto r = in->ReadSCTP(buf);
        ASSERT_TRUE(r) << r.error().Message() << "\n" << m.rec.Trace();
        data.assign(buf.begin(), buf.begin() + r->n);
      }
      if (data == last) break;
      ASSERT_EQ(data.size(), size);
      std::uint32_t i;
      std::memcpy(&i, data.data(), 4);
      ASSERT_EQ(data, message(i));
      if (!c.unordered) {
        ASSERT_GT(static_cast<std::int64_t>(i), prev) << "ordered delivery went back";
      }
      prev = i;
      ++got;
    }
    EXPECT_LT(got, count) << "nothing was lost, so nothing was skipped";
    if (std::getenv("WD_SCTP_TRACE")) std::cerr << m.rec.Trace(100000);
    const Direction sender = c.oursSends ? Direction::AToB : Direction::BToA;
    EXPECT_GE(m.rec.CountChunks(sender, kChunkForwardTsn), 1u);
  }
}

TEST(AssociationInterop, GracefulShutdownStartedByUsrsctp) {
  Mixed m(OurRole::Server);
  ASSERT_TRUE(m.Ok());
  PeerToOurs(m, {1}, 16384, 4);
  ASSERT_TRUE(m.peer->Shutdown());
  auto e = m.peer->WaitEvent(Within(3s), Kind::ShutdownComplete);
  ASSERT_TRUE(e) << m.rec.Trace();
  EXPECT_EQ(m.rec.CountChunks(Direction::AToB, kChunkShutdownAck), 1u) << m.rec.Trace();
  EXPECT_EQ(m.rec.CountChunks(Direction::BToA, kChunkShutdownComplete), 1u) << m.rec.Trace();
  // Our side ends too: no more streams come.
  auto next = m.ours->AcceptStream(Within(3s));
  ASSERT_FALSE(next);
  EXPECT_TRUE(Is(next.error(), ErrEOF)) << next.error().Message();
}

}  // namespace
}  // namespace wd::interop
