/*
 * Runs end-to-end tests of the drop program against real servers, either in network namespaces
 * behind NATs or on loopback. DriverProcess wraps one running program: a background task copies
 * its output lines into a queue and a transcript, and the wait methods match those lines against
 * regexes. NetworkScript runs the local ledger node and coturn through the repository script.
 * DropLab builds the NAT sites, starts those servers, installs the program and shapes traffic with
 * nftables tables on each NAT. The free functions link two programs, send a file between them and
 * write the settings and install folder they start from.
 */
#include "e2e/drop_lab_testing.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/tcp.h"
#include "base/udp.h"
#include "driver/driver.h"
#include "netns/servers_netns_testing.h"

namespace wd::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A line that says something failed, unless the test waits for it.
const std::regex kFailure("^(start-failed|send-failed|save-failed|exit-timeout|error )");

// A non-empty WD_SOURCE_DIR overrides the build's source path, so the scripts and deploy files can
// be found when the tests run from another checkout.
std::string SourceDir() {
  const char* dir = std::getenv("WD_SOURCE_DIR");
  return dir != nullptr && *dir != '\0' ? dir : WD_E2E_SOURCE_DIR;
}

// Reads the whole file in one string; a missing or unreadable file is an error, not an empty
// result.
Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(fmt::format("cannot read {}", path));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates any old content; the stream is checked only after close, so a failed final flush is
// also reported.
Status WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) return Fail(fmt::format("cannot write {}", path));
  return Ok();
}

}  // namespace

// ---- DriverProcess

Result<std::unique_ptr<DriverProcess>> DriverProcess::Start(const std::string& program,
                                                            const std::string& home,
                                                            std::optional<std::string> ns,
                                                            bool saveReceived) {
  // One error_code serves all three folders, and only its value after the loop is checked.
  std::error_code ec;
  for (const char* sub : {"data", "cache", "received"}) fs::create_directories(fs::path(home) / sub, ec);
  if (ec) return Fail(fmt::format("making {}: {}", home, ec.message()));
  // The program is started through env so that only its own environment changes, not the test's.
  testing::ChildOptions o;
  // Folders as the program finds them: its application data in XDG_DATA_HOME, received bytes in
  // XDG_CACHE_HOME (TMPDIR would take precedence, so it goes).
  o.argv = {"env",
            "-u",
            "TMPDIR",
            "XDG_DATA_HOME=" + home + "/data",
            "XDG_CACHE_HOME=" + home + "/cache",
            program};
  // Received files also land in HOME/received, where tests can compare them with what was sent.
  if (saveReceived) o.argv.insert(o.argv.end(), {"--save-dir", home + "/received"});
  o.netns = std::move(ns);
  o.pipeStdin = true;
  o.pipeStdout = true;
  auto child = testing::ChildProcess::Start(std::move(o));
  if (!child) return Fail(child.error());
  std::unique_ptr<DriverProcess> d(new DriverProcess());
  d->home_ = home;
  d->child_ = std::move(*child);
  d->reader_ = std::make_unique<TaskGroup>();
  // The reader keeps a raw pointer to the DriverProcess, so the object must outlive the task; the
  // destructor ends the process before it drops the task.
  d->reader_->Spawn([p = d.get()] {
    // Ends when the process closes its output (it ended or was killed).
    while (true) {
      // A 24-hour limit means the loop effectively waits until the output closes rather than
      // timing out between lines.
      auto line = p->child_->ReadLine(std::chrono::hours(24));
      if (!line) break;
      {
        // The transcript is shared with Transcript(), which may run on the test's thread while
        // this task appends.
        std::lock_guard lock(p->mu_);
        p->transcript_ += *line + "\n";
      }
      // If the queue refuses the line, the reader stops; the line is still in the transcript.
      if (!p->lines_.TryPush(std::move(*line))) break;
    }
    // Closing the queue makes a blocked Pop fail with ErrQueueClosed, which AwaitAll reports as
    // ErrEOF.
    p->lines_.Close();
  });
  return d;
}

DriverProcess::~DriverProcess() {
  // Killing first closes the program's output, which ends the reader's loop before the task is
  // released.
  if (!child_->Exited()) (void)Kill();
  reader_.reset();
}

Status DriverProcess::Command(const std::string& line) { return child_->WriteLine(line); }

