/*
 * SnapshotRoster pulls from its source once and then serves that list for the rest of the call,
 * ignoring invalidation. RosterObservation passes pulls and invalidations through and keeps the
 * size of the last successful pull for the log.
 */
#include "kv/rosters.h"

namespace wd::kv {

namespace {
const wd::Error ErrNilRoster = wd::Error::New("kv: nil roster");
}

Result<std::vector<AddrPort>> SnapshotRoster::Pull(const Context& ctx) {
  if (captured_) return addresses_;
  if (!source_) return Fail(ErrNilRoster);
  auto pulled = source_->Pull(ctx);
  // A failed pull is not captured, so the next Pull asks the source again.
  if (!pulled) return pulled;
  addresses_ = *pulled;
  captured_ = true;
  return addresses_;
}

void RosterObservation::Invalidate() {
  if (source_) source_->Invalidate();
}

Result<std::vector<AddrPort>> RosterObservation::Pull(const Context& ctx) {
  if (!source_) return Fail(ErrNilRoster);
  auto pulled = source_->Pull(ctx);
  if (pulled) {
    nodeCount_ = static_cast<int>(pulled->size());
    acquired_ = true;
  }
  return pulled;
}

void RosterObservation::AppendAttrs(std::vector<Attr>& attrs) const {
  if (acquired_) attrs.push_back(Attr{"node_count", Value(nodeCount_)});
}

}  // namespace wd::kv
