/*
 * Wraps a packet socket so that, when diagnostics are on, each datagram sent to or received from a
 * traced server address is logged as one line, while every call still goes to the wrapped socket
 * unchanged. A write to a server records the datagram's STUN transaction ID, its destination and
 * an attempt count before sending. A read looks the ID up by a header check alone, to tell which
 * server an answer belongs to and whether it came from there. The records live in a map and an
 * insertion-order deque guarded by one mutex, capped at kTracedTransactions by evicting the
 * oldest.
 */
#include "keeper/internal/stun_tracer.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "base/text.h"
#include "stun/message.h"

namespace wd::keeper::internal {

namespace {

// Bytes 4 to 7 of a datagram, read big-endian, must equal this value before bytes 8 to 19 are
// taken as a transaction ID.
constexpr std::uint32_t kMagicCookie = 0x2112A442;

// Reads the ID from the fixed header without decoding any attributes; a datagram shorter than 20
// bytes or without the cookie gives nullopt.
std::optional<std::array<std::uint8_t, 12>> headerTransaction(std::span<const std::uint8_t> p) {
  if (p.size() < 20) return std::nullopt;
  const std::uint32_t cookie = (std::uint32_t(p[4]) << 24) | (std::uint32_t(p[5]) << 16) |
                               (std::uint32_t(p[6]) << 8) | p[7];
  if (cookie != kMagicCookie) return std::nullopt;
  std::array<std::uint8_t, 12> id{};
  std::copy(p.begin() + 8, p.begin() + 20, id.begin());
  return id;
}

std::string idText(const diagnosticSTUNMetadata& m) {
  return m.hasTransaction ? HexEncode(m.transaction) : "-";
}

// With no error the field is an empty quoted string, which is how the log lines show success.
std::string errText(const std::optional<Error>& e) { return Quote(e ? e->Message() : ""); }

// Passes every operation to the socket, the batched ones as batches, so a traced socket moves
// its datagrams in the same system calls as an untraced one; only the lines are added.
class diagnosticPacketConn final : public ice::PacketConn {
 public:
  diagnosticPacketConn(std::shared_ptr<ice::PacketConn> inner, diagnosticLogger log,
                       std::set<AddrPort> servers)
      : inner_(std::move(inner)), log_(std::move(log)), servers_(std::move(servers)) {}

  // Only a successful read is traced, and only its first n bytes, not the whole buffer.
  Result<UdpPacket> ReadFrom(std::span<std::uint8_t> buf) override {
    Result<UdpPacket> r = inner_->ReadFrom(buf);
    if (r) traceInbound(std::span<const std::uint8_t>(buf.data(), r->n), r->from);
    return r;
  }

  Result<std::size_t> ReadBatch(std::span<const std::span<std::uint8_t>> bufs,
                                std::vector<UdpDatagram>& out) override {
    Result<std::size_t> r = inner_->ReadBatch(bufs, out);
    // A failed batch traces nothing; on success each datagram in out is traced in order, and out
    // is handed back untouched.
    if (r)
      for (const UdpDatagram& d : out) traceInbound(d.data, d.from);
    return r;
  }

  Status WriteTo(std::span<const std::uint8_t> data, AddrPort to) override {
    // The lookup uses the unmapped address, so an IPv4-mapped IPv6 destination still counts as the
    // server, while the inner socket gets `to` as given.
    const AddrPort dest = to.Unmap();
    if (!servers_.contains(dest)) return inner_->WriteTo(data, to);
    const diagnosticSTUNMetadata meta = stunMetadata(data);
    // Recording before the write lets an answer that is read at once find the transaction; the
    // number returned counts this ID's sends, retransmissions included.
    const int attempt = record(meta, dest);
    Status s = inner_->WriteTo(data, to);
    traceOutbound(dest, meta, data.size(), attempt, s);
    return s;
  }

  Status WriteBatchTo(std::span<const std::span<const std::uint8_t>> packets, AddrPort to,
                      std::size_t& written) override {
    const AddrPort dest = to.Unmap();
    if (!servers_.contains(dest)) return inner_->WriteBatchTo(packets, to, written);
    // Recorded before the batch goes out, as a single write is, so that an answer read at once
    // finds its transaction.
    std::vector<diagnosticSTUNMetadata> metas;
    std::vector<int> attempts;
    metas.reserve(packets.size());
    attempts.reserve(packets.size());
    for (std::span<const std::uint8_t> p : packets) {
      metas.push_back(stunMetadata(p));
      attempts.push_back(record(metas.back(), dest));
    }
    Status s = inner_->WriteBatchTo(packets, to, written);
    // The datagrams after a failed one were never tried: they are not attempts.
    const std::size_t tried = s ? packets.size() : std::min(written + 1, packets.size());
    // For an ID repeated in the batch, each untried copy removes one attempt, so the next send of
    // it is numbered as if those copies had never been recorded.
    for (std::size_t i = packets.size(); i-- > tried;) forget(metas[i]);
    for (std::size_t i = 0; i < tried; ++i)
      traceOutbound(dest, metas[i], packets[i].size(), attempts[i], i < written ? Ok() : s);
    return s;
  }

  void SetReadDeadline(std::optional<MonoTime> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<MonoTime> t) override { inner_->SetWriteDeadline(t); }
  Status Close() override { return inner_->Close(); }
  AddrPort LocalAddr() const override { return inner_->LocalAddr(); }
  Status AbortWrite() override { return inner_->AbortWrite(); }

 private:
  struct transaction {
    AddrPort server;
    int attempts = 0;
  };