Result<std::vector<std::string>> DriverProcess::AwaitAll(const std::vector<std::string>& patterns,
                                                         std::chrono::milliseconds timeout) {
  // Patterns compile once per wait, as ECMAScript regexes used with regex_search, so they match
  // anywhere in a line unless anchored.
  std::vector<std::regex> res;
  for (const std::string& p : patterns) res.emplace_back(p);
  std::vector<std::string> got(patterns.size());
  std::vector<bool> matched(patterns.size(), false);
  std::size_t left = patterns.size();
  // Takes `line` for the first pattern still open that it matches; false when none.
  auto take = [&](const std::string& line) {
    for (std::size_t i = 0; i < res.size(); ++i) {
      if (!matched[i] && std::regex_search(line, res[i])) {
        matched[i] = true;
        got[i] = line;
        --left;
        return true;
      }
    }
    return false;
  };
  auto failure = [&](const std::string& line) -> Error {
    return Error::New(fmt::format("while waiting for {}: {}", fmt::join(patterns, " | "), line));
  };
  // Lines kept by earlier waits are checked first, in arrival order, so an older line is taken
  // before a newer one that would also match.
  for (auto it = kept_.begin(); it != kept_.end() && left > 0;) {
    if (take(*it)) {
      it = kept_.erase(it);
    } else {
      // A kept failure line that matches no pattern is not erased, so it fails every later wait
      // until a pattern takes it or Skip or Collect clears it.
      if (std::regex_search(*it, kFailure)) return Fail(failure(*it));
      ++it;
    }
  }
  // The deadline covers only the wait for new lines; scanning kept lines costs no time against it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  while (left > 0) {
    auto line = lines_.Pop(ctx);
    if (!line) {
      cancel();
      // A closed queue means the process's output ended; anything else is the deadline passing.
      const Error cause = Is(line.error(), ErrQueueClosed) ? ErrEOF : ErrTimeout;
      return Fail(Error::Wrap(fmt::format("waiting for {} of {}", left, fmt::join(patterns, " | ")),
                              cause));
    }
    if (take(*line)) continue;
    // Non-matching lines are kept for later waits before the failure check, so the failure line is
    // also kept.
    kept_.push_back(*line);
    if (std::regex_search(*line, kFailure)) {
      cancel();
      return Fail(failure(*line));
    }
  }
  cancel();
  return got;
}

void DriverProcess::Skip() {
  // Dropping kept lines also clears any failure line that AwaitAll would otherwise keep reporting.
  kept_.clear();
  // Drains without waiting: lines printed after this call are still seen by later waits.
  while (lines_.TryPop()) {
  }
}

std::vector<std::string> DriverProcess::Collect(const std::string& pattern, std::size_t n,
                                                std::chrono::milliseconds timeout) {
  const std::regex re(pattern);
  std::vector<std::string> got;
  // Kept lines are searched first so a match read by an earlier wait is not lost; kept lines
  // beyond `n` matches are dropped with the rest.
  for (const std::string& line : kept_)
    if (got.size() < n && std::regex_search(line, re)) got.push_back(line);
  // With n of 0 nothing is returned, yet the kept lines are still cleared.
  kept_.clear();
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  while (got.size() < n) {
    auto line = lines_.Pop(ctx);
    // Either the deadline passed or the output ended; both return what was found so far.
    if (!line) break;
    if (std::regex_search(*line, re)) got.push_back(std::move(*line));
  }
  cancel();
  return got;
}

Result<std::string> DriverProcess::Await(const std::string& pattern,
                                         std::chrono::milliseconds timeout) {
  auto got = AwaitAll({pattern}, timeout);
  if (!got) return Fail(got.error());
  return (*got)[0];
}

Status DriverProcess::AwaitReady(std::chrono::milliseconds timeout) {
  // The pattern needs a space after the 64 hex digits, so a line holding only "ready ID" with
  // nothing after it does not count.
  auto line = Await("^ready [0-9a-f]{64} ", timeout);
  if (!line) return Fail(line.error());
  // "ready " is 6 characters, so the identity is the 64 characters starting at index 6.
  id_ = line->substr(6, 64);
  ready_ = *line;
  return Ok();
}

Status DriverProcess::Kill() {
  if (auto st = child_->Signal(SIGKILL); !st) return st;
  // Reaping lets Exited() report the end and keeps the process from lingering as a zombie.
  if (auto w = child_->Wait(10s); !w) return Fail(w.error());
  return Ok();
}

Result<int> DriverProcess::Quit(std::chrono::milliseconds timeout) {
  // If the command cannot be written, no wait happens.
  if (auto st = Command("quit"); !st) return Fail(st.error());
  return Wait(timeout);
}

Result<int> DriverProcess::Wait(std::chrono::milliseconds timeout) {
  return child_->Wait(timeout);
}

