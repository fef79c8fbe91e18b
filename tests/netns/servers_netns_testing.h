// Test support: servers on the public segment of a namespace lab (netns/netns_testing.h), for
// tests and benchmarks that put hosts behind the lab's NATs.
//
//   auto stun = netns::PublicStun::Start(lab);        // STUN on two public addresses
//   auto turn = netns::PublicTurn::Start(lab);        // coturn in the public namespace
//   ASSERT_TRUE(netns::DropHostAddressesOnPublic(lab));
//
// Every server lives in a namespace the lab made and listens only on the lab's public addresses;
// coturn is stopped by its process id. Destroy the servers before the lab.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/error.h"
#include "ice_agent/agent_testing.h"
#include "netns/netns_testing.h"
#include "process/child_process_testing.h"

namespace wd::netns {

// turnserver (coturn) is not installed; a coturn that is installed but does not come up is
// an ordinary failure.
inline const Error ErrTurnUnavailable = Error::New("coturn could not be started");

// STUN responders on the public segment: `primary` on the public bridge's address port 3478,
// `group` on the same address port 3479 (a second port of one server, as a NAT verification
// group names it), `other` on a second public host (AddPublicHost) port 3478.
struct PublicStun {
  std::unique_ptr<testing::StunResponder> primary, group, other;

  static Result<PublicStun> Start(NetnsLab& lab);
  // Two servers on two addresses: primary and other.
  std::vector<AddrPort> Servers() const { return {primary->Addr(), other->Addr()}; }
};

// A TURN server (coturn) on the public bridge's address in the public namespace, with the
// long-term credentials User/Password, relaying on that address. Its log goes to a file (a pipe
// nobody reads would stall it once full); stopped by its process id, its folder removed.
class PublicTurn {
 public:
  static constexpr const char* User = "wduser";
  static constexpr const char* Password = "wdpass";

  // Waits (at most 30 s) until coturn says its UDP listener is open; ErrTurnUnavailable when it
  // is not installed, another error (with what coturn logged) when it does not come up.
  static Result<std::unique_ptr<PublicTurn>> Start(NetnsLab& lab);
  ~PublicTurn();
  PublicTurn(const PublicTurn&) = delete;
  PublicTurn& operator=(const PublicTurn&) = delete;

  // Stops coturn by its pid and starts a new one on the same address and port, which knows
  // nothing of the old one's allocations. Its relayed ports are the range after the old one's,
  // so every new relayed address differs from the old ones.
  Status Restart(NetnsLab& lab);

  AddrPort Addr() const { return addr_; }
  // Whether `port` is one of the running coturn's relayed ports.
  bool RelaysOn(std::uint16_t port) const {
    return port >= relayBase_ && port <= relayBase_ + kRelayPorts;
  }
  // What every coturn so far logged, for failure messages.
  std::string Transcript() const;

 private:
  static constexpr int kRelayPorts = 64;
  PublicTurn() = default;
  Status Launch(NetnsLab& lab);
  std::string Log(int incarnation) const;
  std::string dir_;
  AddrPort addr_ = AddrPort(IPAddr::V4Unspecified(), 0);
  int relayBase_ = 0;
  int incarnation_ = 0;
  std::unique_ptr<testing::ChildProcess> child_;
};

// Routes the NAT sites' private addresses (198.51.100.0/24) on the public segment to a gateway
// that is not there, so datagrams to them vanish as they would on the internet. Without any
// route a send to such an address fails at once, and coturn drops an allocation whose send to
// a peer fails that way.
Status DropHostAddressesOnPublic(NetnsLab& lab);

}  // namespace wd::netns
