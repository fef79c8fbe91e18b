// Signaling records: the versioned JSON value that carries the keeper's record (ICE credentials
// and candidates) as a key-value record on the ledger, its strict decoder, the process-wide
// coordinator that runs one ledger transaction at a time, the publisher of the local record and
// the receiver of a peer's record.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "kv/publisher.h"
#include "kv/receiver.h"
#include "sdk/roster.h"
#include "sdk/types.h"

namespace wd::session {

inline constexpr std::size_t kMaxSignalingValue = 65415;

// What the signaling checks need to know of one candidate line. The ICE candidate parser fills
// it; until then a parser is handed in by whoever builds the codec.
struct CandidateFacts {
  enum class Type { Host, ServerReflexive, PeerReflexive, Relay };
  Type type = Type::Host;
  std::string address;  // as written in the line
  std::string network;  // "udp4", "udp6", "tcp4", "tcp6"
  std::uint16_t port = 0;
};
using CandidateParser = std::function<Result<CandidateFacts>(std::string_view line)>;

// The keeper's record: the ufrag part, the password and the candidates in their one-line text
// form. A zero record means "nothing new".
struct signalRecord {
  std::array<std::uint8_t, 16> ufragPart{};
  std::string password;
  std::vector<std::string> candidates;
  bool IsZero() const;
  bool operator==(const signalRecord&) const = default;
};

// {"version":2,"record":{"ufragPart":...,"password":...,"candidates":[...]}}, checked by
// decoding it again, so a record a peer would refuse is never published.
Result<std::vector<std::uint8_t>> encodeSignalingValue(const signalRecord& record,
                                                       const CandidateParser& parser);
// Strict: exactly one JSON object, unknown members refused at both levels, names matched without
// regard to ASCII case, a later duplicate deciding. On error the record is zero.
Result<signalRecord> decodeSignalingValue(std::span<const std::uint8_t> value,
                                          const CandidateParser& parser);

// One token: holding it is the right to run a signaling ledger transaction in this process.
class transactionCoordinator {
 public:
  transactionCoordinator();
  // Waits for the token until the context ends (then the context's error and `op` does not
  // run), runs `op`, gives the token back whatever happened, and returns `op`'s result.
  Status run(const Context& ctx, const std::function<Status()>& op);

 private:
  Queue<char> token_;
};
std::shared_ptr<transactionCoordinator> newTransactionCoordinator();

// Restores the identity's funding; true when a new output was funded and confirmed.
using FundingRecovery = std::function<Result<bool>(const Context& ctx)>;

class signalPublisher {
 public:
  // Publishes the record unless the ledger already holds the same value, within 30 s (the wait
  // for the token included). A publication short of value (or finding no carrier because the
  // identity's outputs are gone) runs the funding recovery once and, when it funded a new
  // output, initialises the key again and publishes once more.
  Status PublishIfUpdated(const signalRecord& record);
  Status ensureInitialized(const Context& ctx);
  void SetRecoverFunding(FundingRecovery fn) { recoverFunding_ = std::move(fn); }

 private:
  friend Result<std::unique_ptr<signalPublisher>> newSignalPublisher(
      const Context&, const sdk::PrivateKey&, std::shared_ptr<sdk::Roster>,
      std::shared_ptr<transactionCoordinator>, CandidateParser, std::vector<kv::PublisherOption>);
  signalPublisher() = default;
  Status Publish(const Context& ctx, const std::vector<std::uint8_t>& value);

  Context ctx_ = Context::Background();
  std::unique_ptr<kv::Publisher> client_;
  std::shared_ptr<transactionCoordinator> coordinator_;
  CandidateParser parser_;
  FundingRecovery recoverFunding_;
  std::mutex initMu_;
  bool initialized_ = false;
};

Result<std::unique_ptr<signalPublisher>> newSignalPublisher(
    const Context& ctx, const sdk::PrivateKey& key, std::shared_ptr<sdk::Roster> roster,
    std::shared_ptr<transactionCoordinator> coordinator, CandidateParser parser,
    std::vector<kv::PublisherOption> options = {});

class signalReceiver {
 public:
  // The peer's record when it changed since the last successful read, a zero record when not;
  // one read at a time, each within 10 s.
  Result<signalRecord> ReceiveIfUpdated();
  const std::string& hash() const { return hash_; }

 private:
  friend Result<std::unique_ptr<signalReceiver>> newSignalReceiver(
      const Context&, const std::string&, const std::string&, std::shared_ptr<sdk::Roster>,
      CandidateParser, std::vector<kv::ReceiverOption>);
  signalReceiver() = default;

  Context ctx_ = Context::Background();
  std::string hash_;
  std::unique_ptr<kv::Receiver> client_;
  CandidateParser parser_;
  std::mutex mu_;
};

Result<std::unique_ptr<signalReceiver>> newSignalReceiver(
    const Context& ctx, const std::string& peerHash, const std::string& peerPublicKey,
    std::shared_ptr<sdk::Roster> roster, CandidateParser parser,
    std::vector<kv::ReceiverOption> options = {});

}  // namespace wd::session
