// The file session: start-up, the one admitted peer and its readiness as the keeper reports it,
// the link task that keeps a secure link to the peer while it is ready, the streams in both
// directions, the funding recovery the publisher calls, and shut-down.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/log_line.h"
#include "base/select.h"
#include "base/task_group.h"
#include "session/file_session_start.h"
#include "session/json_decode.h"
#include "session/keeper_adapters.h"
#include "session/signaling.h"

namespace wd::session {

namespace {

using namespace std::chrono_literals;

constexpr Duration kFundingLimit = 600s;
constexpr Duration kLinkRetry = 200ms;
// How long one opening of the link (DTLS, then SCTP) may take before it is given up and tried
// afresh. Unbounded, a server waits for a ClientHello for ever and a client's retransmissions
// back off to one a minute, so a peer that is ready again only later, or that drops a link it
// no longer answers on, waited that long for the next one.
constexpr Duration kLinkOpenLimit = 30s;
constexpr Duration kDialLimit = 30s;
// How long the opening of a stream the peer opened may take (as long as the offer on it may),
// and how many openings may be under way at once; beyond those, a stream the peer opens is
// closed unanswered. An honest opening ends once its answer is out and the node has taken the
// stream, either of which may wait behind a busy link, so the bound is that of the receptions
// the transfer node runs at once, which the streams become.
constexpr Duration kChannelOpenLimit = 30s;
constexpr std::size_t kOpeningsAtOnce = 256;
constexpr std::size_t kEventsCapacity = 128;

// WDP2P_STATE as the process started: the program never changes its environment, and reading it
// here keeps any later change by another thread out of the session's start.
const std::optional<std::string> gStateEnvAtStart = [] {
  const char* v = std::getenv(kStateEnv);
  return v ? std::optional<std::string>(v) : std::nullopt;
}();

using Key32 = std::array<std::uint8_t, 32>;

Result<Key32> DecodeKey32(const std::string& hex) {
  auto b = decodeLowerHex(hex, 32);
  if (!b) return Fail(b.error());
  Key32 k{};
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

// The admitted peer.
struct filePeer {
  std::string id;    // trimmed and lower-cased
  std::string hash;  // the key of the session's peers
  Key32 key{};
  std::shared_ptr<keeperReceiver> receiver;  // how the keeper names the peer
  Context ctx = Context::Missing();          // ends when the peer is removed
  CancelFunc cancel;

  std::mutex mu;  // guards the four below
  bool iceUp = false;
  bool connReady = false;
  std::shared_ptr<fileLink> link;
  // Closed and replaced whenever one of the three above changes.
  std::shared_ptr<Signal> wake = std::make_shared<Signal>();

  bool readyLocked() const { return iceUp && connReady; }
  // Under mu: a fresh wake; the old one is to be closed once mu is released.
  std::shared_ptr<Signal> swapWakeLocked() {
    return std::exchange(wake, std::make_shared<Signal>());
  }
};

class fileSession final : public FileSession {
 public:
  fileSession(Context ctx, CancelFunc cancel, std::string publicID, Key32 localPublic,
              std::string hash, dtls::Certificate cert, LinkFunc onConnected, LinkOptions link)
      : ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        publicID_(std::move(publicID)),
        localPublic_(localPublic),
        hash_(std::move(hash)),
        cert_(std::move(cert)),
        onConnected_(std::move(onConnected)),
        linkOptions_(link),
        linkTasks_(std::make_unique<TaskGroup>(ctx_)),
        tasks_(std::make_unique<TaskGroup>(ctx_)) {}

  ~fileSession() override {
    shutdown();
    // Joins every task, those they start meanwhile included: none of them owns the session.
    tasks_->Cancel();
    (void)tasks_->Wait();
    linkTasks_->Cancel();
    (void)linkTasks_->Wait();
  }

  // ---- FileSession ----
  std::string ID() const override { return publicID_; }
  Queue<IncomingFile>& Accepted() override { return accepted_; }
  void Wait() override { done_.Wait(); }
  Status AddPeer(const Context& ctx, std::string_view id) override;
  Status RemovePeer(const Context& ctx, std::string_view id) override;
  Result<std::shared_ptr<FileConn>> OpenSend(const Context& ctx, std::string_view id) override;

  // ---- start-up ----
  void startEvents() {
    tasks_->Spawn([this] { readEvents(); });
  }
  void startRootWatcher(const Context& root) {
    tasks_->Spawn([this, root](const Context& group) { watchRoot(root, group); });
  }
  void setParts(std::shared_ptr<sessionStore> store, std::shared_ptr<vorLaneRoster> roster,
                fundingEnv env) {
    store_ = std::move(store);
    roster_ = std::move(roster);
    fundingEnv_ = std::move(env);
  }
  void setKeeper(std::shared_ptr<sessionKeeper> k) { keeper_ = std::move(k); }
  // The keeper's event callback: waits while the queue is full, drops once the session ended.
  void onEvent(const keeper::Event& e) { (void)events_.Push(ctx_, e); }
  Result<bool> recoverFunding(const Context& ctx) {
    return recoverFundingInSession(ctx, *store_, *roster_, fundingEnv_);
  }
  // Once: ends the session's tasks, closes the keeper (which delivers its last events first),
  // then reports the session done. The link tasks end first: each closes its link while the
  // keeper's connection still carries the goodbye (ABORT, close_notify), so the peer gives its
  // end up at once instead of keeping a link nobody answers on; and every stream the node still
  // reads or writes has failed by the time the session is done.
  void shutdown() {
    std::call_once(shutdownOnce_, [this] {
      cancel_();
      (void)linkTasks_->Wait();  // link tasks return nothing that could fail
      if (keeper_) (void)keeper_->Close();
      done_.Close();
    });
  }

 private:
  void readEvents();
  void handleEvent(const keeper::Event& e);
  void watchRoot(const Context& root, const Context& group);
  std::shared_ptr<filePeer> peerOf(const keeper::PeerRef& ref);
  void setFlag(filePeer& peer, bool filePeer::*flag, bool value);
  void reportLink();
  std::shared_ptr<filePeer> findPeer(const std::string& hash);

  // The link task and its helpers.
  void serveLink(const std::shared_ptr<filePeer>& peer);
  bool waitReady(filePeer& peer);
  void watchReadiness(const std::shared_ptr<filePeer>& peer, const Context& link, CancelFunc end);
  void acceptChannels(const std::shared_ptr<filePeer>& peer, std::shared_ptr<fileLink> link,
                      const Context& linkCtx, CancelFunc end);

  const Context ctx_;
  const CancelFunc cancel_;
  const std::string publicID_;
  const Key32 localPublic_;
  const std::string hash_;
  const dtls::Certificate cert_;
  const LinkFunc onConnected_;
  const LinkOptions linkOptions_;

  std::shared_ptr<sessionStore> store_;
  std::shared_ptr<vorLaneRoster> roster_;
  fundingEnv fundingEnv_;
  std::shared_ptr<sessionKeeper> keeper_;

  std::mutex mu_;  // guards peers_
  std::map<std::string, std::shared_ptr<filePeer>> peers_;  // at most one

  // The reporting section: what was last handed to the node, and the lock under which a report
  // is computed, compared, stored and handed over, so that reports reach the node in the order
  // of the states they saw.
  std::mutex reportMu_;
  std::string reportedID_;
  bool reportedUp_ = false;

  Queue<IncomingFile> accepted_{kAcceptedCapacity};
  Queue<keeper::Event> events_{kEventsCapacity};
  Signal done_;
  std::once_flag shutdownOnce_;
  // The link tasks of the peers (link task, readiness watcher, channel acceptor); shut-down
  // waits for them, so none of them may call it.
  std::unique_ptr<TaskGroup> linkTasks_;
  std::unique_ptr<TaskGroup> tasks_;  // every other task of the session; joined last
};

// ---- events ----

void fileSession::readEvents() {
  for (;;) {
    auto e = events_.Pop(ctx_);
    if (!e) return;
    handleEvent(*e);
  }
}

void fileSession::handleEvent(const keeper::Event& e) {
  if (auto* s = std::get_if<keeper::PeerSessionStateEvent>(&e)) {
    auto peer = peerOf(s->Peer);
    if (!peer) return;
    setFlag(*peer, &filePeer::iceUp,
            s->State == keeper::ConnectionState::kConnected ||
                s->State == keeper::ConnectionState::kCompleted);
    reportLink();
  } else if (auto* r = std::get_if<keeper::PeerConnReadyEvent>(&e)) {
    auto peer = peerOf(r->Peer);
    if (!peer) return;
    setFlag(*peer, &filePeer::connReady, true);
    reportLink();
  } else if (auto* f = std::get_if<keeper::PeerFetchFailedEvent>(&e)) {
    DefaultLineLogger().Printf("peer signaling failed: {}", f->Err.Message());
  } else if (std::holds_alternative<keeper::SessionsRecreatedEvent>(e)) {
    std::vector<std::shared_ptr<filePeer>> all;
    {
      std::lock_guard lock(mu_);
      for (auto& [hash, peer] : peers_) all.push_back(peer);
    }
    for (auto& peer : all) {
      setFlag(*peer, &filePeer::iceUp, false);
      setFlag(*peer, &filePeer::connReady, false);
    }
    reportLink();
  }
}

// The peer an event names: found by its receiver's publisher hash, and only while that very
// receiver is the admitted one, so an event still queued for a removed peer never touches the
// peer admitted after it.
std::shared_ptr<filePeer> fileSession::peerOf(const keeper::PeerRef& ref) {
  auto* receiver = dynamic_cast<keeperReceiver*>(ref.get());
  if (!receiver) return nullptr;
  std::lock_guard lock(mu_);
  auto it = peers_.find(receiver->hash());
  if (it == peers_.end() || it->second->receiver != ref) return nullptr;
  return it->second;
}

std::shared_ptr<filePeer> fileSession::findPeer(const std::string& hash) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(hash);
  return it == peers_.end() ? nullptr : it->second;
}

void fileSession::setFlag(filePeer& peer, bool filePeer::*flag, bool value) {
  std::shared_ptr<Signal> woken;
  std::shared_ptr<fileLink> dropped;
  {
    std::lock_guard lock(peer.mu);
    if (peer.*flag == value) return;
    peer.*flag = value;
    woken = peer.swapWakeLocked();
    if (!value) dropped = std::exchange(peer.link, nullptr);
  }
  woken->Close();
  if (dropped) (void)dropped->Close();
}

void fileSession::reportLink() {
  std::lock_guard section(reportMu_);
  std::shared_ptr<filePeer> peer;
  {
    std::lock_guard lock(mu_);
    if (!peers_.empty()) peer = peers_.begin()->second;
  }
  std::string id;
  bool up = false;
  if (peer) {
    id = peer->id;
    std::lock_guard lock(peer->mu);
    up = peer->readyLocked();
  }
  if (id == reportedID_ && up == reportedUp_) return;
  reportedID_ = id;
  reportedUp_ = up;
  if (onConnected_) onConnected_(id, up);
}

void fileSession::watchRoot(const Context& root, const Context& group) {
  Select sel;
  sel.OnDone(root, [] {});
  sel.OnSignal(done_, [] {});
  sel.OnDone(group, [] {});  // the session's own end, or its destruction
  sel.Wait();
  // The session's context is the root's child: when the root ended, it has ended first.
  if (root.IsDone()) shutdown();
}

// ---- the peer ----

Status fileSession::AddPeer(const Context& ctx, std::string_view id) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto keys = peerIdentity(id);
  if (!keys) return Fail(ErrInvalidPeerID);
  if (keys->hash == hash_) return Fail(ErrOwnPeerID);
  auto key = DecodeKey32(keys->publicKey);
  if (!key) return Fail(ErrInvalidPeerID);
  auto sr = newSignalReceiver(ctx_, keys->hash, keys->publicKey, roster_, parseCandidateFacts);
  if (!sr) return Fail(sr.error());

