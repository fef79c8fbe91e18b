// The system's exchange over the runtime's TCP connections, and the exported operations that
// use it.
#include <chrono>

#include "base/tcp.h"
#include "sdk/ops.h"
#include "sdk/roster.h"
#include "sdk/round_trip.h"

namespace wd::sdk {

namespace {

// Adapts a runtime TCP connection to the NodeConn interface that RoundTripWithDial drives.
class TcpNodeConn final : public NodeConn {
 public:
  explicit TcpNodeConn(std::unique_ptr<TcpConn> conn) : conn_(std::move(conn)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return conn_->Read(buf); }
  Status Write(std::span<const std::uint8_t> data) override { return conn_->Write(data); }
  void ExpireDeadlines() override {
    // Sets the deadline one second before the connection clock's current time, so the deadline has
    // already passed when it is set.
    conn_->SetDeadline(conn_->clock().Now() - std::chrono::seconds(1));
  }
  // The close error is dropped.
  void Close() override { (void)conn_->Close(); }

 private:
  std::unique_ptr<TcpConn> conn_;
};

// A failed TCP dial is passed back unchanged. A successful one is wrapped as a NodeConn.
Result<std::unique_ptr<NodeConn>> DialNode(const Context& ctx, const AddrPort& node) {
  auto conn = DialTcp(ctx, node);
  if (!conn) return Fail(conn.error());
  return std::unique_ptr<NodeConn>(new TcpNodeConn(std::move(*conn)));
}

}  // namespace

ExchangeResult RoundTrip(const Context& ctx, const AddrPort& node, std::uint8_t type,
                         std::span<const std::uint8_t> payload) {
  // The exported exchange is RoundTripWithDial with real TCP dialing.
  return RoundTripWithDial(ctx, node, type, payload, DialNode);
}

Result<std::shared_ptr<Roster>> NewRoster(std::vector<AddrPort> bootstrap,
                                          std::span<const Duration> ttl) {
  // The With variants take the exchange, the clock or the random source as parameters. These
  // wrappers fix them to RoundTrip, SystemClock and SharedRandom.
  return NewRosterWith(std::move(bootstrap), ttl, RoundTrip, SystemClock());
}

Result<UTXOSet> GetUTXOs(const Context& ctx, Roster* roster, const Hash& lockingScriptHash,
                         std::uint32_t maxBytes, std::span<const AddrPort> exclude) {
  return GetUTXOsWith(ctx, roster, lockingScriptHash, maxBytes, exclude, RoundTrip, SharedRandom());
}

Result<Spendability> CheckSpendable(const Context& ctx, Roster* roster, const Hash& utxoHash,
                                    std::span<const AddrPort> exclude) {
  return CheckSpendableWith(ctx, roster, utxoHash, exclude, RoundTrip, SharedRandom());
}

PushOutcome PushTransaction(const Context& ctx, Roster* roster, const Transaction& tx) {
  return PushTransactionWith(ctx, roster, tx, RoundTrip, SharedRandom());
}

}  // namespace wd::sdk
