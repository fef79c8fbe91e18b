// Test support: a coturn STUN/TURN server on loopback, started in the foreground on free ports
// with a private temporary folder and stopped by its process id. For tests only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/error.h"

namespace wd::stun::testing {

struct CoturnOptions {
  std::string user = "wduser";
  std::string password = "wdpass";
  std::string realm = "test.invalid";
  std::vector<std::string> extraArgs;  // e.g. "--stale-nonce=2"
  // A loopback address (127.0.0.0/8) to listen and relay on; tests that need servers on several
  // addresses give each its own.
  IPAddr listeningIp = IPAddr::V4Loopback();
  // Picks the listening and relay ports; FreeUdpPort when unset. A port that was free when
  // picked can be taken before the server binds it: tests of the retry pick a held one.
  std::function<Result<uint16_t>(IPAddr)> pickPort;
};

class Coturn {
 public:
  // Starts the server and waits (at most 10 s) until it says its UDP listener is open; a server
  // that does not come up is tried again on new ports, three times in all.
  static Result<std::unique_ptr<Coturn>> Start(const CoturnOptions& opts = {});
  // Stops the server by its process id and removes its folder.
  ~Coturn();

  AddrPort Addr() const { return addr_; }
  const CoturnOptions& Options() const { return opts_; }
  // Everything the server wrote so far, for failure messages.
  std::string Log() const;

 private:
  Coturn(CoturnOptions opts, AddrPort addr, pid_t pid, std::string dir);
  static Result<std::unique_ptr<Coturn>> startOnce(const CoturnOptions& opts);
  CoturnOptions opts_;
  AddrPort addr_;
  pid_t pid_;
  std::string dir_;
};

// A UDP port on `ip` (127.0.0.1 by default) that was free a moment ago.
Result<uint16_t> FreeUdpPort(IPAddr ip = IPAddr::V4Loopback());

}  // namespace wd::stun::testing
