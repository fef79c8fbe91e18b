/*
 * Tests the mDNS message codec and the querier. The codec cases compare exact bytes, feed
 * hand-built datagrams to the parser, and send messages through encode, parse and FindMdnsAnswer
 * to see which responses answer a query. The querier cases run against a ResponderDouble on
 * loopback, which Towards sets as the querier's group. Queries therefore leave from an ephemeral
 * loopback port and come back by unicast to it. The responder records each parsed query and its
 * source, so tests can check question contents, source ports, retransmission counts and which
 * socket the querier keeps idle.
 */
#include "ice/mdns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/task_group.h"
#include "base/udp.h"

namespace wd::ice {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes Rdata4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {a, b, c, d}; }

// Flags 0x8400 set the response bit (0x8000) with opcode 0 and rcode 0, so the message passes
// FindMdnsAnswer's header checks. The default class 0x8001 is IN with the cache-flush bit set.
DnsMessage Answer(std::uint16_t id, std::string name, Bytes rdata,
                  std::uint16_t type = kDnsTypeA, std::uint16_t rclass = 0x8001) {
  DnsMessage m;
  m.id = id;
  m.flags = 0x8400;  // response, authoritative
  m.answers.push_back(DnsRecord{std::move(name), type, rclass, 120, std::move(rdata)});
  return m;
}

TEST(MdnsCodec, QueryBytesAreAOneQuestionStandardQuery) {
  // The single trailing dot is dropped and letter case is kept, so the name encodes as the label 2
  // 'A' 'b', then 5 'local', then the root byte 0.
  auto q = EncodeMdnsQuery("Ab.local.", 0x1234);
  ASSERT_TRUE(q);
  // Header: ID 0x1234, flags 0, one question, and zero answer, authority and additional records.
  const Bytes want = {0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,  // header
                      2, 'A', 'b', 5, 'l', 'o', 'c', 'a', 'l', 0,  // name
                      0, 1, 0, 1};                                   // A, IN
  EXPECT_EQ(*q, want);
  auto back = ParseDnsMessage(*q);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_EQ(back->questions[0].name, "Ab.local");
  EXPECT_FALSE(back->IsResponse());
}

TEST(MdnsCodec, NamesToAskFor) {
  struct Case {
    std::string in;
    bool ok;
  };
  const std::string label63(63, 'x');
  // The length limits come out as follows: 63 'x' bytes is the longest label allowed and 64 is
  // refused; 250 'a' plus ".local" is 256 bytes, over 253. Only one trailing dot is dropped, so
  // "host.local.." keeps an empty last label.
  const Case cases[] = {
      {"host.local", true},
      {"host.LOCAL.", true},
      {"6f1c8a2e-2b0c-4f7e-9d1e-3f7a2c4b5d6e.local", true},
      {"a.b.local", true},
      {label63 + ".local", true},
      {label63 + "x.local", false},   // label of 64 bytes
      {"local", false},               // no host label
      {"host.example", false},
      {"host..local", false},
      {".local", false},
      {"", false},
      {"host.local..", false},
      {std::string(250, 'a') + ".local", false},  // too long in all
  };
  for (const Case& c : cases) {
    auto r = NormalizeMdnsName(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrMdnsInvalidName)) << c.in;
    }
  }
}

TEST(MdnsCodec, CompressedAnswerNamePointsBackToTheQuestion) {
  // A response echoing the question, whose answer names it by a pointer to offset 12.
  Bytes m = {0xAB, 0xCD, 0x84, 0x00, 0, 1, 0, 1, 0, 0, 0, 0,
             4, 'p', 'e', 'e', 'r', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0, 1,
             0xC0, 12, 0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, 192, 0, 2, 7};
  // The question starts at offset 12 and ends at 27. The answer's name is the two bytes 0xC0 12 at
  // offset 28: the top bits 11 mark a pointer, and it points back to 12, so it is followed. The
  // class bytes 0x80 1 are IN with cache-flush, TTL 120, and 4 bytes of data give 192.0.2.7.
  auto msg = ParseDnsMessage(m);
  ASSERT_TRUE(msg) << msg.error().Message();
  ASSERT_EQ(msg->answers.size(), 1u);
  EXPECT_EQ(msg->answers[0].name, "peer.local");
  EXPECT_EQ(FindMdnsAnswer(*msg, "PEER.local", 0xABCD), IPAddr::V4(192, 0, 2, 7));
}