std::string DriverProcess::Transcript() const {
  std::string out;
  {
    std::lock_guard lock(mu_);
    out = transcript_;
  }
  // The log's last lines: what the node said about what went wrong.
  auto log = ReadText(home_ + "/data/Wendrall Drop/wendrall.log");
  if (log && !log->empty()) {
    std::size_t from = log->size();
    // Each pass moves `from` back to the previous newline, so the loop decides how many of the
    // log's final lines follow it.
    for (int lines = 0; lines < 60 && from > 0; ++lines) from = log->rfind('\n', from - 1);
    // When no earlier newline is found, the whole log is used.
    out += "--- end of wendrall.log\n" + log->substr(from == std::string::npos ? 0 : from + 1);
  }
  return out;
}

// ---- NetworkScript

Result<std::unique_ptr<NetworkScript>> NetworkScript::Start(const std::string& settingsFile,
                                                            const std::string& dir,
                                                            const std::string& only,
                                                            std::optional<std::string> ns) {
  std::unique_ptr<NetworkScript> n(new NetworkScript());
  n->dir_ = dir;
  // The argument list is stored so that Restart starts the script again with the same arguments.
  n->opt_.argv = {SourceDir() + "/scripts/local-network", "--settings", settingsFile, "--dir", dir};
  if (!only.empty()) n->opt_.argv.insert(n->opt_.argv.end(), {"--only", only});
  n->opt_.netns = std::move(ns);
  n->opt_.pipeStdout = true;
  // Merging stderr into stdout makes the script's error output show up in the transcript of a
  // failed start.
  n->opt_.stderrToStdout = true;
  // A failed launch returns an error, and the half-made NetworkScript is destroyed, which stops
  // any child it started.
  if (auto st = n->Launch(); !st) return Fail(st.error());
  return n;
}

Status NetworkScript::Launch() {
  auto child = testing::ChildProcess::Start(opt_);
  if (!child) return Fail(child.error());
  child_ = std::move(*child);
  // The first start derives the funding pool (a few seconds); later ones read it back.
  auto line = child_->ReadLine(120s);
  // Any first line other than "ready ..." counts as a failed start, and the child's transcript is
  // added to the error.
  if (!line || !line->starts_with("ready ")) {
    return Fail(fmt::format("the local network did not start: {}\n{}",
                            line ? *line : line.error().Message(), child_->Transcript()));
  }
  return Ok();
}

void NetworkScript::Stop() {
  // Safe to call twice: after the first Stop, child_ is null.
  if (!child_) return;
  if (!child_->Exited()) {
    (void)child_->Signal(SIGTERM);  // the script stops its servers by their pids
    // Escalates to SIGKILL if the script has not ended within 30 seconds, in which case its
    // servers may still be running.
    if (!child_->Wait(30s)) (void)child_->Signal(SIGKILL);
  }
  // Resetting releases the child handle, so a later Launch can start a new one.
  child_.reset();
}

Status NetworkScript::Restart(bool forgetLedger) {
  Stop();
  if (forgetLedger) {
    std::error_code ec;
    // Removing an absent file is not an error, so forgetting a ledger that never wrote its log
    // succeeds.
    fs::remove(dir_ + "/ledger.log", ec);
    if (ec) return Fail(fmt::format("removing the ledger's log: {}", ec.message()));
  }
  return Launch();
}

int NetworkScript::RecordPushes() const {
  // The ledger node logs each accepted transaction as {"t":...,"tx":"HEX"}; a signed record's
  // output data begins with the magic "VLKV".
  auto log = ReadText(dir_ + "/ledger.log");
  // No log yet, for example right after an empty restart, counts as zero pushes.
  if (!log) return 0;
  int n = 0;
  std::istringstream lines(*log);
  for (std::string line; std::getline(lines, line);)
    if (line.find("\"tx\"") != std::string::npos && line.find("564c4b56") != std::string::npos) ++n;
  return n;
}

Status NetworkScript::AwaitRecordPushes(int atLeast, std::chrono::milliseconds timeout) const {
  // The ledger node tells nothing but its log: look at it now and then.
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  // The log is read again on each poll, every 100 ms, until the count reaches `atLeast`; an
  // `atLeast` of 0 or less returns at once.
  while (RecordPushes() < atLeast) {
    if (auto st = ctx.Sleep(100ms); !st) {
      cancel();
      // The timeout message reports a fresh count, which may be higher than the one checked last.
      return Fail(Error::Wrap(fmt::format("{} of {} records published", RecordPushes(), atLeast),
                              ErrTimeout));
    }
  }
  cancel();
  return Ok();
}

