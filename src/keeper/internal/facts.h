// Values that one owner of the keeper writes and many tasks read (the committed own
// credentials, the committed STUN pair, the relay view), and the latest-value passing of facts
// of which only the newest matters.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "base/context.h"
#include "base/latest.h"
#include "base/signal.h"
#include "keeper/events.h"
#include "keeper/record.h"

namespace wd::keeper::internal {

// A subscriber's wake-up (capacity one, no value): after a wake it reads the value with load.
using WakeQueue = std::shared_ptr<Token>;

struct ownIdentity {
  UfragBytes UfragPart{};
  std::string Password;
  bool operator==(const ownIdentity&) const = default;
};

// The credentials that publication has committed (published or restored).
class ownIdentitySnapshot {
 public:
  void commit(const UfragBytes& part, std::string password);
  std::optional<ownIdentity> load() const;
  WakeQueue subscribe();
  void unsubscribe(const WakeQueue& q);

 private:
  mutable std::mutex mu_;
  std::optional<ownIdentity> value_;
  std::vector<WakeQueue> subscribers_;
};

using STUNPair = std::array<std::optional<AddrPort>, 2>;

// The STUN pair that the server selector has committed; empty before the first commit.
class serverSnapshot {
 public:
  void commit(const STUNPair& pair);
  STUNPair load() const;

 private:
  mutable std::mutex mu_;
  STUNPair value_;
};

struct relayView {
  bool Mode = false;       // the relay is wanted
  bool Exhausted = false;  // recovery has given up for now
  std::uint64_t Generation = 0;
  bool Terminal = false;  // no active relayed address
  std::uint64_t Recreation = 0;  // TURN server switches so far
  bool operator==(const relayView&) const = default;
};

// What membership and the peer runners read of the relay. Every commit wakes every subscriber.
class relayViewSnapshot {
 public:
  WakeQueue subscribe();
  void unsubscribe(const WakeQueue& q);
  void commit(const relayView& v);
  relayView load() const;  // all zero before the first commit

 private:
  mutable std::mutex mu_;
  relayView value_;
  std::vector<WakeQueue> subscribers_;
};

// The relay owner's fact for publication and membership.
struct relayFact {
  bool Active = false;
  std::optional<AddrPort> RelayedAddr;
  std::uint64_t Generation = 0;
  bool Exhausted = false;
  std::optional<AddrPort> Server;  // the TURN server of the active relay
  bool operator==(const relayFact&) const = default;
};

// Never blocks; a reader always finds the newest value, never an older one.
template <class T>
void sendLatestFact(Latest<T>& queue, T value) {
  (void)queue.Put(std::move(value));  // false only once closed: a closed reader wants no more
}

// Copies every NAT fact to publication and to the relay owner until ctx ends.
void teeNATFacts(const Context& ctx, Latest<NATFact>& natFacts, Latest<NATFact>& publicationFacts,
                 Latest<NATFact>& relayFacts);

}  // namespace wd::keeper::internal
