#include "e2e/drop_lab_testing.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "driver/driver.h"

namespace wd::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A line that says something failed, unless the test waits for it.
const std::regex kFailure("^(start-failed|send-failed|save-failed|exit-timeout|error )");

std::string SourceDir() {
  const char* dir = std::getenv("WD_SOURCE_DIR");
  return dir != nullptr && *dir != '\0' ? dir : WD_E2E_SOURCE_DIR;
}

Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(fmt::format("cannot read {}", path));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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
                                                            std::optional<std::string> ns) {
  std::error_code ec;
  for (const char* sub : {"data", "cache", "received"}) fs::create_directories(fs::path(home) / sub, ec);
  if (ec) return Fail(fmt::format("making {}: {}", home, ec.message()));
  testing::ChildOptions o;
  // Folders as the program finds them: its application data in XDG_DATA_HOME, received bytes in
  // XDG_CACHE_HOME (TMPDIR would take precedence, so it goes).
  o.argv = {"env",
            "-u",
            "TMPDIR",
            "XDG_DATA_HOME=" + home + "/data",
            "XDG_CACHE_HOME=" + home + "/cache",
            program,
            "--save-dir",
            home + "/received"};
  o.netns = std::move(ns);
  o.pipeStdin = true;
  o.pipeStdout = true;
  auto child = testing::ChildProcess::Start(std::move(o));
  if (!child) return Fail(child.error());
  std::unique_ptr<DriverProcess> d(new DriverProcess());
  d->child_ = std::move(*child);
  d->reader_ = std::make_unique<TaskGroup>();
  d->reader_->Spawn([p = d.get()] {
    // Ends when the process closes its output (it ended or was killed).
    while (true) {
      auto line = p->child_->ReadLine(std::chrono::hours(24));
      if (!line) break;
      {
        std::lock_guard lock(p->mu_);
        p->transcript_ += *line + "\n";
      }
      if (!p->lines_.TryPush(std::move(*line))) break;
    }
    p->lines_.Close();
  });
  return d;
}

DriverProcess::~DriverProcess() {
  if (!child_->Exited()) (void)Kill();
  reader_.reset();
}

Status DriverProcess::Command(const std::string& line) { return child_->WriteLine(line); }

