// The association's protocol core (RFC 9260 with RFC 8260, 3758 and 6525): handshake, chunk
// dispatch, sending, acknowledgement, congestion control, retransmission and loss detection,
// streams, stream reset, partial reliability, shutdown and abort. It does no I/O and owns no
// thread or lock: the caller serialises every call, hands in the time, the decoded packets and
// (once, at creation) the random source, and takes out the packets to write, the time it next
// needs to run and the events that concern the user (TakeEvents).
#pragma once

#include <array>
#include <atomic>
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
#include "base/random.h"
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

inline const Error ErrNilNetConn = Error::New("netConn must not be nil");
inline const Error ErrZeroMTUOption = Error::New("MTU option cannot be set to zero");
inline const Error ErrMTUTooSmallOption = Error::New("MTU option is too small");
inline const Error ErrZeroMaxMessageSize = Error::New("MaxMessageSize option cannot be set to zero");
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
inline const Error ErrGapAckBlocksOutOfOrder =
    Error::New("gap ack blocks not increasing and disjoint");
inline const Error ErrTooManyReconfigRequests =
    Error::New("too many outstanding reconfig requests");
inline const Error ErrParameterType = Error::New("unexpected parameter type");
inline const Error ErrOutboundPacketTooLarge =
    Error::New("outbound packet larger than maximum message size");
inline const Error ErrStreamClosed = Error::New("stream closed");
inline const Error ErrReadDeadlineExceeded =
    Error::Wrap("read deadline exceeded: " + ErrTimeout.Message(), ErrTimeout);
inline const Error ErrInboundMessageTooLarge =
    Error::New("inbound message larger than maximum message size");
// The association ended itself: nothing came from the peer for the configured silence limit.
inline const Error ErrPeerSilent = Error::New("the peer went silent");
inline const Error ErrLivenessOption =
    Error::New("liveness option: the silence limit must exceed the probe interval");

// ---- states --------------------------------------------------------------------------------

enum class AssociationState : std::uint32_t {
  kClosed = 0,
  kCookieWait = 1,
  kCookieEchoed = 2,
  kEstablished = 3,
  kShutdownAckSent = 4,
  kShutdownReceived = 5,
};
std::string AssociationStateName(AssociationState s);

enum class StreamStateKind : int { kOpen = 0, kClosing = 1, kClosed = 2 };
std::string StreamStateName(StreamStateKind s);

inline constexpr std::uint8_t kReliabilityTypeReliable = 0;
inline constexpr std::uint8_t kReliabilityTypeRexmit = 1;
inline constexpr std::uint8_t kReliabilityTypeTimed = 2;

inline constexpr std::uint16_t kDefaultSCTPSrcDstPort = 5000;
inline constexpr std::uint32_t kInitialMTU = 1191;
inline constexpr std::uint32_t kInitialRecvBufSize = 1024 * 1024;
inline constexpr std::uint32_t kDefaultMaxMessageSize = 65536;
inline constexpr std::size_t kAcceptChSize = 16;
inline constexpr std::size_t kReceiveMTU = 8192;

std::uint32_t MaxPayloadSizeForMTU(std::uint32_t mtu, bool iData);
Status ValidateMTU(std::uint32_t mtu);

struct StreamState;
using StreamPtr = std::shared_ptr<StreamState>;

// What a received packet's buffer, shared as the owner its records refer into, holds in memory
// (HandlePacket's `ownerBytes`).
inline std::size_t SharedBufferCost(const Buffer& b) { return b.capacity() + sizeof(Buffer) + 96; }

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
  // Liveness of the peer, once established: after `probeAfter` without a packet from it a
  // HEARTBEAT goes out, and again every `probeInterval` (`probeAfter` when zero) while the
  // silence lasts; after `silenceLimit` the association sends an ABORT and ends with
  // ErrPeerSilent. Zero turns either off. Without it a peer whose end went away without a word
  // (its ABORT lost with the path) is never given up: an idle association sends nothing, and
  // unacknowledged data is retransmitted for ever. Only the time the association ran counts as
  // silence (see NoteLatePass).
  Duration probeAfter{};
  Duration probeInterval{};
  Duration silenceLimit{};
  // The longest wait between two sendings of INIT or COOKIE-ECHO (zero: RTO.Max, 60 s). When
  // set, the handshake is sent again at that pace for as long as the caller waits for it,
  // instead of failing after Max.Init.Retransmits sendings.
  Duration maxHandshakeRetransmit{};
};

