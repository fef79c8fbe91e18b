// Test double: a STUN probe port answering from a script that the test may change while owners
// run. A server answers with its mapping, fails at once with an error, or stays silent until the
// probe's context ends; a held server waits until the test releases it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/signal.h"
#include "keeper/internal/probe.h"

namespace wd::keeper::testing {

using namespace wd::keeper::internal;

class scriptedProbe : public probePort {
 public:
  void answer(AddrPort server, AddrPort mapped, Duration rtt = std::chrono::milliseconds(1)) {
    std::lock_guard lock(mu_);
    script_.insert_or_assign(server, Result<probeAnswer>(probeAnswer{mapped, rtt}));
  }
  void fail(AddrPort server, Error err) {
    std::lock_guard lock(mu_);
    script_.insert_or_assign(server, Result<probeAnswer>(Fail(std::move(err))));
  }
  void silence(AddrPort server) {
    std::lock_guard lock(mu_);
    script_.erase(server);
  }
  // Probes of `server` wait for release() (or their context) before answering.
  void hold(AddrPort server) {
    std::lock_guard lock(mu_);
    held_[server] = std::make_shared<Signal>();
  }
  void release(AddrPort server) {
    std::shared_ptr<Signal> s;
    {
      std::lock_guard lock(mu_);
      auto it = held_.find(server);
      if (it == held_.end()) return;
      s = it->second;
      held_.erase(it);
    }
    s->Close();
  }
  int calls(AddrPort server) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(server);
    return it == calls_.end() ? 0 : it->second;
  }

  Result<probeAnswer> Probe(const Context& ctx, AddrPort server) override {
    std::shared_ptr<Signal> gate;
    {
      std::lock_guard lock(mu_);
      ++calls_[server];
      if (auto it = held_.find(server); it != held_.end()) gate = it->second;
    }
    if (gate && !gate->Wait(ctx)) return Fail(*ctx.Err());
    std::optional<Result<probeAnswer>> r;
    {
      std::lock_guard lock(mu_);
      if (auto it = script_.find(server); it != script_.end()) r = it->second;
    }
    if (r) return *r;
    ctx.Wait();
    return Fail(*ctx.Err());
  }

 private:
  mutable std::mutex mu_;
  std::map<AddrPort, Result<probeAnswer>> script_;
  std::map<AddrPort, std::shared_ptr<Signal>> held_;
  std::map<AddrPort, int> calls_;
};

}  // namespace wd::keeper::testing
