/*
 * Builds errors for failed system calls with a NetOpError payload, classifies errors by that
 * payload's errno, and ignores SIGPIPE process-wide.
 */
#include "base/net_error.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace wd {

Error SysError(std::string_view context, std::string op, int code) {
  // Lower-case first letter, as the rest of the system's messages read.
  std::string text = std::system_category().message(code);
  // Only an ASCII capital first letter is lowered; with op "bind" and context "listen" the message
  // reads "listen: bind: <text>", and without a context it reads "bind: <text>".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  std::string message = context.empty() ? fmt::format("{}: {}", op, text)
                                        : fmt::format("{}: {}: {}", context, op, text);
  return Error::WithPayload(std::move(message), NetOpError{std::move(op), code});
}

bool IsAddrInUse(const Error& err) {
  const NetOpError* e = As<NetOpError>(err);
  return e != nullptr && e->code == EADDRINUSE;
}

bool IsAccessDenied(const Error& err) {
  const NetOpError* e = As<NetOpError>(err);
  return e != nullptr && (e->code == EACCES || e->code == EPERM);
}

void IgnoreSigpipe() {
  static std::once_flag once;
  // call_once installs SIG_IGN on the first call only; later calls return at once.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace wd