TEST(MdnsCodec, MalformedMessagesAreRefused) {
  // Flags 0x84 0 and a question count of 1, but no question bytes follow; each case appends its
  // own tail.
  const Bytes header = {0, 0, 0x84, 0, 0, 1, 0, 0, 0, 0, 0, 0};  // one question
  auto with = [&](Bytes tail) {
    Bytes m = header;
    m.insert(m.end(), tail.begin(), tail.end());
    return m;
  };
  // Five 63-byte labels take 5 * 64 + 1 = 321 bytes on the wire, beyond the 255-byte name limit,
  // even though every single label is valid.
  Bytes longName;
  for (int i = 0; i < 5; ++i) {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'a');
  }
  longName.push_back(0);
  longName.insert(longName.end(), {0, 1, 0, 1});
  struct Case {
    const char* what;
    Bytes data;
  };
  // With the question at offset 12, a pointer to 12 is not backwards and a pointer to 14 points
  // ahead, so both are refused. 0x40 has top bits 01, which is neither a length nor a pointer. An
  // answer count of 0xFFFF with no records fails, and so does a record length of 9 with one byte
  // left.
  const Case cases[] = {
      {"short header", Bytes(11, 0)},
      {"question missing", header},
      {"label runs past the end", with({5, 'a', 'b'})},
      {"pointer to itself", with({0xC0, 12, 0, 1, 0, 1})},
      {"pointer forwards", with({0xC0, 14, 0, 1, 1, 'a', 0, 0, 1, 0, 1})},
      {"pointer cut in half", with({0xC0})},
      {"extended label type", with({0x40, 'a', 0, 0, 1, 0, 1})},
      {"name longer than 255 bytes", with(longName)},
      {"type cut off", with({1, 'a', 0, 0})},
      {"record count beyond the data", Bytes{0, 0, 0x84, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"rdata longer than the datagram",
       Bytes{0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1}},
  };
  for (const Case& c : cases) {
    auto r = ParseDnsMessage(c.data);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(Is(r.error(), ErrMdnsMalformedMessage)) << c.what;
  }
}

