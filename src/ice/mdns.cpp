/*
 * Builds, parses and sends multicast DNS queries that resolve names under "local" to IPv4
 * addresses. Encoding writes uncompressed names into a header followed by the four sections, and
 * parsing walks the same layout through a bounds-checked cursor that follows only backward
 * compression pointers. MdnsQuerier keeps at most one idle UDP socket, takes or opens one per
 * query, and lists sockets in use in a mutex-guarded busy set so that Close can wake their blocked
 * reads. Each query resends with doubling gaps until a matching A record arrives, the context ends
 * or the deadline passes.
 */
#include "ice/mdns.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "base/udp.h"
#include "crypto/random.h"

namespace wd::ice {
namespace {

constexpr std::size_t kMaxNameWire = 255;  // encoded name, length bytes and final zero included
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxDatagram = 9000;  // RFC 6762 section 17

// ASCII-only case folding, as DNS name comparison needs; bytes outside A-Z pass through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Splitting never drops empty pieces: "a..b" yields an empty middle label and "" yields one empty
// label, so callers strip a trailing dot first and then reject empty labels.
std::vector<std::string_view> SplitLabels(std::string_view name) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) {
      labels.push_back(name.substr(start));
      return labels;
    }
    labels.push_back(name.substr(start, dot - start));
    start = dot + 1;
  }
}

// Writes length-prefixed labels and a final zero, with no compression. Example: "host.local" gives
// wire = 1 + 5 + 6 = 12 bytes (04 host 05 local 00). An empty name or "." writes only the zero
// byte. On failure, bytes already appended stay in out.
Status AppendName(std::vector<std::uint8_t>& out, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // Starts at 1 to count the final zero byte before any label is added.
  std::size_t wire = 1;
  if (!name.empty()) {
    for (std::string_view label : SplitLabels(name)) {
      if (label.empty() || label.size() > 63) return Fail(ErrMdnsInvalidName);
      wire += 1 + label.size();
      if (wire > kMaxNameWire) return Fail(ErrMdnsInvalidName);
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
    }
  }
  out.push_back(0);
  return Ok();
}

// Big-endian (network order), as DNS fields are written on the wire.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v));
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}

  // pos_ never passes d_.size(), so the subtraction cannot wrap.
  bool U16(std::uint16_t& v) {
    if (d_.size() - pos_ < 2) return false;
    v = static_cast<std::uint16_t>((d_[pos_] << 8) | d_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U32(std::uint32_t& v) {
    std::uint16_t hi = 0, lo = 0;
    if (!U16(hi) || !U16(lo)) return false;
    v = (std::uint32_t{hi} << 16) | lo;
    return true;
  }
  // Copies the bytes; out stays unchanged when fewer than n remain.
  bool Bytes(std::size_t n, std::vector<std::uint8_t>& out) {
    if (d_.size() - pos_ < n) return false;
    out.assign(d_.begin() + static_cast<std::ptrdiff_t>(pos_),
               d_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }

  // A possibly compressed name. Each pointer must point before the label that holds it, so the
  // walk always moves backwards and ends.
  bool Name(std::string& out) {
    out.clear();
    // p walks the labels and pointers while pos_ stays put; resume remembers where the record goes
    // on after the first pointer, because the name then ends at that pointer's two bytes, not at
    // the final zero.
    std::size_t p = pos_;
    std::optional<std::size_t> resume;
    std::size_t wire = 0;
    while (true) {
      if (p >= d_.size()) return false;
      const std::uint8_t len = d_[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= d_.size()) return false;
        const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | d_[p + 1];
        if (target >= p) return false;
        if (!resume) resume = p + 2;
        p = target;
        continue;
      }
      if ((len & 0xC0) != 0) return false;  // the extended label types are not in use
      // Counts the encoded length across every jump, length bytes and final zero included; for
      // "a.local" it reaches 2 + 6 + 1 = 9.
      wire += 1 + len;
      if (wire > kMaxNameWire) return false;
      if (len == 0) {
        pos_ = resume ? *resume : p + 1;
        return true;
      }
      if (d_.size() - (p + 1) < len) return false;
      if (!out.empty()) out.push_back('.');
      out.append(reinterpret_cast<const char*>(d_.data() + p + 1), len);
      p += 1 + len;
    }
  }

  // Reads the fixed fields in wire order; rdata is copied raw, so any names inside it stay
  // compressed.
  bool Record(DnsRecord& r) {
    std::uint16_t rdlen = 0;
    return Name(r.name) && U16(r.type) && U16(r.rclass) && U32(r.ttl) && U16(rdlen) &&
           Bytes(rdlen, r.rdata);
  }

 private:
  std::span<const std::uint8_t> d_;
  std::size_t pos_ = 0;
};

bool ReadRecords(Reader& r, std::uint16_t count, std::vector<DnsRecord>& out) {
  for (std::uint16_t i = 0; i < count; ++i) {
    DnsRecord rec;
    if (!r.Record(rec)) return false;
    out.push_back(std::move(rec));
  }
  return true;
}

}  // namespace

