// A query-only multicast DNS client for resolving a remote candidate's ".local" host name.
//
// It makes one-shot queries (RFC 6762 section 5.1): the question goes to the multicast group from
// an ephemeral port, and the responders answer by unicast to that port (RFC 6762 section 6.7).
// The querier never binds the group address nor port 5353, so any number of agents in one process
// can each hold one without contending for the well-known port, and it never answers for names.
//
// The message codec below is pure; the parser takes outside input and never reads past the
// datagram it is given.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/addr.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log_leveled.h"
#include "base/random.h"

namespace wd {
class UdpSocket;
}

namespace wd::ice {

inline const Error ErrMdnsInvalidName = Error::New("invalid mDNS name");
inline const Error ErrMdnsMalformedMessage = Error::New("malformed DNS message");
inline const Error ErrMdnsLocalAddress =
    Error::New("mDNS querier needs a unicast local address and an ephemeral port");
inline const Error ErrMdnsNoAnswer = Error::New("no mDNS answer before the deadline");

inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsClassIn = 1;

struct DnsQuestion {
  std::string name;  // dotted, without the trailing dot, as received
  std::uint16_t type = 0;
  std::uint16_t qclass = 0;  // the top (unicast-response) bit kept
};

struct DnsRecord {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t rclass = 0;  // the top (cache-flush) bit kept
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> rdata;
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;

  bool IsResponse() const { return (flags & 0x8000) != 0; }
  std::uint8_t Opcode() const { return static_cast<std::uint8_t>((flags >> 11) & 0xF); }
  std::uint8_t Rcode() const { return static_cast<std::uint8_t>(flags & 0xF); }
};

// Checks a name to be asked for: dotted labels of 1 to 63 bytes, at most 253 bytes in all, ending
// in the label "local" (any case); one trailing dot is allowed and dropped. The name as it will
// be asked, or ErrMdnsInvalidName.
Result<std::string> NormalizeMdnsName(std::string_view name);

// Encodes a message. Names must be valid DNS names (ErrMdnsInvalidName otherwise); no
// compression is used.
Result<std::vector<std::uint8_t>> EncodeDnsMessage(const DnsMessage& msg);

// The one-shot query for `name`'s IPv4 address: one question, type A, class IN, no flags.
Result<std::vector<std::uint8_t>> EncodeMdnsQuery(std::string_view name, std::uint16_t id);

// Decodes a whole message, following compression pointers only backwards (so a pointer loop
// cannot exist). Trailing bytes after the counted records are ignored. Any count, length or
// pointer that leaves the datagram gives ErrMdnsMalformedMessage.
Result<DnsMessage> ParseDnsMessage(std::span<const std::uint8_t> data);

// Case-insensitive DNS name equality (ASCII letters only fold), ignoring one trailing dot.
bool DnsNameEqual(std::string_view a, std::string_view b);

// The IPv4 address that `msg` gives `name` as the answer to query `id`: the message must be a
// standard-query response without error carrying that ID; an A record of class IN (cache-flush
// bit ignored) for the name with 4 bytes of data, in the answer or additional section.
std::optional<IPAddr> FindMdnsAnswer(const DnsMessage& msg, std::string_view name,
                                     std::uint16_t id);

struct MdnsQuerierOptions {
  // Where questions go. The group's port is also the port answers must come from.
  AddrPort group{IPAddr::V4(224, 0, 0, 251), 5353};
  // The address the querier's sockets bind to; their port is always chosen by the system.
  IPAddr local = IPAddr::V4Unspecified();
  // Time between sends of one query (doubling each time) until its deadline.
  Duration retransmit = std::chrono::seconds(1);
  // The limit of a query whose context has no deadline.
  Duration defaultTimeout = std::chrono::seconds(5);
  Clock* clock = nullptr;           // SystemClock() when null
  RandomSource* random = nullptr;   // query IDs; the system CSPRNG when null
  std::shared_ptr<LeveledLogger> logger;  // silent when null
};

class MdnsQuerier {
 public:
  // Binds the querier's first socket, so that a querier that cannot work fails here.
  // ErrMdnsLocalAddress for a multicast local address or a group address that is not multicast.
  static Result<std::unique_ptr<MdnsQuerier>> Open(MdnsQuerierOptions opts);
  ~MdnsQuerier();
  MdnsQuerier(const MdnsQuerier&) = delete;
  MdnsQuerier& operator=(const MdnsQuerier&) = delete;

  // Asks for `name`'s IPv4 address until an answer comes, `ctx` ends (its error) or, when `ctx`
  // has no deadline, the default time-out passes (ErrMdnsNoAnswer). Concurrent queries each use
  // a socket of their own. ErrConnClosed once the querier is closed.
  Result<IPAddr> Query(const Context& ctx, std::string_view name);

  // Ends every query in flight (ErrConnClosed) and closes the sockets. Idempotent.
  Status Close();

  // The local address of the socket kept for the next query (for tests).
  std::optional<AddrPort> IdleLocalAddr() const;

 private:
  explicit MdnsQuerier(MdnsQuerierOptions opts, std::unique_ptr<UdpSocket> first);
  Result<std::unique_ptr<UdpSocket>> TakeSocket();
  void ReturnSocket(std::unique_ptr<UdpSocket> sock);
  Result<IPAddr> Ask(const Context& ctx, UdpSocket& sock, const std::string& name);

  MdnsQuerierOptions opts_;
  std::shared_ptr<LeveledLogger> log_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::unique_ptr<UdpSocket> idle_;
  std::unordered_set<UdpSocket*> busy_;
};

// What an agent does at construction: opens a querier and, when that fails, logs the warning
// "Failed to enable mDNS over IPv4: (<error>)" (IPv6 for an IPv6 group) and returns null, so the
// agent goes on without one.
std::shared_ptr<MdnsQuerier> OpenMdnsQuerierOrLog(MdnsQuerierOptions opts, LeveledLogger& log);

// What an agent does when it closes: closes the querier and logs a failure as the warning
// "Failed to close mDNS Conn: <error>". Null does nothing.
void CloseMdnsQuerierAndLog(MdnsQuerier* querier, LeveledLogger& log);

}  // namespace wd::ice
