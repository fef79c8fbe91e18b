// What the keeper asks of the file session: publishing the local record, reading a peer's
// record, and (through relay::SharedRelayStore) keeping its publication state durable. The
// session implements these; the keeper sees nothing else of it.
#pragma once

#include <memory>

#include "base/error.h"
#include "relay/store.h"
#include "keeper/record.h"

namespace wd::keeper {

class LocalPeerPublisher {
 public:
  virtual ~LocalPeerPublisher() = default;
  // Publishes `record` unless it is already the published value; bounds itself in time. An
  // error means the record may or may not be published now.
  virtual Status PublishIfUpdated(const Record& record) = 0;
};

class RemotePeerReceiver {
 public:
  virtual ~RemotePeerReceiver() = default;
  // The peer's record when it changed since the last call; the zero Record when nothing is
  // new. Returns within its own time limit.
  virtual Result<Record> ReceiveIfUpdated() = 0;
};

// A peer's identity inside the keeper: tables are keyed by it and events carry it. Two
// references name the same peer when they point at the same receiver.
using PeerRef = std::shared_ptr<RemotePeerReceiver>;

// Where the keeper keeps its publication state, shared with the relay's own records.
using Store = relay::SharedRelayStore;

}  // namespace wd::keeper