// Accepts at most 253 characters after an optional trailing dot is removed, at least two labels, a
// last label equal to "local" in any case, and labels of 1 to 63 bytes; the original case is kept.
Result<std::string> NormalizeMdnsName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return Fail(ErrMdnsInvalidName);
  const std::vector<std::string_view> labels = SplitLabels(name);
  if (labels.size() < 2 || !DnsNameEqual(labels.back(), "local")) return Fail(ErrMdnsInvalidName);
  for (std::string_view label : labels)
    if (label.empty() || label.size() > 63) return Fail(ErrMdnsInvalidName);
  return std::string(name);
}

// Ignores one trailing dot on either side, so "Host.local." equals "host.LOCAL".
bool DnsNameEqual(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.') a.remove_suffix(1);
  if (!b.empty() && b.back() == '.') b.remove_suffix(1);
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

Result<std::vector<std::uint8_t>> EncodeDnsMessage(const DnsMessage& msg) {
  // Each section count must fit the 16-bit header field, or the header would disagree with the
  // body.
  if (msg.questions.size() > 0xFFFF || msg.answers.size() > 0xFFFF ||
      msg.authorities.size() > 0xFFFF || msg.additionals.size() > 0xFFFF)
    return Fail(ErrMdnsMalformedMessage);
  std::vector<std::uint8_t> out;
  Put16(out, msg.id);
  Put16(out, msg.flags);
  Put16(out, static_cast<std::uint16_t>(msg.questions.size()));
  Put16(out, static_cast<std::uint16_t>(msg.answers.size()));
  Put16(out, static_cast<std::uint16_t>(msg.authorities.size()));
  Put16(out, static_cast<std::uint16_t>(msg.additionals.size()));
  for (const DnsQuestion& q : msg.questions) {
    if (auto st = AppendName(out, q.name); !st) return Fail(st.error());
    Put16(out, q.type);
    Put16(out, q.qclass);
  }
  // Answers, authorities and additionals go in this fixed order, which ParseDnsMessage reads back
  // in the same order.
  for (const auto* section : {&msg.answers, &msg.authorities, &msg.additionals}) {
    for (const DnsRecord& r : *section) {
      if (r.rdata.size() > 0xFFFF) return Fail(ErrMdnsMalformedMessage);
      if (auto st = AppendName(out, r.name); !st) return Fail(st.error());
      Put16(out, r.type);
      Put16(out, r.rclass);
      Put32(out, r.ttl);
      Put16(out, static_cast<std::uint16_t>(r.rdata.size()));
      out.insert(out.end(), r.rdata.begin(), r.rdata.end());
    }
  }
  return out;
}

// Wraps one A/IN question for the normalized name; the id lets FindMdnsAnswer tie a response to
// this query.
Result<std::vector<std::uint8_t>> EncodeMdnsQuery(std::string_view name, std::uint16_t id) {
  auto normal = NormalizeMdnsName(name);
  if (!normal) return Fail(normal.error());
  DnsMessage msg;
  msg.id = id;
  msg.questions.push_back(DnsQuestion{*normal, kDnsTypeA, kDnsClassIn});
  return EncodeDnsMessage(msg);
}

// Every read is checked, so a count larger than the data ends in ErrMdnsMalformedMessage rather
// than a read past the buffer.
Result<DnsMessage> ParseDnsMessage(std::span<const std::uint8_t> data) {
  if (data.size() < kHeaderSize) return Fail(ErrMdnsMalformedMessage);
  Reader r(data);
  DnsMessage msg;
  std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.U16(msg.id) || !r.U16(msg.flags) || !r.U16(qd) || !r.U16(an) || !r.U16(ns) || !r.U16(ar))
    return Fail(ErrMdnsMalformedMessage);
  for (std::uint16_t i = 0; i < qd; ++i) {
    DnsQuestion q;
    if (!r.Name(q.name) || !r.U16(q.type) || !r.U16(q.qclass)) return Fail(ErrMdnsMalformedMessage);
    msg.questions.push_back(std::move(q));
  }
  if (!ReadRecords(r, an, msg.answers) || !ReadRecords(r, ns, msg.authorities) ||
      !ReadRecords(r, ar, msg.additionals))
    return Fail(ErrMdnsMalformedMessage);
  return msg;
}

