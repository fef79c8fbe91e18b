// Where the connectivity keeper meets the session's ledger side: the keeper's record carried as
// a signaling record by the signaling publisher and receiver, the ICE candidate parser the
// signaling checks read, and the keeper's configuration filled from the network settings.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "keeper/config.h"
#include "keeper/events.h"
#include "keeper/record.h"
#include "keeper/services.h"
#include "session/network.h"
#include "session/signaling.h"

namespace wd::session {

// The product's candidate parser: the ICE agent's reading of one candidate line.
Result<CandidateFacts> parseCandidateFacts(std::string_view line);

// The keeper's record as a signaling record and back. A missing candidate gives "invalid
// signaling nil candidate"; a candidate line the ICE parser refuses gives its error.
Result<signalRecord> toSignalRecord(const keeper::Record& record);
Result<keeper::Record> toKeeperRecord(const signalRecord& record);

// The keeper's publisher: publishes the local record through the signaling publisher.
class keeperPublisher final : public keeper::LocalPeerPublisher {
 public:
  explicit keeperPublisher(std::shared_ptr<signalPublisher> publisher)
      : publisher_(std::move(publisher)) {}
  Status PublishIfUpdated(const keeper::Record& record) override;

 private:
  std::shared_ptr<signalPublisher> publisher_;
};

// One peer's receiver. The keeper names the peer by this object in every call and event, and
// the session maps it back to its peer through the peer's publisher hash.
class keeperReceiver final : public keeper::RemotePeerReceiver {
 public:
  explicit keeperReceiver(std::unique_ptr<signalReceiver> receiver)
      : receiver_(std::move(receiver)) {}
  Result<keeper::Record> ReceiveIfUpdated() override;
  const std::string& hash() const { return receiver_->hash(); }

 private:
  std::unique_ptr<signalReceiver> receiver_;
};

// The keeper's configuration for the session: the network settings, the session's publisher,
// event callback and store, the attempt budget (3 s) and nomination wait (2 s), an 8 MiB ICE
// receive buffer, and every other field zero so that the keeper takes its defaults.
keeper::Config keeperConfig(const daemonConfig& cfg,
                            std::shared_ptr<keeper::LocalPeerPublisher> publisher,
                            keeper::EventCallback onEvent,
                            std::shared_ptr<relay::SharedRelayStore> store);

}  // namespace wd::session
