#include "datachannel/datachannel.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/datagram_pipe_testing.h"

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

Link Associate() {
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
  auto client = sctp::ClientContext(ctx, opts(l.a));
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

TEST(DataChannel, AcceptRefusesAStreamThatDoesNotOpenProperly) {
  Link l = Associate();
  ASSERT_TRUE(l.client && l.server);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> first;
    std::uint32_t ppi;
    Error want;
  } cases[] = {
      {"data before OPEN", {1, 2, 3}, kPpiBinary, ErrUnexpectedPayloadType},
      {"ACK instead of OPEN", MarshalAck(), kPpiControl, ErrInvalidMessage},
      {"truncated OPEN", {0x03, 0x00, 0, 0}, kPpiControl, ErrInvalidMessage},
  };
  std::uint16_t id = 10;
  for (auto& c : cases) {
    auto s = l.client->OpenStream(id, c.ppi);
    id += 2;
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->WriteSCTP(c.first, c.ppi));
    auto got = DataChannel::Accept(ctx, *l.server);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), c.want)) << c.name << ": " << got.error().Message();
  }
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
