#include "driver/driver.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "crypto/hash.h"

namespace wd::driver {

namespace {

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// Megabytes (10^6 bytes) per second; 0 for an instant.
double MBps(std::int64_t bytes, Duration d) {
  const double s = Seconds(d);
  return s > 0 ? static_cast<double>(bytes) / 1e6 / s : 0;
}

// "cpu_s=S rss_kb=K": user and system time of this process and its resident set.
std::string ProcessCosts() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  long long rss = -1;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) rss = std::atoll(line.c_str() + 6);
  return fmt::format("cpu_s={:.3f} rss_kb={}", sec(ru.ru_utime) + sec(ru.ru_stime), rss);
}

// The most names tried for one saved file.
constexpr int kMaxNumberedName = 10000;

// The command's word and the rest of the line after one space.
std::pair<std::string_view, std::string_view> SplitCommand(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos) return {line, {}};
  return {line.substr(0, sp), line.substr(sp + 1)};
}

}  // namespace

std::string NumberedName(std::string_view name, int n) {
  if (n <= 1) return std::string(name);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

long long MonoMillis(MonoTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string FileLine(const dropnet::FileUpdate& f) {
  const char* kind = f.Failed ? "failed" : f.Ready ? "ready" : f.Done > 0 ? "progress" : "announce";
  std::string line = fmt::format("file {} {} {} {}/{} {}", f.ID, f.Incoming ? "in" : "out", kind,
                                 f.Done, f.Size, f.Name);
  if (f.Failed) line += ": " + f.Err;
  return line;
}

Result<std::string> FileSha256(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  crypto::Sha256Hasher h;
  std::vector<std::uint8_t> buf(1 << 20);
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), file)) > 0) h.Update({buf.data(), n});
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return Fail(fmt::format("read {}: failed", path));
  const auto digest = h.Final();
  return HexEncode(digest);
}

Driver::Driver(const Context& ctx, std::shared_ptr<dropnet::Node> node, Options opt,
               EmitFunc emit)
    : node_(std::move(node)), opt_(std::move(opt)), emit_(std::move(emit)), tasks_(ctx) {
  tasks_.Spawn([this](const Context& c) { ReadUpdates(c); });
  tasks_.Spawn([this](const Context& c) { ReadFiles(c); });
}

Driver::~Driver() {
  tasks_.Cancel();
  (void)tasks_.Wait();
}

bool Driver::Handle(std::string_view line) {
  const auto [cmd, arg] = SplitCommand(line);
  const Context& ctx = tasks_.context();
  if (cmd.empty()) return true;
  if (cmd == "quit") return false;
  if (cmd == "add") {
    const MonoTime at = ctx.clock().Now();
    if (auto st = node_->AddPeer(ctx, arg); !st) {
      emit_("error add: " + st.error().Message());
      return true;
    }
    // A link already up to this peer (it was admitted before) reports no change: say so here.
    bool up = false;
    {
      std::lock_guard lock(mu_);
      up = link_.Up && link_.ID == arg;
      if (up)
        adding_.reset();
      else
        adding_.emplace(std::string(arg), at);
    }
    emit_(fmt::format("added {} t={}{}", arg, MonoMillis(at), up ? " link=up" : ""));
  } else if (cmd == "send") {
    Send(ctx, std::string(arg));
  } else if (cmd == "save") {
    const auto [tid, path] = SplitCommand(arg);
    Save(std::string(tid), std::string(path));
  } else if (cmd == "release") {
    node_->ReleaseReceived();
    emit_("released");
  } else if (cmd == "disconnect") {
    if (auto st = node_->Disconnect(ctx); !st)
      emit_("error disconnect: " + st.error().Message());
    else
      emit_("disconnected");
  } else if (cmd == "stats") {
    emit_(fmt::format("stats {} t={}", ProcessCosts(), MonoMillis(ctx.clock().Now())));
  } else {
    emit_(fmt::format("error unknown command: {}", line));
  }
  return true;
}

void Driver::ReadUpdates(const Context& ctx) {
  // The node queues its start-up lines before its ready record as well as reporting each as it
  // happens, when the "starting" lines were printed: those copies are not printed again.
  bool ready = false;
  while (true) {
    auto u = node_->Updates().Pop(ctx);
    if (!u) return;
    ready = ready || u->Ready;
    if (!u->Status.empty() && ready) emit_("status " + u->Status);
    if (u->Link) OnLink(*u->Link);
  }
}