TEST(MdnsCodec, WhichResponsesAnswerTheQuery) {
  struct Case {
    const char* what;
    DnsMessage msg;
    std::optional<IPAddr> want;
  };
  // Clearing the flags removes the response bit, so an otherwise matching answer must be ignored.
  auto query = [] {
    DnsMessage m = Answer(7, "h.local", Rdata4(10, 0, 0, 1));
    m.flags = 0;
    return m;
  };
  // Rcode 3 is nonzero; only responses without an error count.
  auto rcode = [] {
    DnsMessage m = Answer(7, "h.local", Rdata4(10, 0, 0, 1));
    m.flags |= 3;
    return m;
  };
  auto additional = [] {
    DnsMessage m = Answer(7, "h.local", Rdata4(10, 0, 0, 9), /*type=*/16);
    m.additionals.push_back(DnsRecord{"h.local", kDnsTypeA, kDnsClassIn, 1, Rdata4(10, 0, 0, 2)});
    return m;
  };
  const Case cases[] = {
      {"A with cache-flush bit", Answer(7, "h.local", Rdata4(10, 0, 0, 1)), IPAddr::V4(10, 0, 0, 1)},
      {"name in other case", Answer(7, "H.Local", Rdata4(10, 0, 0, 1)), IPAddr::V4(10, 0, 0, 1)},
      {"in the additional section", additional(), IPAddr::V4(10, 0, 0, 2)},
      {"other ID", Answer(8, "h.local", Rdata4(10, 0, 0, 1)), std::nullopt},
      {"a query, not a response", query(), std::nullopt},
      {"error code", rcode(), std::nullopt},
      {"other name", Answer(7, "g.local", Rdata4(10, 0, 0, 1)), std::nullopt},
      {"AAAA only", Answer(7, "h.local", Bytes(16, 1), 28), std::nullopt},
      {"A of 3 bytes", Answer(7, "h.local", Bytes{10, 0, 0}), std::nullopt},
      {"class CH", Answer(7, "h.local", Rdata4(10, 0, 0, 1), kDnsTypeA, 3), std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case goes through the encoder and parser before the lookup for "h.local" with ID 7.
    auto bytes = EncodeDnsMessage(c.msg);
    ASSERT_TRUE(bytes) << c.what;
    auto parsed = ParseDnsMessage(*bytes);
    ASSERT_TRUE(parsed) << c.what;
    EXPECT_EQ(FindMdnsAnswer(*parsed, "h.local", 7), c.want) << c.what;
  }
}

// A responder on loopback standing in for the hosts of a link: it answers each query by unicast
// to the query's source address, as RFC 6762 has responders answer one-shot queries, with what
// `answer` returns for it (nothing, or several datagrams, optionally from a second socket).
class ResponderDouble {
 public:
  struct Reply {
    Bytes data;
    bool fromStranger = false;  // sent from another port than the one queried
  };
  using AnswerFn = std::function<std::vector<Reply>(const DnsMessage& query, int nth)>;

  // Both sockets take ephemeral loopback ports. The querier treats sock_'s address as the group,
  // so a reply sent from stranger_ comes from a port it must reject.
  explicit ResponderDouble(AnswerFn answer) : answer_(std::move(answer)) {
    sock_ = std::move(*UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0)));
    stranger_ = std::move(*UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0)));
    tasks_.Spawn([this](const Context& ctx) { Serve(ctx); });
  }
  // Cancelling alone does not unblock a read that is already waiting. Closing sock_ makes ReadFrom
  // fail so Serve returns, and only then can Wait finish.
  ~ResponderDouble() {
    tasks_.Cancel();
    (void)sock_->Close();  // ends the serving task's read
    (void)tasks_.Wait();   // Serve returns no error
  }

  AddrPort Addr() const { return sock_->LocalAddr(); }
  std::vector<AddrPort> Sources() const {
    std::lock_guard lock(mu_);
    return sources_;
  }
  std::vector<DnsMessage> Queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  // nth counts only datagrams that parse, across all sources and queries, starting at 0.
  // Unparsable ones are neither recorded nor counted.
  void Serve(const Context& ctx) {
    Bytes buf(9000);
    int nth = 0;
    while (!ctx.IsDone()) {
      auto got = sock_->ReadFrom(buf);
      if (!got) return;
      auto q = ParseDnsMessage(std::span<const std::uint8_t>(buf.data(), got->n));
      if (!q) continue;
      {
        // The query is recorded before any reply goes out. Tests that poll Queries() therefore
        // know the querier has sent and is now waiting.
        std::lock_guard lock(mu_);
        sources_.push_back(got->from);
        queries_.push_back(*q);
      }
      for (const Reply& r : answer_(*q, nth++))
        (void)(r.fromStranger ? stranger_ : sock_)->WriteTo(r.data, got->from);  // best effort
    }
  }

  AnswerFn answer_;
  std::unique_ptr<UdpSocket> sock_;
  std::unique_ptr<UdpSocket> stranger_;
  mutable std::mutex mu_;
  std::vector<AddrPort> sources_;
  std::vector<DnsMessage> queries_;
  TaskGroup tasks_;
};

