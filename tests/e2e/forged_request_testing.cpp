/*
 * Reads the target's and the peer's published records from one ledger node, derives the ICE user
 * name and password the target's agent checks, and keeps the target's resolved candidate addresses
 * with a UDP socket of its own. Read must succeed before Send or Answers can be called. Each Send
 * builds a new Binding request and sends it to every kept address; Answers then drains the
 * replies.
 */
#include "e2e/forged_request_testing.h"

#include <chrono>

#include <fmt/format.h>

#include "base/context.h"
#include "crypto/random.h"
#include "keeper/record.h"
#include "session/keeper_adapters.h"
#include "session/network.h"
#include "session/signaling.h"
#include "session/state.h"
#include "stun/message.h"

namespace wd::e2e {

namespace {

// One read of id's record through a signal receiver for that identity's hash and public key. A
// zero record counts as a failure, so Read never builds a forger from a missing record.
Result<session::signalRecord> ReadRecord(const std::shared_ptr<sdk::Roster>& roster,
                                         const std::string& id) {
  auto keys = session::peerIdentity(id);
  if (!keys) return Fail(keys.error());
  auto receiver = session::newSignalReceiver(Context::Background(), keys->hash, keys->publicKey,
                                             roster, session::parseCandidateFacts);
  if (!receiver) return Fail(receiver.error());
  auto record = (*receiver)->ReceiveIfUpdated();
  if (!record) return Fail(record.error());
  if (record->IsZero()) return Fail(fmt::format("no record of {} on the ledger", id));
  return record;
}

}  // namespace

Result<std::unique_ptr<RequestForger>> RequestForger::Read(AddrPort ledger,
                                                           const std::string& targetID,
                                                           const std::string& peerID,
                                                           AddrPort from) {
  auto roster = std::make_shared<session::fixedRoster>(std::vector<AddrPort>{ledger});
  auto target = ReadRecord(roster, targetID);
  if (!target) return Fail(target.error());
  auto peer = ReadRecord(roster, peerID);
  if (!peer) return Fail(peer.error());
  std::unique_ptr<RequestForger> f(new RequestForger());
  // The target's fragment comes first, then the peer's, matching the user name the header
  // describes.
  auto [targetUfrag, peerUfrag] = keeper::sessionUfrags(target->ufragPart, peer->ufragPart);
  f->username_ = targetUfrag + ":" + peerUfrag;
  f->password_ = target->password;
  auto candidates = keeper::parseCandidateLines(target->candidates);
  if (!candidates) return Fail(candidates.error());
  // Candidates without a resolved address are skipped; if none is left, Read fails.
  for (const auto& c : *candidates)
    if (c->Resolved()) f->targets_.push_back(*c->Resolved());
  if (f->targets_.empty()) return Fail("the target's record names no address");
  auto socket = UdpSocket::Listen(from);
  if (!socket) return Fail(socket.error());
  f->socket_ = std::move(*socket);
  return f;
}

Status RequestForger::Send(bool controlling, std::uint64_t tieBreaker, bool useCandidate) {
  stun::TransactionId id;
  // Each call gets a new random transaction ID, so repeated sends are separate transactions.
  crypto::SystemRandom().Fill(id);
  stun::Message m({stun::Method::kBinding, stun::Class::kRequest}, id);
  m.AddText(stun::AttrType::kUsername, username_);
  if (useCandidate) m.AddFlag(stun::AttrType::kUseCandidate);
  m.AddUint64(controlling ? stun::AttrType::kIceControlling : stun::AttrType::kIceControlled,
              tieBreaker);
  m.AddUint32(stun::AttrType::kPriority, 0x7effffff);
  // The fingerprint must be the last attribute, so integrity goes in before it.
  m.AddIntegrity({reinterpret_cast<const std::uint8_t*>(password_.data()), password_.size()});
  m.AddFingerprint();
  for (const AddrPort& to : targets_)
    if (Status s = socket_->WriteTo(m.Bytes(), to); !s) return s;
  return Ok();
}

int RequestForger::Answers() {
  int answers = 0;
  std::vector<std::uint8_t> buf(1500);
  for (;;) {
    // Each read waits at most 100 ms, so the loop ends after the first quiet 100 ms. Datagrams
    // that fail to decode, or are not Binding successes, are not counted.
    socket_->SetReadDeadline(SystemClock().Now() + std::chrono::milliseconds(100));
    auto p = socket_->ReadFrom(buf);
    if (!p) break;
    auto m = stun::Message::Decode(std::span(buf).first(p->n));
    if (m && m->Type() == stun::MessageType{stun::Method::kBinding, stun::Class::kSuccess})
      ++answers;
  }
  // Clearing the deadline keeps it from limiting later reads on this socket.
  socket_->SetReadDeadline(std::nullopt);
  return answers;
}

}  // namespace wd::e2e
