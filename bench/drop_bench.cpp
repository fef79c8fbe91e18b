// The whole program measured: two drop_driver processes, each the real transfer node with its
// file session, keeper, ICE, DTLS, SCTP, data channels and the received file's temporary file
// with its flush, against the local network (scripts/local-network) on free loopback ports.
//   transfer   one file (1 GiB by default) from one node to the other: MB/s as the sender's Send
//              and the receiver's records saw it, CPU seconds per GB of each process; beside it,
//              in the same run, peer_link_bench's bare UDP and full stack over our ICE agents
//              (no node, no session, no file) on the same number of bytes
//   connect    from both AddPeer calls to the link up on both sides: on loopback, and in the
//              namespace lab behind cone NATs (direct) and symmetric NATs (relayed; root only):
//              fresh pairs of identities added at once after start-up, and added once both
//              records are on the ledger; on loopback also one side started again, and one
//              side adding the other 5 s after the other added it (from the later add)
//   many       N files picked at once (N sends without waiting), 300 MiB in all for N = 1, 10, 30,
//              100 and 300, 1,000 files of 64 KiB and 3,000 of 16 KiB: wall time from the first
//              send to the last file received, aggregate MB/s, each side's CPU seconds per GB, the
//              files that failed, each row's wall time and sender CPU per byte against the first
//              row's, and the sender's peak threads, open files and resident memory;
//              every received file is saved and its SHA-256 compared. Fresh nodes for each run,
//              --rounds runs of each row (medians). With --driver A,B,... the rows run for each of
//              those drop_driver builds in turn (an older build beside this one, in one run)
//   startup    a node with a funded, existing state from the process's start to its ready record
//   idle       the real window with its node (needs a display): time to the ready screen, then
//              its resident memory and CPU seconds over an idle period
//
//   drop_bench [--bytes N[K|M|G]] [--rounds N] [--idle-seconds S] [--only transfer,connect,...]
//              [--files COUNT[xSIZE],...] [--driver PATH,...] [--row-limit SECONDS]
//
// Build it in the release preset. Times come from the drivers' own lines (the monotonic clock).
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "e2e/drop_lab_testing.h"

namespace wd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::DriverProcess;

// One row of the many-files part: `count` files of `size` bytes each, sent at once.
struct FilesRow {
  int count = 0;
  std::uint64_t size = 0;
};

struct Args {
  std::uint64_t bytes = 1ULL << 30;
  int rounds = 3;
  int idleSeconds = 60;
  std::string only;
  std::vector<FilesRow> files;  // the many-files rows; empty: the default ones
  std::vector<std::string> drivers;  // drop_driver builds for the many-files part; empty: this one
  int rowLimit = 600;  // seconds a many-files row may take before it is called stuck
  bool Wants(const std::string& part) const {
    return only.empty() || ("," + only + ",").find("," + part + ",") != std::string::npos;
  }
};

std::uint64_t ParseBytes(const std::string& v) {
  std::uint64_t n = std::stoull(v);
  switch (v.back()) {
    case 'K': n <<= 10; break;
    case 'M': n <<= 20; break;
    case 'G': n <<= 30; break;
  }
  return n;
}

// "1,10,30x1M": counts with an optional size each; a count alone shares 300 MiB.
std::vector<FilesRow> ParseFiles(const std::string& v) {
  std::vector<FilesRow> rows;
  std::istringstream in(v);
  for (std::string item; std::getline(in, item, ',');) {
    const auto x = item.find('x');
    FilesRow r;
    r.count = std::stoi(item.substr(0, x));
    r.size = x == std::string::npos ? (300ULL << 20) / static_cast<std::uint64_t>(r.count)
                                    : ParseBytes(item.substr(x + 1));
    rows.push_back(r);
  }
  return rows;
}

[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "drop_bench: {}\n", what);
  std::exit(1);
}