std::string NetworkScript::CoturnLog() const {
  auto log = ReadText(dir_ + "/coturn.log");
  // A missing log reads as empty, so Allocations then finds none.
  return log ? *log : "";
}

NetworkScript::~NetworkScript() { Stop(); }

// ---- DropLab

namespace {

// The ledger node uses the same public address (port 20000 in Make), and coturn listens on port
// 3478.
const AddrPort kTurn(netns::NetnsLab::PublicAddr(), 3478);
// A second address on the public bridge: STUN needs two.
const IPAddr kSecondServer = IPAddr::V4(203, 0, 113, 2);

}  // namespace

Result<std::unique_ptr<DropLab>> DropLab::Make(netns::NetnsLab& net, netns::NatKind kind,
                                               int sites) {
  // Because `lab` owns everything made below, an early return runs ~DropLab, which stops any
  // started servers and removes the folder.
  std::unique_ptr<DropLab> lab(new DropLab(net));
  // mkdtemp replaces the Xs in place, so `tmpl` then holds the new folder's path.
  char tmpl[] = "/tmp/wd-e2e-XXXXXX";
  if (!::mkdtemp(tmpl)) return Fail("no temporary folder");
  lab->dir_ = tmpl;
  for (int i = 0; i < sites; ++i) {
    auto s = net.AddNatSite(kind);
    if (!s) return Fail(s.error());
    lab->sites_.push_back(*s);
  }
  // Datagrams to the hosts' private addresses vanish on the public segment, as on the internet.
  if (auto st = netns::DropHostAddressesOnPublic(net); !st) return Fail(st.error());
  // pub0 in the public namespace gets the second STUN address, so coturn can answer from two
  // addresses.
  if (auto r = net.Exec(net.Public(), {"ip", "addr", "add", IPPrefix{kSecondServer, 24}.String(),
                                       "dev", "pub0"});
      !r)
    return Fail(r.error());

  // The ledger is on the TURN address at port 20000; STUN gets both public addresses on port 3478;
  // TURN gets only the first.
  auto settings = SettingsFor({fmt::format("{}:20000", kTurn.Addr().String())},
                              {kTurn.String(), AddrPort(kSecondServer, 3478).String()},
                              {kTurn.String()});
  if (!settings) return Fail(settings.error());
  const std::string file = lab->dir_ + "/settings.json";
  if (auto st = WriteText(file, *settings); !st) return Fail(st.error());
  // Ledger and coturn run as two scripts, each limited by `only`, in separate folders; this lets
  // RestartLedgerEmpty restart the ledger without touching coturn.
  auto ledger = NetworkScript::Start(file, lab->dir_ + "/ledger", "ledger", net.Public());
  if (!ledger) return Fail(ledger.error());
  lab->ledger_ = std::move(*ledger);
  auto turn = NetworkScript::Start(file, lab->dir_ + "/turn", "turn", net.Public());
  if (!turn) return Fail(turn.error());
  lab->turn_ = std::move(*turn);
  // Counters are installed before any program starts, so Sent covers everything each host has sent
  // since the lab was made.
  if (auto st = lab->CountSent(); !st) return Fail(st.error());
  // Every driver started by the lab runs the same installed program, which reads these same
  // settings.
  auto program = Install(lab->dir_ + "/program", *settings);
  if (!program) return Fail(program.error());
  lab->program_ = *program;
  return lab;
}

DropLab::~DropLab() {
  // Servers are stopped before their folder is removed, so their files are no longer in use when
  // deleted.
  ledger_.reset();
  turn_.reset();
  // WD_E2E_KEEP=1 keeps the programs' folders and logs for a look after the test.
  if (const char* keep = std::getenv("WD_E2E_KEEP"); keep != nullptr && *keep == '1') {
    std::fprintf(stderr, "kept the lab's folder %s\n", dir_.c_str());
    return;
  }
  std::error_code ec;
  // Errors are ignored: a destructor has no way to report them.
  fs::remove_all(dir_, ec);
}

std::set<std::string> DropLab::Allocations() const {
  std::set<std::string> out;
  const std::string log = turn_->CoturnLog();
  // coturn logs each allocation's relayed address; the set keeps one copy of an address logged
  // more than once.
  const std::regex relay(R"(Local relay addr: (\S+))");
  for (std::sregex_iterator it(log.begin(), log.end(), relay), end; it != end; ++it)
    out.insert((*it)[1].str());
  return out;
}

