// The session's one in-memory holder of the state document. Every change is a mutation applied
// to a copy of the current document under the store's lock, written to disk, and adopted only
// once the write succeeded, so no writer drops another's change and the document in memory
// always equals the file.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "relay/store.h"
#include "session/state.h"

namespace wd::session {

class sessionStore final : public relay::SharedRelayStore {
 public:
  sessionStore(std::string path, persistentState state)
      : path_(std::move(path)), state_(std::move(state)) {}

  const std::string& path() const { return path_; }
  // A deep copy of the current document.
  persistentState Snapshot() const;

  // Runs `mutate` on a copy of the current document, writes the copy and adopts it. An error of
  // the mutation or of the write leaves the file and the current document unchanged.
  Status Update(const std::function<Status(persistentState&)>& mutate);

  // Writes the current document as it is (the first write of a new document).
  Status WriteCurrent();

  Result<std::optional<std::vector<std::uint8_t>>> LoadTargetState(const Context& ctx,
                                                                   std::string_view key) override;
  Status PersistTargetState(const Context& ctx, std::string_view key,
                            std::span<const std::uint8_t> record) override;

 private:
  mutable std::mutex mu_;
  const std::string path_;
  persistentState state_;
};

}  // namespace wd::session
