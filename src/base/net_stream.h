// Connected byte-stream sockets (TCP and local) with deadlines, and the connect and accept steps
// both kinds share. Deadlines are absolute times on the connection's Clock; a blocked call fails
// with ErrTimeout once its deadline passes and setting a deadline wakes it. Close is idempotent
// and thread-safe; blocked and later calls fail with ErrConnClosed.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace wd {

class NetFd;

class StreamConn : public Reader, public Writer {
 public:
  ~StreamConn() override;

  // At least one byte, ErrEOF once the peer has finished writing, 0 for an empty buf.
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  // Every byte or an error; a closed peer is an error, never a signal.
  Status Write(std::span<const std::uint8_t> data) override;
  // Ends the sending direction (the peer reads EOF); reading goes on.
  Status CloseWrite();
  Status Close();

  void SetReadDeadline(std::optional<MonoTime> t);
  void SetWriteDeadline(std::optional<MonoTime> t);
  void SetDeadline(std::optional<MonoTime> t);

  Clock& clock() const;

  // Takes a connected socket; `name` labels its errors ("tcp 127.0.0.1:5->127.0.0.1:80").
  StreamConn(std::unique_ptr<NetFd> fd, std::string name);

 protected:
  std::unique_ptr<NetFd> fd_;
  std::string name_;
};

// Connects `fd` to `addr`, waiting until it completes or ctx ends (then with ctx's error).
// `context` prefixes error messages ("dial tcp 1.2.3.4:5"). A full backlog on a local socket
// (EAGAIN) is retried until ctx ends.
Status ConnectStream(const Context& ctx, NetFd& fd, const sockaddr* addr, socklen_t len,
                     std::string_view context);

// A listening socket; Accept hands out connected descriptors.
class StreamListener {
 public:
  // Takes a bound, listening socket.
  StreamListener(std::unique_ptr<NetFd> fd, std::string name);
  ~StreamListener();

  // Waits for the next connection or the end of ctx; the new descriptor is non-blocking.
  Result<int> AcceptFd(const Context& ctx);
  Status Close();
  Clock& clock() const;

 private:
  std::unique_ptr<NetFd> fd_;
  std::string name_;
};

}  // namespace wd