  // Every datagram read passes here: anything but a STUN header or a server's address costs
  // one set lookup, and only a datagram that is logged is decoded.
  void traceInbound(std::span<const std::uint8_t> packet, const AddrPort& from) {
    // An empty datagram is never logged, even when it comes from a server.
    if (packet.empty()) return;
    const AddrPort source = from.Unmap();
    std::optional<AddrPort> recorded;
    if (auto id = headerTransaction(packet)) {
      std::lock_guard lock(mu_);
      if (auto it = transactions_.find(*id); it != transactions_.end())
        recorded = it->second.server;
    }
    // A datagram is logged when its ID was recorded, whatever its source, or when it comes from a
    // server; a matched ID from another address shows as source_match=false.
    if (!recorded && !servers_.contains(source)) return;
    const diagnosticSTUNMetadata meta = stunMetadata(packet);
    // Without a recorded transaction, the expected server is the source itself, so source_match is
    // then true.
    const AddrPort expected = recorded ? *recorded : source;
    log_.Printf(
        "operation=stun-wire direction=inbound source={} expected_server={} source_match={} "
        "transaction_match={} message_type={} transaction_id={} bytes={} decode_error={} "
        "read_error={}",
        source, expected, source == expected, recorded.has_value(), Quote(meta.messageType),
        idText(meta), packet.size(), errText(meta.decodeErr), Quote(""));
  }

  void traceOutbound(const AddrPort& server, const diagnosticSTUNMetadata& meta,
                     std::size_t bytes, int attempt, const Status& s) {
    std::optional<Error> err;
    if (!s) err = s.error();
    // written_bytes is the full size on success and 0 on failure; no partial count is kept.
    log_.Printf(
        "operation=stun-wire direction=outbound server={} message_type={} transaction_id={} "
        "attempted_bytes={} written_bytes={} attempt={} decode_error={} write_error={}",
        server, Quote(meta.messageType), idText(meta), bytes, s ? bytes : 0, attempt,
        errText(meta.decodeErr), errText(err));
  }

  int record(const diagnosticSTUNMetadata& meta, const AddrPort& server) {
    // A datagram without an ID is not stored and is always attempt 1.
    if (!meta.hasTransaction) return 1;
    std::lock_guard lock(mu_);
    auto it = transactions_.find(meta.transaction);
    if (it == transactions_.end()) {
      // Eviction is first-in, first-out by first recording: a retransmission does not move its ID
      // in order_, so the 257th new ID evicts the oldest one even if that one was just sent again.
      if (order_.size() >= kTracedTransactions) {
        transactions_.erase(order_.front());
        order_.pop_front();
      }
      order_.push_back(meta.transaction);
      it = transactions_.emplace(meta.transaction, transaction{server, 0}).first;
    }
    // A retransmission to another server moves the expected server to the latest destination.
    it->second.server = server;
    return ++it->second.attempts;
  }

  // Takes back one record of an attempt that was not made; an ID left without attempts is
  // forgotten, as if never sent.
  void forget(const diagnosticSTUNMetadata& meta) {
    if (!meta.hasTransaction) return;
    std::lock_guard lock(mu_);
    auto it = transactions_.find(meta.transaction);
    // An ID already evicted is not found, and nothing changes. order_ holds the same IDs as
    // transactions_, so the find below hits.
    if (it == transactions_.end() || --it->second.attempts > 0) return;
    transactions_.erase(it);
    order_.erase(std::find(order_.begin(), order_.end(), meta.transaction));
  }

  std::shared_ptr<ice::PacketConn> inner_;
  diagnosticLogger log_;
  std::set<AddrPort> servers_;
  // Guards transactions_ and order_; servers_ is only read after construction and is read without
  // the lock.
  std::mutex mu_;
  std::map<std::array<std::uint8_t, 12>, transaction> transactions_;
  std::deque<std::array<std::uint8_t, 12>> order_;
};

}  // namespace

// A valid header gives its ID even when the full decode fails; a successful decode adds the type
// name and takes the decoded ID.
diagnosticSTUNMetadata stunMetadata(std::span<const std::uint8_t> packet) {
  diagnosticSTUNMetadata m;
  if (auto id = headerTransaction(packet)) {
    m.transaction = *id;
    m.hasTransaction = true;
  }
  Result<stun::Message> msg = stun::Message::Decode(packet);
  if (!msg) {
    m.decodeErr = msg.error();
    return m;
  }
  m.messageType = msg->Type().String();
  m.transaction = msg->Id();
  m.hasTransaction = true;
  return m;
}

// Addresses are unmapped so they compare equal to the unmapped destinations and sources the tracer
// looks up; a verification group without an IP adds nothing.
std::set<AddrPort> tracedServers(const Config& cfg) {
  std::set<AddrPort> s;
  for (const AddrPort& a : cfg.STUNServers) s.insert(a.Unmap());
  for (const AddrPort& a : cfg.TURNServers) s.insert(a.Unmap());
  for (const STUNVerificationGroup& g : cfg.STUNVerificationGroups) {
    if (!g.IP) continue;
    for (std::uint16_t p : g.Ports) s.insert(AddrPort(g.IP->Unmap(), p));
  }
  return s;
}

std::shared_ptr<ice::PacketConn> wrapDiagnosticPacketConn(std::shared_ptr<ice::PacketConn> conn,
                                                          std::set<AddrPort> servers,
                                                          const diagnosticLogger& log) {
  // With diagnostics off, the given socket comes back itself, with no layer added.
  if (!log.on()) return conn;
  return std::make_shared<diagnosticPacketConn>(std::move(conn), log, std::move(servers));
}

}  // namespace wd::keeper::internal