template <class T>
T Must(Result<T> r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().Message());
  return std::move(*r);
}
void Must(Status s, const std::string& what) {
  if (!s) Die(what + ": " + s.error().Message());
}

// A "KEY=VALUE" field of a driver line.
double Field(const std::string& line, const std::string& key) {
  const auto at = line.find(" " + key + "=");
  if (at == std::string::npos) Die("no " + key + " in: " + line);
  return std::stod(line.substr(at + key.size() + 2));
}

// The whitespace-separated word `i` of a line.
std::string Word(const std::string& line, int i) {
  std::istringstream in(line);
  std::string w;
  for (int k = 0; k <= i; ++k) in >> w;
  return w;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string Spread(const std::vector<double>& v, const char* unit) {
  if (v.empty()) return "none";
  return fmt::format("median {:.0f} {} (min {:.0f}, max {:.0f}, {} rounds)", Median(v), unit,
                     *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()),
                     v.size());
}

std::string BinDir() { return fs::canonical("/proc/self/exe").parent_path().string(); }

// Both add each other; the time from the later add to the later link up (a side whose link was
// up already at its add counts as up then).
double Connect(DriverProcess& a, DriverProcess& b) {
  double added = 0, up = 0;
  bool upAlready[2] = {false, false};
  int side = 0;
  for (auto [self, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    Must(self->Command("add " + peer->ID()), "add");
    const std::string line = Must(self->Await("^added ", 30s), "add");
    added = std::max(added, Field(line, "t"));
    upAlready[side++] = line.ends_with(" link=up");
  }
  side = 0;
  for (auto [self, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    if (upAlready[side++]) continue;
    const std::string line = Must(
        self->Await(fmt::format("^link {} up .*connect_ms=", peer->ID()), 180s), "link up");
    up = std::max(up, Field(line, "t"));
  }
  return std::max(up, added) - added;
}

// `a` adds `b`, and `b` adds `a` `gap` later: the time from the later add to the later link up.
double ConnectStaggered(DriverProcess& a, DriverProcess& b, Duration gap) {
  Must(a.Command("add " + b.ID()), "add");
  Must(a.Await("^added ", 30s), "add");
  std::this_thread::sleep_for(gap);
  Must(b.Command("add " + a.ID()), "add");
  const double added = Field(Must(b.Await("^added ", 30s), "add"), "t");
  double up = 0;
  for (auto [self, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    const std::string line = Must(
        self->Await(fmt::format("^link {} up .*connect_ms=", peer->ID()), 180s), "link up");
    up = std::max(up, Field(line, "t"));
  }
  return std::max(up, added) - added;
}

std::unique_ptr<DriverProcess> StartNode(const std::string& program, const std::string& home,
                                         std::optional<std::string> ns = {}) {
  auto d = Must(DriverProcess::Start(program, home, std::move(ns), false), "start " + home);
  Must(d->AwaitReady(600s), "ready " + home);
  return d;
}

double StartupMs(const DriverProcess& d) { return Field(d.ReadyLine(), "startup_ms"); }

void Quit(DriverProcess& d) {
  auto q = d.Quit(60s);
  if (!q) Die("quit: " + q.error().Message() + "\n" + d.Transcript());
}

// Runs another benchmark of this build and passes its lines through.
void Baseline(const std::string& args) {
  const std::string cmd = fmt::format("{}/peer_link_bench {}", BinDir(), args);
  fmt::print("  $ peer_link_bench {}\n", args);
  std::fflush(stdout);
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) fmt::print("    {}", buf);
    ::pclose(p);
  }
  std::fflush(stdout);
}

void Transfer(const Args& args, const std::string& program, const std::string& dir,
              DriverProcess& a, DriverProcess& b) {
  const std::string file = dir + "/payload.bin";
  const std::string sum = Must(e2e::WriteRandomFile(file, args.bytes, 1), "payload");
  Must(a.Command("stats"), "stats");
  Must(b.Command("stats"), "stats");
  const double cpuA0 = Field(Must(a.Await("^stats ", 30s), "stats"), "cpu_s");
  const double cpuB0 = Field(Must(b.Await("^stats ", 30s), "stats"), "cpu_s");
  Must(a.Command("send " + file), "send");
  const std::string sent = Must(a.Await("^sent ", 3600s), "sent");
  const std::string received = Must(b.Await("^received ", 60s), "received");
  Must(a.Command("stats"), "stats");
  Must(b.Command("stats"), "stats");
  const double cpuA = Field(Must(a.Await("^stats ", 30s), "stats"), "cpu_s") - cpuA0;
  const double cpuB = Field(Must(b.Await("^stats ", 30s), "stats"), "cpu_s") - cpuB0;
  const std::string id = Word(received, 1);
  Must(b.Command(fmt::format("save {} {}/saved.bin", id, dir)), "save");
  const std::string saved = Must(b.Await("^saved ", 600s), "saved");
  if (Word(saved, 3) != sum) Die("the received file differs from the sent one");
  fs::remove(file);
  fs::remove(dir + "/saved.bin");
  const double gb = static_cast<double>(args.bytes) / 1e9;
  fmt::print("transfer  {} bytes through the whole stack on loopback (program {})\n", args.bytes,
             program);
  fmt::print("  sender   {:8.1f} MB/s ({} s from Send to its return)  CPU s/GB {:.2f}\n",
             std::stod(Word(sent, 3)), Word(sent, 2), cpuA / gb);
  fmt::print("  receiver {:8.1f} MB/s ({} s from the announcement to ready)  CPU s/GB {:.2f}\n",
             std::stod(Word(received, 4)), Word(received, 3), cpuB / gb);
  std::fflush(stdout);
  const std::string bytes = fmt::format("--bytes {}", args.bytes);
  Baseline(bytes + " --mode udp");
  Baseline(bytes + " --mode ice");
}

// The many-files part: for each row, fresh nodes `a` and `b` of `program` (homes kept across
// rows, so only the first row funds them), linked; the row's files made; then every file sent
// at once and each side's CPU time taken around it.
struct FilesResult {
  int ok = 0, received = 0;
  bool stuck = false;  // not every send had ended within the row's limit
  double wall = 0, cpuA = 0, cpuB = 0, okBytes = 0;
  // The sender's peaks over the row: threads and open files, sampled every 10 ms, and its
  // resident memory's high-water mark (VmHWM, start-up included), in MiB.
  int threadsA = 0, filesA = 0;
  double rssA = 0;
  bool sumsEqual = true;
  std::vector<std::string> reasons;  // distinct failure texts, a few
};

// A number from a "Key:  value ..." line of /proc/PID/status; -1 when absent.
long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

// Samples a process's threads and open files every 10 ms until stopped, keeping the peaks.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_.load()) {
            threads_ = std::max(threads_.load(), static_cast<int>(ProcStatus(pid, "Threads")));
            std::error_code ec;
            int files = 0;
            for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
                 !ec && it != fs::directory_iterator(); it.increment(ec))
              files++;
            files_ = std::max(files_.load(), files);
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  // The peaks: threads, open files.
  std::pair<int, int> Stop() {
    stop_.store(true);
    thread_.join();
    return {threads_.load(), files_.load()};
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> threads_{0}, files_{0};
  std::thread thread_;  // last: it uses the fields above
};