void Driver::OnLink(const dropnet::Link& link) {
  const MonoTime now = tasks_.context().clock().Now();
  std::string connect;
  {
    std::lock_guard lock(mu_);
    link_ = link;
    if (link.Up && adding_ && adding_->first == link.ID) {
      connect = fmt::format(" connect_ms={}",
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                now - adding_->second)
                                .count());
      adding_.reset();
    }
  }
  emit_(fmt::format("link {} {} t={}{}", link.ID.empty() ? "-" : link.ID,
                    link.Up ? "up" : "down", MonoMillis(now), connect));
}

void Driver::ReadFiles(const Context& ctx) {
  while (true) {
    auto f = node_->Files().Pop(ctx);
    if (!f) return;
    emit_(FileLine(*f));
    OnFile(*f);
  }
}

void Driver::OnFile(const dropnet::FileUpdate& f) {
  if (!f.Incoming) return;
  const MonoTime now = tasks_.context().clock().Now();
  MonoTime announced = now;
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = incoming_.try_emplace(f.ID, now);
    announced = it->second;
    if (f.Ready || f.Failed) incoming_.erase(it);
  }
  if (!f.Ready) return;
  emit_(fmt::format("received {} {} {:.3f} {:.1f} {}", f.ID, f.Size, Seconds(now - announced),
                    MBps(f.Size, now - announced), f.Name));
  if (opt_.saveDir.empty()) return;
  // The name is the node's cleaned one; only its last part is used all the same.
  std::string name = std::filesystem::path(f.Name).filename().string();
  if (name.empty() || name == "." || name == "..") name = f.ID;
  // Saving copies the whole file: off the reader, so the node's records keep flowing.
  tasks_.Spawn([this, id = f.ID, name] { SaveNew(id, name); });
}

void Driver::SaveNew(const std::string& transferID, const std::string& name) {
  // The name is claimed by creating an empty file that no other can have made: the save then
  // replaces only that.
  const std::filesystem::path dir(opt_.saveDir);
  std::string path;
  for (int n = 1; path.empty(); n++) {
    std::string candidate = (dir / NumberedName(name, n)).string();
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      path = std::move(candidate);
    } else if (errno != EEXIST || n == kMaxNumberedName) {
      const std::string why = ToLowerASCII(std::strerror(errno));
      emit_(fmt::format("save-failed {}: claim {}: {}", transferID, candidate, why));
      return;
    }
  }
  if (auto st = node_->SaveReceived(transferID, path); !st) {
    ::unlink(path.c_str());  // the claim is all that is there
    emit_(fmt::format("save-failed {}: {}", transferID, st.error().Message()));
    return;
  }
  ReportSaved(transferID, path);
}

void Driver::Send(const Context& ctx, const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  const auto bytes = ec ? std::int64_t{-1} : static_cast<std::int64_t>(size);
  const MonoTime start = ctx.clock().Now();
  // The file waits its turn in the node's line; its outcome comes on a task of the node's, which
  // may end after this driver: the callback holds nothing of it.
  auto done = [emit = emit_, &clock = ctx.clock(), path, bytes, start](Status st) {
    if (!st) {
      emit(fmt::format("send-failed {}: {}", path, st.error().Message()));
      return;
    }
    const Duration took = clock.Now() - start;
    emit(fmt::format("sent {} {:.3f} {:.1f} {}", bytes, Seconds(took), MBps(bytes, took), path));
  };
  if (auto st = node_->LineUp(ctx, path, done); !st)
    emit_(fmt::format("send-failed {}: {}", path, st.error().Message()));
}

void Driver::Save(const std::string& transferID, const std::string& path) {
  if (auto st = node_->SaveReceived(transferID, path); !st) {
    emit_(fmt::format("save-failed {}: {}", transferID, st.error().Message()));
    return;
  }
  ReportSaved(transferID, path);
}

void Driver::ReportSaved(const std::string& transferID, const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  auto sum = FileSha256(path);
  if (ec || !sum) {
    emit_(fmt::format("save-failed {}: saved but unreadable: {}", transferID,
                      ec ? ec.message() : sum.error().Message()));
    return;
  }
  emit_(fmt::format("saved {} {} {} {}", transferID, size, *sum, path));
}

}  // namespace wd::driver
