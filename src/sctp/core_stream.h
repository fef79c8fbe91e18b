// The state the association core keeps per stream. Only the core's own files see it; users
// hold a StreamHandle.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "sctp/core.h"

namespace wd::sctp {

struct StreamState {
  std::uint16_t streamIdentifier = 0;
  std::uint64_t associationGeneration = 0;
  PayloadProtocolIdentifier defaultPayloadType = 0;
  ReassemblyQueue reassemblyQueue{0};
  std::uint16_t sequenceNumber = 0;
  std::uint32_t nextOrderedMID = 0;
  std::uint32_t nextUnorderedMID = 0;
  std::optional<Error> readErr;
  bool unordered = false;
  std::uint8_t reliabilityType = kReliabilityTypeReliable;
  std::uint32_t reliabilityValue = 0;
  StreamStateKind state = StreamStateKind::kOpen;
  // The peer reset its outgoing side of the stream: nothing more will arrive on it.
  bool resetByPeer = false;
  std::string name;
  // Bytes written and not yet acknowledged.
  std::uint64_t bufferedAmount = 0;
  // Where what the queue still holds goes back to the core's receive window when the last
  // holder of this state lets go (the core's own reference included).
  std::shared_ptr<std::atomic<std::uint64_t>> released;

  explicit StreamState(std::uint16_t si) : streamIdentifier(si), reassemblyQueue(si) {}
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;
  ~StreamState() {
    if (released) released->fetch_add(reassemblyQueue.Charge(), std::memory_order_relaxed);
  }
};

template <class F>
auto AssociationCore::Tracked(StreamState& s, F f) {
  std::uint64_t before = s.reassemblyQueue.Charge();
  auto r = f();
  std::uint64_t after = s.reassemblyQueue.Charge();
  heldBytes_ += after;
  heldBytes_ = heldBytes_ >= before ? heldBytes_ - before : 0;
  return r;
}

}  // namespace wd::sctp
