// The association's protocol core (RFC 9260 with RFC 8260, 3758 and 6525): handshake, chunk
// dispatch, sending, acknowledgement, congestion control, retransmission and loss detection,
// streams, stream reset, partial reliability, shutdown and abort. It does no I/O and owns no
// thread or lock: the caller serialises every call, hands in the time and the decoded packets,
// and takes out the packets to write and the time it next needs to run.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log_leveled.h"
#include "sctp/buffer_pool.h"
#include "sctp/ack_tracker.h"
#include "sctp/codec.h"
#include "sctp/congestion.h"
#include "sctp/loss_detection.h"
#include "sctp/pending_queue.h"
#include "sctp/queues.h"
#include "sctp/reassembly.h"
#include "sctp/restart_cookie.h"
#include "sctp/stream_reset.h"

namespace wd::sctp {

// ---- error values --------------------------------------------------------------------------

inline const Error errNilNetConn = Error::New("netConn must not be nil");
inline const Error errZeroMTUOption = Error::New("MTU option cannot be set to zero");
inline const Error errMTUTooSmallOption = Error::New("MTU option is too small");
inline const Error errZeroMaxMessageSize = Error::New("MaxMessageSize option cannot be set to zero");
inline const Error ErrInitNotStoredToSend = Error::New("the init not stored to send");
inline const Error ErrCookieEchoNotStoredToSend = Error::New("cookieEcho not stored to send");
inline const Error ErrInitAckNoCookie = Error::New("no cookie in InitAck");
inline const Error ErrHandshakeInitAck = Error::New("handshake failed (INIT ACK)");
inline const Error ErrHandshakeCookieEcho = Error::New("handshake failed (COOKIE ECHO)");
inline const Error ErrAssociationClosedBeforeConn =
    Error::New("association closed before connecting");
inline const Error ErrHandleInitState = Error::New("todo: handle Init when in state");
inline const Error ErrChunk = Error::New("abort chunk, with following errors");
inline const Error ErrUserInitiatedAbort = Error::New("user initiated abort");
inline const Error ErrAssociationClosed = Error::New("association closed");
inline const Error ErrPayloadDataStateNotExist =
    Error::New("sending payload data in non-established state");
inline const Error ErrResetPacketInStateNotExist =
    Error::New("sending reset packet in non-established state");
inline const Error ErrAssociationRestarted = Error::New("remote SCTP association restarted");
inline const Error ErrInflightQueueTSNPop =
    Error::New("unable to be popped from inflight queue TSN");
inline const Error ErrTSNRequestNotExist = Error::New("requested non-existent TSN");
inline const Error ErrTooManyReconfigRequests =
    Error::New("too many outstanding reconfig requests");
inline const Error ErrParamterType = Error::New("unexpected parameter type");
inline const Error ErrOutboundPacketTooLarge =
    Error::New("outbound packet larger than maximum message size");
inline const Error ErrStreamClosed = Error::New("stream closed");
inline const Error ErrReadDeadlineExceeded =
    Error::Wrap("read deadline exceeded: " + ErrTimeout.Message(), ErrTimeout);
inline const Error ErrInboundMessageTooLarge =
    Error::New("inbound message larger than maximum message size");

// ---- states --------------------------------------------------------------------------------

enum class AssociationState : std::uint32_t {
  Closed = 0,
  CookieWait = 1,
  CookieEchoed = 2,
  Established = 3,
  ShutdownAckSent = 4,
  ShutdownReceived = 5,
};
std::string AssociationStateName(AssociationState s);

enum class StreamStateKind : int { Open = 0, Closing = 1, Closed = 2 };
std::string StreamStateName(StreamStateKind s);

inline constexpr std::uint8_t ReliabilityTypeReliable = 0;
inline constexpr std::uint8_t ReliabilityTypeRexmit = 1;
inline constexpr std::uint8_t ReliabilityTypeTimed = 2;

inline constexpr std::uint16_t kDefaultSCTPSrcDstPort = 5000;
inline constexpr std::uint32_t kInitialMTU = 1191;
inline constexpr std::uint32_t kInitialRecvBufSize = 1024 * 1024;
inline constexpr std::uint32_t kDefaultMaxMessageSize = 65536;
inline constexpr std::size_t kAcceptChSize = 16;
inline constexpr std::size_t kReceiveMTU = 8192;

std::uint32_t MaxPayloadSizeForMTU(std::uint32_t mtu, bool iData);
Status ValidateMTU(std::uint32_t mtu);

// The per-stream state the core keeps; the public stream handle refers to it.
struct StreamState {
  std::uint16_t streamIdentifier = 0;
  std::uint64_t associationGeneration = 0;
  PayloadProtocolIdentifier defaultPayloadType = 0;
  ReassemblyQueue reassemblyQueue{0};
  std::uint16_t sequenceNumber = 0;
  std::uint32_t nextOrderedMID = 0;
  std::uint32_t nextUnorderedMID = 0;
  std::optional<Error> readErr;
  bool unordered = false;
  std::uint8_t reliabilityType = ReliabilityTypeReliable;
  std::uint32_t reliabilityValue = 0;
  StreamStateKind state = StreamStateKind::Open;
  std::string name;
  // Bytes written and not yet acknowledged.
  std::uint64_t bufferedAmount = 0;
  std::uint64_t bufferReleasedEvents = 0;

