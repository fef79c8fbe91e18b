// The ICE agent (RFC 8445): one session with one peer. It gathers local candidates on the
// process's shared UDP socket (and, in shared relay mode, on leased relay lanes), takes the
// peer's candidates, runs the connectivity checks and nomination, and delivers the selected
// pair as a datagram connection (Conn).
//
// Every change of session state runs on the agent's serial task loop; the data path (Conn
// Write on the selected pair, receive loops into the receive buffer) does not touch it.
//
//   auto agent = NewAgentWithConfigAndOptions(config, {WithMaxRemoteCandidates(64)});
//   (*agent)->OnCandidate([](const CandidatePtr&) {});
//   (*agent)->GatherCandidates();
//   (*agent)->AddRemoteCandidate(remote);
//   auto conn = (*agent)->StartDial(remoteUfrag, remotePwd);
//   (*agent)->AwaitConnect(ctx);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/interfaces.h"
#include "base/io.h"
#include "base/log_leveled.h"
#include "base/signal.h"
#include "ice/agent_loop.h"
#include "ice/candidate.h"
#include "ice/checker.h"
#include "ice/connection_state.h"
#include "ice/gather_results.h"
#include "ice/shared_relay.h"
#include "ice/target_result.h"
#include "ice/url.h"
#include "stun/message.h"