// One serialised packet ready for the wire; the checksum is stamped by the writer (outside any
// lock) when `checksum` is set.
struct OutPacket {
  Buffer bytes;
  bool checksum = true;
  bool isAbort = false;
};

// A stream of the association as its user holds it. The handle keeps the stream's state alive
// after the core has dropped the stream (reset by the peer, association ended), so its last
// error can still be read; everything else goes through the core's calls.
class StreamHandle {
 public:
  StreamHandle() = default;
  explicit operator bool() const { return state_ != nullptr; }
  std::uint16_t Id() const;
  friend bool operator==(const StreamHandle&, const StreamHandle&) = default;

 private:
  friend class AssociationCore;
  explicit StreamHandle(std::shared_ptr<StreamState> s) : state_(std::move(s)) {}
  std::shared_ptr<StreamState> state_;
};

// A message cut into chunks, its sequence number taken, not yet queued: the user either
// submits it or discards it (which gives the sequence number back).
class PreparedMessage {
 public:
  PreparedMessage() = default;
  PreparedMessage(PreparedMessage&&) = default;
  PreparedMessage& operator=(PreparedMessage&&) = default;
  std::size_t ChunkCount() const { return chunks_.size(); }

 private:
  friend class AssociationCore;
  StreamHandle stream_;
  std::vector<ChunkRef> chunks_;
  bool unordered_ = false;
};

// What happened inside the core that its user may act on, in order. The user takes them with
// TakeEvents after each call.
struct CoreEvent {
  enum class Kind {
    kHandshakeDone,    // `err` set when the handshake failed
    kStreamAccepted,   // the peer opened `stream`; TakeAccepted hands it out
    kStreamReadable,   // a whole message waits on `stream`
    kStreamEnded,      // `stream` ended with `err` (reset by the peer, association ended)
    kBufferReleased,   // the peer acknowledged data written on `stream`
    kWritersReleased,  // the send queue drained, or it will take no more: blocked writers go on
    kClosed,           // the association closed; the transport may be closed
  };
  Kind kind;
  std::uint16_t stream = 0;
  std::optional<Error> err;
};

class AssociationCore {
 public:
  // The core draws its initial TSN, its verification tags and its cookie secrets from
  // `random`, which must outlive it.
  AssociationCore(CoreConfig cfg, RandomSource& random);
  ~AssociationCore();
  AssociationCore(const AssociationCore&) = delete;
  AssociationCore& operator=(const AssociationCore&) = delete;

  // ---- driving -----------------------------------------------------------------------------
  void StartClient(MonoTime now);
  // One decoded inbound packet. `owner` keeps the packet's bytes alive for the records that
  // refer into them and holds `ownerBytes` of memory (SharedBufferCost; 0 when unknown, and
  // then what is kept is copied out). Returns an error only when reading must end (an ABORT
  // was received).
  Status HandlePacket(MonoTime now, const Packet& p, std::shared_ptr<const void> owner,
                      std::size_t ownerBytes = 0);
  // Packets handed in between BeginBatch and EndBatch (those the reader found waiting
  // together) are acknowledged together: a SACK due after any of them is built once, after
  // the last, and covers them all.
  void BeginBatch() { batching_ = true; }
  void EndBatch();
  // Runs every timer that is due.
  void FireTimers(MonoTime now);
  std::optional<MonoTime> NextDeadline() const;
  // Set whenever the core has something for the writer; cleared by Gather.
  bool WantsWrite() const { return awake_; }
  struct Gathered {
    std::vector<OutPacket> packets;
    // False once the association must end after these packets (an ABORT or a
    // SHUTDOWN-COMPLETE went out, or was to go out and could not be built).
    bool keepGoing = true;
  };
  // One gathering pass (everything ready to go out, in the fixed order).
  Gathered Gather(MonoTime now);
  // The writer wrote `n` packets.
  void OnPacketsSent(std::size_t n) { stats_.nPacketsSent += n; }
  // The transport ended with err: state Closed, every stream fails with err (with EndedWith
  // instead when the association ended itself and closed the transport for that).
  void OnTransportClosed(const Error& err);
  // Closes every timer and moves to Closed; sends nothing.
  void Close();
  // What happened since the last call, in order.
  std::vector<CoreEvent> TakeEvents();