// Answers every question for a name in `table` with its address.
ResponderDouble::AnswerFn AnswerFrom(std::map<std::string, IPAddr> table) {
  // Only the first question is looked up, and the map compares names exactly. The reply echoes the
  // query's ID and name.
  return [table](const DnsMessage& q, int) -> std::vector<ResponderDouble::Reply> {
    if (q.questions.empty()) return {};
    auto it = table.find(q.questions[0].name);
    if (it == table.end()) return {};
    const auto a = it->second.As4();
    return {{*EncodeDnsMessage(Answer(q.id, q.questions[0].name, Rdata4(a[0], a[1], a[2], a[3])))}};
  };
}

MdnsQuerierOptions Towards(const ResponderDouble& r) {
  MdnsQuerierOptions o;
  // The group is the responder's socket, so questions reach it and answers are accepted only from
  // its port. The 2 s default limit keeps failing queries short.
  o.group = r.Addr();
  o.local = IPAddr::V4Loopback();
  o.retransmit = 1s;
  o.defaultTimeout = 2s;
  return o;
}

TEST(MdnsQuerier, ResolvesFromAnEphemeralPortWithOneQuestion) {
  ResponderDouble responder(AnswerFrom({{"peer.local", IPAddr::V4(192, 0, 2, 5)}}));
  auto q = MdnsQuerier::Open(Towards(responder));
  ASSERT_TRUE(q) << q.error().Message();
  auto addr = (*q)->Query(Context::Background(), "peer.local");
  ASSERT_TRUE(addr) << addr.error().Message();
  EXPECT_EQ(*addr, IPAddr::V4(192, 0, 2, 5));

  const auto queries = responder.Queries();
  ASSERT_GE(queries.size(), 1u);  // a retransmission when the machine is slow
  for (const DnsMessage& m : queries) {
    ASSERT_EQ(m.questions.size(), 1u);
    EXPECT_EQ(m.questions[0].name, "peer.local");
    EXPECT_EQ(m.questions[0].type, kDnsTypeA);
    EXPECT_EQ(m.questions[0].qclass, kDnsClassIn);
    EXPECT_EQ(m.id, queries[0].id);
  }
  // Every query must come from a system-chosen port, never the well-known 5353.
  for (const AddrPort& src : responder.Sources()) EXPECT_NE(src.Port(), 5353);
  // The socket is kept for the next query.
  EXPECT_EQ((*q)->IdleLocalAddr(), responder.Sources()[0]);
}

TEST(MdnsQuerier, SkipsForgedAndStrayDatagramsUntilTheRealAnswer) {
  ResponderDouble responder([](const DnsMessage& q, int) {
    const std::string name = q.questions.at(0).name;
    return std::vector<ResponderDouble::Reply>{
        {*EncodeDnsMessage(Answer(q.id ^ 1, name, Rdata4(6, 6, 6, 1)))},         // wrong ID
        {*EncodeDnsMessage(Answer(q.id, name, Rdata4(6, 6, 6, 2))), true},       // wrong port
        {Bytes{1, 2, 3}},                                                        // not DNS
        {*EncodeDnsMessage(Answer(q.id, "other.local", Rdata4(6, 6, 6, 3)))},    // other name
        {*EncodeDnsMessage(Answer(q.id, name, Rdata4(10, 1, 2, 3)))},
    };
  });
  // Each query draws five replies in order: wrong ID, wrong source port, not DNS, and another
  // name, then the real one. Query must skip the first four and return only 10.1.2.3.
  auto q = MdnsQuerier::Open(Towards(responder));
  ASSERT_TRUE(q);
  auto addr = (*q)->Query(Context::Background(), "x.local");
  ASSERT_TRUE(addr) << addr.error().Message();
  EXPECT_EQ(*addr, IPAddr::V4(10, 1, 2, 3));
}