FilesResult SendMany(const Args& args, const std::string& dir, const FilesRow& row,
                     DriverProcess& a, DriverProcess& b) {
  FilesResult r;
  const std::string files = dir + "/files";
  fs::remove_all(files);
  fs::create_directories(files);
  std::map<std::string, std::string> sums;  // name -> SHA-256
  std::vector<std::string> paths;
  for (int i = 0; i < row.count; ++i) {
    const std::string name = fmt::format("f-{:04}.bin", i);
    paths.push_back(files + "/" + name);
    sums[name] = Must(e2e::WriteRandomFile(paths.back(), row.size, 1000003ULL * row.count + i),
                      "file");
  }
  auto cpu = [](DriverProcess& d) {
    Must(d.Command("stats"), "stats");
    return Field(Must(d.Await("^stats ", 30s), "stats"), "cpu_s");
  };
  a.Skip();
  b.Skip();
  const double cpuA0 = cpu(a), cpuB0 = cpu(b);
  const auto start = std::chrono::steady_clock::now();
  const auto limit = start + std::chrono::seconds(args.rowLimit);
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(limit - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0)));
  };
  PeakSampler peaks(a.Pid());
  for (const std::string& p : paths) Must(a.Command("send " + p), "send");
  const auto results = a.Collect("^(sent|send-failed) ", paths.size(), left());
  std::tie(r.threadsA, r.filesA) = peaks.Stop();
  r.rssA = static_cast<double>(ProcStatus(a.Pid(), "VmHWM")) / 1024;
  for (const std::string& line : results) {
    if (line.starts_with("sent ")) {
      ++r.ok;
      r.okBytes += static_cast<double>(row.size);
      continue;
    }
    std::string why = line.substr(line.find(": ") + 2);
    auto& seen = r.reasons;
    if (seen.size() < 4 && std::find(seen.begin(), seen.end(), why) == seen.end())
      seen.push_back(why);
  }
  r.stuck = results.size() < paths.size();
  // A receiver's last record comes at about the sender's result: a short wait is enough.
  const auto received = b.Collect("^received ", static_cast<std::size_t>(r.ok),
                                  r.stuck ? 1s : std::max<std::chrono::milliseconds>(left(), 10s));
  r.received = static_cast<int>(received.size());
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpuA = cpu(a) - cpuA0;
  r.cpuB = cpu(b) - cpuB0;
  // Every file that arrived is saved and compared with what was sent.
  const std::string saved = dir + "/saved";
  fs::remove_all(saved);
  fs::create_directories(saved);
  for (const std::string& line : received)
    Must(b.Command(fmt::format("save {} {}/{}", Word(line, 1), saved, Word(line, 5))), "save");
  const auto savedLines = b.Collect("^(saved|save-failed) ", received.size(), 600s);
  r.sumsEqual = savedLines.size() == received.size() && r.received == r.ok;
  for (const std::string& line : savedLines) {
    if (!line.starts_with("saved ")) {
      r.sumsEqual = false;
      continue;
    }
    const std::string name = fs::path(Word(line, 4)).filename().string();
    if (sums[name] != Word(line, 3)) r.sumsEqual = false;
  }
  fs::remove_all(saved);
  fs::remove_all(files);
  return r;
}