  // ---- user operations ---------------------------------------------------------------------
  Result<StreamHandle> OpenStream(std::uint16_t si, PayloadProtocolIdentifier defaultPPI);
  // The next stream the peer opened (at most 16 wait; more are refused).
  std::optional<StreamHandle> TakeAccepted();
  bool HasAccepted() const { return !acceptQueue_.empty(); }
  // Cuts a message into chunks; the stream's sequence number advances.
  PreparedMessage PrepareMessage(const StreamHandle& s, ByteView raw,
                                 PayloadProtocolIdentifier ppi);
  // Whether the message could be queued now (established, and from this association's
  // generation, not from before a restart).
  Status CanSubmit(const PreparedMessage& m) const;
  // Queues the message; when it cannot be queued (see CanSubmit) it is discarded and the
  // reason returned.
  Status SubmitMessage(PreparedMessage m);
  // Drops a message that was never queued, giving back its sequence number.
  void DiscardMessage(PreparedMessage m);
  // Reads the next whole message of a stream (ErrTryAgain when none is ready).
  Result<ReassemblyQueue::ReadResult> ReadMessage(const StreamHandle& s,
                                                  std::span<std::uint8_t> buf);
  // Closes the stream: open -> closing (closed when its reading had ended), and a reset request
  // goes out after the data written before. Whoever closes a stream reads it no more: what it
  // holds unread is dropped at once, and what still arrives for it is acknowledged and dropped,
  // so a peer that goes on sending on it costs the receive window nothing.
  Status CloseStream(const StreamHandle& s);
  void SetReliabilityParams(const StreamHandle& s, bool unordered, std::uint8_t relType,
                            std::uint32_t relVal);
  // The stream's read deadline passed: readers get ErrReadDeadlineExceeded unless the stream
  // already ended.
  void OnReadDeadline(const StreamHandle& s);
  // A new read deadline: clears an expired one. False when the stream has ended for good (its
  // error stays).
  bool ClearReadDeadline(const StreamHandle& s);
  void RequestAbort(ErrorCause cause);

  // ---- a stream's status --------------------------------------------------------------------
  StreamStateKind StreamStateOf(const StreamHandle& s) const;
  // Bytes written on the stream and not yet acknowledged.
  std::uint64_t BufferedAmount(const StreamHandle& s) const;
  bool Readable(const StreamHandle& s) const;
  // Why reading the stream ended, if it did.
  std::optional<Error> StreamError(const StreamHandle& s) const;
  // Whether the peer has reset its side of the stream (its reading here ends once drained).
  bool ResetByPeer(const StreamHandle& s) const;
  PayloadProtocolIdentifier DefaultPayloadType(const StreamHandle& s) const;
  std::string StreamName(const StreamHandle& s) const;

