/*
 * Makes AF_UNIX stream listeners and dialers on file-system paths. Both check the path and build a
 * sockaddr_un, create the socket, and then bind and listen or connect. The descriptor is handed to
 * NetFd on a clock: the listener's for accepted connections, the context's for dialled ones. Each
 * connection is labelled with the socket path.
 */
#include "base/local_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>

#include "base/net_error.h"
#include "base/net_fd.h"

namespace wd {
namespace {

// Rejects a path that is empty, too long or holds a NUL. The length covers the header, the path
// and its terminating NUL, which comes from the zeroed struct; "/tmp/a.sock" (11 bytes) gives the
// sun_path offset plus 12.
std::optional<std::pair<sockaddr_un, socklen_t>> LocalAddr(const std::string& path) {
  sockaddr_un un{};
  if (path.empty() || path.size() > MaxLocalSocketPath() ||
      path.find('\0') != std::string::npos)
    return std::nullopt;
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, path.data(), path.size());
  return std::pair{un, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1)};
}

}  // namespace

// One byte of sun_path is kept for the terminating NUL.
std::size_t MaxLocalSocketPath() { return sizeof(sockaddr_un::sun_path) - 1; }

Result<std::unique_ptr<LocalListener>> LocalListener::Listen(const std::string& path,
                                                            Clock& clock, int backlog) {
  const std::string context = fmt::format("listen unix {}", path);
  auto addr = LocalAddr(path);
  if (!addr) return Fail(fmt::format("{}: invalid socket path", context));
  auto raw = NewSocket(AF_UNIX, SOCK_STREAM, context);
  if (!raw) return Fail(raw.error());
  // Saves errno before close can change it, and closes the raw descriptor, which nothing else owns
  // yet.
  auto fail = [&](std::string op) {
    const int err = errno;
    ::close(*raw);
    return Fail(SysError(context, std::move(op), err));
  };
  if (::bind(*raw, reinterpret_cast<const sockaddr*>(&addr->first), addr->second) != 0)
    return fail("bind");
  if (::listen(*raw, backlog) != 0) return fail("listen");
  auto fd = NetFd::Adopt(*raw, clock);
  if (!fd) return Fail(fd.error());
  auto l = std::make_unique<StreamListener>(std::move(*fd), fmt::format("unix {}", path));
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<LocalListener>(new LocalListener(std::move(l), path));
}

LocalListener::LocalListener(std::unique_ptr<StreamListener> l, std::string path)
    : listener_(std::move(l)), path_(std::move(path)) {}

LocalListener::~LocalListener() = default;

Result<std::unique_ptr<StreamConn>> LocalListener::Accept(const Context& ctx) {
  auto raw = listener_->AcceptFd(ctx);
  if (!raw) return Fail(raw.error());
  auto fd = NetFd::Adopt(*raw, listener_->clock());
  if (!fd) return Fail(fd.error());
  return std::make_unique<StreamConn>(std::move(*fd), fmt::format("unix {}", path_));
}

Status LocalListener::Close() { return listener_->Close(); }

Result<std::unique_ptr<StreamConn>> DialLocal(const Context& ctx, const std::string& path) {
  const std::string context = fmt::format("dial unix {}", path);
  auto addr = LocalAddr(path);
  if (!addr) return Fail(fmt::format("{}: invalid socket path", context));
  auto raw = NewSocket(AF_UNIX, SOCK_STREAM, context);
  if (!raw) return Fail(raw.error());
  auto fd = NetFd::Adopt(*raw, ctx.clock());
  if (!fd) return Fail(fd.error());
  if (auto st = ConnectStream(ctx, **fd, reinterpret_cast<const sockaddr*>(&addr->first),
                              addr->second, context);
      !st)
    return Fail(st.error());
  return std::make_unique<StreamConn>(std::move(*fd), fmt::format("unix {}", path));
}

}  // namespace wd