void QuitOrKill(DriverProcess& d) {
  if (!d.Quit(60s)) (void)d.Kill();
}

void Many(const Args& args, const std::string& dir, const std::string& settings) {
  std::vector<FilesRow> rows = args.files;
  if (rows.empty()) rows = ParseFiles("1,10,30,100,300,1000x64K,3000x16K");
  std::vector<std::string> drivers = args.drivers;
  if (drivers.empty()) drivers.push_back("");
  for (std::size_t k = 0; k < drivers.size(); ++k) {
    const std::string home = fmt::format("{}/many{}", dir, k);
    const std::string program =
        Must(e2e::Install(home + "/program", settings, drivers[k]), "install");
    cpu_set_t cpus;
    const int cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    fmt::print("many      files picked at once, a to b on loopback (program {}), on {} cores\n",
               drivers[k].empty() ? "of this build" : drivers[k], cores);
    fmt::print("  {} runs of each row, medians; 'failed': the files of all runs that did not arrive;\n"
               "  'time/1st' and 'a CPU/1st': the row's wall time and a's CPU per byte against the\n"
               "  first row's; 'a thr', 'a fds', 'a MiB': a's peak threads, open files and resident\n"
               "  memory (the highest of the runs); SHA-256: of the files that arrived\n",
               std::max(args.rounds, 1));
    fmt::print("  {:>5} {:>10} {:>6} {:>8} {:>7} {:>11} {:>11} {:>10} {:>10} {:>6} {:>6} {:>6}  {}\n",
               "files", "each", "failed", "wall s", "MB/s", "a CPU s/GB", "b CPU s/GB",
               "time/1st", "a CPU/1st", "a thr", "a fds", "a MiB", "SHA-256");
    std::fflush(stdout);
    std::optional<FilesResult> first;
    for (const FilesRow& row : rows) {
      // `rounds` runs of the row: the median of each figure, every failure.
      std::vector<FilesResult> runs;
      for (int round = 0; round < std::max(args.rounds, 1); ++round) {
        auto a = StartNode(program, home + "/a");
        auto b = StartNode(program, home + "/b");
        (void)Connect(*a, *b);
        runs.push_back(SendMany(args, home, row, *a, *b));
        QuitOrKill(*a);
        QuitOrKill(*b);
      }
      auto median = [&](double FilesResult::*f) {
        std::vector<double> v;
        for (const FilesResult& x : runs) v.push_back(x.*f);
        return Median(v);
      };
      FilesResult r;
      r.wall = median(&FilesResult::wall);
      r.cpuA = median(&FilesResult::cpuA);
      r.cpuB = median(&FilesResult::cpuB);
      r.okBytes = median(&FilesResult::okBytes);
      int failed = 0, stuck = 0;
      for (const FilesResult& x : runs) {
        r.threadsA = std::max(r.threadsA, x.threadsA);
        r.filesA = std::max(r.filesA, x.filesA);
        r.rssA = std::max(r.rssA, x.rssA);
        failed += row.count - x.ok;
        stuck += x.stuck ? 1 : 0;
        r.sumsEqual = r.sumsEqual && x.sumsEqual;
        for (const std::string& why : x.reasons)
          if (std::find(r.reasons.begin(), r.reasons.end(), why) == r.reasons.end())
            r.reasons.push_back(why);
      }
      if (!first) first = r;
      // Against the first row per byte: rows of other sizes compare fairly.
      auto perByte = [](double v, const FilesResult& x) {
        return x.okBytes > 0 ? v / x.okBytes : 0;
      };
      const double gb = r.okBytes / 1e9;
      auto perGB = [&](double cpu) { return gb > 0 ? fmt::format("{:.2f}", cpu / gb) : "-"; };
      const double eachMiB = static_cast<double>(row.size) / (1 << 20);
      fmt::print("  {:>5} {:>6.2f} MiB {:>6} {:>8.2f} {:>7.1f} {:>11} {:>11} {:>10.2f} {:>10.2f}"
                 " {:>6} {:>6} {:>6.0f}  {}\n",
                 row.count, eachMiB, failed, r.wall, r.wall > 0 ? r.okBytes / 1e6 / r.wall : 0,
                 perGB(r.cpuA), perGB(r.cpuB),
                 perByte(r.wall, r) / std::max(perByte(first->wall, *first), 1e-18),
                 perByte(r.cpuA, r) / std::max(perByte(first->cpuA, *first), 1e-18), r.threadsA,
                 r.filesA, r.rssA, r.sumsEqual ? "equal" : "DIFFERS OR MISSING");
      if (stuck > 0)
        fmt::print("        stuck in {} of {} runs: not every send had ended after {} s\n", stuck,
                   runs.size(), args.rowLimit);
      for (const std::string& why : r.reasons) fmt::print("        failed: {}\n", why);
      std::fflush(stdout);
    }
  }
}

