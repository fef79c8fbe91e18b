// Roster wrappers of one call: a snapshot that serves one node list for the whole call, and an
// observer that remembers how many nodes the last pull gave, for the log.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/log.h"
#include "sdk/roster.h"

namespace wd::kv {

class SnapshotRoster final : public sdk::Roster {
 public:
  explicit SnapshotRoster(sdk::Roster* source) : source_(source) {}
  void Invalidate() override {}
  Result<std::vector<AddrPort>> Pull(const Context& ctx) override;

 private:
  sdk::Roster* source_;
  std::vector<AddrPort> addresses_;
  bool captured_ = false;
};

class RosterObservation final : public sdk::Roster {
 public:
  explicit RosterObservation(sdk::Roster* source) : source_(source) {}
  void Invalidate() override;
  Result<std::vector<AddrPort>> Pull(const Context& ctx) override;

  bool Acquired() const { return acquired_; }
  int NodeCount() const { return nodeCount_; }
  // "node_count" when a pull succeeded.
  void AppendAttrs(std::vector<Attr>& attrs) const;

 private:
  sdk::Roster* source_;
  int nodeCount_ = 0;
  bool acquired_ = false;
};

}  // namespace wd::kv