  explicit StreamState(std::uint16_t si) : streamIdentifier(si), reassemblyQueue(si) {}
};
using StreamPtr = std::shared_ptr<StreamState>;

struct CoreConfig {
  std::uint32_t mtu = kInitialMTU;
  std::uint32_t maxReceiveBufferSize = kInitialRecvBufSize;
  std::uint32_t maxMessageSize = kDefaultMaxMessageSize;
  bool enableInterleaving = true;
  InterleavingStreamSchedulerFactory schedulerFactory;
  std::shared_ptr<LeveledLogger> log;
  std::string name;
  // Outbound packet buffers; one is made when none is given.
  std::shared_ptr<BufferPool> pool;
};

// One serialised packet ready for the wire; the checksum is stamped by the writer (outside any
// lock) when `checksum` is set.
struct OutPacket {
  Buffer bytes;
  bool checksum = true;
  bool isAbort = false;
};

class AssociationCore {
 public:
  AssociationCore(CoreConfig cfg, MonoTime now, std::uint32_t initialTSN,
                  std::uint32_t myVerificationTag);
  ~AssociationCore();

  // ---- driving -----------------------------------------------------------------------------
  void StartClient(MonoTime now);
  // One decoded inbound packet. `owner` keeps the packet's bytes alive for the records that
  // refer into them. Returns an error only when reading must end (an ABORT was received).
  Status HandlePacket(MonoTime now, const Packet& p, std::shared_ptr<const void> owner);
  // Runs every timer that is due.
  void FireTimers(MonoTime now);
  std::optional<MonoTime> NextDeadline() const;
  // Set whenever the core has something for the writer; cleared by Gather.
  bool WantsWrite() const { return awake_; }
  struct Gathered {
    std::vector<OutPacket> packets;
    bool keepGoing = true;
  };
  // One gathering pass (everything ready to go out, in the fixed order).
  Gathered Gather(MonoTime now);
  // The writer wrote an ABORT packet (or failed to).
  void OnAbortSent() { abortSent_ = true; }
  bool AbortSent() const { return abortSent_; }
  // The read side ended with err: state Closed, streams fail with err, accept queue closed.
  void OnReadLoopEnded(const Error& err);
  // Closes every timer and moves to Closed; sends nothing.
  void Close();

  // ---- user operations ---------------------------------------------------------------------
  Result<StreamPtr> OpenStream(std::uint16_t si, PayloadProtocolIdentifier defaultPPI);
  // Streams the peer opened, not yet accepted (capacity 16).
  std::deque<StreamPtr>& AcceptQueue() { return acceptQueue_; }
  // Cuts a message into chunks (the stream's counters advance).
  struct Packetized {
    std::vector<ChunkRef> chunks;
    bool unordered = false;
  };
  Packetized Packetize(const StreamPtr& s, ByteView raw, PayloadProtocolIdentifier ppi);
  void RollbackWrite(StreamState& s, const Packetized& p);
  Status ValidatePayloadData(const std::vector<ChunkRef>& chunks) const;
  // Queues the chunks of one message (the caller has handled write blocking).
  void EnqueuePayloadData(std::vector<ChunkRef> chunks);
  bool WritePending() const { return writePending_; }
  void SetWritePending(bool v) { writePending_ = v; }
  std::uint64_t WriteReleases() const { return writeReleases_; }
  Status SendResetRequest(std::uint16_t si);
  void RequestAbort(ErrorCause cause);
  // Reads the next whole message of a stream (errTryAgain when none is ready).
  Result<ReassemblyQueue::ReadResult> ReadMessage(StreamState& s, std::span<std::uint8_t> buf);
  // Closing a stream: open -> closing (or closed when its read error is set).
  void MarkStreamClosing(StreamState& s);
  void SetReliabilityParams(StreamState& s, bool unordered, std::uint8_t relType,
                            std::uint32_t relVal);