  auto peer = std::make_shared<filePeer>();
  peer->id = keys->publicKey;
  peer->hash = keys->hash;
  peer->key = *key;
  peer->receiver = std::make_shared<keeperReceiver>(std::move(*sr));
  std::tie(peer->ctx, peer->cancel) = WithCancel(ctx_);
  {
    std::lock_guard lock(mu_);
    if (!peers_.empty()) {
      const bool same = peers_.begin()->first == peer->hash;
      peer->cancel();
      if (same) return Ok();
      return Fail(ErrOtherPeerAdmitted);
    }
    peers_.emplace(peer->hash, peer);
  }
  if (Status s = keeper_->AddPeers({peer->receiver}); !s) {
    {
      std::lock_guard lock(mu_);
      auto it = peers_.find(peer->hash);
      if (it != peers_.end() && it->second == peer) peers_.erase(it);
    }
    peer->cancel();
    reportLink();
    return s;
  }
  linkTasks_->Spawn([this, peer] { serveLink(peer); });
  reportLink();
  return Ok();
}

Status fileSession::RemovePeer(const Context& ctx, std::string_view id) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto keys = peerIdentity(id);
  if (!keys) return Fail(ErrInvalidPeerID);
  auto peer = findPeer(keys->hash);
  if (!peer) return Ok();
  if (Status s = keeper_->RemovePeers({peer->receiver}); !s) return s;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(peer->hash);
    if (it != peers_.end() && it->second == peer) peers_.erase(it);
  }
  peer->cancel();  // ends its link task, which closes its link
  reportLink();
  return Ok();
}

