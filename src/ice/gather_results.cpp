#include "ice/gather_results.h"

#include "ice/universal_mux.h"

namespace wd::ice {

void GatherAttemptResults::record(TargetResult r) {
  std::string key = r.TargetKey + "|" + r.URL + "|" + std::string(NetworkTypeString(r.networkType));
  std::lock_guard lock(mu_);
  if (!seen_.insert(key).second) return;
  // Only the text is kept: a record outlives the objects that the cause refers to.
  if (r.Err) r.Err = Error::New(r.Err->Message());
  results_.push_back(std::move(r));
}

void GatherAttemptResults::markComplete() {
  std::lock_guard lock(mu_);
  complete_ = true;
}

bool GatherAttemptResults::complete() const {
  std::lock_guard lock(mu_);
  return complete_;
}

std::vector<TargetResult> GatherAttemptResults::results() const {
  std::lock_guard lock(mu_);
  return results_;
}

TargetResultKind classifyXORMappedAddrError(const Context& attemptCtx, const Error& err,
                                            bool agentClosed) {
  if (attemptCtx.IsDone())
    return agentClosed ? TargetResultKind::TargetResultClosed
                       : TargetResultKind::TargetResultCanceled;
  if (Is(err, ErrXORMappedAddrTimeout)) return TargetResultKind::TargetResultTimeout;
  if (Is(err, ErrWriteSTUNMessage)) return TargetResultKind::TargetResultWriteFailure;
  return TargetResultKind::TargetResultTimeout;
}

bool shouldFilterLocationTrackedIP(const IPAddr& ip) {
  if (ip.Is4()) return false;
  return shouldFilterLocationTracked(ip.Bytes());
}

bool shouldFilterLocationTracked(std::span<const uint8_t> b) {
  if (b.size() != 16) return false;
  std::optional<IPAddr> ip = IPAddr::FromBytes(b);
  if (!ip) return false;
  // An IPv4-in-IPv6 form is judged by its IPv4 address's link-local ranges.
  IPAddr u = ip->Unmap();
  if (u.Is4()) return u.IsLinkLocalUnicast() || u.IsLinkLocalMulticast();
  // ff02::/16 whatever the flag bits of the second byte's high half.
  if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return true;
  return u.IsLinkLocalUnicast();
}

}  // namespace wd::ice