  // ---- status ------------------------------------------------------------------------------
  AssociationState State() const { return state_; }
  // Set once the handshake has a result: empty error when established.
  const std::optional<std::optional<Error>>& HandshakeResult() const { return handshakeResult_; }
  bool ReadLoopEnded() const { return readLoopEnded_; }
  bool CloseRequested() const { return closeRequested_; }
  std::uint32_t MaxMessageSize() const { return maxMessageSize_; }
  std::uint32_t Cwnd() const { return cc_.Cwnd(); }
  std::uint32_t Rwnd() const { return rwnd_; }
  std::uint32_t MyReceiverWindowCredit() const;
  double SRTT() const { return srtt_; }
  std::size_t InflightCount() const { return inflightQueue_.Size(); }
  std::size_t PendingCount() const { return pendingQueue_.Size(); }
  std::size_t StreamCount() const { return streams_.size(); }
  bool UseInterleaving() const { return useInterleaving_; }
  bool UseForwardTSN() const { return useForwardTSN_; }
  bool UseIForwardTSN() const { return useIForwardTSN_; }
  std::uint32_t MyNextTSN() const { return myNextTSN_; }
  std::uint32_t PeerCumulativeTSN() const { return payloadQueue_.CumulativeTSN(); }
  std::uint64_t RestartGeneration() const { return restartGeneration_; }
  std::uint32_t MyVerificationTag() const { return myVerificationTag_; }
  std::uint32_t PeerVerificationTag() const { return peerVerificationTag_; }
  std::size_t OutstandingReconfigs() const { return outgoingResets_.Outstanding(); }
  const std::string& Name() const { return name_; }
  LeveledLogger& Log() const { return *log_; }

  struct Stats {
    std::uint64_t nPacketsReceived = 0, nPacketsSent = 0, nDATAs = 0, nSACKsReceived = 0,
                  nSACKsSent = 0, nT3Timeouts = 0, nAckTimeouts = 0, nFastRetrans = 0;
  };
  const Stats& GetStats() const { return stats_; }
  BufferPool& Pool() { return *pool_; }
  void CountPacketSent() { ++stats_.nPacketsSent; }

 private:
  // Retransmission timer with exponential back-off, as a deadline.
  struct RtxTimer {
    int id = 0;
    unsigned maxRetrans = 0;
    bool running = false;
    bool closed = false;
    double rto = 0;
    unsigned nRtos = 0;
    MonoTime deadline{};
  };
  enum TimerId { kTimerT1Init = 0, kTimerT1Cookie, kTimerT2Shutdown, kTimerT3Rtx, kTimerReconfig };

  struct AckResult {
    std::unordered_map<StreamState*, std::size_t> bytesAckedPerStream;
    std::vector<StreamPtr> streamsHeld;
    std::uint32_t htna = 0;
    std::int64_t newestDeliveredSendNs = 0;
    std::uint32_t newestDeliveredOrigTSN = 0;
    bool processed = false;
    bool cumTSNAckPointAdvanced = false;
    bool deliveredFound = false;
  };

  // timers (core.cpp)
  double TimerDurationMs(const RtxTimer& t) const;
  bool StartTimer(RtxTimer& t, MonoTime now, double rto);
  void StopTimer(RtxTimer& t) { t.running = false; }
  void CloseAllTimers();
  void OnRetransmissionTimeout(MonoTime now, int id, unsigned nRtos);
  void OnRetransmissionFailure(int id);
  void OnT3Expiry(MonoTime now);

  // handshake (core_handshake.cpp)
  void SetState(AssociationState s);
  ChunkInit BuildInit() const;
  std::vector<std::uint8_t> SupportedExtensionsList() const;
  Status SendInit();
  Status SendCookieEcho();
  void SetPeerInit(const ChunkInitCommon& i);
  void UpdateInterleavingState();
  void LogNegotiatedExtensions(const char* stage);
  void Establish(const char* stage);
  Result<std::vector<Packet>> HandleInit(MonoTime now, const Packet& p, const ChunkInit& i);
  Result<std::vector<Packet>> HandleInitAck(MonoTime now, const Packet& p, const ChunkInitAck& i);
  std::vector<Packet> HandleCookieEcho(MonoTime now, const Packet& p, const ChunkCookieEcho& c);
  void HandleCookieAck();
  Packet NewPacket(std::uint32_t tag) const;

