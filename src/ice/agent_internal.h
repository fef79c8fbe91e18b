// The agent's private state, shared by its source files.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/executor.h"
#include "base/shared_slot.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "ice/agent.h"
#include "ice/candidate_io.h"
#include "ice/checker.h"
#include "ice/notifier.h"
#include "ice/packet_buffer.h"
#include "ice/udp_mux.h"
#include "ice/universal_mux.h"

namespace wd::ice {

struct CandidateNote {
  CandidatePtr candidate;  // nullptr: end of gathering
  uint64_t attemptID = 0;
};

// The selected pair with the local candidate's I/O, for the data path.
struct SelectedRoute {
  CandidatePairPtr pair;
  std::shared_ptr<LocalCandidate> local;
};

// What a gather attempt takes from the agent when it starts.
struct GatherSettings {
  std::string ufrag;
  std::vector<CandidateType> candidateTypes;
  std::vector<URL> urls;
};

struct AgentImpl final : CandidateIoOwner {
  explicit AgentImpl(Agent* agent) : self(agent) {}

  // CandidateIoOwner.
  bool PostToLoop(std::function<void()> task) override;
  void HandleInboundStun(const stun::Message& m, const std::shared_ptr<LocalCandidate>& local,
                         AddrPort from) override;
  CandidatePtr ValidateNonStunTraffic(const std::shared_ptr<LocalCandidate>& local,
                                      AddrPort from) override;
  void DeliverData(std::span<const InboundPacket> datagrams) override;
  void SpawnReader(std::function<void()> fn) override;
  void Unregister(LocalCandidate* c) override;
  Clock& clock() override { return *clk; }
  LeveledLogger& log() override { return *logger; }

  // ---- On the loop.
  void Drain();  // sends the checker's messages and acts on its events
  void HandleEvent(const CheckerEvent& e);
  void CloseLocalCandidates(const std::vector<CandidatePtr>& cands);
  void RemoveUfragFromMuxes();
  bool AddRemoteOnLoop(const CandidatePtr& c);
  // Asks for a check pass now, once the checks have started.
  void ForceContact();
  // Starts the checks' passes: one now, then each at the time the checker asks for.
  void StartPasses();
  void OnLoopClose();
  void SetSelectedRoute(const CandidatePairPtr& pair);
  std::shared_ptr<LocalCandidate> IoFor(const CandidatePtr& c) const;

  // One check pass, and the next one armed for when the checker asks.
  void RunCheckPass();

  // ---- Tasks.
  void GatherAttempt(Context ctx, std::shared_ptr<Signal> done,
                     std::shared_ptr<GatherAttemptResults> results, GatherSettings settings);
  Result<bool> SetGatheringState(const Context& ctx, GatheringState s);
  void GatherLocal(const Context& ctx, const std::string& ufrag);
  void GatherLocalUdpMux(const Context& ctx, const std::string& ufrag);
  void GatherLocalSockets(const Context& ctx);
  void GatherSrflx(const Context& ctx, const std::shared_ptr<GatherAttemptResults>& results,
                   const std::string& ufrag, const std::vector<URL>& urls);
  void GatherSrflxOwnSocket(const Context& ctx, const URL& url,
                            const std::shared_ptr<GatherAttemptResults>& results);
  void GatherRelayShared(const Context& ctx, const std::shared_ptr<GatherAttemptResults>& results);
  bool AgentClosed() const { return loop && loop->IsClosed(); }
  void CloseConnAndLog(const std::shared_ptr<PacketConn>& conn, const std::string& message);

  Agent* self;
  Clock* clk = nullptr;
  std::shared_ptr<LoggerFactory> loggerFactory;
  std::shared_ptr<LeveledLogger> logger;

