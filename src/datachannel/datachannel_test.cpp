#include "datachannel/datachannel.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/datagram_pipe_testing.h"
#include "base/queue.h"

namespace wd::datachannel {
namespace {

using namespace std::chrono_literals;
using wd::testing::Impairment;

// Two ends of an impaired in-memory datagram pipe, shared.
std::pair<std::shared_ptr<wd::testing::PipeEnd>, std::shared_ptr<wd::testing::PipeEnd>> MemPair(
    wd::testing::Impairment aToB = {}, wd::testing::Impairment bToA = {},
    std::size_t queuePackets = 8192) {
  if (bToA.seed == aToB.seed) bToA.seed = aToB.seed + 1000;
  auto p = wd::testing::NewPipe({.aToB = aToB, .bToA = bToA, .queuePackets = queuePackets});
  return {std::shared_ptr<wd::testing::PipeEnd>(std::move(p.a)),
          std::shared_ptr<wd::testing::PipeEnd>(std::move(p.b))};
}

struct Link {
  std::shared_ptr<wd::testing::PipeEnd> a, b;
  std::shared_ptr<sctp::Association> client, server;
};

// The client's association runs over wrapClient(its pipe end) when given.
Link Associate(
    std::function<std::shared_ptr<DatagramConn>(std::shared_ptr<DatagramConn>)> wrapClient = {}) {
  Link l;
  std::tie(l.a, l.b) = MemPair();
  auto opts = [](std::shared_ptr<DatagramConn> c) {
    return std::vector<sctp::AssociationOption>{sctp::WithNetConn(std::move(c)),
                                                sctp::WithBlockWrite(true), sctp::WithMTU(1150),
                                                sctp::WithMaxMessageSize(65536)};
  };
  Result<std::shared_ptr<sctp::Association>> server = Fail("not run");
  std::thread t([&] { server = sctp::ServerWithOptions(opts(l.b)); });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  auto client = sctp::ClientContext(ctx, opts(wrapClient ? wrapClient(l.a) : l.a));
  t.join();
  EXPECT_TRUE(client && server);
  if (client && server) {
    l.client = *client;
    l.server = *server;
  }
  return l;
}

TEST(DataChannel, OpensAcceptsAndCarriesEveryKindOfMessage) {
  Link l = Associate();
  ASSERT_TRUE(l.client && l.server);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  Config cfg{.label = "wendrall-drop"};
  auto dialed = DataChannel::Dial(ctx, *l.client, 4, cfg);
  ASSERT_TRUE(dialed) << dialed.error().Message();
  auto accepted = DataChannel::Accept(ctx, *l.server);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ((*accepted)->StreamIdentifier(), 4);
  EXPECT_EQ((*accepted)->config().label, "wendrall-drop");
  EXPECT_EQ((*accepted)->config().protocol, "");
  EXPECT_EQ((*accepted)->config().channelType, ChannelType::kReliable);

  auto& d = **dialed;
  auto& a = **accepted;
  const std::uint8_t text[] = {'h', 'i'};
  const std::uint8_t bin[] = {0, 1, 2};
  struct Case {
    std::span<const std::uint8_t> data;
    bool isString;
  } cases[] = {{text, true}, {bin, false}, {{}, true}, {{}, false}};
  for (auto& c : cases) ASSERT_TRUE(d.WriteDataChannel(c.data, c.isString));
  std::vector<std::uint8_t> buf(64);
  for (auto& c : cases) {
    auto r = a.ReadDataChannel(buf);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->isString, c.isString);
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<long>(r->n)),
              std::vector<std::uint8_t>(c.data.begin(), c.data.end()));
  }
  // The opener takes the ACK on its way to the first message back.
  EXPECT_FALSE(d.Acknowledged());
  ASSERT_TRUE(a.WriteDataChannel(bin, false));
  auto r = d.ReadDataChannel(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 3u);
  EXPECT_TRUE(d.Acknowledged());
}

// First messages of streams that do not open properly.
struct BadOpening {
  const char* name;
  std::vector<std::uint8_t> first;
  std::uint32_t ppi;
  Error want;
};
std::vector<BadOpening> BadOpenings() {
  return {
      {"data before OPEN", {1, 2, 3}, kPpiBinary, ErrUnexpectedPayloadType},
      {"ACK instead of OPEN", MarshalAck(), kPpiControl, ErrInvalidMessage},
      {"truncated OPEN", {0x03, 0x00, 0, 0}, kPpiControl, ErrInvalidMessage},
  };
}