Result<std::unique_ptr<DriverProcess>> DropLab::StartDriver(int site, const std::string& home) {
  // The home folder sits under the lab's folder, so the same `home` name later restarts a program
  // with its data kept; sites_.at throws on an out-of-range site.
  auto d = DriverProcess::Start(program_, dir_ + "/" + home, sites_.at(site).host);
  if (!d) return Fail(d.error());
  // Start-up reads the roster and funds a new identity on the ledger.
  if (auto st = (*d)->AwaitReady(120s); !st)
    return Fail(Error::Wrap(fmt::format("driver {}:\n{}", home, (*d)->Transcript()), st.error()));
  return std::move(*d);
}

Status DropLab::SetLoss(int percent) {
  for (const netns::NatSite& s : sites_) {
    (void)net_.Exec(s.nat, {"nft", "delete", "table", "ip", "wdloss"});  // absent at first
    // With 0 or less, the table stays deleted and no loss remains.
    if (percent <= 0) continue;
    const std::string drop =
        percent >= 100 ? "drop" : fmt::format("numgen random mod 100 < {} drop", percent);
    // Priority -10 runs before the counters at priority 10, so dropped datagrams never reach the
    // counters and are left out of Sent.
    const std::string rules = fmt::format(
        "table ip wdloss {{\n"
        "  chain forward {{\n"
        "    type filter hook forward priority -10; policy accept;\n"
        "    iifname \"lan\" {}\n"
        "  }}\n"
        "}}\n",
        drop);
    if (auto r = net_.Exec(s.nat, {"nft", "-f", "-"}, rules); !r) return Fail(r.error());
  }
  return Ok();
}

Status DropLab::CountSent() {
  for (const netns::NatSite& s : sites_) {
    std::string peers;
    // Each NAT gets one peer rule per other site; with three sites that is two peer rules and one
    // relay rule.
    for (const netns::NatSite& o : sites_)
      if (o.nat != s.nat)
        peers += fmt::format("    iifname \"lan\" ip daddr {} counter comment \"peer\"\n",
                             o.natPublicAddr.String());
    const std::string rules = fmt::format(
        "table ip wdcount {{\n"
        "  chain forward {{\n"
        "    type filter hook forward priority 10; policy accept;\n"
        "{}"
        "    iifname \"lan\" ip daddr {} udp dport {} counter comment \"relay\"\n"
        "  }}\n"
        "}}\n",
        peers, kTurn.Addr().String(), kTurn.Port());
    if (auto r = net_.Exec(s.nat, {"nft", "-f", "-"}, rules); !r) return Fail(r.error());
  }
  return Ok();
}

Result<SentBytes> DropLab::Sent(int site) {
  auto listed = net_.Exec(sites_.at(site).nat, {"nft", "list", "table", "ip", "wdcount"});
  if (!listed) return Fail(listed.error());
  SentBytes out;
  // Matches each counter with a peer or relay comment; the byte count is the first group and the
  // kind the second.
  const std::regex counter(R"re(counter packets \d+ bytes (\d+) comment "(peer|relay)")re");
  for (std::sregex_iterator it(listed->begin(), listed->end(), counter), end; it != end; ++it) {
    const std::uint64_t bytes = std::stoull((*it)[1].str());
    ((*it)[2].str() == "peer" ? out.toPeers : out.toRelay) += bytes;
  }
  return out;
}

namespace {

// One table per destination, so with `to` 1 the table is "wdcut1": cuts from one NAT toward
// different sites can exist together and be mended one at a time.
std::string CutTable(int to) { return fmt::format("wdcut{}", to); }
// One relay cut per NAT: the name does not depend on anything.
const char* const kRelayCutTable = "wdrelaycut";

// The chain "cut" of a cut's table: drops each datagram with a counter for its kind, read from
// the UDP payload's byte at bit `at` (@th counts from the transport header: 64 is the payload's
// first byte).
std::string CutChain(int at) {
  // Rules run in order and each drops, so a datagram is counted once, by the first rule that
  // matches it; UDP payloads whose byte at `at` matches no listed value fall through to the last
  // "other".
  return fmt::format(
      "  chain cut {{\n"
      "    meta l4proto != udp counter drop comment \"other\"\n"
      "    @th,{0},8 < 4 counter drop comment \"stun\"\n"
      "    @th,{0},8 22 counter drop comment \"handshake\"\n"
      "    @th,{0},8 21 counter drop comment \"alert\"\n"
      "    @th,{0},8 23 counter drop comment \"data\"\n"
      "    counter drop comment \"other\"\n"
      "  }}\n",
      at);
}

}  // namespace

