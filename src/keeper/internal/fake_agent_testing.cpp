/*
 * Imitates a session agent for tests. Each call is recorded as a string, a name with a size or
 * port in parentheses, through Record, which also consults the failure and hold maps keyed by the
 * bare name. The test sets these maps with FailOn and Hold and drives state, pair and connect
 * through SetState, Notify, SelectPair and Connect. Handlers are stored and copied under the mutex
 * but run after it is released, on the caller's task. Once GracefulClose closes the closed signal,
 * SetState, Notify and SelectPair do nothing. The factory can fail once on request, and it queues
 * every agent it builds so the test can take them in order.
 */
#include "keeper/internal/fake_agent_testing.h"

#include <fmt/format.h>

#include "base/select.h"

namespace wd::keeper::testing {

using namespace wd::keeper::internal;
namespace {

// The connection object; the peer side never reads or writes it.
class NullConn : public DatagramConn {
 public:
  // Reads and writes always fail with ErrConnClosed, deadlines are ignored and Close always
  // succeeds, so nothing ever flows through this connection.
  Result<std::size_t> ReadPacket(std::span<std::uint8_t>) override { return Fail(ErrConnClosed); }
  Status WritePacket(std::span<const std::uint8_t>) override { return Fail(ErrConnClosed); }
  void SetReadDeadline(std::optional<MonoTime>) override {}
  void SetWriteDeadline(std::optional<MonoTime>) override {}
  Status Close() override { return Ok(); }
};

}  // namespace

// The failure persists for every later call of that name; a second FailOn for the same name
// replaces the error.
void FakeAgent::FailOn(const std::string& call, Error err) {
  std::lock_guard lock(mu_);
  failures_.insert_or_assign(call, std::move(err));
}

// A new Hold on the same name replaces the stored signal, but a call already waiting keeps waiting
// on the signal it took.
std::shared_ptr<Signal> FakeAgent::Hold(const std::string& call) {
  auto release = std::make_shared<Signal>();
  std::lock_guard lock(mu_);
  holds_.insert_or_assign(call, release);
  return release;
}

// The handler is copied under the lock and called after release, because the non-recursive mutex
// would deadlock if the handler called back into the agent, for instance into State.
void FakeAgent::SetState(ConnectionState s) {
  std::function<void(ConnectionState)> fn;
  {
    std::lock_guard lock(mu_);
    // After close, neither the state nor the handler sees the new value.
    if (closed_.IsClosed()) return;
    state_ = s;
    fn = onState_;
  }
  if (fn) fn(s);
}

void FakeAgent::Notify(ConnectionState s) {
  std::function<void(ConnectionState)> fn;
  {
    std::lock_guard lock(mu_);
    if (closed_.IsClosed()) return;
    fn = onState_;
  }
  if (fn) fn(s);
}

// State never fails here, and it still reports the last state after close.
Result<ConnectionState> FakeAgent::State() {
  std::lock_guard lock(mu_);
  return state_;
}

void FakeAgent::SelectPair(const ice::CandidatePtr& local, const ice::CandidatePtr& remote) {
  std::function<void(const ice::CandidatePtr&, const ice::CandidatePtr&)> fn;
  {
    std::lock_guard lock(mu_);
    if (closed_.IsClosed()) return;
    fn = onPair_;
  }
  if (fn) fn(local, remote);
}

std::shared_ptr<DatagramConn> FakeAgent::ConnObject() const {
  std::lock_guard lock(mu_);
  return conn_;
}

void FakeAgent::Connect() { connected_.Close(); }

std::vector<std::string> FakeAgent::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Announcements are popped in order and non-matching ones are discarded, so a call made before
// this wait counts, while a skipped call cannot satisfy a later wait; false means Pop yielded
// nothing.
bool FakeAgent::AwaitCall(const std::string& prefix, const Context& ctx) {
  for (;;) {
    auto call = announced_.Pop(ctx);
    if (!call) return false;
    if (call->starts_with(prefix)) return true;
  }
}

Status FakeAgent::Record(std::string call) {
  std::shared_ptr<Signal> hold;
  {
    std::lock_guard lock(mu_);
    // The name is the text before the first parenthesis; for "StartDial(5)" it is "StartDial", and
    // for "GatherCandidates" find gives npos and substr keeps the whole string.
    std::string name = call.substr(0, call.find('('));
    (void)announced_.TryPush(call);  // a test that never waits lets the announcements overflow
    calls_.push_back(std::move(call));
    // The hold is looked up before the failure, but a failing call returns at once without waiting
    // on its hold, though it is still logged and announced.
    if (auto it = holds_.find(name); it != holds_.end()) hold = it->second;
    if (auto it = failures_.find(name); it != failures_.end()) return Fail(it->second);
  }
  // The wait happens outside the lock, so the test and other calls can proceed while this call is
  // held.
  if (hold) hold->Wait();
  return Ok();
}

void FakeAgent::OnConnectionStateChange(std::function<void(ConnectionState)> fn) {
  std::lock_guard lock(mu_);
  onState_ = std::move(fn);
}

void FakeAgent::OnSelectedPairChange(
    std::function<void(const ice::CandidatePtr&, const ice::CandidatePtr&)> fn) {
  std::lock_guard lock(mu_);
  onPair_ = std::move(fn);
}

Status FakeAgent::GatherCandidates() { return Record("GatherCandidates"); }

Status FakeAgent::AddRemoteCandidate(const ice::CandidatePtr& c) {
  // A null candidate is logged with port 0.
  return Record(fmt::format("AddRemoteCandidate({})", c ? c->Port() : 0));
}

Result<std::shared_ptr<DatagramConn>> FakeAgent::StartDial(const std::string& ufrag,
                                                           const std::string&) {
  // On a recorded failure no connection is made and the previous conn_ stays.
  if (Status s = Record(fmt::format("StartDial({})", ufrag.size())); !s) return Fail(s.error());
  std::lock_guard lock(mu_);
  // Each successful dial or accept replaces conn_, so ConnObject returns the most recent one.
  conn_ = std::make_shared<NullConn>();
  return conn_;
}

Result<std::shared_ptr<DatagramConn>> FakeAgent::StartAccept(const std::string& ufrag,
                                                             const std::string&) {
  if (Status s = Record(fmt::format("StartAccept({})", ufrag.size())); !s) return Fail(s.error());
  std::lock_guard lock(mu_);
  conn_ = std::make_shared<NullConn>();
  return conn_;
}

// The wait ends on connect, close or the end of ctx; only the connected case succeeds, so an ended
// context is also reported as "the agent is closed".
Status FakeAgent::AwaitConnect(const Context& ctx) {
  bool connected = false;
  Select sel;
  sel.OnSignal(connected_, [&] { connected = true; });
  sel.OnSignal(closed_, [] {});
  sel.OnDone(ctx, [] {});
  sel.Wait();
  if (connected) return Ok();
  return Fail(Error::New("the agent is closed"));
}

Status FakeAgent::Restart(const std::string& ufrag, const std::string&) {
  // A failing Restart returns before the state is touched.
  if (Status s = Record(fmt::format("Restart({})", ufrag.size())); !s) return s;
  ConnectionState before;
  {
    std::lock_guard lock(mu_);
    before = state_;
  }
  // From kNew or kChecking nothing changes and no handler runs; from any other state SetState
  // moves to kChecking and calls the handler. The read and the change are not done under one lock.
  if (before != ConnectionState::kNew && before != ConnectionState::kChecking) {
    SetState(ConnectionState::kChecking);
  }
  return Ok();
}

Status FakeAgent::SetRelayAcceptanceMinWait(Duration d) {
  // duration_cast truncates, so 2500 microseconds is logged as "2ms".
  return Record(fmt::format("SetRelayAcceptanceMinWait({}ms)",
                            std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

Status FakeAgent::SetCandidateOptions(const candidateOptions& o) {
  return Record(fmt::format("SetCandidateOptions({} types, {} stun)", o.CandidateTypes.size(),
                            o.STUNServers.size()));
}

Status FakeAgent::SetRemoteCredentials(const std::string& ufrag, const std::string&) {
  return Record(fmt::format("SetRemoteCredentials({})", ufrag.size()));
}

Status FakeAgent::GracefulClose() {
  // The agent closes even when the call is set to fail, and that failure is still returned; a hold
  // on GracefulClose delays the close.
  Status s = Record("GracefulClose");
  closed_.Close();
  return s;
}

void FakeAgentFactory::FailNext(Error err) {
  std::lock_guard lock(mu_);
  failNext_ = std::move(err);
}

// The stored error is consumed by exactly one call, and that call builds no agent.
Result<std::shared_ptr<sessionAgent>> FakeAgentFactory::NewAgent(const agentSpec& spec) {
  {
    std::lock_guard lock(mu_);
    if (failNext_) {
      Error err = *failNext_;
      failNext_.reset();
      return Fail(err);
    }
  }
  auto agent = std::make_shared<FakeAgent>(spec);
  (void)built_.TryPush(agent);  // a test that builds more than 64 agents does not look at them
  return std::shared_ptr<sessionAgent>(agent);
}

}  // namespace wd::keeper::testing