Result<std::shared_ptr<FileConn>> fileSession::OpenSend(const Context& ctx, std::string_view id) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto keys = peerIdentity(id);
  auto peer = keys ? findPeer(keys->hash) : nullptr;
  if (!peer) return Fail(ErrPeerNotAdmitted);
  {
    std::lock_guard lock(peer->mu);
    if (!peer->readyLocked()) return Fail(ErrPeerNotReady);
  }
  std::shared_ptr<fileLink> link;
  for (;;) {
    std::shared_ptr<Signal> wake;
    {
      std::lock_guard lock(peer->mu);
      link = peer->link;
      wake = peer->wake;
    }
    if (link) break;
    std::optional<Error> ended;
    Select sel;
    sel.OnSignal(*wake, [] {});
    sel.OnDone(ctx, [&] { ended = ctx.Err(); });
    // A removed peer or an ended session will bring no link.
    sel.OnDone(peer->ctx, [&] { ended = peer->ctx.Err(); });
    sel.Wait();
    if (ended) return Fail(*ended);
  }
  auto [dial, cancel] = WithTimeout(ctx, kDialLimit);
  auto stream = link->Dial(dial);
  cancel();
  if (!stream) return Fail(stream.error());
  return std::shared_ptr<FileConn>(std::move(*stream));
}

