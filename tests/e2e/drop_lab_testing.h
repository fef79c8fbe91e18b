// Test support: whole programs in the namespace lab (netns/netns_testing.h). The local ledger node,
// STUN responders and coturn run on the public segment; each program is a drop_driver process in
// a host namespace behind a NAT, with folders of its own, started from a folder that holds the
// driver beside a deployment settings file naming the lab's servers.
//
//   WD_NETNS_LAB_OR_SKIP(net);
//   auto lab = DropLab::Make(net, netns::NatKind::kCone, 2);
//   auto a = (*lab)->StartDriver(0, "a");           // site 0, home folder "a"
//   (*a)->Command("add " + peerID);
//   auto line = (*a)->Await("^link \\S+ up", 60s);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/task_group.h"
#include "netns/netns_testing.h"
#include "netns/servers_netns_testing.h"
#include "process/child_process_testing.h"

namespace wd::e2e {

// A drop_driver process: commands in, lines out. A task reads its output as it comes, so a
// program whose lines nobody awaits never blocks on a full pipe.
class DriverProcess {
 public:
  // The driver `program` with the home folder `home` (made if missing): its application data
  // under HOME/data, received files held under HOME/cache and saved into HOME/received. Inside
  // the named network namespace `ns` when given.
  static Result<std::unique_ptr<DriverProcess>> Start(const std::string& program,
                                                      const std::string& home,
                                                      std::optional<std::string> ns = {});
  // Kills the process by its pid if it still runs.
  ~DriverProcess();
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  Status Command(const std::string& line);
  // Reads lines until each pattern (ECMAScript regex, searched) has matched one line, in any
  // order; the matching lines in the patterns' order. Fails at once on a line saying that
  // something failed ("start-failed", "send-failed", "save-failed", "exit-timeout") unless a
  // pattern matches it; with ErrTimeout when `timeout` passes, or ErrEOF when the process ended.
  Result<std::vector<std::string>> AwaitAll(const std::vector<std::string>& patterns,
                                            std::chrono::milliseconds timeout);
  Result<std::string> Await(const std::string& pattern, std::chrono::milliseconds timeout);
  // Waits for "ready ID ..." and remembers the ID.
  Status AwaitReady(std::chrono::milliseconds timeout);
  const std::string& ID() const { return id_; }
  pid_t Pid() const { return child_->Pid(); }

  // SIGKILL, then reaps it.
  Status Kill();
  // "quit", then waits for the process to end: its wait status.
  Result<int> Quit(std::chrono::milliseconds timeout);
  // Every line so far, for failure messages.
  std::string Transcript() const;

 private:
  DriverProcess() = default;
  std::unique_ptr<testing::ChildProcess> child_;
  Queue<std::string> lines_{1 << 16};
  mutable std::mutex mu_;
  std::string transcript_;
  std::string id_;
  std::unique_ptr<TaskGroup> reader_;
};

// The local ledger node in the lab's public namespace on 203.0.113.1:20000, with the canonical
// seed's funding pool.
class LabLedger {
 public:
  static Result<std::unique_ptr<LabLedger>> Start(netns::NetnsLab& lab, std::string seedHex,
                                                  std::string cacheDir);
  ~LabLedger();  // SIGTERM by its pid, then SIGKILL if it lingers
  LabLedger(const LabLedger&) = delete;
  LabLedger& operator=(const LabLedger&) = delete;
  // Stops the node and starts an empty one in its place (the funding pool only).
  Status Restart();
  std::string Addr() const;

 private:
  LabLedger() = default;
  Status Launch();
  void Stop();
  netns::NetnsLab* lab_ = nullptr;
  std::string seed_, cacheDir_;
  std::unique_ptr<testing::ChildProcess> child_;
};

// Bytes a site's host sent through its NAT so far, by destination.
struct SentBytes {
  std::uint64_t toPeers = 0;  // to the other sites' NAT addresses (a direct path)
  std::uint64_t toRelay = 0;  // to coturn's port (the shared relay)
};

class DropLab {
 public:
  // `sites` hosts behind NATs of `kind`, the servers, and the program folder.
  static Result<std::unique_ptr<DropLab>> Make(netns::NetnsLab& net, netns::NatKind kind,
                                               int sites);
  ~DropLab();
  DropLab(const DropLab&) = delete;
  DropLab& operator=(const DropLab&) = delete;

  // A driver in site `site`'s host with the home folder `home` (made under the lab's folder and
  // kept: starting the same home again is a restart of the same program). Received files are
  // saved into HOME/received. Waits for its ready line (start-up includes funding).
  Result<std::unique_ptr<DriverProcess>> StartDriver(int site, const std::string& home);

  // Random loss of `percent` of the datagrams and segments each site's host sends out through
  // its NAT (so each direction of a path loses that share); 0 removes it.
  Status SetLoss(int percent);
  Result<SentBytes> Sent(int site);

  LabLedger& Ledger() { return *ledger_; }
  netns::PublicTurn& Turn() { return *turn_; }
  const netns::NatSite& Site(int i) const { return sites_[i]; }
  // A folder for the test's files (removed with the lab).
  const std::string& Dir() const { return dir_; }

 private:
  DropLab(netns::NetnsLab& net) : net_(net) {}
  netns::NetnsLab& net_;
  std::vector<netns::NatSite> sites_;
  netns::PublicStun stun_;
  std::unique_ptr<netns::PublicTurn> turn_;
  std::unique_ptr<LabLedger> ledger_;
  std::string dir_;
  std::string program_;
};

// Writes `size` bytes of a seeded pseudo-random stream to `path`; its SHA-256 in hexadecimal.
Result<std::string> WriteRandomFile(const std::string& path, std::uint64_t size,
                                    std::uint64_t seed);

// The repository's deployment settings (deploy/), as JSON text.
Result<std::string> RepositorySettings();
// Deployment settings for a network: the ledger node, STUN and TURN servers ("ADDR:PORT"), the
// TURN user and password, and the repository's canonical seed.
Result<std::string> SettingsFor(const std::vector<std::string>& ledger,
                                const std::vector<std::string>& stun,
                                const std::vector<std::string>& turn, const std::string& user,
                                const std::string& password);

// A folder `dir` holding the drop_driver of this build with `settings` beside it, as the program
// is installed; the driver's path.
Result<std::string> InstallDriver(const std::string& dir, const std::string& settings);

}  // namespace wd::e2e