// Connect times of fresh pairs of identities, `rounds` each: added at once after both are ready
// (the time includes each side's first publication and the peer's next read of it), and added
// once both records are on the ledger. `start(side, home)` starts a driver.
void ConnectRounds(const Args& args, const std::string& name,
                   const std::function<std::unique_ptr<DriverProcess>(int, const std::string&)>& start,
                   const e2e::NetworkScript& ledger) {
  std::vector<double> atOnce, published;
  for (int r = 0; r < 2 * args.rounds; ++r) {
    const bool wait = r % 2 == 1;
    const int before = ledger.RecordPushes();
    auto a = start(0, fmt::format("c{}a", r));
    auto b = start(1, fmt::format("c{}b", r));
    if (wait) Must(ledger.AwaitRecordPushes(before + 2, 120s), "both records published");
    (wait ? published : atOnce).push_back(Connect(*a, *b));
    Quit(*a);
    Quit(*b);
  }
  fmt::print("connect   {}, new identities added at once: {}\n", name, Spread(atOnce, "ms"));
  fmt::print("connect   {}, both records published first: {}\n", name, Spread(published, "ms"));
  std::fflush(stdout);
}

void NetnsConnect(const Args& args, netns::NatKind kind, const char* name) {
  auto net = netns::NetnsLab::Create();
  if (!net) {
    fmt::print("connect   {}: skipped ({})\n", name, net.error().Message());
    return;
  }
  auto lab = Must(e2e::DropLab::Make(**net, kind, 2), "lab");
  ConnectRounds(args, name, [&](int side, const std::string& home) {
    return Must(lab->StartDriver(side, home), "start " + home);
  }, lab->Ledger());
}