// ---- the link task ----

bool fileSession::waitReady(filePeer& peer) {
  for (;;) {
    std::shared_ptr<Signal> wake;
    {
      std::lock_guard lock(peer.mu);
      if (peer.readyLocked()) return true;
      wake = peer.wake;
    }
    bool ended = false;
    Select sel;
    sel.OnSignal(*wake, [] {});
    sel.OnDone(peer.ctx, [&] { ended = true; });
    sel.Wait();
    if (ended) return false;
  }
}

void fileSession::watchReadiness(const std::shared_ptr<filePeer>& peer, const Context& link,
                                 CancelFunc end) {
  for (;;) {
    std::shared_ptr<Signal> wake;
    {
      std::lock_guard lock(peer->mu);
      if (!peer->readyLocked()) break;
      wake = peer->wake;
    }
    bool ended = false;
    Select sel;
    sel.OnSignal(*wake, [] {});
    sel.OnDone(link, [&] { ended = true; });
    sel.Wait();
    if (ended) return;
  }
  end();
}

// Each stream the peer opens is answered on its own within the offer's time limit, so one
// whose opening never completes holds up no other, and one that fails its opening is closed
// alone. Ends the link when accepting fails: the association is gone (the peer closed its
// end), and a link kept while the peer stays ready would refuse every stream and block the new
// link the peer is trying to open.
void fileSession::acceptChannels(const std::shared_ptr<filePeer>& peer,
                                 std::shared_ptr<fileLink> link, const Context& linkCtx,
                                 CancelFunc end) {
  const datachannel::DataChannel::AcceptOptions opts{.openLimit = kChannelOpenLimit,
                                                     .openingsAtOnce = kOpeningsAtOnce};
  (void)datachannel::DataChannel::AcceptEach(
      linkCtx, link->association(), opts,
      [this, &peer, &link](const Context& ctx, std::shared_ptr<datachannel::DataChannel> ch) {
        auto stream = link->Stream(std::move(ch));
        // Ends only with the link: the stream goes with it.
        if (!accepted_.Push(ctx, IncomingFile{peer->id, stream})) (void)stream->Close();
      });
  end();  // the accepting ended with the association, or with the link itself
}

