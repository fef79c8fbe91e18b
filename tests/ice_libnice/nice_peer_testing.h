// Test support: libnice as an independent ICE agent. Each NicePeer is one run of the helper
// program (nice_peer/nice_peer.c) on loopback (or in a network namespace), driven through its
// line protocol and stopped by its process id.
//
//   auto peer = NicePeer::Start({.controlling = true});
//   ... give our agent peer->Ufrag(), peer->Pwd(), peer->Candidates() ...
//   peer->SetRemote(ourUfrag, ourPwd, ourCandidateLines);
//   peer->WaitState("ready", 10s);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "process/child_process_testing.h"

namespace wd::testing {

struct NicePeerOptions {
  bool controlling = false;
  bool aggressive = false;  // aggressive nomination (default regular)
  bool echo = false;        // sends every received datagram back
  std::vector<std::string> addresses;  // local addresses to gather on; default 127.0.0.1
  std::optional<std::string> netns;
};

class NicePeer {
 public:
  // Starts the helper and waits (at most 10 s) for its credentials and candidates.
  static Result<std::unique_ptr<NicePeer>> Start(NicePeerOptions opts = {});
  // Asks the helper to quit, then kills it by its pid if it has not.
  ~NicePeer();

  pid_t Pid() const { return child_->Pid(); }
  const std::string& Ufrag() const { return ufrag_; }
  const std::string& Pwd() const { return pwd_; }
  // Candidate lines as libnice writes them: "1 1 UDP 2015364095 127.0.0.1 59299 typ host".
  const std::vector<std::string>& Candidates() const { return candidates_; }

  // Gives the helper the remote credentials and candidates (lines in the same form) and starts
  // its checks.
  Status SetRemote(const std::string& ufrag, const std::string& pwd,
                   const std::vector<std::string>& candidates);

  // Waits until the helper reports component state `state` ("connected", "ready", "failed", ...),
  // counting states reported earlier too.
  Status WaitState(const std::string& state, std::chrono::milliseconds timeout);
  std::vector<std::string> States() const { return states_; }
  // The selected pair's "local remote" addresses, once libnice has selected one.
  std::optional<std::string> Selected() const { return selected_; }

  // Sends one datagram; the helper reports whether libnice took it.
  Status Send(std::span<const std::uint8_t> data);
  // Sends `count` datagrams of `size` bytes (byte i is i % 251); how many libnice took.
  Result<unsigned> SendMany(unsigned count, unsigned size);
  // Waits for the next datagram the helper received (its length and first 32 bytes).
  Result<std::vector<std::uint8_t>> Receive(std::chrono::milliseconds timeout,
                                            std::size_t* length = nullptr);
  // Datagrams and bytes received so far.
  Result<std::pair<std::uint64_t, std::uint64_t>> Count();

  // SIGKILL by pid, and reaps it.
  Status Kill();

  std::string Transcript() const { return child_->Transcript(); }

 private:
  explicit NicePeer(std::unique_ptr<ChildProcess> child) : child_(std::move(child)) {}
  // Reads lines, noting events, until `match` accepts one, which is returned.
  Result<std::string> ReadUntil(const std::function<bool(const std::string&)>& match,
                                std::chrono::milliseconds timeout);
  void Note(const std::string& line);

  std::unique_ptr<ChildProcess> child_;
  std::string ufrag_;
  std::string pwd_;
  std::vector<std::string> candidates_;
  std::vector<std::string> states_;
  std::optional<std::string> selected_;
  std::vector<std::string> received_;  // RECV lines not yet taken by Receive
};

// Path of the helper program.
std::string NicePeerPath();

}  // namespace wd::testing