namespace wd::ice {

class UdpMux;
class UniversalUdpMux;
class Agent;
struct SelectedRoute;

enum class GatheringState : int { kUnknown = 0, kNew = 1, kGathering = 2, kComplete = 3 };
// "new", "gathering", "complete"; any other value "Unknown".
std::string_view GatheringStateString(GatheringState s);

enum class MulticastDNSMode : int {
  kUnset = 0,  // query only
  kDisabled = 1,
  kQueryOnly = 2,
  kQueryAndGather = 3,
};

enum class RelayGatheringMode : int { RelayGatheringDefault = 0, RelayGatheringShared = 1 };

// Errors of the agent; callers test them with Is().
inline const Error ErrRemoteCandidateQueueFull =
    Error::New("pending remote candidate additions reached the configured limit");
inline const Error ErrLocalUfragInsufficientBits =
    Error::New("local username fragment must be at least 4 ice-chars for 24 bits of randomness");
inline const Error ErrLocalPwdInsufficientBits =
    Error::New("local password must be at least 22 ice-chars for 128 bits of randomness");
inline const Error ErrRemoteUfragEmpty = Error::New("remote ufrag is empty");
inline const Error ErrRemotePwdEmpty = Error::New("remote pwd is empty");
inline const Error ErrCanceledByCaller = Error::New("connecting canceled by caller");
inline const Error errWriteSTUNMessageToIceConn =
    Error::New("failed to write STUN message to ICE connection");
inline const Error ErrNoCandidatePairs = Error::New("no candidate pairs available");
inline const Error ErrMultipleGatherAttempted =
    Error::New("attempting to gather candidates during gathering state");
inline const Error ErrNoOnCandidateHandler = Error::New("no OnCandidate provided");
inline const Error errMismatchUsername = Error::New("username mismatch");
inline const Error ErrAddressParseFailed = Error::New("failed to parse address");
// Construction and options.
inline const Error ErrInvalidMulticastDNSHostName = Error::New(
    "invalid mDNS HostName, must end with .local and can only contain a single '.'");
inline const Error ErrInvalidReceiveBufferSize =
    Error::New("receive buffer size must not be negative");
inline const Error ErrSharedRelayManagerMissing =
    Error::New("shared relay gathering mode requires a shared relay manager");
inline const Error ErrRelayGatheringModeConflict =
    Error::New("shared relay manager conflicts with relay gathering mode");
inline const Error ErrSharedRelayNetworkTypesUnsupported =
    Error::New("shared relay mode requires a UDP/IPv4 network type in the effective envelope");
inline const Error ErrUselessUrlsProvided =
    Error::New("agent does not need URL with selected candidate types");
inline const Error ErrLiteUsingNonHostCandidates =
    Error::New("lite agents must only use host candidates");
inline const Error ErrAgentOptionNotUpdatable =
    Error::New("option can only be set during agent construction");
inline const Error ErrInvalidMaxRemoteCandidates =
    Error::New("remote candidate limit must not be negative");
// Features this agent does not have; a configuration asking for one is refused.
inline const Error ErrICETCPUnsupported =
    Error::New("ICE-TCP (tcp4/tcp6 network types, TCP multiplexer) is not supported");
inline const Error ErrClassicRelayUnsupported = Error::New(
    "classic relay gathering is not supported: use the shared relay manager for relay candidates");
inline const Error ErrAddressRewriteUnsupported =
    Error::New("address rewrite (NAT 1:1 IPs) is not supported");
inline const Error ErrVirtualNetworkUnsupported = Error::New("a simulated network is not supported");
inline const Error ErrMulticastDNSGatherUnsupported =
    Error::New("multicast DNS gathering (query and gather mode) is not supported");

// Answers ".local" names of remote host candidates (the one-shot multicast DNS querier).
class MulticastDNSQuerier {
 public:
  virtual ~MulticastDNSQuerier() = default;
  virtual Result<IPAddr> Query(const Context& ctx, const std::string& name) = 0;
  virtual Status Close() = 0;
};

// The user's binding-request handler: true selects the pair the request arrived on.
using BindingRequestHandler = std::function<bool(const stun::Message& m, const CandidatePtr& local,
                                                 const CandidatePtr& remote,
                                                 const CandidatePairPtr& pair)>;

struct AgentConfig {
  int64_t ReceiveBufferSize = 0;  // 0: 1,000,000 bytes
  std::vector<URL> Urls;
  uint16_t PortMin = 0;  // ports of the agent's own sockets (host sockets without a multiplexer)
  uint16_t PortMax = 0;
  std::string LocalUfrag;  // empty: 16 random letters
  std::string LocalPwd;    // empty: 32 random letters
  ::wd::ice::MulticastDNSMode MulticastDNSMode = ::wd::ice::MulticastDNSMode::kUnset;
  std::string MulticastDNSHostName;
  std::optional<Duration> DisconnectedTimeout;  // 5 s
  std::optional<Duration> FailedTimeout;        // 25 s
  std::optional<Duration> KeepaliveInterval;    // 2 s
  std::optional<Duration> CheckInterval;        // 200 ms
  std::vector<NetworkType> NetworkTypes;        // empty: all four (udp4 and udp6 usable here)
  std::vector<NetworkType> TurnTransportProtocols;
  std::vector<CandidateType> CandidateTypes;    // empty: host, srflx, relay
  std::shared_ptr<::wd::LoggerFactory> LoggerFactory;  // none: silent
  std::optional<uint16_t> MaxBindingRequests;   // 7
  bool Lite = false;
  CandidateType NAT1To1IPCandidateType = CandidateType::kUnspecified;
  std::vector<std::string> NAT1To1IPs;  // refused when set
  std::optional<Duration> HostAcceptanceMinWait;   // 0
  std::optional<Duration> SrflxAcceptanceMinWait;  // 500 ms
  std::optional<Duration> PrflxAcceptanceMinWait;  // 1 s
  std::optional<Duration> RelayAcceptanceMinWait;  // 2 s (0 for relay alone)
  std::optional<Duration> STUNGatherTimeout;       // 5 s
  // The machine's interfaces (none: the operating system's list). A simulated network is
  // refused.
  std::function<Result<std::vector<NetInterface>>()> Interfaces;
  bool SimulatedNet = false;
  std::function<bool(std::string_view)> InterfaceFilter;
  std::function<bool(const IPAddr&)> IPFilter;
  std::function<bool(const IPAddr&)> RemoteIPFilter;
  bool InsecureSkipVerify = false;
  ::wd::ice::RelayGatheringMode RelayGatheringMode =
      ::wd::ice::RelayGatheringMode::RelayGatheringDefault;
  std::shared_ptr<::wd::ice::SharedRelayManager> SharedRelayManager;
  bool TCPMux = false;  // refused when set
  std::shared_ptr<UdpMux> UDPMux;
  std::shared_ptr<UniversalUdpMux> UDPMuxSrflx;
  bool AcceptAggressiveNomination = false;  // ignored
  bool IncludeLoopback = false;
  std::optional<uint16_t> TCPPriorityOffset;  // 27
  bool DisableActiveTCP = false;
  ::wd::ice::BindingRequestHandler BindingRequestHandler;
  bool EnableUseCandidateCheckPriority = false;
  // Answers remote ".local" names; none: such candidates are dropped with a warning.
  std::shared_ptr<::wd::ice::MulticastDNSQuerier> MulticastDNSQuerier;
  // Time of the agent's checks, timers and deadlines (none: the system clock).
  ::wd::Clock* Clock = nullptr;
};

using AgentOption = std::function<Status(Agent&)>;
AgentOption WithUrls(std::vector<URL> urls);
AgentOption WithCandidateTypes(std::vector<CandidateType> types);
AgentOption WithRelayAcceptanceMinWait(Duration d);
AgentOption WithBindingRequestHandler(BindingRequestHandler h);
// The attribute added to every outgoing binding request; gets the request's USERNAME.
AgentOption WithBindingRequestExtra(
    std::function<std::optional<std::pair<stun::AttrType, std::vector<uint8_t>>>(
        std::string_view username)> extra);
AgentOption WithMaxRemoteCandidates(int n);
AgentOption WithMaxRemotePeerReflexiveCandidates(int n);

// The datagram connection over the selected pair. Valid across restarts of its agent.
class Conn final : public DatagramConn {
 public:
  explicit Conn(std::shared_ptr<Agent> agent) : agent_(std::move(agent)) {}

