// Errors of socket system calls. A failed call is reported as an Error carrying a NetOpError
// payload (the call's name and errno), so callers can tell a busy port from a denied one without
// reading message text.
#pragma once

#include <string>

#include "base/error.h"

namespace wd {

struct NetOpError {
  std::string op;  // the failing step: "socket", "bind", "connect", "setsockopt", "listen", ...
  int code;        // errno
};

// An error with the message "<context>: <op>: <description of code>" (without the context part
// when it is empty) and a NetOpError payload.
Error SysError(std::string_view context, std::string op, int code);

// True when err carries a NetOpError with EADDRINUSE (the address or port is taken).
bool IsAddrInUse(const Error& err);
// True when err carries a NetOpError with EACCES or EPERM (binding was refused by the system).
bool IsAccessDenied(const Error& err);

// Sockets report a closed peer through EPIPE instead of killing the process. Safe to call often;
// every socket constructor here calls it.
void IgnoreSigpipe();

}  // namespace wd
