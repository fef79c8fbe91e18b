/*
 * Keeps mutex-guarded snapshots of values that one owner commits and many tasks read, and forwards
 * NAT facts to two readers. Each commit replaces the value under the lock, and the two snapshots
 * with subscribers copy the subscriber list there too. They then notify every copied token after
 * the lock is released. Load returns a copy taken under the same lock. The server snapshot has no
 * subscribers, so its readers learn of a change only by calling load again. teeNATFacts copies
 * each NAT fact to the publication queue and the relay queue until ctx ends or the source is
 * closed.
 */
#include "keeper/internal/facts.h"

#include <algorithm>

#include "base/select.h"

namespace wd::keeper::internal {

namespace {

// The token is allocated before the lock is taken; the returned pointer itself is the handle that
// unsubscribe later matches by identity.
WakeQueue addSubscriber(std::mutex& mu, std::vector<WakeQueue>& subs) {
  auto q = std::make_shared<Token>();
  std::lock_guard lock(mu);
  subs.push_back(q);
  return q;
}

// An unknown handle leaves the list unchanged, and only the first matching entry is erased, so a
// handle subscribed twice needs two unsubscribes.
void removeSubscriber(std::mutex& mu, std::vector<WakeQueue>& subs, const WakeQueue& q) {
  std::lock_guard lock(mu);
  auto it = std::find(subs.begin(), subs.end(), q);
  if (it != subs.end()) subs.erase(it);
}

// After the writer's mutex is released, so no one is woken while the lock is held.
void wakeAll(const std::vector<WakeQueue>& subs) {
  for (const WakeQueue& q : subs) q->Notify();
}

}  // namespace

void ownIdentitySnapshot::commit(const UfragBytes& part, std::string password) {
  std::vector<WakeQueue> subs;
  {
    std::lock_guard lock(mu_);
    value_ = ownIdentity{part, std::move(password)};
    // The list is copied under the lock so that a subscribe or unsubscribe running at the same
    // time cannot alter it while tokens are notified; a subscriber removed just after the copy may
    // still be woken once.
    subs = subscribers_;
  }
  wakeAll(subs);
}

std::optional<ownIdentity> ownIdentitySnapshot::load() const {
  std::lock_guard lock(mu_);
  return value_;
}

WakeQueue ownIdentitySnapshot::subscribe() { return addSubscriber(mu_, subscribers_); }
void ownIdentitySnapshot::unsubscribe(const WakeQueue& q) { removeSubscriber(mu_, subscribers_, q); }

void serverSnapshot::commit(const STUNPair& pair) {
  std::lock_guard lock(mu_);
  value_ = pair;
}

STUNPair serverSnapshot::load() const {
  std::lock_guard lock(mu_);
  return value_;
}

WakeQueue relayViewSnapshot::subscribe() { return addSubscriber(mu_, subscribers_); }
void relayViewSnapshot::unsubscribe(const WakeQueue& q) { removeSubscriber(mu_, subscribers_, q); }

void relayViewSnapshot::commit(const relayView& v) {
  std::vector<WakeQueue> subs;
  {
    std::lock_guard lock(mu_);
    value_ = v;
    subs = subscribers_;
  }
  wakeAll(subs);
}

relayView relayViewSnapshot::load() const {
  std::lock_guard lock(mu_);
  return value_;
}

void teeNATFacts(const Context& ctx, Latest<NATFact>& natFacts, Latest<NATFact>& publicationFacts,
                 Latest<NATFact>& relayFacts) {
  // A fresh Select is built for each fact, so the handlers always write into this iteration's fact
  // and stop.
  for (;;) {
    std::optional<NATFact> fact;
    bool stop = false;
    Select sel;
    sel.OnDone(ctx, [&] { stop = true; });
    sel.OnRecv(natFacts, [&](std::optional<NATFact> f) {
      if (f) {
        fact = std::move(f);
      } else {
        stop = true;  // the NAT owner is gone
      }
    });
    sel.Wait();
    // When stop is false, the receive handler ran with a value, so fact is set and the dereference
    // below has something to read.
    if (stop) return;
    // Both puts never block, so a reader that is slow to take from one queue never holds up the
    // other.
    sendLatestFact(publicationFacts, *fact);
    sendLatestFact(relayFacts, *fact);
  }
}

}  // namespace wd::keeper::internal
