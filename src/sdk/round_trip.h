// One exchange with a ledger node: connect, write one request frame, read one answer frame,
// close. The rules (what possiblySent means, how the end of the caller's context ends a connect,
// read or write) are written over a small connection interface so they can be tested without
// sockets; RoundTrip plugs in TCP.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/addr.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "sdk/types.h"

namespace wd::sdk {

struct ExchangeResult {
  Result<Bytes> answer;  // the answer payload
  // True once the connection stood, whatever happened after: the node may have the request.
  bool possiblySent = false;
};

// The exchange every contact with a node goes through; RoundTrip in the system, fakes in tests.
using NodeExchange = std::function<ExchangeResult(const Context& ctx, const AddrPort& node,
                                                  std::uint8_t type,
                                                  std::span<const std::uint8_t> payload)>;

// A connected stream to a node.
class NodeConn : public Reader, public Writer {
 public:
  // Sets the read and write deadline to the current time minus one second, so that any blocked
  // or later read or write fails at once. Called from another thread while a call is blocked.
  virtual void ExpireDeadlines() = 0;
  virtual void Close() = 0;
};

// Connects to a node, bounded only by the context.
using DialFunc =
    std::function<Result<std::unique_ptr<NodeConn>>(const Context& ctx, const AddrPort& node)>;

ExchangeResult RoundTripWithDial(const Context& ctx, const AddrPort& node, std::uint8_t type,
                                 std::span<const std::uint8_t> payload, const DialFunc& dial);

// The system's exchange: RoundTripWithDial over a TCP dial.
ExchangeResult RoundTrip(const Context& ctx, const AddrPort& node, std::uint8_t type,
                         std::span<const std::uint8_t> payload);

// "sdk: " followed by the context's cause, wrapping it.
Error ContextEnded(const Context& ctx);

}  // namespace wd::sdk