void Idle(const Args& args, const std::string& dir, const std::string& settings,
          const std::string& home) {
  if (!std::getenv("DISPLAY")) {
    fmt::print("idle      skipped (no DISPLAY; run under xvfb-run for this figure)\n");
    return;
  }
  const std::string window = Must(e2e::Install(dir + "/window", settings, WD_BENCH_WINDOW), "install");
  const auto spawned = std::chrono::steady_clock::now();
  auto w = Must(DriverProcess::Start(window, home, {}, false), "window");
  Must(w->Await("^area Connect to peer ", 600s), "ready screen");
  const auto ready = std::chrono::steady_clock::now();
  fmt::print("startup   window with its node, funded existing state, from the process's start to "
             "the first frame of the ready screen: {:.0f} ms\n",
             std::chrono::duration<double, std::milli>(ready - spawned).count());
  auto cpu = [&] {
    std::ifstream in(fmt::format("/proc/{}/stat", w->Pid()));
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream f(stat.substr(stat.rfind(')') + 2));
    std::string x;
    unsigned long long ut = 0, st = 0;
    for (int i = 3; i <= 15; ++i) {
      f >> x;
      if (i == 14) ut = std::stoull(x);
      if (i == 15) st = std::stoull(x);
    }
    return static_cast<double>(ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  };
  auto rss = [&] {
    std::ifstream in(fmt::format("/proc/{}/status", w->Pid()));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1L;
  };
  const double c0 = cpu();
  const long rss0 = rss();
  std::this_thread::sleep_for(std::chrono::seconds(args.idleSeconds));
  const double c1 = cpu();
  const long rss1 = rss();
  const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - ready).count() / 60;
  fmt::print("idle      window with its node, funded existing state: resident {} kB at ready, {} kB "
             "after {} s idle; CPU {:.3f} s per idle minute\n",
             rss0, rss1, args.idleSeconds, (c1 - c0) / minutes);
  std::fflush(stdout);
  (void)std::system(fmt::format("{} $(xdotool search --all --onlyvisible --pid {} --name '^Wendrall Drop$' | head -1) "
                                ">/dev/null 2>&1",
                                WD_BENCH_CLOSER, w->Pid())
                        .c_str());
  if (!w->Wait(30s)) fmt::print("idle      the window did not exit after it was closed\n");
}