Status DropLab::CutPath(int from, int to) {
  // The UDP payload's first byte tells STUN from the DTLS record types.
  const std::string rules = fmt::format(
      "table ip {} {{\n"
      "  chain forward {{\n"
      "    type filter hook forward priority -20; policy accept;\n"
      "    iifname \"lan\" ip daddr {} jump cut\n"
      "  }}\n"
      "{}"
      "}}\n",
      CutTable(to), sites_.at(to).natPublicAddr.String(), CutChain(64));
  // The table goes on the sending site's NAT and matches the receiving site's NAT address, so only
  // the from-to direction is cut.
  if (auto r = net_.Exec(sites_.at(from).nat, {"nft", "-f", "-"}, rules); !r)
    return Fail(r.error());
  return Ok();
}

Status DropLab::CutRelay(int site) {
  // The host's datagrams to the peer travel in Send indications (type 0x0016) whose first
  // attribute is DATA: what it carries starts 24 bytes into the payload. Everything else is for
  // the server itself.
  const std::string rules = fmt::format(
      "table ip {} {{\n"
      "  chain forward {{\n"
      "    type filter hook forward priority -20; policy accept;\n"
      "    iifname \"lan\" ip daddr {} meta l4proto udp jump relay\n"
      "  }}\n"
      "  chain relay {{\n"
      "    @th,64,16 0x0016 jump cut\n"
      "    counter drop comment \"server\"\n"
      "  }}\n"
      "{}"
      "}}\n",
      kRelayCutTable, kTurn.Addr().String(), CutChain(64 + 24 * 8));
  if (auto r = net_.Exec(sites_.at(site).nat, {"nft", "-f", "-"}, rules); !r)
    return Fail(r.error());
  return Ok();
}

Result<CutDatagrams> DropLab::MendTable(const std::string& nat, const std::string& table) {
  // The jump goes first, in one quick command, so the cut ends on time; the counters stay in
  // the chains that are no longer jumped to, and are read before the table goes.
  if (auto r = net_.Exec(nat, {"nft", "flush", "chain", "ip", table, "forward"}); !r)
    return Fail(r.error());
  auto listed = net_.Exec(nat, {"nft", "list", "table", "ip", table});
  if (!listed) return Fail(listed.error());
  if (auto r = net_.Exec(nat, {"nft", "delete", "table", "ip", table}); !r)
    return Fail(r.error());
  CutDatagrams out;
  // Only drop rules with a one-word comment are read; the two "other" rules and any unknown word
  // all add into `other`.
  const std::regex counter(R"re(counter packets (\d+) bytes \d+ drop comment "(\w+)")re");
  for (std::sregex_iterator it(listed->begin(), listed->end(), counter), end; it != end; ++it) {
    const std::uint64_t n = std::stoull((*it)[1].str());
    const std::string kind = (*it)[2].str();
    (kind == "stun"        ? out.stun
     : kind == "handshake" ? out.dtlsHandshake
     : kind == "alert"     ? out.dtlsAlert
     : kind == "data"      ? out.dtlsData
     : kind == "server"    ? out.toServer
                           : out.other) += n;
  }
  return out;
}

Result<CutDatagrams> DropLab::MendPath(int from, int to) {
  // The table sits on the sending site's NAT, named after the destination, the same as in CutPath.
  return MendTable(sites_.at(from).nat, CutTable(to));
}

Result<CutDatagrams> DropLab::MendRelay(int site) {
  return MendTable(sites_.at(site).nat, kRelayCutTable);
}

// ---- LoopbackNetwork

namespace {

// A port nobody holds now: TCP on `ips[0]`, or UDP on every one of `ips`.
Result<std::uint16_t> FreePort(bool tcp, const std::vector<IPAddr>& ips) {
  if (tcp) {
    // Port 0 makes the system pick a free port, which is then read back from the bound listener.
    auto l = TcpListener::Listen(AddrPort(ips[0], 0));
    if (!l) return Fail(l.error());
    return (*l)->LocalAddr().Port();
  }
  // A UDP port free on the first address may be taken on the second, so a new port is tried, up to
  // 50 times.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto first = UdpSocket::Listen(AddrPort(ips[0], 0));
    if (!first) return Fail(first.error());
    const std::uint16_t port = (*first)->LocalAddr().Port();
    bool all = true;
    for (std::size_t i = 1; i < ips.size() && all; ++i)
      all = UdpSocket::Listen(AddrPort(ips[i], port)).has_value();
    if (all) return port;
  }
  return Fail("no free loopback port");
}

}  // namespace