TEST(MdnsQuerier, RetransmitsUntilAnsweredAndGivesUpAtTheDeadline) {
  ResponderDouble responder([](const DnsMessage& q, int nth) -> std::vector<ResponderDouble::Reply> {
    // The answer comes only from the third parsed query (nth 2). With a 50 ms interval doubling
    // each time, sends go out at about 0, 50 and 150 ms, well inside the 2 s default limit.
    if (q.questions.at(0).name != "late.local" || nth < 2) return {};
    return {{*EncodeDnsMessage(Answer(q.id, "late.local", Rdata4(10, 0, 0, 3)))}};
  });
  MdnsQuerierOptions quick = Towards(responder);
  quick.retransmit = 50ms;  // then 100 ms, 200 ms, ... within 2 s
  auto q = MdnsQuerier::Open(quick);
  ASSERT_TRUE(q);
  auto late = (*q)->Query(Context::Background(), "late.local");
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_EQ(*late, IPAddr::V4(10, 0, 0, 3));
  EXPECT_GE(responder.Queries().size(), 3u);  // more when the answer is slow to come

  MdnsQuerierOptions shortLimit = quick;
  shortLimit.defaultTimeout = 300ms;
  // Reassigning q destroys the first querier. nobody.local is never answered, so only the 300 ms
  // default limit ends the query.
  q = MdnsQuerier::Open(shortLimit);
  ASSERT_TRUE(q);
  auto none = (*q)->Query(Context::Background(), "nobody.local");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrMdnsNoAnswer)) << none.error().Message();

  // The context's deadline, when it has one, bounds the query instead.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto bounded = (*q)->Query(ctx, "nobody.local");
  ASSERT_FALSE(bounded);
  // Either error is accepted; the check is that the 100 ms context bound ends the query with a
  // failure.
  EXPECT_TRUE(Is(bounded.error(), ErrDeadlineExceeded) || Is(bounded.error(), ErrMdnsNoAnswer))
      << bounded.error().Message();
  cancel();
}

TEST(MdnsQuerier, InvalidNameIsRefusedWithoutSending) {
  ResponderDouble responder(AnswerFrom({}));
  auto q = MdnsQuerier::Open(Towards(responder));
  ASSERT_TRUE(q);
  auto r = (*q)->Query(Context::Background(), "host.example.com");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrMdnsInvalidName));
  EXPECT_TRUE(responder.Queries().empty());
}

TEST(MdnsQuerier, CancelAndCloseEndQueriesInFlight) {
  ResponderDouble responder(AnswerFrom({{"a.local", IPAddr::V4(10, 0, 0, 1)}}));
  auto q = MdnsQuerier::Open(Towards(responder));
  ASSERT_TRUE(q);
  MdnsQuerier& querier = **q;
  const auto firstSocket = querier.IdleLocalAddr();

  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    TaskGroup tasks;
    std::optional<Result<IPAddr>> got;
    // silent.local is not in the table, so the query keeps waiting until it is cancelled.
    tasks.Spawn([&] { got = querier.Query(ctx, "silent.local"); });
    while (responder.Queries().empty()) std::this_thread::sleep_for(5ms);
    // Cancellation comes only after the responder has seen a query, so it interrupts a query that
    // has already sent.
    cancel();
    ASSERT_TRUE(tasks.Wait());
    ASSERT_TRUE(got && !*got);
    EXPECT_TRUE(Is(got->error(), ErrCanceled)) << got->error().Message();
  }
  // The interrupted socket is not kept; the next query opens a fresh one and works.
  EXPECT_FALSE(querier.IdleLocalAddr().has_value());
  auto ok = querier.Query(Context::Background(), "a.local");
  ASSERT_TRUE(ok) << ok.error().Message();
  // The socket opened for this query has a different address from the first one, which was dropped
  // when interrupted.
  EXPECT_NE(querier.IdleLocalAddr(), firstSocket);

  {
    TaskGroup tasks;
    std::optional<Result<IPAddr>> got;
    // Counting queries beforehand lets the wait below see this query's first send rather than an
    // earlier one.
    const std::size_t before = responder.Queries().size();
    tasks.Spawn([&] { got = querier.Query(Context::Background(), "silent.local"); });
    while (responder.Queries().size() == before) std::this_thread::sleep_for(5ms);
    // Close, called from this thread, ends the query blocked on the other thread with
    // ErrConnClosed.
    ASSERT_TRUE(querier.Close());
    ASSERT_TRUE(tasks.Wait());
    ASSERT_TRUE(got && !*got);
    EXPECT_TRUE(Is(got->error(), ErrConnClosed)) << got->error().Message();
  }
  auto after = querier.Query(Context::Background(), "a.local");
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrConnClosed));
  EXPECT_TRUE(querier.Close());  // again: nothing left to close
}