  // restart by a peer that lost its state, RFC 9260 5.2.2 and 5.2.4 case A (core_restart.cpp)
  Result<std::vector<Packet>> HandleRestartInit(MonoTime now, const Packet& p, const ChunkInit& i);
  std::vector<Packet> HandleRestartCookieEcho(MonoTime now, const Packet& p,
                                              const ChunkCookieEcho& c);
  void RestartAssociation(std::uint32_t localTag, std::uint32_t localTSN, const ChunkInit& init,
                          ByteView cookie);
  bool ValidRestartPacket(const Packet& p, const Chunk& c) const;

  // dispatch (core.cpp)
  Status HandleChunk(MonoTime now, const Packet& p, const Chunk& c,
                     const std::shared_ptr<const void>& owner);
  std::vector<Packet> HandleHeartbeat(const ChunkHeartbeat& c);
  void HandleHeartbeatAck(MonoTime now, const ChunkHeartbeatAck& c);
  void QueueControl(const Packet& p);
  void Awake() { awake_ = true; }

  // shutdown and abort (core_shutdown.cpp)
  Status HandleShutdown(MonoTime now, const ChunkShutdown& c);
  void HandleShutdownAck();
  void HandleShutdownComplete();
  Error HandleAbort(const ChunkAbort& c);
  void AbortProtocolViolation(const std::string& reason);
  void FinishShutdownHandling();
  bool AdvanceShutdownAfterDataDrain();
  void RetransmitShutdownAck();
  void UnblockPendingWrites();
  void GatherShutdownPackets(MonoTime now, Gathered& g);

  // sending (core_send.cpp)
  std::vector<ChunkPayloadData*> PopPendingDataChunksToSend(MonoTime now, std::int64_t& budget,
                                                            bool& consumed);
  void MovePendingDataChunkToInflightQueue(MonoTime now, const ChunkRef& c);
  // Packs chunks, in order, into as few packets as the MTU allows, serialised straight from
  // the chunks.
  void BundleDataChunksIntoPackets(const std::vector<ChunkPayloadData*>& chunks, Gathered& g);
  std::vector<ChunkPayloadData*> GetDataChunksToRetransmit(MonoTime now, std::int64_t& budget,
                                                           bool& consumed);
  void MarshalInto(const Packet& p, Gathered& g, const char* what);
  std::vector<ChunkPayloadData*> GatherFastRetransmissions(MonoTime now, std::int64_t& budget,
                                                           bool& consumed);
  void GatherReconfig(MonoTime now, Gathered& g);
  void RetransmitReconfigs(Gathered& g);

  // acknowledgement of our data (core_sack.cpp)
  Status HandleSack(MonoTime now, const ChunkSelectiveAck& s);
  Result<AckResult> ProcessAcknowledgement(MonoTime now, const ChunkSelectiveAck& s);
  Status ProcessSelectiveAck(MonoTime now, const ChunkSelectiveAck& s, AckResult& r);
  void OnCumulativeTSNAckPointAdvanced(MonoTime now, std::size_t total);
  Status FinishAcknowledgement(MonoTime now, const ChunkSelectiveAck& s, const AckResult& r);
  Status ProcessFastRetransmission(MonoTime now, std::uint32_t cumTSNAck,
                                   const std::vector<GapAckBlock>& gaps, std::uint32_t htna,
                                   bool cumAdvanced);
  void PostprocessSack(MonoTime now, bool shouldAwake);
  void MeasureRTT(MonoTime now, ChunkPayloadData& c);
  void CreditStream(AckResult& r, ChunkPayloadData& c, std::size_t n);
  void NoteDelivered(AckResult& r, const ChunkPayloadData& c);
  void AfterAcknowledgement(MonoTime now, const AckResult& r, const ChunkSelectiveAck& s);
  void OnProbeTimeout(MonoTime now);
  void SendActiveHeartbeat(MonoTime now);
  void NoteAdditionalLoss(MonoTime now);

  // receiving (core_receive.cpp)
  void HandleData(MonoTime now, const ChunkPayloadData& d,
                  const std::shared_ptr<const void>& owner);
  void AdvanceReceivedTSN(bool sackImmediately);
  ChunkSelectiveAck CreateSelectiveAckChunk() const;
  // Builds the SACK now, with the duplicates seen since the last one, and queues it for the
  // next gathering pass.
  void QueueSelectiveAck();
  ChunkSelectiveAck TakeSelectiveAck();
  StreamPtr GetOrCreateStream(std::uint16_t si, bool accept);
  template <class F>
  auto Tracked(StreamState& s, F f) {
    std::uint64_t before = s.reassemblyQueue.GetNumBytes();
    auto r = f();
    std::uint64_t after = s.reassemblyQueue.GetNumBytes();
    heldBytes_ += after;
    heldBytes_ = heldBytes_ >= before ? heldBytes_ - before : 0;
    return r;
  }