void Run(const Args& args) {
  char tmpl[] = "/tmp/wd-drop-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) Die("no temporary folder");
  const std::string dir = tmpl;
  if (args.Wants("transfer") || args.Wants("connect") || args.Wants("startup") ||
      args.Wants("idle")) {
    auto network = Must(e2e::LoopbackNetwork::Start(dir + "/network"), "local network");
    const std::string program = Must(e2e::Install(dir + "/program", network->Settings()), "install");
    auto a = StartNode(program, dir + "/a");
    auto b = StartNode(program, dir + "/b");
    fmt::print("startup   a new identity (funding included): a {:.0f} ms, b {:.0f} ms\n",
               StartupMs(*a), StartupMs(*b));
    (void)Connect(*a, *b);
    if (args.Wants("transfer")) Transfer(args, program, dir, *a, *b);
    std::vector<double> startups, again;
    for (int r = 0; r < args.rounds && (args.Wants("startup") || args.Wants("connect")); ++r) {
      Quit(*a);
      a = StartNode(program, dir + "/a");
      startups.push_back(StartupMs(*a));
      again.push_back(Connect(*a, *b));
    }
    fmt::print("startup   funded existing state to the ready record: {}\n", Spread(startups, "ms"));
    fmt::print("connect   loopback, one side started again on its state: {}\n",
               Spread(again, "ms"));
    std::fflush(stdout);
    Quit(*a);
    Quit(*b);
    if (args.Wants("connect")) {
      ConnectRounds(args, "loopback", [&](int, const std::string& home) {
        return StartNode(program, dir + "/" + home);
      }, network->Script());
      std::vector<double> staggered;
      for (int r = 0; r < args.rounds; ++r) {
        const int before = network->Script().RecordPushes();
        auto sa = StartNode(program, fmt::format("{}/s{}a", dir, r));
        auto sb = StartNode(program, fmt::format("{}/s{}b", dir, r));
        Must(network->Script().AwaitRecordPushes(before + 2, 120s), "both records published");
        staggered.push_back(ConnectStaggered(*sa, *sb, 5s));
        Quit(*sa);
        Quit(*sb);
      }
      fmt::print("connect   loopback, the second add 5 s after the first, from the second: {}\n",
                 Spread(staggered, "ms"));
      std::fflush(stdout);
    }
    if (args.Wants("idle")) Idle(args, dir, network->Settings(), dir + "/a");
  }
  if (args.Wants("many")) {
    auto network = Must(e2e::LoopbackNetwork::Start(dir + "/many-network"), "local network");
    Many(args, dir, network->Settings());
  }
  if (args.Wants("netns")) {
    NetnsConnect(args, netns::NatKind::kCone, "cone NATs (direct)");
    NetnsConnect(args, netns::NatKind::kSymmetric, "symmetric NATs (relayed)");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace wd

int main(int argc, char** argv) {
  wd::Args args;
  for (int i = 1; i < argc; i += 2) {
    // A flag without its value (the last word alone, as "--help" is) gets the usage below.
    const std::string k = i + 1 < argc ? argv[i] : "", v = i + 1 < argc ? argv[i + 1] : "";
    if (k == "--bytes") {
      args.bytes = wd::ParseBytes(v);
    } else if (k == "--files") {
      args.files = wd::ParseFiles(v);
    } else if (k == "--driver") {
      std::istringstream in(v);
      for (std::string d; std::getline(in, d, ',');) args.drivers.push_back(d);
    } else if (k == "--row-limit") {
      args.rowLimit = std::stoi(v);
    } else if (k == "--rounds") {
      args.rounds = std::stoi(v);
    } else if (k == "--idle-seconds") {
      args.idleSeconds = std::stoi(v);
    } else if (k == "--only") {
      args.only = v;
    } else {
      std::fprintf(stderr, "usage: drop_bench [--bytes N] [--rounds N] [--idle-seconds S] "
                           "[--only transfer,connect,startup,idle,many,netns] "
                           "[--files COUNT[xSIZE],...] [--driver PATH,...] "
                           "[--row-limit SECONDS]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  wd::Run(args);
}
