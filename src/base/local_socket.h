// Local stream sockets on a file-system path (AF_UNIX). The single-instance guard uses them: a
// second copy of the program that connects within a short time knows the first one is running.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net_stream.h"

namespace wd {

// Longest path a local socket address holds (without the terminating NUL).
std::size_t MaxLocalSocketPath();

class LocalListener {
 public:
  // Binds and listens on `path`. An existing file there (even a stale socket) makes this fail
  // with EADDRINUSE; removing a stale file is the caller's decision. Close does not remove it.
  static Result<std::unique_ptr<LocalListener>> Listen(const std::string& path,
                                                      Clock& clock = SystemClock(),
                                                      int backlog = 16);
  ~LocalListener();

  // Waits for the next connection, or fails with ctx's error (wrapped) or ErrConnClosed.
  Result<std::unique_ptr<StreamConn>> Accept(const Context& ctx);
  Status Close();
  const std::string& Path() const { return path_; }

 private:
  LocalListener(std::unique_ptr<StreamListener> l, std::string path);
  std::unique_ptr<StreamListener> listener_;
  std::string path_;
};

// Connects to the listener on `path`, trying until ctx ends. Nobody listening (no file, or a
// stale one) fails at once with the system's error (ENOENT, ECONNREFUSED).
Result<std::unique_ptr<StreamConn>> DialLocal(const Context& ctx, const std::string& path);

}  // namespace wd