  // Settings (fixed after construction unless an option changes them on the loop).
  bool constructed = false;
  bool lite = false;
  MulticastDNSMode mDNSMode = MulticastDNSMode::kQueryOnly;
  std::string mDNSName;
  std::shared_ptr<MulticastDNSQuerier> mDNSConn;
  CheckerConfig checkerConfig;
  Duration stunGatherTimeout = std::chrono::seconds(5);
  std::vector<CandidateType> candidateTypes;
  std::vector<URL> urls;
  std::vector<NetworkType> networkTypes;
  uint16_t portMin = 0, portMax = 0;
  std::function<Result<std::vector<NetInterface>>()> interfaces;
  std::function<bool(std::string_view)> interfaceFilter;
  std::function<bool(const IPAddr&)> ipFilter, remoteIPFilter;
  bool includeLoopback = false;
  RelayGatheringMode relayGatheringMode = RelayGatheringMode::RelayGatheringDefault;
  std::shared_ptr<SharedRelayManager> sharedRelayManager;
  std::shared_ptr<UdpMux> udpMux;
  std::shared_ptr<UniversalUdpMux> udpMuxSrflx;
  int64_t receiveBufferSize = 0;
  std::atomic<int64_t> pendingRemoteCandidateAdmissions{0};

  // Session state: the loop's.
  std::unique_ptr<Checker> checker;
  std::string localUfrag, localPwd, remoteUfrag, remotePwd;
  GatheringState gatheringState = GatheringState::kNew;
  std::unordered_map<const Candidate*, std::shared_ptr<LocalCandidate>> localIo;
  CancelFunc gatherCancel;
  std::shared_ptr<Signal> gatherDone;
  uint64_t gatherAttemptID = 0;
  bool passesStarted = false;
  bool passQueued = false;        // a forced pass is queued on the loop
  Executor::Handle passTimer;     // the next timed pass

  SharedSlot<GatherAttemptResults> currentGatherResults;
  SharedSlot<const SelectedRoute> selected;

  std::mutex startedCandidatesMu;
  std::unordered_map<LocalCandidate*, std::weak_ptr<LocalCandidate>> startedCandidates;

  std::mutex muHaveStarted;
  Signal started;
  Signal onConnected;

  SharedSlot<std::function<void(ConnectionState)>> onStateHdlr;
  SharedSlot<std::function<void(const CandidatePtr&, const CandidatePtr&)>> onPairHdlr;
  SharedSlot<std::function<void(const CandidatePtr&)>> onCandidateHdlr;
  // The handlers' deliveries run here, never on the loop.
  std::optional<ThreadExecutor> notifyEx;
  std::unique_ptr<HandlerNotifier<ConnectionState>> stateNotifier;
  std::unique_ptr<HandlerNotifier<CandidateNote>> candidateNotifier;
  std::unique_ptr<HandlerNotifier<CandidatePairPtr>> pairNotifier;

  std::unique_ptr<PacketBuffer> buf;
  std::unique_ptr<Loop> loop;
  // Gather attempts, multicast DNS lookups of remote candidates, readers of sockets of the
  // agent's own.
  std::unique_ptr<TaskGroup> workers;
  // The close's own work (closing the notifiers) is done by the first close to take it; every
  // other close waits for closeDone.
  std::atomic<bool> closeTaken{false};
  Signal closeDone;
};

// Addresses of the machine's interfaces that gathering may use, with their interface names.
struct InterfaceAddr {
  IPAddr ip;
  std::string iface;
};
std::vector<InterfaceAddr> localInterfaces(const std::vector<NetInterface>& ifaces,
                                           const std::function<bool(std::string_view)>& ifFilter,
                                           const std::function<bool(const IPAddr&)>& ipFilter,
                                           const std::vector<NetworkType>& networkTypes,
                                           bool includeLoopback);

// Opens a UDP socket on `ip` with a port in [portMin, portMax] (0s: any port), trying ports
// from a random start upwards and wrapping.
Result<std::unique_ptr<UdpSocket>> ListenUDPInPortRange(const IPAddr& ip, uint16_t portMin,
                                                        uint16_t portMax, RandomSource& rng,
                                                        LeveledLogger& log);

// The server-reflexive address of an own socket, by one Binding request and its answer.
Result<AddrPort> GetXORMappedAddrOnConn(PacketConn& conn, AddrPort server, Duration waitLimit,
                                        Clock& clock);

}  // namespace wd::ice
