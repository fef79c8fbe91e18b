// Runs the local ledger node (tools/ledger-node) as a child process for tests and benchmarks:
// free loopback ports, the ready line read back, the control channel, and a stop by process id.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/addr.h"
#include "base/error.h"

namespace wd::sdk {

struct LocalNodeOptions {
  int endpoints = 3;                // on 127.0.0.1, after those of `listen`
  std::vector<std::string> listen;  // further endpoints, e.g. "[::1]:0"
  std::string seedHex;   // canonical seed; empty: no funding pool
  std::string cacheDir;  // keeps the derived pool between starts
  std::vector<std::string> settings;  // --set values, e.g. "0:refuse=1"
  std::string freezeDelay = "0";
};

class LocalNode {
 public:
  // Starts `/usr/bin/python3 tools/ledger-node/ledger_node.py` under the repository root found
  // in WD_SOURCE_DIR and waits for its ready line.
  static Result<std::unique_ptr<LocalNode>> Start(const LocalNodeOptions& options);
  ~LocalNode();  // SIGTERM to the child's process id, then waits for it
  LocalNode(const LocalNode&) = delete;
  LocalNode& operator=(const LocalNode&) = delete;

  const std::vector<AddrPort>& Endpoints() const { return endpoints_; }
  // One control command; the answer's JSON, or an error when it is not {"ok": true, ...}.
  Result<nlohmann::json> Control(const nlohmann::json& command);
  // Sets one endpoint setting ("all" for every endpoint when endpoint < 0).
  Status Set(int endpoint, const std::string& key, const std::string& value);

  // The repository root: WD_SOURCE_DIR, else the source tree the build was configured from.
  static std::string SourceDir();

 private:
  LocalNode(pid_t pid, std::vector<AddrPort> endpoints, AddrPort control)
      : pid_(pid), endpoints_(std::move(endpoints)), control_(control) {}
  pid_t pid_;
  std::vector<AddrPort> endpoints_;
  AddrPort control_;
};

}  // namespace wd::sdk
