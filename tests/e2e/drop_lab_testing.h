// Test support: whole programs in the namespace lab (netns/netns_testing.h) and on loopback. The
// local network (scripts/local-network: the local ledger node, coturn as STUN and TURN server)
// runs on the lab's public segment; each program is a drop_driver process in a host namespace
// behind a NAT, with folders of its own, started from a folder that holds the driver beside a
// deployment settings file naming the lab's servers.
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
#include <set>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/task_group.h"
#include "netns/netns_testing.h"
#include "process/child_process_testing.h"

namespace wd::e2e {

// A drop_driver process (or another program that prints lines): commands in, lines out. A task
// reads its output as it comes, so a program whose lines nobody awaits never blocks on a full
// pipe.
class DriverProcess {
 public:
  // The driver `program` with the home folder `home` (made if missing): its application data
  // under HOME/data, received files held under HOME/cache and, with `saveReceived`, saved into
  // HOME/received as they arrive. Inside the named network namespace `ns` when given.
  static Result<std::unique_ptr<DriverProcess>> Start(const std::string& program,
                                                      const std::string& home,
                                                      std::optional<std::string> ns = {},
                                                      bool saveReceived = true);
  // Kills the process by its pid if it still runs.
  ~DriverProcess();
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  Status Command(const std::string& line);
  // Waits until each pattern (ECMAScript regex, searched) has matched one line not taken by an
  // earlier wait, in any order; the matching lines, in the patterns' order, are taken. Lines
  // that match nothing stay for later waits. Fails at once on a line saying that something
  // failed ("start-failed", "send-failed", "save-failed", "exit-timeout", "error ") unless a
  // pattern matches it; with ErrTimeout when `timeout` passes, or ErrEOF when the process ended.
  Result<std::vector<std::string>> AwaitAll(const std::vector<std::string>& patterns,
                                            std::chrono::milliseconds timeout);
  Result<std::string> Await(const std::string& pattern, std::chrono::milliseconds timeout);
  // Up to `n` lines matching `pattern`, in order, from those kept and those still to come, until
  // `timeout` passes or the process ends (then fewer). Every line it does not return is dropped,
  // those kept from earlier waits included, so thousands of progress lines do not pile up.
  std::vector<std::string> Collect(const std::string& pattern, std::size_t n,
                                   std::chrono::milliseconds timeout);
  // Takes every line printed so far: later waits see only newer ones.
  void Skip();
  // Waits for "ready ID ..." and remembers it.
  Status AwaitReady(std::chrono::milliseconds timeout);
  const std::string& ID() const { return id_; }
  const std::string& ReadyLine() const { return ready_; }
  pid_t Pid() const { return child_->Pid(); }

  // SIGKILL, then reaps it.
  Status Kill();
  // "quit", then waits for the process to end: its wait status.
  Result<int> Quit(std::chrono::milliseconds timeout);
  // Waits for the process to end: its wait status, or ErrTimeout.
  Result<int> Wait(std::chrono::milliseconds timeout);
  // Every line so far and the end of the node's log file, for failure messages.
  std::string Transcript() const;

 private:
  DriverProcess() = default;
  std::unique_ptr<testing::ChildProcess> child_;
  Queue<std::string> lines_{1 << 16};
  std::vector<std::string> kept_;  // read by a wait, not taken; touched by waits only
  mutable std::mutex mu_;
  std::string transcript_;
  std::string home_, id_, ready_;
  std::unique_ptr<TaskGroup> reader_;
};

// scripts/local-network as a child process, inside a named network namespace when given:
// the ledger node and coturn (or one of them, `only` "ledger" or "turn") as a settings file
// describes them, their files in `dir`.
class NetworkScript {
 public:
  static Result<std::unique_ptr<NetworkScript>> Start(const std::string& settingsFile,
                                                      const std::string& dir,
                                                      const std::string& only = "",
                                                      std::optional<std::string> ns = {});
  // Stops it (SIGTERM to its pid; the script stops its servers by theirs).
  ~NetworkScript();
  NetworkScript(const NetworkScript&) = delete;
  NetworkScript& operator=(const NetworkScript&) = delete;
  void Stop();
  // Stops it and starts it again with the same arguments; `forgetLedger` first removes the
  // ledger's log, so the ledger node starts empty (the funding pool only).
  Status Restart(bool forgetLedger);
  // coturn's log so far.
  std::string CoturnLog() const;
  // Transactions carrying a signed record that the ledger node accepted since it last started
  // empty (its log of accepted changes is kept across restarts otherwise).
  int RecordPushes() const;
  // Waits until RecordPushes reaches `atLeast`.
  Status AwaitRecordPushes(int atLeast, std::chrono::milliseconds timeout) const;

