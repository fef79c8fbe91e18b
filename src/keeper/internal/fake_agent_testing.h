// A scripted ICE agent and its factory for the peer side's tests: every call is logged, any call
// can be made to fail, and the test drives connection states, pair selection and the connection.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/queue.h"
#include "base/signal.h"
#include "keeper/internal/session_agent.h"

namespace wd::keeper::testing {

using namespace wd::keeper::internal;

class FakeAgent : public sessionAgent {
 public:
  explicit FakeAgent(agentSpec spec) : spec_(std::move(spec)) {}

  // ---- driven by the test ----
  // Makes the named call ("GatherCandidates", "AddRemoteCandidate", "StartDial", "Restart", ...)
  // fail with err from now on.
  void FailOn(const std::string& call, Error err);
  // Makes the named call, once announced, wait until the returned signal is closed.
  std::shared_ptr<Signal> Hold(const std::string& call);
  // The agent's state becomes s, and its handler hears of it (on the caller's task).
  void SetState(ConnectionState s);
  // The handler hears of s, the agent's state unchanged: a notification that comes late.
  void Notify(ConnectionState s);
  void SelectPair(const ice::CandidatePtr& local, const ice::CandidatePtr& remote);
  // AwaitConnect returns success.
  void Connect();
  std::vector<std::string> Calls() const;
  // Waits until a call starting with `prefix` has been made (since the last such wait).
  bool AwaitCall(const std::string& prefix, const Context& ctx);
  bool Closed() const { return closed_.IsClosed(); }
  const agentSpec& Spec() const { return spec_; }
  std::shared_ptr<DatagramConn> ConnObject() const;

  // ---- sessionAgent ----
  void OnConnectionStateChange(std::function<void(ConnectionState)> fn) override;
  Result<ConnectionState> State() override;
  void OnSelectedPairChange(
      std::function<void(const ice::CandidatePtr&, const ice::CandidatePtr&)> fn) override;
  Status GatherCandidates() override;
  Status AddRemoteCandidate(const ice::CandidatePtr& c) override;
  Result<std::shared_ptr<DatagramConn>> StartDial(const std::string& ufrag,
                                                  const std::string& password) override;
  Result<std::shared_ptr<DatagramConn>> StartAccept(const std::string& ufrag,
                                                    const std::string& password) override;
  Status AwaitConnect(const Context& ctx) override;
  // As an ICE agent does, a restart takes the agent back to checking from any state but new.
  Status Restart(const std::string& ufrag, const std::string& password) override;
  Status SetRelayAcceptanceMinWait(Duration d) override;
  Status SetCandidateOptions(const candidateOptions& options) override;
  Status SetRemoteCredentials(const std::string& ufrag, const std::string& password) override;
  Status GracefulClose() override;

 private:
  Status Record(std::string call);

  agentSpec spec_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  Queue<std::string> announced_{1024};
  std::map<std::string, Error> failures_;
  std::map<std::string, std::shared_ptr<Signal>> holds_;
  ConnectionState state_ = ConnectionState::kNew;
  std::function<void(ConnectionState)> onState_;
  std::function<void(const ice::CandidatePtr&, const ice::CandidatePtr&)> onPair_;
  std::shared_ptr<DatagramConn> conn_;
  Signal connected_;
  Signal closed_;
};

class FakeAgentFactory : public sessionAgentFactory {
 public:
  // The next NewAgent fails with err.
  void FailNext(Error err);
  // Every agent built, in order; a test pops them as they come.
  Queue<std::shared_ptr<FakeAgent>>& Built() { return built_; }
  Result<std::shared_ptr<sessionAgent>> NewAgent(const agentSpec& spec) override;

 private:
  std::mutex mu_;
  std::optional<Error> failNext_;
  Queue<std::shared_ptr<FakeAgent>> built_{64};
};

}  // namespace wd::keeper::testing
