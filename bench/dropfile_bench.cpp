// Throughput of the file-offer exchange over an in-memory pipe, and of zip bundle preparation
// for a tree of many small files and for one large file, with the process's peak memory.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bundle/bundle.h"
#include "dropfile/dropfile.h"
#include "dropfile/memory_pipe_testing.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Converts the steady-clock time elapsed since `since` into fractional seconds; the steady clock
// keeps wall-clock adjustments out of the measurement.
double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Returns the process's peak resident set, not its current one, so the value never drops between
// calls. On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB. A failed getrusage leaves
// the zero-initialised struct and yields 0.
long PeakRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// Fills every requested byte with 0x5a and always reports a full buffer, so it never reaches an
// end; CopyExact's size bounds how much is read.
class ZeroReader final : public wd::Reader {
 public:
  wd::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::fill(buf.begin(), buf.end(), std::uint8_t{0x5a});
    return buf.size();
  }
};

// Drops what it is given and only adds its length to `bytes`.
class DiscardWriter final : public wd::Writer {
 public:
  wd::Status Write(std::span<const std::uint8_t> data) override {
    bytes += data.size();
    return wd::Ok();
  }
  std::uint64_t bytes = 0;
};

// Plays both ends of one offer: a thread acts as the offering side (header, wait for the reply,
// stream, read the result) while the calling thread accepts and sinks the bytes. The time covers
// the whole exchange, and the pipe holds at most 1 MiB in flight.
void OfferOverPipe(std::int64_t size) {
  using namespace wd::dropfile;
  auto [a, b] = MemoryStreamPair(1 << 20);
  const auto start = Clock::now();
  std::thread sender([&, &a = a] {
    ZeroReader file;
    if (!WriteHeader(*a, Header{std::string(64, 'c'), "bench.bin", size})) return;
    if (ReadReply(*a).value_or("") != kAccept) return;
    int reports = 0;
    (void)CopyExact(*a, file, size, [&](std::int64_t) { ++reports; });
    (void)ReadResult(*a);
    a->Close();
  });
  DiscardWriter sink;
  auto h = ReadHeader(*b);
  // The && chain runs each receiving step only if the previous one succeeded, and any failure
  // marks the line FAILED.
  bool ok = h && WriteReply(*b, kAccept) && CopyExact(sink, *b, h->Size) && WriteResult(*b);
  b->Close();
  // Joining before reading the clock makes the time include the sender finishing its side.
  sender.join();
  const double s = Seconds(start);
  // MiB is binary while MB/s is decimal. For example, 1 << 30 bytes in 2.0 s prints 1024 MiB and
  // 1073741824 / 1e6 / 2 = 537 MB/s.
  std::printf("offer+bytes over in-memory pipe: %lld MiB in %.2f s = %.0f MB/s%s\n",
              static_cast<long long>(size >> 20), s, static_cast<double>(size) / 1e6 / s,
              ok ? "" : " (FAILED)");
}

// Times one prepareSend over `folder`. Because peak RSS is a process-wide maximum, the figure
// after the call only rises if this run exceeds every earlier peak, including the 1 GiB pipe run.
void Bundle(const char* what, const std::string& folder, std::uint64_t inputBytes,
            std::size_t files) {
  const long rssBefore = PeakRSSMiB();
  const auto start = Clock::now();
  auto p = wd::bundle::prepareSend(wd::Context::Background(), folder);
  const double s = Seconds(start);
  if (!p) {
    std::printf("%s: FAILED: %s\n", what, p.error().Message().c_str());
    return;
  }
  // The zip size is read from disk before cleanup is called.
  const auto zipBytes = fs::file_size(p->path);
  std::printf(
      "bundle, %s: %zu file(s), %.1f MB in, %.1f MB zip, %.2f s = %.0f MB/s (%.0f files/s), "
      "peak RSS %ld MiB (before %ld MiB)\n",
      what, files, static_cast<double>(inputBytes) / 1e6, static_cast<double>(zipBytes) / 1e6, s,
      static_cast<double>(inputBytes) / 1e6 / s, static_cast<double>(files) / s, PeakRSSMiB(),
      rssBefore);
  p->cleanup();
}

// Text-like content: compressible, but not trivially so.
std::string SampleText(std::mt19937_64& rng, std::size_t n) {
  // Holds 11 entries, one of them a newline, and rng() % 11 picks among them.
  static const char* words[] = {"wendrall ", "drop ", "file ", "bundle ", "peer ", "offer ",
                                "bytes ",    "zip ",  "ledger ", "relay ", "\n"};
  std::string s;
  while (s.size() < n) s += words[rng() % std::size(words)];
  // The loop can overshoot by up to one word, so resize trims the text to exactly n bytes.
  s.resize(n);
  return s;
}

}  // namespace

int main() {
  OfferOverPipe(std::int64_t{1} << 30);

  // mkdtemp replaces the trailing XXXXXX in the string's own buffer. A failure exits with 1.
  std::string scratch = "/tmp/dropfile-bench-XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr) return 1;
  // A fixed seed makes the file sizes and contents repeat from run to run.
  std::mt19937_64 rng(7);

  // Many small files: 20 folders of 500 files of 1-8 KiB.
  std::uint64_t smallBytes = 0;
  std::size_t smallFiles = 0;
  for (int d = 0; d < 20; ++d) {
    const std::string dir = scratch + "/Small/dir" + std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < 500; ++f) {
      // Each file is 1024 + (0..7167) bytes, which is 1024 to 8191 bytes. The run totals 20 × 500
      // = 10000 files.
      std::string text = SampleText(rng, 1024 + rng() % 7168);
      int fd = ::open((dir + "/f" + std::to_string(f) + ".txt").c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // A failed open or a short write ends the program with exit code 1.
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return 1;
      }
      ::close(fd);
      smallBytes += text.size();
      ++smallFiles;
    }
  }
  Bundle("many small files", scratch + "/Small", smallBytes, smallFiles);

  // One large file, incompressible (deflate's slow case) and then compressible.
  const std::uint64_t large = std::uint64_t{256} << 20;
  for (bool random : {true, false}) {
    const std::string dir = scratch + (random ? "/Random" : "/Text");
    fs::create_directories(dir);
    int fd = ::open((dir + "/large.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 1;
    // The block holds 1 << 17 uint64 values, which is 1 MiB and matches the 1 << 20 bytes per
    // write. The random file refills it for every chunk so no chunk repeats, while the text file
    // writes the same 1 MiB of text 256 times.
    std::vector<std::uint64_t> block(1 << 17);
    std::string text = SampleText(rng, 1 << 20);
    for (std::uint64_t done = 0; done < large; done += 1 << 20) {
      const void* data = text.data();
      if (random) {
        for (auto& v : block) v = rng();
        data = block.data();
      }
      if (::write(fd, data, 1 << 20) != 1 << 20) return 1;
    }
    ::close(fd);
    Bundle(random ? "one large random file" : "one large text file", dir, large, 1);
    // Removing each large file after it is bundled keeps at most one of them in the scratch
    // directory at a time.
    fs::remove_all(dir);
  }

  fs::remove_all(scratch);
  return 0;
}