TEST(MdnsQuerier, ConcurrentQueriesEachGetTheirOwnAnswer) {
  ResponderDouble responder(AnswerFrom({{"one.local", IPAddr::V4(10, 0, 0, 1)},
                                        {"two.local", IPAddr::V4(10, 0, 0, 2)},
                                        {"three.local", IPAddr::V4(10, 0, 0, 3)}}));
  auto q = MdnsQuerier::Open(Towards(responder));
  ASSERT_TRUE(q);
  const char* names[] = {"one.local", "two.local", "three.local"};
  std::array<std::optional<Result<IPAddr>>, 3> got;
  {
    TaskGroup tasks;
    for (int i = 0; i < 3; ++i)
      tasks.Spawn([&, i] { got[i] = (*q)->Query(Context::Background(), names[i]); });
    ASSERT_TRUE(tasks.Wait());
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(got[i] && *got[i]) << names[i];
    EXPECT_EQ(**got[i], IPAddr::V4(10, 0, 0, static_cast<std::uint8_t>(i + 1)));
  }
}

TEST(MdnsQuerier, OpenFailureIsLoggedAndLeavesNoQuerier) {
  std::mutex mu;
  std::vector<std::pair<Level, std::string>> lines;
  // Every logged line is collected under the mutex, so the test can count warnings and read their
  // text.
  DiagnosticLoggerFactory factory([&](Level l, std::string_view, std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(l, std::string(line));
  });
  auto log = factory.NewLogger("ice");

  MdnsQuerierOptions notHere;
  // Binding to an address the machine lacks fails in Open. The wrapper then logs the first warning
  // and returns null.
  notHere.local = IPAddr::V4(192, 0, 2, 1);  // an address no interface of this machine has
  EXPECT_EQ(OpenMdnsQuerierOrLog(notHere, *log), nullptr);

  MdnsQuerierOptions groupAsLocal;
  groupAsLocal.local = IPAddr::V4(224, 0, 0, 251);
  // A multicast local address is refused with ErrMdnsLocalAddress. The direct Open logs nothing;
  // the wrapper call that follows logs the second warning.
  auto refused = MdnsQuerier::Open(groupAsLocal);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrMdnsLocalAddress));
  EXPECT_EQ(OpenMdnsQuerierOrLog(groupAsLocal, *log), nullptr);

  ASSERT_EQ(lines.size(), 2u);
  for (const auto& [level, line] : lines) {
    EXPECT_EQ(level, Level::kWarn);
    EXPECT_TRUE(line.starts_with("Failed to enable mDNS over IPv4: (")) << line;
    EXPECT_TRUE(line.ends_with(")")) << line;
  }
  // The warning's parentheses hold the error's own message.
  EXPECT_NE(lines[1].second.find(ErrMdnsLocalAddress.Message()), std::string::npos);

  // The default set-up opens on an ephemeral port of the wildcard address.
  auto usual = OpenMdnsQuerierOrLog(MdnsQuerierOptions{}, *log);
  ASSERT_NE(usual, nullptr);
  ASSERT_TRUE(usual->IdleLocalAddr());
  EXPECT_NE(usual->IdleLocalAddr()->Port(), 5353);
  EXPECT_TRUE(usual->IdleLocalAddr()->Addr().IsUnspecified());
  CloseMdnsQuerierAndLog(usual.get(), *log);
  // A successful open and close add no lines.
  EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace wd::ice
