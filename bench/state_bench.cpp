// The state file: latency of one store write (copy, encode, temporary file, fsync, rename, folder
// fsync) and of loading a state file at start, both with a keeper map full of relay records; the
// peak memory of loading files of the shape that costs most per byte, up to the size limit and
// beyond it; and against the local ledger node, a new identity's first funding and its first
// publication.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/text.h"
#include "crypto/random.h"
#include "dropcfg/files.h"
#include "sdk/local_node.h"
#include "session/funding.h"
#include "session/network.h"
#include "session/signaling.h"
#include "session/state.h"
#include "session/store.h"

namespace {

using Steady = std::chrono::steady_clock;
using namespace wd;
using namespace wd::session;

// Converts a steady-clock duration to fractional milliseconds, so sub-millisecond writes and loads
// keep their precision.
double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy and picks each percentile at index q*(n-1), truncated. With 500 samples, p50
// is index 249 and p99 is index 494 (0.99*499 = 494.01). It expects at least one sample because it
// reads v.back().
void Report(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v[static_cast<std::size_t>(q * (v.size() - 1))]; };
  std::printf("%-40s n=%-5zu p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms\n", name, v.size(), at(0.5), at(0.99),
              v.back());
}

// Fixed deployment settings used for every state built here. The same canonical seed also seeds
// the local ledger node below, so funding draws on that node's seed outputs.
DeploymentSettings Settings() {
  DeploymentSettings s;
  s.rosterBootstrap = {"127.0.0.1:20000", "127.0.0.2:20000", "127.0.0.3:20000"};
  s.stunServers = {"127.0.0.1:3478", "127.0.0.2:3478", "127.0.0.3:3478"};
  s.turnServers = s.stunServers;
  s.turnPassword = "0123456789abcdef0123456789abcdef0123456789abcdef";
  s.canonicalSeed = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  return s;
}

Result<CandidateFacts> HostLine(std::string_view) {
  return CandidateFacts{CandidateFacts::Type::Host, "192.168.1.2", "udp4", 50000};
}

// A field of /proc/self/status in kB.
long StatusKB(const char* field) {
  // Returns -1 if the field is not found. atol skips the spaces after the colon and stops at "
  // kB", so "VmRSS:    5120 kB" gives 5120.
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string want = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.starts_with(want)) return std::atol(line.c_str() + want.size());
  return -1;
}

