// What the shared TURN relay keeps across restarts: a store for its sealed records and the key
// that seals them. The owner of the persistent state implements the store; the relay manager
// only reads and writes opaque records through it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace wd::relay {

// The key of the relay's sealed records and credential tag; never all zero.
struct SharedRelayKey {
  std::uint32_t ID = 0;
  std::array<std::uint8_t, 32> Key{};
  bool operator==(const SharedRelayKey&) const = default;
};

class SharedRelayStore {
 public:
  virtual ~SharedRelayStore() = default;
  // The record stored under `key`, or nothing when none (or an empty one) is stored.
  virtual Result<std::optional<std::vector<std::uint8_t>>> LoadTargetState(const Context& ctx,
                                                                           std::string_view key) = 0;
  // Stores `record` under `key` durably before returning; an empty record removes it in effect.
  virtual Status PersistTargetState(const Context& ctx, std::string_view key,
                                    std::span<const std::uint8_t> record) = 0;
};

}  // namespace wd::relay