Result<std::unique_ptr<LoopbackNetwork>> LoopbackNetwork::Start(const std::string& dir) {
  // Addresses of their own in 127/8: the STUN servers' verification ports are fixed (55077 and
  // up), so they are free only on addresses nobody else uses.
  const auto r = static_cast<std::uint32_t>(::getpid()) * 2654435761u +
                 static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // x stays in 2..251, so 127.0.x.x and 127.1.x.x are never chosen; y is the second-lowest byte of
  // r, truncated to 8 bits.
  const auto x = static_cast<std::uint8_t>(2 + r % 250), y = static_cast<std::uint8_t>(r >> 8);
  const IPAddr one = IPAddr::V4(127, x, y, 1), two = IPAddr::V4(127, x, y, 2);
  // The ledger needs only a TCP port on the first address.
  auto ledger = FreePort(true, {one});
  if (!ledger) return Fail(ledger.error());
  auto turn = FreePort(false, {one, two});
  if (!turn) return Fail(turn.error());
  // The same shape as the lab's settings: one ledger, STUN on both addresses, TURN on the first
  // only.
  auto settings = SettingsFor({AddrPort(one, *ledger).String()},
                              {AddrPort(one, *turn).String(), AddrPort(two, *turn).String()},
                              {AddrPort(one, *turn).String()});
  if (!settings) return Fail(settings.error());
  std::error_code ec;
  // Errors here are not checked separately: if the folder is missing, writing the settings file
  // reports it.
  fs::create_directories(dir, ec);
  const std::string file = dir + "/settings.json";
  if (auto st = WriteText(file, *settings); !st) return Fail(st.error());
  std::unique_ptr<LoopbackNetwork> n(new LoopbackNetwork());
  n->settings_ = *settings;
  n->ledger_ = AddrPort(one, *ledger);
  // No `only` and no namespace: both servers run from one script on this host's loopback.
  auto script = NetworkScript::Start(file, dir + "/servers");
  if (!script) return Fail(script.error());
  n->script_ = std::move(*script);
  return n;
}

// ---- programs

Status LabRun::Start(netns::NetnsLab& net, netns::NatKind kind, int sites) {
  // On any failure `lab` and `d` keep whatever was already started, so Show can still print the
  // started programs' lines.
  auto made = DropLab::Make(net, kind, sites);
  if (!made) return Fail(made.error());
  lab = std::move(*made);
  for (int i = 0; i < sites; ++i) {
    // Site i gets the home "a" plus i: site 0 is "a", site 2 is "c".
    auto p = lab->StartDriver(i, std::string(1, static_cast<char>('a' + i)));
    if (!p) return Fail(p.error());
    d.push_back(std::move(*p));
  }
  return Ok();
}

std::string LabRun::Show(const std::string& what) const {
  std::string out = what;
  for (std::size_t i = 0; i < d.size(); ++i)
    out += fmt::format("\n--- {}\n{}", static_cast<char>('a' + i), d[i] ? d[i]->Transcript() : "");
  return out;
}

