/*
 * Builds immutable error nodes, each call giving a new identity, and searches a cause tree for one
 * identity.
 */
#include "base/error.h"

namespace wd {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, {}}));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {std::move(cause)}, {}}));
}

Error Error::Wrap(std::string message, Error first, Error second) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), {std::move(first), std::move(second)}, {}}));
}

Error Error::Join(std::vector<Error> errors) {
  // A single member is returned as itself, so its identity survives; an empty list gives an error
  // with an empty message and no causes.
  if (errors.size() == 1) return errors.front();
  std::string message;
  for (const Error& e : errors) {
    if (!message.empty()) message += '\n';
    message += e.Message();
  }
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(errors), {}}));
}

bool Is(const Error& err, const Error& target) {
  // Depth-first: this node's identity first, then each cause in order, recursively.
  if (err.SameAs(target)) return true;
  for (const Error& c : err.Causes())
    if (Is(c, target)) return true;
  return false;
}

}  // namespace wd
