/*
 * Test helpers for keepers on one machine. EventLog records each event a keeper delivers, with its
 * arrival time, under a mutex and wakes waiters through a condition, so tests can block until a
 * predicate over the events holds. LoopbackNode builds a loopback configuration with short
 * time-outs and wires OnEvent into a fresh EventLog on each start. It retries on a newly probed
 * port when the direct port is taken. Exchange pushes a tagged datagram between two connections
 * until it is seen, and ThreadCount counts this process's threads.
 */
#include "keeper/keeper_testing.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/udp.h"
#include "keeper/internal/ports.h"

namespace wd::keeper::testing {

using namespace std::chrono_literals;

void EventLog::Add(const Event& e) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    at_.push_back(std::chrono::steady_clock::now());
  }
  // Waiters are notified after the lock is released, so a woken waiter can take mu_ at once to
  // re-check its predicate.
  changed_.NotifyAll();
}

std::vector<Event> EventLog::All() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<long> EventLog::Times() const {
  std::lock_guard lock(mu_);
  std::vector<long> out;
  for (const auto& t : at_) {
    // Each stamp is measured from the first, so the first entry is 0. front() is only read inside
    // the loop, so an empty log gives an empty vector.
    out.push_back(long(std::chrono::duration_cast<std::chrono::milliseconds>(t - at_.front()).count()));
  }
  return out;
}

std::vector<std::chrono::steady_clock::time_point> EventLog::Stamps() const {
  std::lock_guard lock(mu_);
  return at_;
}

bool EventLog::WaitUntil(const std::function<bool(const std::vector<Event>&)>& pred,
                         Duration limit) const {
  // The timeout context bounds the wait. The predicate runs under mu_, so it sees events_ while no
  // Add can change it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  std::unique_lock lock(mu_);
  Status s = changed_.Wait(lock, ctx, [&] { return pred(events_); });
  lock.unlock();
  cancel();
  // A Status holding a value means the predicate held; any error, such as the timeout, gives
  // false.
  return s.has_value();
}

int EventLog::CountConnReady(const std::vector<Event>& events, const PeerRef& peer) {
  int n = 0;
  for (const Event& e : events) {
    if (auto* r = std::get_if<PeerConnReadyEvent>(&e); r && r->Peer == peer) ++n;
  }
  return n;
}

bool EventLog::WaitConnReady(const PeerRef& peer, int n, Duration limit) const {
  // Capturing peer by reference is fine because WaitUntil returns before this call does.
  return WaitUntil([&](const std::vector<Event>& all) { return CountConnReady(all, peer) >= n; },
                   limit);
}

bool EventLog::WaitPublished(Duration limit) const {
  return WaitUntil(
      [](const std::vector<Event>& all) {
        return std::any_of(all.begin(), all.end(), [](const Event& e) {
          return std::holds_alternative<PublicationEvent>(e);
        });
      },
      limit);
}

Config LoopbackNode::BaseConfig() const {
  Config c;
  c.Publisher = board.Publisher();
  c.Store = store;
  c.NodeLineage = {lineage};
  c.DirectPort = port;
  c.StaticExternal = AddrPort(IPAddr::V4Loopback(), port);
  c.FetchInterval = 200ms;
  c.RecoveryFetchBoostInterval = 100ms;
  c.KeepaliveInterval = 100ms;
  c.DisconnectedTimeout = 800ms;
  c.AttemptBudget = 2s;
  c.NominationWait = 300ms;
  c.PublishRetryBase = 100ms;
  c.PublishRetryCap = 1s;
  return c;
}

Status LoopbackNode::Start() {
  Error last = Error::New("no port tried");
  const bool fixed = port != 0;  // a restart keeps its port
  // A node keeping a port from an earlier start tries only that port, once; a new node probes up
  // to 8 free ports.
  for (int attempt = 0; attempt < (fixed ? 1 : 8); ++attempt) {
    if (!fixed) {
      // Binding port 0 lets the system pick a free port. It is released before the keeper binds
      // it, so another socket may take it in between, which the retry covers.
      auto probe = UdpSocket::Listen(AddrPort(IPAddr::V4Unspecified(), 0));
      if (!probe) return Fail(probe.error());
      port = (*probe)->LocalAddr().Port();
      (void)(*probe)->Close();  // only its port number was wanted
    }
    // Each attempt gets a new log, so events of a failed attempt never mix with those of the
    // keeper that starts.
    events = std::make_shared<EventLog>();
    Config c = BaseConfig();
    // The callback holds its own shared_ptr, so the log lives as long as the keeper keeps the
    // callback, even after a later Start replaces events.
    c.OnEvent = [log = events](const Event& e) { log->Add(e); };
    if (tune) tune(c);
    auto k = NewKeeper(std::move(c));
    if (k) {
      keeper = *k;
      return Ok();
    }
    last = k.error();
    if (!As<internal::directPortError>(last)) break;  // only a taken port is worth another try
  }
  return Fail(last);
}

Status LoopbackNode::Close() {
  if (!keeper) return Ok();
  Status s = keeper->Close();
  // keeper is dropped even when Close fails, so a second Close returns Ok.
  keeper.reset();
  return s;
}

std::function<void(Config&)> DynamicMode(std::vector<AddrPort> stunServers,
                                         std::vector<AddrPort> turnServers, std::string user,
                                         std::string password) {
  // Everything is captured by value, so the same function can be applied again at each restart.
  return [=](Config& c) {
    c.StaticExternal.reset();
    c.STUNServers = stunServers;
    c.TURNServers = turnServers;
    c.TURNUsername = user;
    c.TURNPassword = password;
    c.ActiveKey.ID = 1;
    c.ActiveKey.Key.fill(0x5a);
    c.ProbeInterval = 1s;
    c.ProbeDeadline = 500ms;
    c.NATFactFreshness = 3s;
    c.HealthcheckDeadline = 1s;
  };
}

bool Exchange(DatagramConn& from, DatagramConn& to, Duration limit, std::string_view tag) {
  const std::vector<std::uint8_t> sent(tag.begin(), tag.end());
  // The buffer is at least one byte longer than the tag, so a longer datagram that begins with the
  // tag reads more than sent.size() bytes and fails the size check.
  std::vector<std::uint8_t> buf(std::max<std::size_t>(256, sent.size() + 1));
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // A failed write is retried after 50 ms until the overall limit.
    if (!from.WritePacket(sent)) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    const auto tryUntil = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < tryUntil) {
      to.SetReadDeadline(SystemClock().Now() + 200ms);
      auto n = to.ReadPacket(buf);
      // Any read error, including the 200 ms deadline, ends this round and the tag is sent again.
      if (!n) break;
      if (*n == sent.size() && std::equal(sent.begin(), sent.end(), buf.begin())) return true;
    }
  }
  return false;
}

int ThreadCount() {
  int n = 0;
  // Each entry of /proc/self/task is one thread of this process. The iterator throws if the
  // directory cannot be read.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace wd::keeper::testing