void fileSession::serveLink(const std::shared_ptr<filePeer>& peer) {
  LinkOptions options = linkOptions_;
  if (!options.clock) options.clock = &ctx_.clock();
  const bool client = linkClient(localPublic_, peer->key);
  for (;;) {
    if (!waitReady(*peer)) return;
    auto conn = keeper_->Conn(peer->receiver);
    if (!conn || !conn->conn || !conn->remote) {
      if (!peer->ctx.Sleep(kLinkRetry)) return;
      continue;
    }
    auto [linkCtx, endLink] = WithCancel(peer->ctx);
    linkTasks_->Spawn([this, peer, linkCtx, endLink] { watchReadiness(peer, linkCtx, endLink); });
    auto [openCtx, endOpen] = WithTimeout(linkCtx, kLinkOpenLimit);
    auto link = openFileLink(openCtx, conn->conn, conn->remote, cert_, peer->key, client, options);
    endOpen();
    if (!link) {
      endLink();
      if (!peer->ctx.Sleep(kLinkRetry)) return;
      continue;
    }
    std::shared_ptr<Signal> woken;
    {
      std::lock_guard lock(peer->mu);
      peer->link = *link;
      woken = peer->swapWakeLocked();
    }
    woken->Close();
    linkTasks_->Spawn([this, peer, l = *link, linkCtx, endLink] {
      acceptChannels(peer, l, linkCtx, endLink);
    });
    linkCtx.Wait();
    woken.reset();
    {
      std::lock_guard lock(peer->mu);
      if (peer->link == *link) {
        peer->link = nullptr;
        woken = peer->swapWakeLocked();
      }
    }
    if (woken) woken->Close();
    (void)(*link)->Close();
    endLink();
  }
}

// ---- start-up ----