  // reset and partial reliability (core_reset.cpp)
  std::vector<Packet> HandleReconfig(MonoTime now, const ChunkReconfig& c, Status& err);
  std::optional<Packet> HandleReconfigParam(MonoTime now, const Param& p, Status& err);
  Packet ResetStreamsIfAny(const ParamOutgoingResetRequest& r);
  void EvaluateDeferredResets(std::vector<Packet>& out);
  void CheckPartialReliabilityStatus(MonoTime now, ChunkPayloadData& c);
  bool PartialReliabilityEnabled() const { return useForwardTSN_ || useIForwardTSN_; }
  void AdvancePeerTSNAckPoint(bool raise);
  Chunk CreateForwardTSN() const;
  std::vector<Packet> HandleForwardTSN(const Chunk& c);

  std::string name_;
  std::shared_ptr<LeveledLogger> log_;
  std::shared_ptr<BufferPool> pool_;
  AssociationState state_ = AssociationState::Closed;
  std::uint32_t peerVerificationTag_ = 0;
  std::uint32_t myVerificationTag_ = 0;
  std::uint32_t initialTSN_ = 0;
  std::uint32_t myNextTSN_ = 0;
  std::uint32_t minTSN2MeasureRTT_ = 0;
  bool willSendForwardTSN_ = false;
  bool willRetransmitFast_ = false;
  bool willRetransmitReconfig_ = false;
  bool willSendShutdownAck_ = false;
  bool willSendShutdownComplete_ = false;
  bool shutdownCompletePending_ = false;
  bool willSendAbort_ = false;
  std::optional<ErrorCause> willSendAbortCause_;
  bool abortSent_ = false;
  OutgoingResets outgoingResets_;
  IncomingResets incomingResets_;
  bool deferredResetsDirty_ = false;
  std::uint16_t sourcePort_ = 0;
  std::uint16_t destinationPort_ = 0;
  std::uint16_t myMaxNumInboundStreams_ = 65535;
  std::uint16_t myMaxNumOutboundStreams_ = 65535;
  Buffer myCookie_;
  std::optional<RestartCookieKey> restartCookieKey_;
  std::uint64_t restartGeneration_ = 0;
  InterleavingStreamSchedulerFactory schedulerFactory_;
  ReceivePayloadQueue payloadQueue_;
  PayloadQueue inflightQueue_;
  PendingQueue pendingQueue_;
  std::vector<OutPacket> controlQueue_;
  std::uint32_t mtu_ = 0;
  std::uint32_t maxPayloadSize_ = 0;
  double srtt_ = 0;
  std::uint32_t cumulativeTSNAckPoint_ = 0;
  std::uint32_t advancedPeerTSNAckPoint_ = 0;
  bool useForwardTSN_ = false, useIForwardTSN_ = false, useInterleaving_ = false;
  bool localInterleaving_ = true, peerInterleaving_ = false, peerForwardTSN_ = false,
       peerIForwardTSN_ = false, sendZeroChecksum_ = false;
  std::uint32_t maxReceiveBufferSize_ = 0;
  std::uint32_t maxMessageSize_ = 0;
  std::uint32_t rwnd_ = 0;
  CongestionControl cc_;
  RtoManager rtoMgr_;
  RtxTimer timers_[5];
  LossDetection loss_;
  TailLossRecovery tlr_;
  AckTracker ack_;
  // handshake
  std::optional<ChunkInit> storedInit_;
  std::optional<Buffer> storedCookieEcho_;
  std::optional<std::optional<Error>> handshakeResult_;
  // streams
  std::map<std::uint16_t, StreamPtr> streams_;
  std::deque<StreamPtr> acceptQueue_;
  // Bytes held by every reassembly queue, removed streams' included (see
  // MyReceiverWindowCredit); kept up to date around each queue operation.
  std::uint64_t heldBytes_ = 0;
  // Forward steps for ordered data of streams that did not exist yet when the skip arrived,
  // applied when the stream is made, so its first delivered message is not waited for.
  std::map<std::uint16_t, std::uint16_t> pendingSSNSkips_;
  std::map<std::uint16_t, std::uint32_t> pendingMIDSkips_;
  // SACKs built when their packets arrived, waiting for the writer.
  std::vector<OutPacket> sackQueue_;
  bool writePending_ = false;
  std::uint64_t writeReleases_ = 0;
  bool awake_ = false;
  bool readLoopEnded_ = false;
  bool closeRequested_ = false;
  Stats stats_;
};

}  // namespace wd::sctp
