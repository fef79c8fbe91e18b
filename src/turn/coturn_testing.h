// A coturn server for tests and benchmarks: started per use on free loopback ports with a private
// temporary folder, in the foreground, and stopped by its process id. It speaks TURN over UDP
// with the long-term credential mechanism for one user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/error.h"

namespace wd::turn::testing {

struct CoturnOptions {
  std::string username = "wdtest";
  std::string password = "wdtest-password";
  std::string realm = "test.invalid";
  // Number of relay ports coturn may hand out (taken from a free range on loopback).
  int relayPorts = 16;
  // Further command-line arguments ("--stale-nonce=2", "--permission-lifetime=3", ...).
  std::vector<std::string> extraArgs;
};

class Coturn {
 public:
  // Starts the server and waits until it listens. Fails when turnserver cannot be started or does
  // not become ready in time (its log is in the error).
  static Result<std::unique_ptr<Coturn>> Start(CoturnOptions opts = {});
  ~Coturn();  // Stop()
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  AddrPort Addr() const { return addr_; }
  const CoturnOptions& Options() const { return opts_; }
  std::uint16_t MinRelayPort() const { return minPort_; }
  std::uint16_t MaxRelayPort() const { return maxPort_; }
  pid_t Pid() const { return pid_; }
  // What the server has logged so far.
  std::string Log() const;

  // Kills the server by its process id and reaps it; idempotent.
  void Stop();

 private:
  struct Reader;
  Coturn(CoturnOptions opts, AddrPort addr, std::uint16_t minPort, std::uint16_t maxPort);

  CoturnOptions opts_;
  AddrPort addr_;
  std::uint16_t minPort_, maxPort_;
  std::string dir_;
  pid_t pid_ = -1;
  std::unique_ptr<Reader> reader_;
};

}  // namespace wd::turn::testing