TEST(DataChannel, AcceptRefusesAStreamThatDoesNotOpenProperly) {
  Link l = Associate();
  ASSERT_TRUE(l.client && l.server);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  std::uint16_t id = 10;
  for (auto& c : BadOpenings()) {
    auto s = l.client->OpenStream(id, c.ppi);
    id += 2;
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->WriteSCTP(c.first, c.ppi));
    auto got = DataChannel::Accept(ctx, *l.server);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), c.want)) << c.name << ": " << got.error().Message();
  }
}

// Drops every packet it is given to write that carries a DATA or I-DATA chunk of one of
// `streams` other than a message's first fragment: the peer gets the beginning of each message
// on those streams and never the rest.
class FirstFragmentsOnly final : public DatagramConn {
 public:
  FirstFragmentsOnly(std::shared_ptr<DatagramConn> inner, std::set<std::uint16_t> streams)
      : inner_(std::move(inner)), streams_(std::move(streams)) {}
  Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) override {
    return inner_->ReadPacket(buf);
  }
  Status WritePacket(std::span<const std::uint8_t> p) override {
    for (std::size_t at = 12; at + 10 <= p.size();) {  // after the common header
      const std::uint8_t type = p[at], flags = p[at + 1];
      const std::size_t length = (p[at + 2] << 8) | p[at + 3];
      const std::uint16_t sid = static_cast<std::uint16_t>((p[at + 8] << 8) | p[at + 9]);
      constexpr std::uint8_t kData = 0, kIData = 64, kBeginning = 0x02;
      if ((type == kData || type == kIData) && streams_.contains(sid) && !(flags & kBeginning)) return Ok();
      if (length < 4) break;
      at += (length + 3) & ~std::size_t{3};
    }
    return inner_->WritePacket(p);
  }
  void SetReadDeadline(std::optional<MonoTime> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<MonoTime> t) override { inner_->SetWriteDeadline(t); }
  Status Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<DatagramConn> inner_;
  std::set<std::uint16_t> streams_;
};

// AcceptEach on the server side of a link, handing what opens to a queue, until stopped.
struct Acceptor {
  Acceptor(sctp::Association& assoc, DataChannel::AcceptOptions opts) {
    std::tie(ctx, stop) = WithCancel(Context::Background());
    serving = std::thread([this, &assoc, opts] {
      served = DataChannel::AcceptEach(ctx, assoc, opts,
                                       [this](const Context& c, std::shared_ptr<DataChannel> ch) {
                                         (void)opened.Push(c, std::move(ch));
                                       });
    });
  }
  ~Acceptor() { Stop(); }
  void Stop() {
    stop();
    if (serving.joinable()) serving.join();
  }
  // The stream ID of the next channel opened, or none within `limit`.
  std::optional<std::uint16_t> Next(Duration limit = 10s) {
    auto [c, cancel] = WithTimeout(Context::Background(), limit);
    auto ch = opened.Pop(c);
    if (!ch) return std::nullopt;
    return (*ch)->StreamIdentifier();
  }

  Context ctx = Context::Background();
  CancelFunc stop;
  Queue<std::shared_ptr<DataChannel>> opened{16};
  Status served;
  std::thread serving;
};

// The peer's end of a stream has been closed: reading it ends, well before `limit`.
void ExpectClosedByPeer(sctp::Stream& s, Duration limit = 10s) {
  (void)s.SetReadDeadline(SystemClock().Now() + limit);
  std::vector<std::uint8_t> buf(65536);
  auto r = s.ReadSCTP(buf);
  while (r && r->ppi == kPpiControl) r = s.ReadSCTP(buf);  // an ACK before the close
  ASSERT_FALSE(r) << "stream " << s.StreamIdentifier() << " carried data";
  EXPECT_TRUE(Is(r.error(), ErrEOF)) << "stream " << s.StreamIdentifier() << ": "
                                     << r.error().Message();
}

Config Labelled() { return Config{.label = "wendrall-drop"}; }