Result<long> LinkPair(DriverProcess& a, DriverProcess& b, std::chrono::milliseconds timeout) {
  // A side whose link to the peer is up already (the peer came back on the same path before it
  // noticed anything) reports no change: its "added" line says so.
  bool upAlready[2] = {false, false};
  int side = 0;
  // Both sides add each other before either link is awaited, so both connection attempts run at
  // the same time.
  for (auto [self, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    if (auto st = self->Command("add " + peer->ID()); !st) return Fail(st.error());
    auto added = self->Await(fmt::format("^added {} ", peer->ID()), 30s);
    if (!added) return Fail(added.error());
    // The "added" line is taken here, so a later wait for "link ... up" sees only newer lines.
    upAlready[side++] = added->ends_with(" link=up");
  }
  long slowest = 0;
  side = 0;
  for (auto [self, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    // A side already up prints no new link line, so waiting for one would only time out.
    if (upAlready[side++]) continue;
    // A new identity's record is published after its funding; the peer reads records every 5 s.
    auto up = self->Await(fmt::format("^link {} up .*connect_ms=\\d+", peer->ID()), timeout);
    if (!up) return Fail(up.error());
    // The number after the last '=' is the connect time: a line ending "connect_ms=840" gives 840;
    // if neither side waited, the result is 0.
    slowest = std::max(slowest, std::stol(up->substr(up->rfind('=') + 1)));
  }
  return slowest;
}

Status SendFile(const std::string& dir, DriverProcess& from, DriverProcess& to,
                const std::string& name, std::uint64_t size, std::chrono::milliseconds timeout) {
  const std::string path = dir + "/" + name;
  // The seed equals the size, so files of the same size always have the same bytes.
  auto sum = WriteRandomFile(path, size, size);
  if (!sum) return Fail(sum.error());
  if (auto st = from.Command("send " + path); !st) return st;
  // The expected line ends with the file's name after a slash, so a send of another file with the
  // same size does not match.
  if (auto s = from.Await(fmt::format("^sent {} .*/{}$", size, name), timeout); !s)
    return Fail(s.error());
  // "{{64}}" is escaped for fmt and becomes the regex quantifier {64}, for the 64-digit hash.
  auto saved = to.Await(fmt::format("^saved f\\d+ {} [0-9a-f]{{64}} .*/{}$", size, name), timeout);
  if (!saved) return Fail(saved.error());
  // The hash must appear as a separate word in the saved line; a hash that only contains it as
  // part of a longer word does not count.
  if (saved->find(" " + *sum + " ") == std::string::npos)
    return Fail(fmt::format("the saved file differs from the sent one ({}): {}", *sum, *saved));
  return Ok();
}

// ---- files and settings

Result<std::string> WriteRandomFile(const std::string& path, std::uint64_t size,
                                    std::uint64_t seed) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return Fail(fmt::format("cannot create {}", path));
  // 2^17 words of 8 bytes is 1 MiB per round.
  std::vector<std::uint64_t> buf(1 << 17);  // 1 MiB
  // Mixes the seed, and the +1 keeps a zero seed from giving a zero state, which xorshift would
  // never leave.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  std::uint64_t left = size;
  bool ok = true;
  while (left > 0 && ok) {
    for (auto& w : buf) {
      // xorshift64*: cheap bytes that compress to nothing.
      x ^= x >> 12;
      x ^= x << 25;
      x ^= x >> 27;
      w = x * 0x2545F4914F6CDD1DULL;
    }
    // Each round writes a whole buffer or the rest: 2.5 MiB is written as 1 MiB, 1 MiB and 0.5
    // MiB; words go out in the host's byte order.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size() * 8));
    ok = std::fwrite(buf.data(), 1, n, f) == n;
    // `left` drops even on a failed write, so the loop still ends; `ok` then stops it early.
    left -= n;
  }
  // The file is closed even after a failed write, and a failed close also counts as failure.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return Fail(fmt::format("cannot write {}", path));
  // The hash is read back from the file on disk, not from the bytes in memory.
  return driver::FileSha256(path);
}

Result<std::string> RepositorySettings() {
  return ReadText(SourceDir() + "/deploy/wendrall-drop.settings.json");
}

Result<std::string> SettingsFor(const std::vector<std::string>& ledger,
                                const std::vector<std::string>& stun,
                                const std::vector<std::string>& turn) {
  auto repo = RepositorySettings();
  if (!repo) return Fail(repo.error());
  // With exceptions off, a parse error gives a discarded value instead of throwing, and the next
  // line checks for it.
  nlohmann::json s = nlohmann::json::parse(*repo, nullptr, false);
  // Requires canonicalSeed, so a settings file without one fails here rather than producing
  // settings the program cannot use.
  if (s.is_discarded() || !s.contains("canonicalSeed")) return Fail("bad deployment settings");
  // Only these three keys are replaced; every other deployment setting, credentials included, is
  // kept from the repository file.
  s["rosterBootstrap"] = ledger;
  s["stunServers"] = stun;
  s["turnServers"] = turn;
  return s.dump(2);
}

Result<std::string> Install(const std::string& dir, const std::string& settings,
                            const std::string& executable) {
  // An empty `executable` means the driver built with these tests.
  const std::string from = executable.empty() ? WD_E2E_DRIVER : executable;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("making {}: {}", dir, ec.message()));
  const std::string program = (fs::path(dir) / fs::path(from).filename()).string();
  // Removes an earlier install first, because create_hard_link fails if the target exists; a
  // removal error is overwritten by the next call.
  fs::remove(program, ec);
  // A hard link when the build is on the same file system, else a copy: the program finds its
  // settings beside the path it was started from.
  fs::create_hard_link(from, program, ec);
  // The copy runs only if the link failed, for example across file systems, and its result
  // replaces the link's error.
  if (ec) fs::copy_file(from, program, fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail(fmt::format("installing {} in {}: {}", from, dir, ec.message()));
  // The file name is the one the program looks for beside its own path; an existing file is
  // truncated.
  if (auto st = WriteText(dir + "/wendrall-drop.settings.json", settings); !st)
    return Fail(st.error());
  return program;
}

}  // namespace wd::e2e
