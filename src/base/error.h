// Errors as values. An Error is an immutable, cheaply copied handle: a message, zero or more
// causes, and optionally a typed payload. A sentinel is an Error whose identity callers test
// with Is(); wrapping keeps the sentinel findable anywhere in the cause tree.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace wd {

class Error {
 public:
  // A fresh error with its own identity. Define sentinels once, e.g.
  //   inline const Error ErrBusy = Error::New("busy");
  static Error New(std::string message);

  // A new error with `message` whose causes are `causes` (one for a wrap, two for a double wrap).
  static Error Wrap(std::string message, Error cause);
  static Error Wrap(std::string message, Error first, Error second);

  // Joins several errors; the message is one line per member. Join of one error is that error.
  static Error Join(std::vector<Error> errors);

  // An error carrying a typed payload, found again with As<T>().
  template <class T>
  static Error WithPayload(std::string message, T payload, std::vector<Error> causes = {}) {
    return Error(std::make_shared<const Node>(
        Node{std::move(message), std::move(causes), std::any(std::move(payload))}));
  }

  const std::string& Message() const { return node_->message; }
  const std::vector<Error>& Causes() const { return node_->causes; }
  const std::any& Payload() const { return node_->payload; }

  // Identity: two Errors are the same error when they share one node (copies of each other).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// True when `err` or any error in its cause tree is `target`.
bool Is(const Error& err, const Error& target);

// The first payload of type T found depth-first in the cause tree, or nullptr.
template <class T>
const T* As(const Error& err) {
  if (const T* p = std::any_cast<T>(&err.Payload())) return p;
  for (const Error& c : err.Causes())
    if (const T* p = As<T>(c)) return p;
  return nullptr;
}

// The outcome of an operation that can fail: a value (nothing, for Status) or an Error. A result
// must not be dropped: a caller that may ignore one says so with a cast to void and a comment.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}
inline Status Ok() { return {}; }

// The standard texts the system relies on.
inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");
inline const Error ErrTimeout = Error::New("i/o timeout");
inline const Error ErrEOF = Error::New("EOF");
inline const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
inline const Error ErrShortBuffer = Error::New("short buffer");
inline const Error ErrConnClosed = Error::New("use of closed network connection");

}  // namespace wd

template <>
struct fmt::formatter<wd::Error> : fmt::formatter<std::string_view> {
  auto format(const wd::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
