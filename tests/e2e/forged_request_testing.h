// What anyone who reads the ledger can do to two programs linked to each other: read both
// published records (each one's half of the ICE user name, its ICE password and its
// candidates) and build Binding requests that pass every check of one side's ICE agent, as if
// its peer had sent them, from a UDP port of the forger's own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/error.h"
#include "base/udp.h"

namespace wd::e2e {

class RequestForger {
 public:
  // The records of `target` and of its peer `peer` (their IDs), read from the ledger node at
  // `ledger` as any reader would. The forger's socket is bound on `from` (port 0: any).
  static Result<std::unique_ptr<RequestForger>> Read(AddrPort ledger, const std::string& targetID,
                                                     const std::string& peerID, AddrPort from);

  // One Binding request to every candidate address in the target's record: the user name
  // "<target's fragment>:<peer's fragment>", keyed with the target's password, with the role
  // attribute and tie-breaker given.
  Status Send(bool controlling, std::uint64_t tieBreaker, bool useCandidate);

  // Answers that came back to the forger's port so far (Binding success responses).
  int Answers();

 private:
  RequestForger() = default;
  std::string username_, password_;
  std::vector<AddrPort> targets_;
  std::unique_ptr<UdpSocket> socket_;
};

}  // namespace wd::e2e