// Takes only a successful standard-query response carrying the same id, then returns the first
// A/IN record for the name from answers, then additionals; authorities are not searched.
std::optional<IPAddr> FindMdnsAnswer(const DnsMessage& msg, std::string_view name,
                                     std::uint16_t id) {
  if (!msg.IsResponse() || msg.Opcode() != 0 || msg.Rcode() != 0 || msg.id != id)
    return std::nullopt;
  for (const auto* section : {&msg.answers, &msg.additionals}) {
    for (const DnsRecord& r : *section) {
      // The top bit of the class is masked off because mDNS uses it as the cache-flush flag, so
      // class 0x8001 still counts as IN.
      if (r.type != kDnsTypeA || (r.rclass & 0x7FFF) != kDnsClassIn || r.rdata.size() != 4 ||
          !DnsNameEqual(r.name, name))
        continue;
      return IPAddr::V4({r.rdata[0], r.rdata[1], r.rdata[2], r.rdata[3]});
    }
  }
  return std::nullopt;
}

// --- the querier ---

namespace {

// Binds to port 0, so each socket gets its own ephemeral port; only an IPv4 local address with a
// multicast group gets the hop-limit option.
Result<std::unique_ptr<UdpSocket>> OpenSocket(const MdnsQuerierOptions& opts) {
  UdpOptions uo;
  uo.clock = opts.clock;
  if (opts.local.Is4() && opts.group.Addr().IsMulticast()) {
    // RFC 6762 section 11: multicast DNS packets carry a hop limit of 255.
    uo.control = [](int fd) -> Status {
      const int ttl = 255;
      if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
        return Fail("setting the multicast hop limit failed");
      return Ok();
    };
  }
  return UdpSocket::Listen(AddrPort(opts.local, 0), uo);
}

}  // namespace

// Defaults apply to non-positive values only: 1 s between the first two sends and a 5 s limit when
// the context has no deadline.
Result<std::unique_ptr<MdnsQuerier>> MdnsQuerier::Open(MdnsQuerierOptions opts) {
  if (opts.local.IsMulticast() || opts.group.Port() == 0 || opts.group.Addr().IsUnspecified())
    return Fail(ErrMdnsLocalAddress);
  if (opts.retransmit <= Duration::zero()) opts.retransmit = std::chrono::seconds(1);
  if (opts.defaultTimeout <= Duration::zero()) opts.defaultTimeout = std::chrono::seconds(5);
  auto sock = OpenSocket(opts);
  if (!sock) return Fail(sock.error());
  return std::unique_ptr<MdnsQuerier>(new MdnsQuerier(std::move(opts), std::move(*sock)));
}