Result<std::vector<std::string>> DriverProcess::AwaitAll(const std::vector<std::string>& patterns,
                                                         std::chrono::milliseconds timeout) {
  std::vector<std::regex> res;
  for (const std::string& p : patterns) res.emplace_back(p);
  std::vector<std::string> got(patterns.size());
  std::vector<bool> matched(patterns.size(), false);
  std::size_t left = patterns.size();
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  while (left > 0) {
    auto line = lines_.Pop(ctx);
    if (!line) {
      cancel();
      const Error cause = Is(line.error(), ErrQueueClosed) ? ErrEOF : ErrTimeout;
      return Fail(Error::Wrap(fmt::format("waiting for {} of {}", left, fmt::join(patterns, " | ")),
                              cause));
    }
    bool used = false;
    for (std::size_t i = 0; i < res.size() && !used; ++i) {
      if (!matched[i] && std::regex_search(*line, res[i])) {
        matched[i] = used = true;
        got[i] = *line;
        --left;
      }
    }
    if (!used && std::regex_search(*line, kFailure)) {
      cancel();
      return Fail(fmt::format("while waiting for {}: {}", fmt::join(patterns, " | "), *line));
    }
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
  auto line = Await("^ready [0-9a-f]{64} ", timeout);
  if (!line) return Fail(line.error());
  id_ = line->substr(6, 64);
  return Ok();
}

Status DriverProcess::Kill() {
  if (auto st = child_->Signal(SIGKILL); !st) return st;
  if (auto w = child_->Wait(10s); !w) return Fail(w.error());
  return Ok();
}

Result<int> DriverProcess::Quit(std::chrono::milliseconds timeout) {
  if (auto st = Command("quit"); !st) return Fail(st.error());
  return child_->Wait(timeout);
}

std::string DriverProcess::Transcript() const {
  std::lock_guard lock(mu_);
  return transcript_;
}

// ---- LabLedger

Result<std::unique_ptr<LabLedger>> LabLedger::Start(netns::NetnsLab& lab, std::string seedHex,
                                                    std::string cacheDir) {
  std::unique_ptr<LabLedger> l(new LabLedger());
  l->lab_ = &lab;
  l->seed_ = std::move(seedHex);
  l->cacheDir_ = std::move(cacheDir);
  if (auto st = l->Launch(); !st) return Fail(st.error());
  return l;
}

std::string LabLedger::Addr() const {
  return fmt::format("{}:20000", netns::NetnsLab::PublicAddr().String());
}

Status LabLedger::Launch() {
  testing::ChildOptions o;
  o.argv = {"/usr/bin/python3", SourceDir() + "/tools/ledger-node/ledger_node.py",
            "--listen",         Addr(),
            "--seed",           seed_,
            "--cache-dir",      cacheDir_};
  o.pipeStdout = true;
  auto child = lab_->Spawn(lab_->Public(), std::move(o));
  if (!child) return Fail(child.error());
  child_ = std::move(*child);
  // Deriving the funding pool takes a few seconds the first time.
  auto line = child_->ReadLine(120s);
  if (!line || !line->starts_with("ready ")) {
    return Fail(fmt::format("ledger node did not start: {}",
                            line ? *line : line.error().Message()));
  }
  return Ok();
}

void LabLedger::Stop() {
  if (!child_ || child_->Exited()) return;
  (void)child_->Signal(SIGTERM);
  if (!child_->Wait(10s)) (void)child_->Signal(SIGKILL);
  child_.reset();  // reaps it
}

Status LabLedger::Restart() {
  Stop();
  return Launch();
}

LabLedger::~LabLedger() { Stop(); }

// ---- DropLab

Result<std::unique_ptr<DropLab>> DropLab::Make(netns::NetnsLab& net, netns::NatKind kind,
                                               int sites) {
  std::unique_ptr<DropLab> lab(new DropLab(net));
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
  auto stun = netns::PublicStun::Start(net);
  if (!stun) return Fail(stun.error());
  lab->stun_ = std::move(*stun);
  auto turn = netns::PublicTurn::Start(net);
  if (!turn) return Fail(turn.error());
  lab->turn_ = std::move(*turn);

  auto repo = RepositorySettings();
  if (!repo) return Fail(repo.error());
  const std::string seed = nlohmann::json::parse(*repo).at("canonicalSeed").get<std::string>();
  auto ledger = LabLedger::Start(net, seed, lab->dir_ + "/pool-cache");
  if (!ledger) return Fail(ledger.error());
  lab->ledger_ = std::move(*ledger);

  std::vector<std::string> stunServers;
  for (const AddrPort& a : lab->stun_.Servers()) stunServers.push_back(a.String());
  auto settings = SettingsFor({lab->ledger_->Addr()}, stunServers, {lab->turn_->Addr().String()},
                              netns::PublicTurn::User, netns::PublicTurn::Password);
  if (!settings) return Fail(settings.error());
  auto program = InstallDriver(lab->dir_ + "/program", *settings);
  if (!program) return Fail(program.error());
  lab->program_ = *program;
  return lab;
}

DropLab::~DropLab() {
  ledger_.reset();
  turn_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Result<std::unique_ptr<DriverProcess>> DropLab::StartDriver(int site, const std::string& home) {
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
    if (percent <= 0) continue;
    const std::string rules = fmt::format(
        "table ip wdloss {{\n"
        "  chain forward {{\n"
        "    type filter hook forward priority -10; policy accept;\n"
        "    iifname \"lan\" numgen random mod 100 < {} drop\n"
        "  }}\n"
        "}}\n",
        percent);
    if (auto r = net_.Exec(s.nat, {"nft", "-f", "-"}, rules); !r) return Fail(r.error());
  }
  return Ok();
}

Result<SentBytes> DropLab::Sent(int site) {
  const netns::NatSite& s = sites_.at(site);
  // Counters are added on first use; they count from then on.
  auto listed = net_.Exec(s.nat, {"nft", "list", "table", "ip", "wdcount"});
  if (!listed) {
    std::string peers;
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
        peers, turn_->Addr().Addr().String(), turn_->Addr().Port());
    if (auto r = net_.Exec(s.nat, {"nft", "-f", "-"}, rules); !r) return Fail(r.error());
    listed = net_.Exec(s.nat, {"nft", "list", "table", "ip", "wdcount"});
    if (!listed) return Fail(listed.error());
  }
  SentBytes out;
  const std::regex counter(R"re(counter packets \d+ bytes (\d+) comment "(peer|relay)")re");
  for (std::sregex_iterator it(listed->begin(), listed->end(), counter), end; it != end; ++it) {
    const std::uint64_t bytes = std::stoull((*it)[1].str());
    ((*it)[2].str() == "peer" ? out.toPeers : out.toRelay) += bytes;
  }
  return out;
}

// ---- files and settings

Result<std::string> WriteRandomFile(const std::string& path, std::uint64_t size,
                                    std::uint64_t seed) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return Fail(fmt::format("cannot create {}", path));
  std::vector<std::uint64_t> buf(1 << 17);  // 1 MiB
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
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size() * 8));
    ok = std::fwrite(buf.data(), 1, n, f) == n;
    left -= n;
  }
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return Fail(fmt::format("cannot write {}", path));
  return driver::FileSha256(path);
}

Result<std::string> RepositorySettings() {
  return ReadText(SourceDir() + "/deploy/wendrall-drop.settings.json");
}

Result<std::string> SettingsFor(const std::vector<std::string>& ledger,
                                const std::vector<std::string>& stun,
                                const std::vector<std::string>& turn, const std::string& user,
                                const std::string& password) {
  auto repo = RepositorySettings();
  if (!repo) return Fail(repo.error());
  nlohmann::json s = nlohmann::json::parse(*repo, nullptr, false);
  if (s.is_discarded() || !s.contains("canonicalSeed")) return Fail("bad deployment settings");
  s["rosterBootstrap"] = ledger;
  s["stunServers"] = stun;
  s["turnServers"] = turn;
  s["turnUsername"] = user;
  s["turnPassword"] = password;
  return s.dump(2);
}

Result<std::string> InstallDriver(const std::string& dir, const std::string& settings) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("making {}: {}", dir, ec.message()));
  const std::string program = dir + "/drop_driver";
  fs::remove(program, ec);
  // A hard link when the build is on the same file system, else a copy: the driver finds its
  // settings beside the path it was started from.
  fs::create_hard_link(WD_E2E_DRIVER, program, ec);
  if (ec) fs::copy_file(WD_E2E_DRIVER, program, fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail(fmt::format("installing the driver in {}: {}", dir, ec.message()));
  if (auto st = WriteText(dir + "/wendrall-drop.settings.json", settings); !st)
    return Fail(st.error());
  return program;
}

}  // namespace wd::e2e