Result<std::shared_ptr<FileSession>> Start(const Context& root, const std::string& statePath,
                                           ProgressFunc progress, LinkFunc link,
                                           const FileSessionOptions& o) {
  if (!progress) progress = [](const std::string&) {};
  SettingsSource settings = o.settings;
  if (!settings) settings = [] {
    auto path = DeploymentSettingsPath();
    if (!path) return Result<DeploymentSettings>(Fail(path.error()));
    return LoadDeploymentSettings(*path);
  };
  fundingEnv env = o.funding;
  if (!env.canonicalSeed) env.canonicalSeed = [settings]() -> Result<std::string> {
    auto s = settings();
    if (!s) return Fail(s.error());
    return s->canonicalSeed;
  };

  // 1-3: the state and its network settings.
  const std::string path = stateFilePath(statePath, gStateEnvAtStart ? gStateEnvAtStart->c_str() : nullptr);
  auto loaded = loadStateCandidate(path, settings);
  if (!loaded) return Fail(loaded.error());
  auto cfg = readDaemonConfig(loaded->state);
  if (!cfg) return Fail(cfg.error());
  if (Status s = validateDaemonConfig(*cfg); !s) return Fail(s.error());

  // 4-6: the ledger roster; its error already names the roster.
  progress("Loading VorlaneNetwork nodes...");
  auto roster = resolveDaemonVorLaneNodes(root, *cfg, o.roster ? o.roster : RosterFactory(newSDKRoster));
  if (!roster) return Fail(roster.error());
  cfg->roster = *roster;
  progress(fmt::format("VorlaneNetwork nodes ready: {}", (*roster)->snapshot().size()));

  // 7-8: the store (a new document is written now) and the identity's funding.
  auto store = std::make_shared<sessionStore>(path, std::move(loaded->state));
  if (loaded->created) {
    if (Status s = store->WriteCurrent(); !s) return Fail(s.error());
  }
  {
    auto [fundCtx, cancel] = WithTimeout(root, kFundingLimit);
    Status s = o.fund ? o.fund(fundCtx, *store, (*roster)->snapshot(), progress)
                      : ensureDaemonFunding(fundCtx, *store, (*roster)->snapshot(), progress,
                                            progress, env);
    cancel();
    if (!s) return Fail(s.error());
  }

  // 9-10: the certificate and the own key.
  const identityState identity = store->Snapshot().identity;
  auto priv = decodeLowerHex(identity.publisherPrivateKey, 64);
  if (!priv) return Fail(Wrapf("state: invalid publisher private key: ", priv.error()));
  sdk::PrivateKey privateKey{};
  std::copy(priv->begin(), priv->end(), privateKey.begin());
  auto cert = fileCertificate(std::span<const std::uint8_t, 64>(privateKey), root.clock());
  if (!cert) return Fail(cert.error());
  auto [ctx, cancel] = WithCancel(root);
  auto localPublic = DecodeKey32(identity.publisherPublicKey);
  if (!localPublic) {
    cancel();
    return Fail(Wrapf("state: invalid publisher public key: ", localPublic.error()));
  }

  // 11: the session and its event task; from here on a failure shuts it down first.
  auto session = std::make_shared<fileSession>(ctx, cancel, identity.publisherPublicKey,
                                               *localPublic, identity.hash, std::move(*cert),
                                               std::move(link), o.link);
  session->setParts(store, *roster, env);
  session->startEvents();
  auto fail = [&](const Error& err) -> Result<std::shared_ptr<FileSession>> {
    session->shutdown();
    return Fail(err);
  };

  // 12-14: one ledger transaction at a time, and the publisher of the keeper's record.
  auto coordinator = newTransactionCoordinator();
  auto publisher = newSignalPublisher(ctx, privateKey, *roster, coordinator, parseCandidateFacts);
  if (!publisher) return fail(publisher.error());
  std::shared_ptr<signalPublisher> pub = std::move(*publisher);
  fileSession* raw = session.get();
  pub->SetRecoverFunding([raw](const Context& c) { return raw->recoverFunding(c); });

  // 15: the keeper; it calls back only until its Close returns, which shut-down waits for.
  auto kcfg = keeperConfig(*cfg, std::make_shared<keeperPublisher>(pub),
                           [raw](const keeper::Event& e) { raw->onEvent(e); }, store);
  auto k = (o.keeper ? o.keeper : KeeperFactory(NewSessionKeeper))(std::move(kcfg));
  if (!k) return fail(k.error());
  session->setKeeper(std::move(*k));

  // 16.
  session->startRootWatcher(root);
  return std::shared_ptr<FileSession>(std::move(session));
}

}  // namespace

std::string stateFilePath(const std::string& given, const char* env) {
  if (!given.empty()) return given;
  if (env && *env) return env;
  return kDefaultStatePath;
}

bool linkClient(const std::array<std::uint8_t, 32>& own, const std::array<std::uint8_t, 32>& peer) {
  return own < peer;  // element by element, as unsigned bytes
}

Result<std::shared_ptr<FileSession>> StartFileSession(const Context& root,
                                                      const std::string& statePath,
                                                      ProgressFunc progress, LinkFunc link) {
  return Start(root, statePath, std::move(progress), std::move(link), FileSessionOptions{});
}

SessionStarter FileSessionStarter(FileSessionOptions options) {
  return [options = std::move(options)](const Context& root, const std::string& statePath,
                                        ProgressFunc progress, LinkFunc link) {
    return Start(root, statePath, std::move(progress), std::move(link), options);
  };
}

}  // namespace wd::session