// The socket opened by Open becomes the idle one, so the first query does not open another.
MdnsQuerier::MdnsQuerier(MdnsQuerierOptions opts, std::unique_ptr<UdpSocket> first)
    : opts_(std::move(opts)), log_(opts_.logger ? opts_.logger : SilentLogger()),
      idle_(std::move(first)) {}

MdnsQuerier::~MdnsQuerier() {
  // Closing twice is harmless; nothing is left to report here.
  (void)Close();
}

std::optional<AddrPort> MdnsQuerier::IdleLocalAddr() const {
  std::lock_guard lock(mu_);
  if (!idle_) return std::nullopt;
  return idle_->LocalAddr();
}

// The socket is opened outside the lock, so closed_ is checked again afterwards; a Close that ran
// in between must not miss a socket that would then enter busy_.
Result<std::unique_ptr<UdpSocket>> MdnsQuerier::TakeSocket() {
  std::unique_ptr<UdpSocket> sock;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrConnClosed);
    sock = std::move(idle_);
  }
  if (!sock) {
    auto fresh = OpenSocket(opts_);
    if (!fresh) return Fail(fresh.error());
    sock = std::move(*fresh);
  }
  std::lock_guard lock(mu_);
  if (closed_) {
    (void)sock->Close();  // the querier closed meanwhile; the socket was never used
    return Fail(ErrConnClosed);
  }
  // Listed in busy_ so that Close can reach it while the query owns it.
  busy_.insert(sock.get());
  return sock;
}

// Only one idle socket is kept; a second one, or any socket after Close, is closed instead.
void MdnsQuerier::ReturnSocket(std::unique_ptr<UdpSocket> sock) {
  std::lock_guard lock(mu_);
  busy_.erase(sock.get());
  if (!closed_ && !idle_) {
    idle_ = std::move(sock);
    return;
  }
  (void)sock->Close();  // a spare socket or a closed querier: the socket is simply dropped
}

Result<IPAddr> MdnsQuerier::Query(const Context& ctx, std::string_view name) {
  auto normal = NormalizeMdnsName(name);
  if (!normal) return Fail(normal.error());
  // An already ended context fails before any socket is taken.
  if (ctx.IsDone()) return Fail(*ctx.Err());
  auto sock = TakeSocket();
  if (!sock) return Fail(sock.error());

  // A context that ends interrupts the wait by closing the socket, which is then not kept.
  std::atomic<bool> interrupted{false};
  UdpSocket* raw = sock->get();
  // The callback captures locals by reference, so it is removed before Query returns.
  const auto cb = ctx.OnDone([&interrupted, raw] {
    interrupted.store(true);
    (void)raw->Close();  // wakes the blocked read; the query reports the context's error
  });
  Result<IPAddr> result = Ask(ctx, *raw, *normal);
  ctx.RemoveOnDone(cb);
  // An interrupted socket was closed by the callback, so it is removed from busy_ and destroyed
  // instead of being reused.
  if (interrupted.load()) {
    std::lock_guard lock(mu_);
    busy_.erase(raw);
    sock->reset();
  } else {
    ReturnSocket(std::move(*sock));
  }
  return result;
}