// Loads a state file of `bytes` bytes whose carried "migration" member is a list of zeros (two
// bytes per value, the costliest shape per byte) in a child process, and reports the child's
// peak memory above what it held before loading.
void LoadMemory(const std::string& dir, std::size_t bytes) {
  auto doc = newPersistentState(Settings());
  if (!doc) return;
  const std::string path = dir + "/big.json";
  std::string text = encodeState(*doc);
  const std::string cut = "\"funding\"";
  const std::size_t at = text.find(cut);
  std::string zeros = "\"migration\": [0";
  // Keeps 32 bytes of room for the closing "],\n  " and rounding. For bytes = 65536 and a
  // 2000-byte base text, fill is 63504. Each added ",0" adds two bytes until that length is
  // reached.
  const std::size_t fill = bytes > text.size() + 32 ? bytes - text.size() - 32 : 0;
  while (zeros.size() < fill) zeros += ",0";
  zeros += "],\n  ";
  // Inserts the padding member just before the "funding" member, so the list lands inside the
  // top-level object.
  text.insert(at, zeros);
  // Fills any shortfall with spaces two characters before the end, so the file is exactly `bytes`
  // long.
  if (text.size() < bytes) text.insert(text.size() - 2, bytes - text.size(), ' ');
  if (text.size() > bytes) text.resize(bytes);
  std::ofstream(path, std::ios::binary) << text;
  int fds[2];
  if (::pipe(fds) != 0) return;
  // The load runs in a fresh child process, so its VmHWM peak reflects only this load and not
  // earlier loads or allocations in the parent.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Resident memory before loading. The reported figure is the peak minus this baseline.
    const long before = StatusKB("VmRSS");
    auto t0 = Steady::now();
    auto loaded = loadStateCandidate(path, [] { return Result<DeploymentSettings>(Fail("unused")); });
    const double ms = Ms(Steady::now() - t0);
    const long peak = StatusKB("VmHWM");
    // The child reports "kilobytes milliseconds outcome" on one line through the pipe. The parent
    // parses that line below.
    const std::string line = fmt::format("{} {} {}\n", peak - before, ms,
                                         loaded ? std::string("loaded") : loaded.error().Message());
    (void)!::write(fds[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // Reads until end of file. End of file only comes once the child exits, because the parent
  // closed its own write end first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  long kb = 0;
  double ms = 0;
  char what[256] = {};
  // If the child wrote nothing, kb and ms stay 0 and `what` stays empty.
  std::sscanf(out.c_str(), "%ld %lf %255[^\n]", &kb, &ms, what);
  // The ratio is the peak in bytes over the file size. A 64 MiB peak for a 1 MiB file prints 64.0
  // x.
  std::printf("load %9zu-byte file: peak +%8.1f MB (%6.1f x the file) %8.1f ms  %s\n", text.size(), kb / 1024.0,
              kb * 1024.0 / static_cast<double>(text.size()), ms, what);
  ::unlink(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // An argument sets the write count with a floor of 10. A non-numeric argument parses as 0 and so
  // becomes 10.
  int writes = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
  constexpr int kRecords = 256;
  constexpr std::size_t kRecordBytes = 512;
  // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array.
  char tmpl[] = "/tmp/wd-state-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/state.json";

  auto doc = newPersistentState(Settings());
  if (!doc) return 1;
  // 256 random 16-byte keys in hex, each mapped to base64 of 512 random bytes (684 characters).
  // Every write and load therefore carries roughly 180 KB of keeper data.
  for (int i = 0; i < kRecords; ++i)
    doc->keeper[HexEncode(crypto::RandomBytes(16))] = Base64Encode(crypto::RandomBytes(kRecordBytes));
  sessionStore store(path, *doc);
  // The file must exist before the load loop below reads it.
  if (!store.WriteCurrent()) return 1;
  std::printf("state file with %d keeper records of %zu bytes: %zu bytes\n", kRecords, kRecordBytes,
              encodeState(*doc).size());

  std::vector<double> w;
  const Context ctx = Context::Background();
  for (int i = 0; i < writes; ++i) {
    auto rec = crypto::RandomBytes(kRecordBytes);
    auto t0 = Steady::now();
    if (!store.PersistTargetState(ctx, "keeper/publication", rec)) return 1;
    w.push_back(Ms(Steady::now() - t0));
  }
  Report("store write (fsync)", w);

  std::vector<double> l;
  for (int i = 0; i < 200; ++i) {
    auto t0 = Steady::now();
    auto loaded = loadStateCandidate(path, [] { return Result<DeploymentSettings>(Fail("unused")); });
    if (!loaded) return 1;
    l.push_back(Ms(Steady::now() - t0));
  }
  Report("load at start", l);
  // 64 KiB, 256 KiB, exactly the size limit, one byte over it, and 100 MiB.
  for (std::size_t bytes : {std::size_t{64} << 10, std::size_t{256} << 10, dropcfg::kMaxStateFileBytes,
                            dropcfg::kMaxStateFileBytes + 1, std::size_t{100} << 20})
    LoadMemory(dir, bytes);
  std::system(("rm -rf '" + dir + "'").c_str());

  // First funding and first publication of a new identity against the local ledger node.
  char cacheTmpl[] = "/tmp/wd-state-bench-cache-XXXXXX";
  // A separate cache directory for the node, removed after the node is destroyed.
  const std::string cache = ::mkdtemp(cacheTmpl);
  sdk::LocalNodeOptions o;
  o.seedHex = Settings().canonicalSeed;
  o.cacheDir = cache;
  auto node = sdk::LocalNode::Start(o);
  if (!node) {
    std::printf("local ledger node: %s\n", node.error().Message().c_str());
    return 1;
  }
  const auto nodes = (*node)->Endpoints();
  // Returns the same seed the node was started with.
  fundingEnv env{.canonicalSeed = [] { return Result<std::string>(Settings().canonicalSeed); }};
  std::vector<double> fund, publish;
  // Five fresh identities, each in its own directory, so every funding and publication timed here
  // is that identity's first.
  for (int i = 0; i < 5; ++i) {
    char t[] = "/tmp/wd-state-bench-id-XXXXXX";
    const std::string idDir = ::mkdtemp(t);
    auto d = newPersistentState(Settings());
    sessionStore s(idDir + "/state.json", *d);
    if (!s.WriteCurrent()) return 1;
    auto t0 = Steady::now();
    if (Status st = ensureDaemonFunding(ctx, s, nodes, nullptr, nullptr, env); !st) {
      std::printf("funding: %s\n", st.error().Message().c_str());
      return 1;
    }
    fund.push_back(Ms(Steady::now() - t0));
    sdk::PrivateKey key{};
    // The publisher key is stored as 64 lowercase hex characters and is decoded into the 32-byte
    // key.
    auto kb = decodeLowerHex(s.Snapshot().identity.publisherPrivateKey, 64);
    std::copy(kb->begin(), kb->end(), key.begin());
    auto pub = newSignalPublisher(ctx, key, std::make_shared<fixedRoster>(nodes), newTransactionCoordinator(),
                                  HostLine);
    if (!pub) return 1;
    signalRecord r;
    // Fills ufragPart with i+1, so each identity publishes a distinct record.
    r.ufragPart.fill(static_cast<std::uint8_t>(i + 1));
    r.password = "bench-password";
    r.candidates = {"candidate:1 1 udp 2130706431 192.168.1.2 50000 typ host"};
    t0 = Steady::now();
    if (Status st = (*pub)->PublishIfUpdated(r); !st) {
      std::printf("publish: %s\n", st.error().Message().c_str());
      return 1;
    }
    publish.push_back(Ms(Steady::now() - t0));
    std::system(("rm -rf '" + idDir + "'").c_str());
  }
  Report("first funding (local node)", fund);
  Report("first publication (local node)", publish);
  // Stops the node before its cache directory is deleted.
  node->reset();
  std::system(("rm -rf '" + cache + "'").c_str());
  return 0;
}