  // The next datagram; ErrShortBuffer (with the first bytes copied) when `buf` is smaller,
  // ErrTimeout after the read deadline, ErrEOF once the agent closed under a waiting read,
  // ErrClosed after the close.
  Result<size_t> Read(std::span<uint8_t> buf);
  // On the selected pair, else the best succeeded pair; refuses STUN-looking datagrams.
  Result<size_t> Write(std::span<const uint8_t> datagram);
  std::optional<AddrPort> LocalAddr() const;
  std::optional<AddrPort> RemoteAddr() const;
  // The setters cannot fail: the read deadline bounds Read; the write deadline goes to the
  // selected pair's connection, which bounds no send in this system.
  void SetDeadline(std::optional<MonoTime> t);
  void SetReadDeadline(std::optional<MonoTime> t) override;
  void SetWriteDeadline(std::optional<MonoTime> t) override;
  // Closes the agent without waiting for notifications.
  Status Close() override;

  Result<size_t> ReadPacket(std::span<uint8_t> buf) override { return Read(buf); }
  Status WritePacket(std::span<const uint8_t> p) override;
  // A batch of the datagrams waiting in the receive buffer, as ReadPacket takes one.
  Result<size_t> ReadPackets(std::span<const std::span<uint8_t>> bufs,
                             std::span<size_t> lengths) override;
  // The datagrams on the pair Write would use, in one batch; a STUN-looking datagram is
  // refused as Write refuses it, after the ones before it went.
  Status WritePackets(std::span<const std::span<const uint8_t>> packets, size_t& written) override;

 private:
  // The selected pair with its local candidate, else the best succeeded one.
  Result<std::shared_ptr<const SelectedRoute>> RouteForWrite();
  std::shared_ptr<Agent> agent_;
};

struct AgentImpl;

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  void OnConnectionStateChange(std::function<void(ConnectionState)> f);
  void OnSelectedCandidatePairChange(std::function<void(const CandidatePtr&, const CandidatePtr&)> f);
  // Called with each new local candidate, and with nullptr at the end of gathering.
  void OnCandidate(std::function<void(const CandidatePtr&)> f);

  Status GatherCandidates();
  // Returns before the candidate is added; succeeds also when the agent is closed.
  Status AddRemoteCandidate(const CandidatePtr& c);
  Status SetRemoteCredentials(const std::string& ufrag, const std::string& pwd);
  Status UpdateOptions(const std::vector<AgentOption>& options);
  // In-place restart with new local credentials (empty ones are generated).
  Status Restart(std::string ufrag, std::string pwd);

  Result<std::shared_ptr<Conn>> StartDial(const std::string& remoteUfrag, const std::string& remotePwd);
  Result<std::shared_ptr<Conn>> StartAccept(const std::string& remoteUfrag, const std::string& remotePwd);
  Status AwaitConnect(const Context& ctx);

  // Both always succeed. A graceful close waits for pending notifications, except from one of
  // this agent's own handlers, where it closes without waiting. Either, and the connection's
  // Close, may be called any number of times, from any threads at once: the first does the
  // work, and every call returns once the agent is closed.
  Status Close();
  Status GracefulClose();

  // Read on the loop.
  Result<ConnectionState> GetConnectionState();
  Result<GatheringState> GetGatheringState();
  Result<std::vector<CandidatePtr>> GetLocalCandidates();
  Result<std::vector<CandidatePtr>> GetRemoteCandidates();
  Result<std::pair<std::string, std::string>> GetLocalUserCredentials();
  // The selected pair, read without the loop.
  CandidatePairPtr GetSelectedCandidatePair() const;
  // The current gather attempt's results.
  std::shared_ptr<GatherAttemptResults> CurrentGatherResults() const;

  // Used by gatherers (and the shared relay's): adds a gathered local candidate on `conn`.
  Status addCandidate(const Context& ctx, const CandidatePtr& c, std::shared_ptr<PacketConn> conn);
  // True when no results are recorded yet or `attemptID` is the current attempt's.
  bool gatherAttemptCurrent(uint64_t attemptID) const;
  // Nothing while open, ErrClosed once the loop has ended.
  std::optional<Error> LoopErr() const;
  LeveledLogger& log() const;

 private:
  friend Result<std::shared_ptr<Agent>> NewAgentWithConfigAndOptions(AgentConfig,
                                                                     std::vector<AgentOption>);
  friend class Conn;
  friend struct AgentImpl;
  friend struct AgentOptionAccess;
  Agent();
  std::unique_ptr<AgentImpl> impl_;
};

Result<std::shared_ptr<Agent>> NewAgentWithConfigAndOptions(AgentConfig config,
                                                            std::vector<AgentOption> options = {});

// The message's first USERNAME must equal `expected` byte for byte.
Status AssertUsername(const stun::Message& m, std::string_view expected);

}  // namespace wd::ice