// A stream that fails its opening is closed alone, and accepting goes on.
TEST(DataChannel, AcceptEachClosesAFailedOpeningAndGoesOn) {
  Link l = Associate();
  ASSERT_TRUE(l.client && l.server);
  Acceptor acc(*l.server, {.openLimit = 10s, .openingsAtOnce = 8});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  std::uint16_t id = 10;
  for (auto& c : BadOpenings()) {
    SCOPED_TRACE(c.name);
    auto s = l.client->OpenStream(id, c.ppi);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->WriteSCTP(c.first, c.ppi));
    ExpectClosedByPeer(**s);
    ASSERT_TRUE(DataChannel::Dial(ctx, *l.client, id + 2, Labelled()));
    EXPECT_EQ(acc.Next(), id + 2);
    id += 4;
  }
  acc.Stop();
  ASSERT_FALSE(acc.served);
  EXPECT_TRUE(Is(acc.served.error(), ErrCanceled)) << acc.served.error().Message();
}

// A stream whose OPEN never completes (its first fragment comes, the rest never does) holds no
// other opening up. It keeps its place among the openings until the limit, and streams beyond
// those places are closed unanswered meanwhile; then it is closed and its place is free.
TEST(DataChannel, AcceptEachHoldsNoOpeningBehindAnUnfinishedOne) {
  constexpr std::uint16_t kPartial = 100, kPartial2 = 102;
  Link l = Associate([&](std::shared_ptr<DatagramConn> c) {
    return std::make_shared<FirstFragmentsOnly>(std::move(c),
                                                std::set<std::uint16_t>{kPartial, kPartial2});
  });
  ASSERT_TRUE(l.client && l.server);
  Acceptor acc(*l.server, {.openLimit = 3s, .openingsAtOnce = 2});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  // A message in two full fragments, on a stream whose lost data is given up, not resent: the
  // association goes on past the fragment that never comes.
  auto partial = [&](std::uint16_t id) {
    auto s = l.client->OpenStream(id, kPpiBinary);
    EXPECT_TRUE(s);
    if (!s) return std::shared_ptr<sctp::Stream>();
    (*s)->SetReliabilityParams(false, sctp::kReliabilityTypeRexmit, 0);
    std::vector<std::uint8_t> open(2 * 1116, 0x03);
    EXPECT_TRUE((*s)->WriteSCTP(open, kPpiBinary));
    return *s;
  };
  auto held = partial(kPartial);
  ASSERT_TRUE(DataChannel::Dial(ctx, *l.client, 2, Labelled()));
  EXPECT_EQ(acc.Next(), 2) << "held up behind the unfinished opening";

  auto held2 = partial(kPartial2);  // both places are taken now
  auto beyond = DataChannel::Dial(ctx, *l.client, 4, Labelled());
  ASSERT_TRUE(beyond);
  ExpectClosedByPeer((*beyond)->stream(), 2s);
  EXPECT_FALSE(acc.Next(0ms));

  // At the limit the unfinished openings are closed, and their places taken again.
  ExpectClosedByPeer(*held);
  ExpectClosedByPeer(*held2);
  ASSERT_TRUE(DataChannel::Dial(ctx, *l.client, 6, Labelled()));
  EXPECT_EQ(acc.Next(), 6);
}

TEST(DataChannel, OpenAndAcceptEndWithTheirContext) {
  Link l = Associate();
  ASSERT_TRUE(l.client && l.server);
  // Nobody opens anything: Accept waits until its deadline.
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    auto got = DataChannel::Accept(ctx, *l.server);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded)) << got.error().Message();
  }
  // The path goes dead with a large message still waiting to go out: under blocking writes
  // the OPEN waits behind it, and only the bound ends that wait.
  l.a->SetImpairment(Impairment{.loss = 1.0});
  auto s = l.client->OpenStream(0, kPpiBinary);
  ASSERT_TRUE(s);
  std::vector<std::uint8_t> big(65536, 7);
  ASSERT_TRUE((*s)->WriteSCTP(big, kPpiBinary));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto got = DataChannel::Dial(ctx, *l.client, 2, Config{.label = "x"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded)) << got.error().Message();
}

}  // namespace
}  // namespace wd::datachannel
