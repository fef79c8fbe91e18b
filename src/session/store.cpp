/*
 * Implements the store declared in the header. Reads copy what they need from the document while
 * holding the lock. Every change passes through Update, which makes a clone, mutates and writes
 * it, and replaces the document only after the write succeeds.
 */
#include "session/store.h"

#include "base/text.h"

namespace wd::session {

persistentState sessionStore::Snapshot() const {
  std::lock_guard lock(mu_);
  return clone(state_);
}

Status sessionStore::Update(const std::function<Status(persistentState&)>& mutate) {
  std::lock_guard lock(mu_);
  persistentState next = clone(state_);
  if (Status s = mutate(next); !s) return s;
  if (Status s = writeState(path_, next); !s) return s;
  state_ = std::move(next);
  return Ok();
}

Status sessionStore::WriteCurrent() {
  std::lock_guard lock(mu_);
  return writeState(path_, state_);
}

Result<std::optional<std::vector<std::uint8_t>>> sessionStore::LoadTargetState(
    const Context& ctx, std::string_view key) {
  // Returns early on a cancelled or expired context without taking the lock.
  if (auto err = ctx.Err()) return Fail(*err);
  std::string text;
  {
    std::lock_guard lock(mu_);
    auto it = state_.keeper.find(std::string(key));
    if (it == state_.keeper.end() || it->second.empty())
      return std::optional<std::vector<std::uint8_t>>();
    text = it->second;
  }
  auto bytes = Base64Decode(text);
  if (!bytes) return Fail(bytes.error());
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

Status sessionStore::PersistTargetState(const Context& ctx, std::string_view key,
                                        std::span<const std::uint8_t> record) {
  if (auto err = ctx.Err()) return Fail(*err);
  // Encoding is done before Update takes the lock. The write replaces any earlier record under the
  // same key.
  std::string text = Base64Encode(record);
  return Update([&](persistentState& doc) {
    doc.keeper[std::string(key)] = std::move(text);
    return Ok();
  });
}

}  // namespace wd::session
