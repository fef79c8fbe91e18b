// Test helpers for the check core: candidates, hand-made Binding requests and a link that
// wires two checkers back to back in memory, on a time the test steps.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/random.h"
#include "ice/checker.h"

namespace wd::ice::testing {

inline const MonoTime kT0 = MonoTime(std::chrono::hours(1));

CandidatePtr Host(const std::string& ip, int port);
CandidatePtr Srflx(const std::string& ip, int port, const std::string& relIp, int relPort);
CandidatePtr Relay(const std::string& ip, int port, const std::string& relIp, int relPort);
AddrPort Addr(const std::string& ip, int port);

// The keeper's settings: keepalive 1 s, disconnected 3 s, failed 25 s.
CheckerConfig KeeperConfig();

// A Binding request as a peer would build it.
struct RequestSpec {
  std::string username;  // "<receiver ufrag>:<sender ufrag>"
  std::string password;  // the receiver's password
  std::optional<bool> controlling = true;  // none: no role attribute
  uint64_t tieBreaker = 1;
  std::optional<uint32_t> priority = 1;
  bool useCandidate = false;
  std::optional<uint32_t> nominationValue;
};
stun::Message BindingRequest(const RequestSpec& spec, RandomSource& rng);
// A success response to `request` as the peer would answer.
stun::Message BindingSuccess(const stun::Message& request, const AddrPort& mapped,
                             const std::string& password);
// A 487 (Role Conflict) error response to `request` as the peer would answer.
stun::Message RoleConflict(const stun::Message& request, const std::string& password);

// The outbound messages of one kind.
bool IsRequest(const OutboundStun& o);
std::optional<stun::Message> Decode(const OutboundStun& o);

struct Endpoint {
  std::string name;
  std::unique_ptr<Checker> core;
  std::vector<CandidatePtr> locals;
  std::vector<CheckerEvent> events;
  std::vector<OutboundStun> sent;
  std::optional<MonoTime> nextPass;

  std::vector<ConnectionState> States() const;
  size_t Count(std::function<bool(const OutboundStun&)> pred) const;
};

// Two checkers exchanging their messages. Each local candidate may appear to the other side at
// a public address (a NAT mapping); messages to addresses no local candidate answers to vanish.
class Link {
 public:
  Link(CheckerConfig a, CheckerConfig b, uint64_t seed);

  Endpoint a, b;
  SeededRandom rng;
  MonoTime now = kT0;
  std::map<AddrPort, AddrPort> publicAddr;  // local transport address -> as seen by the peer
  // True drops the message (fromA tells the direction).
  std::function<bool(const OutboundStun&, bool fromA)> drop;

  void AddLocal(Endpoint& e, const CandidatePtr& c);
  void AddRemote(Endpoint& e, const CandidatePtr& c);
  // Credentials crosswise, the roles, and a pass at once on both sides.
  void Start(bool aControlling, bool bControlling);
  // The same for one side only; the other starts later (or never).
  void StartSide(Endpoint& e, bool controlling);
  // Hands every pending outbound message over until none is left.
  void Deliver();
  void AdvanceTo(MonoTime t);
  void Advance(Duration d) { AdvanceTo(now + d); }
  // Runs until both sides are connected or `limit` has passed; the time it took.
  std::optional<Duration> RunUntilConnected(Duration limit);

 private:
  void Collect(Endpoint& e);
  AddrPort Public(const AddrPort& local) const;
};

}  // namespace wd::ice::testing