Result<IPAddr> MdnsQuerier::Ask(const Context& ctx, UdpSocket& sock, const std::string& name) {
  Clock& clock = sock.clock();
  const MonoTime start = clock.Now();
  // Example: with retransmit 1 s and no context deadline, sends go out at 0, 1 and 3 s (gaps 1, 2,
  // 4), the next would fall at 7 s, so reads run until 5 s and end in ErrMdnsNoAnswer.
  const MonoTime deadline = ctx.Deadline() ? *ctx.Deadline() : start + opts_.defaultTimeout;
  RandomSource& random = opts_.random ? *opts_.random : crypto::SystemRandom();
  // Keeps the low 16 bits of the random word as the query id.
  const auto id = static_cast<std::uint16_t>(random.Uint32());
  auto query = EncodeMdnsQuery(name, id);
  if (!query) return Fail(query.error());

  // Sized to the largest mDNS datagram, so a full response fits in one read.
  std::vector<std::uint8_t> buf(kMaxDatagram);
  Duration interval = opts_.retransmit;
  MonoTime nextSend = start;
  while (true) {
    if (ctx.IsDone()) return Fail(*ctx.Err());
    const MonoTime now = clock.Now();
    if (now >= deadline) return Fail(ErrMdnsNoAnswer);
    if (now >= nextSend) {
      log_->Debugf("mDNS query for {} to {}", name, opts_.group);
      if (auto st = sock.WriteTo(*query, opts_.group); !st) {
        if (ctx.IsDone()) return Fail(*ctx.Err());
        return Fail(st.error());
      }
      nextSend = now + interval;
      interval *= 2;
    }
    // The read wakes at whichever comes first, the next resend or the deadline; the resulting
    // time-out only restarts the loop.
    sock.SetReadDeadline(std::min(nextSend, deadline));
    auto got = sock.ReadFrom(buf);
    if (!got) {
      // A socket closed by the context callback shows up here as a read error, so the context's
      // error is reported instead.
      if (ctx.IsDone()) return Fail(*ctx.Err());
      if (Is(got.error(), ErrTimeout)) continue;
      return Fail(got.error());
    }
    // Datagrams from any port other than the group's are dropped before parsing.
    if (got->from.Port() != opts_.group.Port()) {
      log_->Tracef("mDNS: ignoring a datagram from {}", got->from);
      continue;
    }
    auto msg = ParseDnsMessage(std::span<const std::uint8_t>(buf.data(), got->n));
    if (!msg) {
      log_->Tracef("mDNS: ignoring an undecodable datagram from {}", got->from);
      continue;
    }
    if (auto addr = FindMdnsAnswer(*msg, name, id)) {
      log_->Debugf("mDNS: {} is {}", name, *addr);
      return *addr;
    }
  }
}

// The first close error is kept and later ones are dropped; busy sockets are closed but stay in
// busy_ until their queries remove them.
Status MdnsQuerier::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // A busy socket stays owned by its query until that query takes the lock again, so closing it
  // here (Close is thread-safe) only wakes the query, which then reports ErrConnClosed.
  Status result = Ok();
  for (UdpSocket* s : busy_)
    if (auto st = s->Close(); !st && result) result = st;
  if (idle_) {
    if (auto st = idle_->Close(); !st && result) result = st;
    idle_.reset();
  }
  return result;
}

std::shared_ptr<MdnsQuerier> OpenMdnsQuerierOrLog(MdnsQuerierOptions opts, LeveledLogger& log) {
  // Computed before opts is moved into Open, only to pick the warning text.
  const bool v6 = opts.group.Addr().Is6() && !opts.group.Addr().Is4In6();
  auto q = MdnsQuerier::Open(std::move(opts));
  if (!q) {
    if (v6)
      log.Warnf("Failed to enable mDNS over IPv6: ({})", q.error());
    else
      log.Warnf("Failed to enable mDNS over IPv4: ({})", q.error());
    return nullptr;
  }
  return std::shared_ptr<MdnsQuerier>(std::move(*q));
}

// A null querier is ignored, and a close failure is only logged.
void CloseMdnsQuerierAndLog(MdnsQuerier* querier, LeveledLogger& log) {
  if (!querier) return;
  if (auto st = querier->Close(); !st) log.Warnf("Failed to close mDNS Conn: {}", st.error());
}

}  // namespace wd::ice
