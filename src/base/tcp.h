// TCP connections and listeners. A connection is a StreamConn (Reader and Writer with deadlines)
// that knows its two addresses. Dialing is cancellable: the end of the context ends a connect
// still in progress.
#pragma once

#include <memory>

#include "base/addr.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net_stream.h"

namespace wd {

class TcpConn final : public StreamConn {
 public:
  TcpConn(std::unique_ptr<NetFd> fd, AddrPort local, AddrPort remote);
  AddrPort LocalAddr() const { return local_; }
  AddrPort RemoteAddr() const { return remote_; }

 private:
  AddrPort local_;
  AddrPort remote_;
};

// Connects to `remote`. The connection's deadlines run on ctx's clock. Fails with ctx's error
// (wrapped) when ctx ends first.
Result<std::unique_ptr<TcpConn>> DialTcp(const Context& ctx, AddrPort remote);

struct TcpListenOptions {
  Clock* clock = nullptr;  // SystemClock() when null; accepted connections use it too
  int backlog = 128;
};

class TcpListener {
 public:
  // Binds `local` (port 0 picks a free port) and listens. No address-reuse option is set.
  static Result<std::unique_ptr<TcpListener>> Listen(AddrPort local,
                                                     const TcpListenOptions& opts = {});
  ~TcpListener();

  // Waits for the next connection, or fails with ctx's error (wrapped) or ErrConnClosed.
  Result<std::unique_ptr<TcpConn>> Accept(const Context& ctx);
  Status Close();
  AddrPort LocalAddr() const { return local_; }

 private:
  TcpListener(std::unique_ptr<StreamListener> l, AddrPort local);
  std::unique_ptr<StreamListener> listener_;
  AddrPort local_;
};

}  // namespace wd