  // ---- status ------------------------------------------------------------------------------
  AssociationState State() const { return state_; }
  // Set once the handshake has a result: empty error when established.
  const std::optional<std::optional<Error>>& HandshakeResult() const { return handshakeResult_; }
  // Why the association ended itself, if it did (the peer went silent); its streams, writes
  // and the transport's end report it.
  const std::optional<Error>& EndedWith() const { return endedWith_; }
  std::uint32_t MaxMessageSize() const { return maxMessageSize_; }
  std::uint32_t Cwnd() const { return cc_.Cwnd(); }
  std::uint32_t Rwnd() const { return rwnd_; }
  std::uint32_t MyReceiverWindowCredit() const;
  // Memory held for reading by every stream, those of removed streams with a handle left
  // included: the user bytes and what holding them costs (what the receive window is charged).
  std::uint64_t HeldBytes() const {
    return heldBytes_ - std::min(heldBytes_, released_->load(std::memory_order_relaxed));
  }
  // The most HeldBytes reaches before chunks are dropped (that one chunk aside): a little
  // over what the receive buffer's worth of full-sized chunks costs.
  std::uint64_t MaxHeldBytes() const;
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
    // Bytes outstanding before the SACK (chunks marked for retransmission included).
    std::size_t outstandingBefore = 0;
  };

  // timers (core.cpp)
  double TimerDurationMs(const RtxTimer& t) const;
  bool StartTimer(RtxTimer& t, MonoTime now, double rto);
  void StopTimer(RtxTimer& t) { t.running = false; }
  void CloseAllTimers();
  void OnRetransmissionTimeout(MonoTime now, int id, unsigned nRtos);
  void OnRetransmissionFailure(int id);
  void OnT3Expiry(MonoTime now);

  // liveness of the peer (core.cpp)
  bool WatchingPeer() const;
  std::optional<MonoTime> NextProbe() const;
  std::optional<MonoTime> SilenceEnd() const;
  void NoteLatePass(MonoTime now);
  void EndSilentAssociation();
  // Every stream ends with err and blocked writers go on (to find the association ended).
  void EndStreams(const Error& err);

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
                     const std::shared_ptr<const void>& owner, std::size_t ownerBytes);
  // Collects the answer; AnswerHeartbeats sends a packet's answers together.
  void HandleHeartbeat(const ChunkHeartbeat& c);
  void AnswerHeartbeats();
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
  // Blocked writers may go on: the send queue drained or will take no more.
  void ReleaseWriters();
  void NoteClosed();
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
  void OnCumulativeTSNAckPointAdvanced(MonoTime now, std::size_t total,
                                       std::size_t outstandingBefore);
  Status FinishAcknowledgement(MonoTime now, const ChunkSelectiveAck& s, const AckResult& r);
  Status ProcessFastRetransmission(MonoTime now, std::uint32_t cumTSNAck,
                                   const std::vector<GapAckBlock>& gaps, std::uint32_t htna,
                                   bool cumAdvanced);
  void PostprocessSack(MonoTime now, bool shouldAwake);
  // An RTT sample from an acknowledged chunk; `wasMarked` tells whether it had been marked
  // for retransmission.
  void MeasureRTT(MonoTime now, ChunkPayloadData& c, bool wasMarked);
  void CreditStream(AckResult& r, ChunkPayloadData& c, std::size_t n);
  void NoteDelivered(AckResult& r, const ChunkPayloadData& c);
  void AfterAcknowledgement(MonoTime now, const AckResult& r, const ChunkSelectiveAck& s);
  void OnProbeTimeout(MonoTime now);
  void SendActiveHeartbeat(MonoTime now);
  void NoteAdditionalLoss(MonoTime now);

  // receiving (core_receive.cpp)
  void HandleData(MonoTime now, const ChunkPayloadData& d,
                  const std::shared_ptr<const void>& owner, std::size_t ownerBytes);
  // Takes back what streams gone since (their last handle dropped) still held.
  void CollectReleasedBytes() {
    if (released_->load(std::memory_order_relaxed) == 0) return;
    std::uint64_t r = released_->exchange(0, std::memory_order_relaxed);
    heldBytes_ -= std::min(heldBytes_, r);
  }
  void AdvanceReceivedTSN(bool sackImmediately);
  ChunkSelectiveAck CreateSelectiveAckChunk() const;
  std::size_t SackEntryBudget() const;
  // How far over the receive buffer chunks filling holes may still be taken; the lowest hole
  // twice as far.
  std::uint64_t HoleFillAllowance() const;
  std::uint64_t FullAt() const;
  void NoteTaken(std::size_t user, std::uint64_t charge);
  // Builds the SACK now, with the duplicates seen since the last one, and queues it for the
  // next gathering pass.
  void QueueSelectiveAck();
  ChunkSelectiveAck TakeSelectiveAck();
  StreamPtr GetOrCreateStream(std::uint16_t si, bool accept);
  // Runs f on the stream's reassembly queue, keeping heldBytes_ up to date.
  template <class F>
  auto Tracked(StreamState& s, F f);
  void Emit(CoreEvent::Kind k, std::uint16_t stream = 0, std::optional<Error> err = {});
  void NoteReadable(StreamState& s);
  void RollbackWrite(StreamState& s, const PreparedMessage& p);

  // reset and partial reliability (core_reset.cpp)
  std::vector<Packet> HandleReconfig(MonoTime now, const ChunkReconfig& c, Status& err);
  std::optional<Packet> HandleReconfigParam(MonoTime now, const Param& p, Status& err);
  Packet ResetStreamsIfAny(const ParamOutgoingResetRequest& r);
  void PerformReadyResets(std::vector<Packet>& out);
  void CheckPartialReliabilityStatus(MonoTime now, ChunkPayloadData& c);
  bool PartialReliabilityEnabled() const { return useForwardTSN_ || useIForwardTSN_; }
  void AdvancePeerTSNAckPoint(bool raise);
  Chunk CreateForwardTSN() const;
  std::vector<Packet> HandleForwardTSN(const Chunk& c);

  std::string name_;
  std::shared_ptr<LeveledLogger> log_;
  std::shared_ptr<BufferPool> pool_;
  AssociationState state_ = AssociationState::kClosed;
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
  std::deque<StreamHandle> acceptQueue_;
  // What every reassembly queue holds (their Charge), removed streams' included (see
  // MyReceiverWindowCredit); kept up to date around each queue operation. A stream's state,
  // when its last holder lets go (possibly on a user's thread), adds what its queue still held
  // to `released_`, which the core takes back.
  std::uint64_t heldBytes_ = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> released_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // User bytes and charge of the chunks taken lately, each a decaying sum over about
  // kTakenWeight chunks (from a full-sized chunk's at the start).
  static constexpr std::uint64_t kTakenWeight = 32;
  std::uint64_t takenUser_ = 0;
  std::uint64_t takenCharge_ = 0;
  // What a receive buffer's worth of full-sized chunks costs to hold.
  std::uint64_t holdLimit_ = 0;
  // Forward steps for ordered data of streams that did not exist yet when the skip arrived,
  // applied when the stream is made, so its first delivered message is not waited for.
  std::map<std::uint16_t, std::uint16_t> pendingSSNSkips_;
  std::map<std::uint16_t, std::uint32_t> pendingMIDSkips_;
  // Answers to the HEARTBEATs of the packet being handled (they refer into its bytes).
  std::vector<ChunkHeartbeatAck> heartbeatAcks_;
  // SACKs built when their packets arrived, waiting for the writer.
  std::vector<OutPacket> sackQueue_;
  bool awake_ = false;
  bool batching_ = false;
  bool sackAfterBatch_ = false;
  unsigned batchPacketsUnacked_ = 0;
  static constexpr unsigned kBatchSackEvery = 2;
  Stats stats_;
  RandomSource* random_;
  std::vector<CoreEvent> events_;
  bool closedNoted_ = false;
  // Liveness: when the last packet of the peer was taken, and when the last probe went out.
  Duration probeAfter_{};
  Duration probeInterval_{};
  Duration silenceLimit_{};
  MonoTime heard_{};
  MonoTime probedAt_{};
  // How late a timer pass may come and still count as on time; the time since heard_ that the
  // association did not run; the time before which a late pass left the judgment of the
  // silence; whether the last pass came late.
  Duration lateAfter_{};
  Duration notRun_{};
  MonoTime judgeFrom_{};
  bool lastPassLate_ = false;
  Duration maxHandshakeRto_{};
  std::optional<Error> endedWith_;
};

}  // namespace wd::sctp