 private:
  NetworkScript() = default;
  Status Launch();
  testing::ChildOptions opt_;
  std::string dir_;
  std::unique_ptr<testing::ChildProcess> child_;
};

// The local network on free loopback ports: the ledger node on 127.0.0.1, coturn on 127.0.0.1
// and 127.0.0.2 (STUN needs two addresses), with the repository's TURN credentials and canonical
// seed.
class LoopbackNetwork {
 public:
  // `dir` keeps the servers' files.
  static Result<std::unique_ptr<LoopbackNetwork>> Start(const std::string& dir);
  // The deployment settings naming it.
  const std::string& Settings() const { return settings_; }
  const NetworkScript& Script() const { return *script_; }
  // The ledger node's address.
  AddrPort Ledger() const { return *ledger_; }

 private:
  LoopbackNetwork() = default;
  std::string settings_;
  std::optional<AddrPort> ledger_;
  std::unique_ptr<NetworkScript> script_;
};

// Bytes a site's host sent through its NAT so far, by destination.
struct SentBytes {
  std::uint64_t toPeers = 0;  // to the other sites' NAT addresses (a direct path)
  std::uint64_t toRelay = 0;  // to coturn's port (the shared relay)
};

// Datagrams a cut path dropped, told apart by their first byte (STUN 0-3, DTLS 20-63); through
// the relay, by the first byte of what a Send indication carries to the peer.
struct CutDatagrams {
  std::uint64_t stun = 0;
  std::uint64_t dtlsHandshake = 0;  // content type 22
  std::uint64_t dtlsAlert = 0;      // 21: close_notify and the like
  std::uint64_t dtlsData = 0;       // 23: SCTP packets
  std::uint64_t other = 0;
  std::uint64_t toServer = 0;  // a cut relay: the host's own requests to the server (refreshes, ...)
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
  // What site `site`'s host has sent since the lab was made (lost datagrams not counted).
  Result<SentBytes> Sent(int site);

  // Cuts one direction of the direct path between two sites: what site `from`'s host sends to
  // site `to`'s NAT address vanishes (the other direction is untouched) until MendPath.
  Status CutPath(int from, int to);
  // Removes that cut: what it dropped, by kind.
  Result<CutDatagrams> MendPath(int from, int to);
  // Cuts what site `site`'s host sends to the relay server's address over UDP (the ledger node,
  // on TCP, stays reachable): on a relayed path, its datagrams to the peer vanish and the
  // peer's still arrive, until MendRelay.
  Status CutRelay(int site);
  Result<CutDatagrams> MendRelay(int site);

  // Stops the ledger node and starts it again empty, the programs running on.
  Status RestartLedgerEmpty() { return ledger_->Restart(true); }
  const NetworkScript& Ledger() const { return *ledger_; }
  // The relayed addresses coturn allocated so far (from its log).
  std::set<std::string> Allocations() const;
  const netns::NatSite& Site(int i) const { return sites_[i]; }
  // A folder for the test's files (removed with the lab).
  const std::string& Dir() const { return dir_; }

 private:
  DropLab(netns::NetnsLab& net) : net_(net) {}
  Status CountSent();
  // Removes a cut's table from a NAT: what it dropped, by kind.
  Result<CutDatagrams> MendTable(const std::string& nat, const std::string& table);
  netns::NetnsLab& net_;
  std::vector<netns::NatSite> sites_;
  std::unique_ptr<NetworkScript> ledger_, turn_;
  std::string dir_;
  std::string program_;
};

// A lab and one program per site (homes "a", "b", ...), started and ready.
struct LabRun {
  std::unique_ptr<DropLab> lab;
  std::vector<std::unique_ptr<DriverProcess>> d;

  Status Start(netns::NetnsLab& net, netns::NatKind kind, int sites);
  DriverProcess& operator[](std::size_t i) { return *d.at(i); }
  // `what` with every program's lines, for failure messages.
  std::string Show(const std::string& what) const;
};

// Each adds the other, then both links come up within `timeout` (or were up already): the later
// side's connect time (milliseconds from its own add to its link).
Result<long> LinkPair(DriverProcess& a, DriverProcess& b,
                      std::chrono::milliseconds timeout = std::chrono::seconds(120));

// `from` sends a new file of `size` bytes, made as DIR/NAME, to `to`, which saves it; fails
// unless the saved file's SHA-256 is the sent one's.
Status SendFile(const std::string& dir, DriverProcess& from, DriverProcess& to,
                const std::string& name, std::uint64_t size,
                std::chrono::milliseconds timeout = std::chrono::seconds(300));

// Writes `size` bytes of a seeded pseudo-random stream to `path`; its SHA-256 in hexadecimal.
Result<std::string> WriteRandomFile(const std::string& path, std::uint64_t size,
                                    std::uint64_t seed);

// The repository's deployment settings (deploy/), as JSON text.
Result<std::string> RepositorySettings();
// Deployment settings for a network of ledger nodes, STUN and TURN servers ("ADDR:PORT"), with
// the repository's TURN credentials and canonical seed.
Result<std::string> SettingsFor(const std::vector<std::string>& ledger,
                                const std::vector<std::string>& stun,
                                const std::vector<std::string>& turn);

// A folder `dir` holding `executable` (by default the drop_driver of this build) with `settings`
// beside it, as the program is installed; the installed executable's path.
Result<std::string> Install(const std::string& dir, const std::string& settings,
                            const std::string& executable = "");

}  // namespace wd::e2e
