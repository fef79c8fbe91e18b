/*
 * Translates between keeper records, which hold parsed candidate objects, and the session's
 * signalRecord, which holds candidate lines as text. It wraps the session publisher and receiver
 * so the keeper sees only its own record type. keeperConfig fills a keeper configuration from the
 * daemon settings plus fixed timing values.
 */
#include "session/keeper_adapters.h"

#include <chrono>

#include "ice/candidate.h"
#include "session/json_decode.h"

namespace wd::session {

Result<CandidateFacts> parseCandidateFacts(std::string_view line) {
  auto c = ice::UnmarshalCandidate(line);
  if (!c) return Fail(c.error());
  CandidateFacts f;
  switch ((*c)->Type()) {
    case ice::CandidateType::kHost:
      f.type = CandidateFacts::Type::Host;
      break;
    case ice::CandidateType::kServerReflexive:
      f.type = CandidateFacts::Type::ServerReflexive;
      break;
    case ice::CandidateType::kPeerReflexive:
      f.type = CandidateFacts::Type::PeerReflexive;
      break;
    case ice::CandidateType::kRelay:
      f.type = CandidateFacts::Type::Relay;
      break;
    // Any candidate type outside the four known ones fails rather than being mapped.
    default:
      return Fail("unknown candidate type");
  }
  f.address = (*c)->Address();
  f.network = std::string(ice::NetworkTypeString((*c)->GetNetworkType()));
  const int port = (*c)->Port();
  // Out of range only through a parser fault; port 0 is what the checks then refuse.
  f.port = port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
  return f;
}

Result<signalRecord> toSignalRecord(const keeper::Record& record) {
  signalRecord out;
  out.ufragPart = record.UfragPart;
  out.password = record.Password;
  out.candidates.reserve(record.Candidates.size());
  for (const ice::CandidatePtr& c : record.Candidates) {
    // A single null candidate fails the whole record, so nothing partial is published.
    if (!c) return Fail("invalid signaling nil candidate");
    out.candidates.push_back(c->Marshal());
  }
  return out;
}

Result<keeper::Record> toKeeperRecord(const signalRecord& record) {
  keeper::Record out;
  out.UfragPart = record.ufragPart;
  out.Password = record.password;
  out.Candidates.reserve(record.candidates.size());
  for (const std::string& line : record.candidates) {
    auto c = ice::UnmarshalCandidate(line);
    // The first line that does not parse fails the whole record, with its error prefixed by where
    // it came from.
    if (!c) return Fail(Wrapf("invalid signaling candidate: ", c.error()));
    out.Candidates.push_back(std::move(*c));
  }
  return out;
}

Status keeperPublisher::PublishIfUpdated(const keeper::Record& record) {
  auto value = toSignalRecord(record);
  if (!value) return Fail(value.error());
  return publisher_->PublishIfUpdated(*value);
}

Result<keeper::Record> keeperReceiver::ReceiveIfUpdated() {
  auto got = receiver_->ReceiveIfUpdated();
  if (!got) return Fail(got.error());
  // A zero record from the receiver is returned as an empty keeper record without parsing any
  // candidate lines.
  if (got->IsZero()) return keeper::Record{};
  return toKeeperRecord(*got);
}

keeper::Config keeperConfig(const daemonConfig& cfg,
                            std::shared_ptr<keeper::LocalPeerPublisher> publisher,
                            keeper::EventCallback onEvent,
                            std::shared_ptr<relay::SharedRelayStore> store) {
  keeper::Config k;
  // 8 * 1024 * 1024 is 8 MiB for the ICE receive buffer; this value, the 3 s attempt budget and
  // the 2 s nomination wait below are fixed here, not read from cfg.
  k.ICEReceiveBufferSize = 8 * 1024 * 1024;
  k.Publisher = std::move(publisher);
  k.OnEvent = std::move(onEvent);
  k.STUNServers = cfg.stunServers;
  k.STUNVerificationGroups = cfg.stunVerificationGroups;
  k.TURNServers = cfg.turnServers;
  k.TURNUsername = cfg.turnUsername;
  k.TURNPassword = cfg.turnPassword;
  k.Store = std::move(store);
  k.ActiveKey = cfg.activeKey;
  k.NodeLineage = cfg.nodeLineage;
  k.AttemptBudget = std::chrono::seconds(3);
  k.NominationWait = std::chrono::seconds(2);
  return k;
}

}  // namespace wd::session
